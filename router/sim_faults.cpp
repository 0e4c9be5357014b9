/*
 * sim_faults.cpp: the simulated router's faults: the names of operations and fault kinds, and
 * the one rule of what a fault may be.
 *
 * Profiles, fwctl's `fault set` and add_fault all go through check_fault, so that each refuses
 * the same faults with the same words: a setting out of its range, or a kind that only an
 * asynchronous read has (drop, late, status, duplicate, reorder) on another operation.
 */
#include <optional>
#include <string>
#include <string_view>

#include "ducolib_sim.h"

namespace ducolib_sim {

namespace {
// A name's position is its Op's numeric value, and lookups in both directions rely on that. The
// assertion below compares the counts, so a new operation needs its name in the same place as in
// the enum.
constexpr std::string_view kOpNames[] = {
    "open",
    "fheader",
    "page",
    "page_async",
    "name",
    "name_async",
    "list_counters",
    "fhm_decode",
    "fsm_decode",
    "register_stats",
    "register_dfwm",
    "register_gencfg",
    "register_filters",
    "set_context",
    "set_mode",
    "filter_parse",
};
static_assert(std::size(kOpNames) == kOpCount, "a name per operation");
// Indexed by FaultKind in the same way. A kind whose value lies past the end of this table has the
// name "?", and check_fault refuses it as unknown.
constexpr std::string_view kFaultKindNames[] = {"error_at_send", "error_at_read", "drop",   "late",
                                                "status",        "duplicate",     "reorder"};
}  // namespace

std::string_view op_name(Op op) {
    size_t i = static_cast<size_t>(op);
    // The bound keeps a value cast from an arbitrary integer from reading past the table.
    return i < kOpCount ? kOpNames[i] : "?";
}

std::optional<Op> op_from_name(std::string_view name) {
    for (size_t i = 0; i < kOpCount; i++)
        if (kOpNames[i] == name) return static_cast<Op>(i);
    return std::nullopt;
}

std::string_view fault_kind_name(FaultKind kind) {
    size_t i = static_cast<size_t>(kind);
    // check_fault takes "?" as the sign of an unknown kind, so no real kind may bear that name.
    return i < std::size(kFaultKindNames) ? kFaultKindNames[i] : "?";
}

std::optional<FaultKind> fault_kind_from_name(std::string_view name) {
    for (size_t i = 0; i < std::size(kFaultKindNames); i++)
        if (kFaultKindNames[i] == name) return static_cast<FaultKind>(i);
    return std::nullopt;
}

namespace {

/* One numeric setting of a fault: its range, the words for a value below it, and its field. */
struct Setting {
    std::string_view key;
    uint64_t min, max;
    // Empty where min is 0, since an unsigned value cannot be below it.
    const char *below_min;
    // Narrows to the field's type without a check, so range_refusal must pass first and max must
    // fit the field, as 65535 does for the 16-bit status.
    void (*set)(Fault &, uint64_t);
    // Gives nullopt for an optional field that is not set, which check_fault then skips.
    std::optional<uint64_t> (*get)(const Fault &);
};

constexpr uint64_t kU32 = 0xffffffffu;

// The order decides which refusal a caller sees: a fault with both code 0 and every 0 is refused
// for its code.
const Setting kSettings[] = {
    {"code", 1, 4095, "must be an errno value, not 0",
     [](Fault &f, uint64_t v) { f.code = static_cast<int>(v); },
     [](const Fault &f) -> std::optional<uint64_t> {
         // A negative code is read as 0, so it gets the below-minimum words. Cast directly, -5
         // would become a huge unsigned value and be refused as above 4095.
         return f.code < 0 ? 0 : static_cast<uint64_t>(f.code);
     }},
    {"every", 1, kU32, "must be at least 1",
     [](Fault &f, uint64_t v) { f.every = static_cast<uint32_t>(v); },
     [](const Fault &f) -> std::optional<uint64_t> { return f.every; }},
    {"times", 0, kU32, "", [](Fault &f, uint64_t v) { f.times = static_cast<uint32_t>(v); },
     [](const Fault &f) -> std::optional<uint64_t> { return f.times; }},
    {"status", 1, 65535, "must not be 0",
     [](Fault &f, uint64_t v) { f.status = static_cast<uint16_t>(v); },
     [](const Fault &f) -> std::optional<uint64_t> { return f.status; }},
    {"late_ms", 0, 3600000, "", [](Fault &f, uint64_t v) { f.late_ms = static_cast<uint32_t>(v); },
     [](const Fault &f) -> std::optional<uint64_t> { return f.late_ms; }},
    {"filter", 0, kU32, "", [](Fault &f, uint64_t v) { f.filter_index = static_cast<uint32_t>(v); },
     [](const Fault &f) -> std::optional<uint64_t> {
         if (!f.filter_index) return std::nullopt;
         return *f.filter_index;
     }},
    {"who", 1, 2, "must be 1 (local) or 2 (remote)",
     [](Fault &f, uint64_t v) { f.who = static_cast<uint8_t>(v); },
     [](const Fault &f) -> std::optional<uint64_t> {
         if (!f.who) return std::nullopt;
         return *f.who;
     }},
};

// Returns an empty string for a value in range. For code, 5000 gives "must be at most 4095" and 0
// gives "must be an errno value, not 0".
std::string range_refusal(const Setting &s, uint64_t v) {
    if (v > s.max) return "must be at most " + std::to_string(s.max);
    if (v < s.min) return s.below_min;
    return {};
}

// Names the two kinds that suit any operation, so a kind added later counts as asynchronous until
// it is listed here.
bool async_only(FaultKind kind) {
    return kind != FaultKind::error_at_send && kind != FaultKind::error_at_read;
}

}  // namespace

// Changes the fault only when the value is accepted. It judges this one setting; whether the kind
// suits the operation is left to check_fault, as the two may be set in either order.
std::string set_fault_setting(Fault &fault, std::string_view key, uint64_t value) {
    for (const Setting &s : kSettings) {
        if (s.key != key) continue;
        if (std::string e = range_refusal(s, value); !e.empty()) return e;
        s.set(fault, value);
        return {};
    }
    return "unknown fault setting '" + std::string(key) + "'";
}

// Returns an empty string for a valid fault. On a refusal, `key` (which may be null) receives the
// name of the offending setting; otherwise it is left as it was.
std::string check_fault(const Fault &fault, std::string *key) {
    auto refuse = [key](std::string_view k, std::string what) {
        if (key) *key = k;
        return what;
    };
    for (const Setting &s : kSettings) {
        const std::optional<uint64_t> v = s.get(fault);
        if (!v) continue;
        if (std::string e = range_refusal(s, *v); !e.empty()) return refuse(s.key, e);
    }
    if (static_cast<size_t>(fault.op) >= kOpCount) return refuse("op", "unknown operation");
    if (fault_kind_name(fault.kind) == "?") return refuse("kind", "unknown fault kind");
    // For example, drop on page is refused under "kind", while drop on page_async and
    // error_at_send on open both pass.
    if (async_only(fault.kind) && fault.op != Op::page_async && fault.op != Op::name_async)
        return refuse("kind",
                      "a " + std::string(fault_kind_name(fault.kind)) +
                          " fault is one of an asynchronous read (page_async or name_async)");
    return {};
}

}  // namespace ducolib_sim
