/*
 * serkad_fault_commands.cpp: fwctl's `fault set` and `fault clear` on the simulated router.
 *
 * `fault set OP KIND [KEY=NUMBER]...` adds one fault and answers its id; `fault clear` takes
 * an id or all. What a fault may be is the router's rule (check_fault), the same as a
 * profile's: a refusal says it in the same words.
 */
#include <climits>
#include <string>
#include <vector>

#include "serkad_daemon.h"

namespace serkad::daemon {
namespace {

namespace sim = ducolib_sim;
namespace ctl = serkad::control;

bool parse_u32(const std::string &s, uint32_t *out) {
    unsigned long v = 0;
    if (!parse_number(s.c_str(), 0xffffffffUL, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

/* The profile's key of a setting word of `fault set`, or "" for a word it does not take. */
std::string setting_of_word(const std::string &word) {
    for (const char *same : {"code", "every", "times", "status", "filter", "who"})
        if (word == same) return word;
    return word == "late" ? "late_ms" : "";
}

}  // namespace

ctl::Reply fault_set(const std::vector<std::string> &w) {
    const char *usage =
        "fault set OP KIND [code=ERRNO] [every=N] [times=N] [status=N] [late=MS] "
        "[filter=INDEX] [who=1|2]";
    if (w.size() < 2) return {false, {}, std::string("usage: ") + usage};
    auto op = sim::op_from_name(w[0]);
    if (!op) return {false, {}, "unknown router operation '" + w[0] + "'"};
    auto kind = sim::fault_kind_from_name(w[1]);
    if (!kind) return {false, {}, "unknown fault kind '" + w[1] + "'"};
    sim::Fault f;
    f.op = *op;
    f.kind = *kind;
    for (size_t i = 2; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        std::string key = w[i].substr(0, eq),
                    value = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        unsigned long v = 0;
        if (eq == std::string::npos || !parse_number(value.c_str(), ULONG_MAX, &v))
            return {false, {}, "fault setting '" + w[i] + "' is not KEY=NUMBER; " + usage};
        const std::string setting = setting_of_word(key);
        if (setting.empty())
            return {false, {}, "fault setting '" + w[i] + "' is unknown; " + usage};
        if (std::string e = sim::set_fault_setting(f, setting, v); !e.empty())
            return {false, {}, "fault setting '" + w[i] + "': " + e};
    }
    if (std::string e = sim::check_fault(f); !e.empty()) return {false, {}, "fault refused: " + e};
    int id = sim::add_fault(f);
    return {true, "fault " + std::to_string(id) + " set", {}};
}

ctl::Reply fault_clear(const std::vector<std::string> &w) {
    if (w.empty() || (w.size() == 1 && w[0] == "all")) {
        sim::clear_faults();
        return {true, "all faults cleared", {}};
    }
    uint32_t id = 0;
    if (w.size() != 1 || !parse_u32(w[0], &id) || id > INT_MAX)
        return {false, {}, "usage: fault clear [ID|all]"};
    sim::clear_fault(static_cast<int>(id));
    return {true, "fault " + w[0] + " cleared", {}};
}

}  // namespace serkad::daemon
