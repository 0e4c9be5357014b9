/*
 * control_protocol.h: the commands of serkad's control socket and their parser, shared by the
 * daemon (host/control_server.cpp) and its client (tools/fwctl.cpp).
 *
 * Wire form: the client sends one JSON object {"args": ["filter", "add", ...]} ended by a
 * newline; the daemon answers one JSON object {"ok": bool, "text": "...", "error": "..."}
 * ended by a newline and closes. A request the peer ends by shutting down its side without the
 * newline is answered the same. An object that gives one key twice is refused. The daemon
 * parses the words itself with parse_command, so a command that does not parse changes
 * nothing whoever sent it.
 *
 * Names in the words are in the escaped form of text_escape.h (the form fwctl, the log and the
 * trace file show them in), so any name the router holds can be given: "\\" for a backslash,
 * "\xHH" for any byte; other bytes stand for themselves. A filter name has 1 to 1024 bytes, a
 * counter name 1 to 127, none a NUL.
 *
 * `filter list` answers one page: a JSON object {"filters": [{"name", "index", "enhanced",
 * "template", "counters_total", "first", "counters": [{"name", "kind"}]}], "next": {"index",
 * "at"} or null}, at most kListPageCounters counters (and kListPageFilters filters) from filter
 * index --from, counter position --at on; fwctl asks for the pages one after another.
 */
#ifndef TARVO_HOST_CONTROL_PROTOCOL_H
#define TARVO_HOST_CONTROL_PROTOCOL_H

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_escape.h"

namespace serkad::control {

constexpr size_t kMaxRequestBytes = 64 * 1024;
/* The system service's socket (serkad.service: RuntimeDirectory=serkad). */
constexpr const char *kServiceSocket = "/run/serkad/control.sock";
constexpr size_t kMaxFilterNameBytes = 1024; /* as the router's profiles allow */
constexpr size_t kMaxCounterNameBytes = 127;
constexpr size_t kListPageCounters = 4096;
constexpr size_t kListPageFilters = 512;

constexpr std::string_view kUsage =
    "usage: fwctl [--control SOCKET] COMMAND\n"
    "commands:\n"
    "  status [--json]                          filters, counters, requests, statistics\n"
    "  top [--interval S] [--count N]           reads, held answers and pending per second\n"
    "  reload [PROFILE]                         re-read the router profile (or load PROFILE)\n"
    "  filter add NAME INDEX [CNAME:KIND ...]   install a filter\n"
    "  filter change NAME [CNAME:KIND ...]      replace a filter's counters\n"
    "  filter delete NAME                       remove a filter\n"
    "  filter list [--from INDEX]               every filter and its counters, from INDEX on\n"
    "  fault set OP KIND [KEY=N ...]            inject a router fault (KEY: code, every,\n"
    "                                           times, status, late, filter, who)\n"
    "  fault clear [ID|all]                     clear one fault, or all\n"
    "  trace level N                            trace file level (0-7)\n"
    "KIND is counter, policer, hierarchical-policer or type4. In NAME and CNAME, \\\\ is a\n"
    "backslash and \\xHH the byte HH, as status, the log and the trace file show names.\n";

enum class Verb {
    Status,
    Top, /* fwctl's own: status --json every interval, shown as rates */
    Reload,
    FilterAdd,
    FilterChange,
    FilterDelete,
    FilterList,
    FaultSet,
    FaultClear,
    TraceLevel
};

/* A counter argument of filter add and change: CNAME:KIND. */
struct CounterArgument {
    std::string name;
    std::string kind; /* counter, policer, hierarchical-policer, type4 */
};

struct Command {
    Verb verb = Verb::Status;
    bool json = false;   /* status --json */
    std::string profile; /* reload: empty = the running profile's file */
    std::string filter;  /* filter *: the filter's name, its bytes (unescaped) */
    uint32_t index = 0;  /* filter add; filter list: the first filter index */
    uint32_t at = 0;     /* filter list: the first counter position in that filter */
    std::vector<CounterArgument> counters;
    std::vector<std::string> fault; /* fault set|clear: the words after set/clear */
    int level = 0;                  /* trace level */
    uint32_t interval = 1;          /* top: seconds between screens */
    uint32_t count = 0;             /* top: screens to show; 0: until interrupted */
};

struct ParseResult {
    std::optional<Command> command;
    std::string error; /* set when command is empty */
};

/* The bytes a name word stands for, or why it names none. `what` is "filter name" or
 * "counter name". */
inline std::optional<std::string> name_of(std::string_view word, const char *what, size_t max,
                                          std::string *error) {
    text::Unescaped u = text::unescape(word);
    if (!u.bytes) {
        *error = std::string(what) + " '" + text::escaped(word) + "': " + u.error;
        return std::nullopt;
    }
    if (u.bytes->empty() || u.bytes->size() > max || u.bytes->find('\0') != std::string::npos) {
        *error = std::string(what) + " '" + text::escaped(word) + "' must be 1 to " +
                 std::to_string(max) + " bytes, none of them NUL";
        return std::nullopt;
    }
    return std::move(u.bytes);
}

inline bool valid_kind(std::string_view k) {
    return k == "counter" || k == "policer" || k == "hierarchical-policer" || k == "type4";
}

// Reads a whole word as a decimal number that must fit T. For uint32_t, "4294967295" passes, while
// "4294967296", "+5", " 5" and the empty word give nullopt.
template <typename T>
inline std::optional<T> parse_unsigned(std::string_view s) {
    T v{};
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops without an error at the first non-digit, so "12x" reads as 12; only the end
    // pointer shows that something was left over.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

inline ParseResult parse_error(std::string text) {
    return ParseResult{std::nullopt, std::move(text)};
}

inline std::optional<std::string> parse_counters(const std::vector<std::string> &w, size_t from,
                                                 std::vector<CounterArgument> &out) {
    for (size_t i = from; i < w.size(); ++i) {
        const std::string &word = w[i];
        size_t colon = word.rfind(':');
        if (colon == std::string::npos)
            return "counter '" + text::escaped(word) + "' is not CNAME:KIND";
        std::string error, kind = word.substr(colon + 1);
        auto name = name_of(std::string_view(word).substr(0, colon), "counter name",
                            kMaxCounterNameBytes, &error);
        if (!name) return error;
        if (!valid_kind(kind))
            return "counter kind '" + text::escaped(kind) +
                   "' is not counter, policer, hierarchical-policer or type4";
        for (const CounterArgument &c : out)
            if (c.name == *name && c.kind == kind)
                return "counter '" + text::escaped(word) + "' is given twice";
        out.push_back({std::move(*name), std::move(kind)});
    }
    return std::nullopt;
}

/* top [--interval S] [--count N] */
inline ParseResult parse_top(const std::vector<std::string> &w, Command c) {
    c.verb = Verb::Top;
    for (size_t i = 1; i < w.size(); i += 2) {
        if (w[i] != "--interval" && w[i] != "--count")
            return parse_error("top takes only --interval S and --count N");
        if (i + 1 >= w.size()) return parse_error("top: " + w[i] + " needs a number");
        auto v = parse_unsigned<uint32_t>(w[i + 1]);
        if (w[i] == "--interval") {
            if (!v || *v == 0 || *v > 3600)
                return parse_error("top: --interval '" + text::escaped(w[i + 1]) +
                                   "' must be 1 to 3600");
            c.interval = *v;
        } else {
            if (!v)
                return parse_error("top: --count '" + text::escaped(w[i + 1]) +
                                   "' must be a number");
            c.count = *v;
        }
    }
    return {c, {}};
}

/* filter list [--from INDEX]; filter add NAME INDEX [CNAME:KIND]...; filter change NAME
 * [CNAME:KIND]...; filter delete NAME */
inline ParseResult parse_filter(const std::vector<std::string> &w, Command c) {
    if (w.size() >= 2 && w[1] == "list") {
        c.verb = Verb::FilterList;
        for (size_t i = 2; i < w.size(); i += 2) {
            if (w[i] != "--from" && w[i] != "--at")
                return parse_error("filter list takes only --from INDEX");
            if (i + 1 >= w.size()) return parse_error("filter list: " + w[i] + " needs a number");
            auto v = parse_unsigned<uint32_t>(w[i + 1]);
            if (!v)
                return parse_error("filter list: " + w[i] + " '" + text::escaped(w[i + 1]) +
                                   "' must be 0 to 4294967295");
            (w[i] == "--from" ? c.index : c.at) = *v;
        }
        return {c, {}};
    }
    if (w.size() < 3) return parse_error("filter needs add, change, delete or list, and a NAME");
    std::string error;
    auto name = name_of(w[2], "filter name", kMaxFilterNameBytes, &error);
    if (!name) return parse_error(error);
    c.filter = std::move(*name);
    if (w[1] == "add") {
        c.verb = Verb::FilterAdd;
        if (w.size() < 4) return parse_error("filter add needs NAME INDEX");
        auto idx = parse_unsigned<uint32_t>(w[3]);
        if (!idx || *idx == 0)
            return parse_error("filter index '" + text::escaped(w[3]) +
                               "' must be 1 to 4294967295");
        c.index = *idx;
        if (auto e = parse_counters(w, 4, c.counters)) return parse_error(*e);
        return {c, {}};
    }
    if (w[1] == "change") {
        c.verb = Verb::FilterChange;
        if (auto e = parse_counters(w, 3, c.counters)) return parse_error(*e);
        return {c, {}};
    }
    if (w[1] == "delete") {
        c.verb = Verb::FilterDelete;
        if (w.size() != 3) return parse_error("filter delete takes only NAME");
        return {c, {}};
    }
    return parse_error("filter: unknown action '" + text::escaped(w[1]) + "'");
}

/* Parses the command words (without the program name and its options). */
inline ParseResult parse_command(const std::vector<std::string> &w) {
    Command c;
    if (w.empty()) return parse_error("no command given");
    const std::string &verb = w[0];
    if (verb == "status") {
        c.verb = Verb::Status;
        if (w.size() == 2 && w[1] == "--json")
            c.json = true;
        else if (w.size() != 1)
            return parse_error("status takes only --json");
        return {c, {}};
    }
    if (verb == "top") return parse_top(w, c);
    if (verb == "reload") {
        c.verb = Verb::Reload;
        if (w.size() > 2) return parse_error("reload takes at most one PROFILE");
        if (w.size() == 2) {
            if (w[1].empty()) return parse_error("reload: empty PROFILE");
            c.profile = w[1];
        }
        return {c, {}};
    }
    if (verb == "filter") return parse_filter(w, c);
    if (verb == "fault") {
        if (w.size() < 2) return parse_error("fault needs set or clear");
        if (w[1] == "set") {
            c.verb = Verb::FaultSet;
            if (w.size() < 4) return parse_error("fault set needs OP and KIND");
        } else if (w[1] == "clear") {
            c.verb = Verb::FaultClear;
        } else {
            return parse_error("fault: unknown action '" + text::escaped(w[1]) + "'");
        }
        c.fault.assign(w.begin() + 2, w.end());
        return {c, {}};
    }
    if (verb == "trace") {
        if (w.size() != 3 || w[1] != "level") return parse_error("trace needs: level N");
        auto lvl = parse_unsigned<unsigned>(w[2]);
        if (!lvl || *lvl > 7)
            return parse_error("trace level '" + text::escaped(w[2]) + "' must be 0 to 7");
        c.verb = Verb::TraceLevel;
        c.level = static_cast<int>(*lvl);
        return {c, {}};
    }
    return parse_error("unknown command '" + text::escaped(verb) + "'");
}

}  // namespace serkad::control

#endif
