/*
 * sim_profile_filters.cpp: a profile's filters and their counters.
 *
 * Filter indexes and names are unique in a profile, counter names unique (by kind) in a filter;
 * an enhanced filter's local counts are not kept.
 */
#include <limits>

#include "sim_profile_reader.h"

namespace ducolib_sim::reading {
namespace {

// Fills Filter and Counter records from parsed JSON values and refuses bad input with a message
// through fail. read_filter calls read_counter for each array element, which goes through
// read_half down to read_count. Values are looked up by key, so the order in the text is free, but
// the order of the lookups here matters: "enhanced" before "counters", and "type" before the
// halves. read_filters only hands over what was collected during parsing.
constexpr std::pair<std::string_view, Kind> kKinds[] = {
    {"counter", Kind::counter},
    {"policer", Kind::policer},
    {"hierarchical-policer", Kind::hpolicer},
    {"type4", Kind::type4},
};

}  // namespace

/* The array's elements were read while parsing (on_event). */
void ProfileReader::read_filters(const Value &v, std::vector<Filter> &filters) {
    if (!v.is_array()) fail(std::string("must be an array, not ") + type_name(v));
    // An error kept while the elements were read surfaces here, before the move, so a partial list
    // is not handed over. The move empties the reader's own list, so this works once per parse.
    if (filters_error_) throw *filters_error_;
    filters = std::move(filters_);
}

void ProfileReader::read_filter(const Value &v, Filter &f) {
    expect_object(v, {"name", "index", "enhanced", "template_index", "counters"});
    // Required keys are checked first, because the reads below all go through optional_key.
    if (!v.contains("name")) fail("missing key \"name\"");
    if (!v.contains("index")) fail("missing key \"index\"");
    optional_key(v, "name", [&](const Value &n) {
        f.name = name_value(n, detail::kMaxFilterName, "a filter name");
    });
    optional_key(v, "index", [&](const Value &n) {
        f.index = static_cast<uint32_t>(unsigned_value(n, 0xffffffffu));
        if (f.index == 0) fail("filter index 0 is reserved");
    });
    // Has to come before "counters", whose lambda passes f.enhanced on to read_counter.
    optional_key(v, "enhanced", [&](const Value &e) {
        if (e.is_boolean())
            f.enhanced = e.get<bool>() ? kEnhancedA20 : 0;
        else
            f.enhanced = static_cast<uint8_t>(unsigned_value(e, 15));
    });
    optional_key(v, "template_index", [&](const Value &n) {
        f.template_index = static_cast<uint32_t>(unsigned_value(n, 0xffffffffu));
    });
    optional_key(v, "counters", [&](const Value &c) {
        if (!c.is_array()) fail(std::string("must be an array, not ") + type_name(c));
        std::map<detail::CounterKey, size_t> seen;
        f.counters.reserve(c.size());  // the router keeps this vector as it is
        for (size_t i = 0; i < c.size(); i++) {
            Scope s(*this, i);
            Counter counter;
            read_counter(c[i], counter, f.enhanced != 0);
            // The key needs the name and kind that read_counter has just filled in. emplace keeps
            // the first index on a clash: with equal keys at 0 and 3, i is 3 and it->second is 0,
            // which the message reports.
            if (auto [it, fresh] = seen.emplace(detail::counter_key(counter), i); !fresh) {
                Scope k(*this, std::string("name"));
                fail("duplicate counter name \"" + counter.name + "\" (also counters[" +
                     std::to_string(it->second) + "])");
            }
            f.counters.push_back(std::move(counter));
        }
    });
}

// Position in the list is the slot in a half. A plain counter has no named entries and gets an
// empty list; read_half handles it before asking.
std::vector<std::string_view> ProfileReader::entry_names(Kind k) {
    switch (k) {
        case Kind::policer:
            return {"out_of_spec", "offered", "transmitted"};
        case Kind::hpolicer:
            return {"aggregate", "premium"};
        case Kind::type4:
            return {"first", "second"};
        default:
            return {};
    }
}

void ProfileReader::read_counter(const Value &v, Counter &c, bool enhanced) {
    expect_object(v, {"name", "type", "local", "remote"});
    if (!v.contains("name")) fail("missing key \"name\"");
    if (!v.contains("type")) fail("missing key \"type\"");
    optional_key(v, "name", [&](const Value &n) {
        c.name = name_value(n, detail::kMaxCounterName, "a counter name");
    });
    optional_key(v, "type", [&](const Value &t) {
        if (!t.is_string()) fail(std::string("must be a string, not ") + type_name(t));
        const auto &s = t.get_ref<const std::string &>();
        // A new kind needs an entry in kKinds, its names in entry_names, the list in the message
        // below and the same cases in the direct reader.
        for (const auto &[name, kind] : kKinds) {
            if (name == s) {
                c.kind = kind;
                return;
            }
        }
        fail("unknown counter type \"" + s +
             "\" (expected counter, policer, hierarchical-policer or type4)");
    });
    optional_key(v, "local", [&](const Value &h) {
        // The half is read in full before it is cleared, so a malformed "local" is refused even in
        // an enhanced filter, where its counts are dropped.
        read_half(h, c.kind, c.local);
        if (enhanced) c.local = {};
    });
    optional_key(v, "remote", [&](const Value &h) { read_half(h, c.kind, c.remote); });
}

void ProfileReader::read_half(const Value &v, Kind kind, std::array<Count, 3> &half) {
    if (kind == Kind::counter) {
        half[0] = read_count(v);
        return;
    }
    auto names = entry_names(kind);
    if (!v.is_object()) fail(std::string("must be an object, not ") + type_name(v));
    refuse_unknown_keys(v, names, "unknown entry (this kind has: ");
    for (size_t i = 0; i < names.size(); i++) {
        // The temporary string supplies the terminating NUL that a string_view does not promise,
        // and it lives until the call returns.
        optional_key(v, std::string(names[i]).c_str(),
                     [&](const Value &e) { half[i] = read_count(e); });
    }
}

Count ProfileReader::read_count(const Value &v) {
    expect_object(v, {"packets", "bytes", "pps", "bps"});
    Count c;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    optional_key(v, "packets", [&](const Value &n) { c.packets = unsigned_value(n, kMax); });
    optional_key(v, "bytes", [&](const Value &n) { c.bytes = unsigned_value(n, kMax); });
    // The same ceiling as kRateMax in the direct reader; packets and bytes may use all 64 bits.
    optional_key(v, "pps", [&](const Value &n) { c.pps = unsigned_value(n, 1000000000000ull); });
    optional_key(v, "bps", [&](const Value &n) { c.bps = unsigned_value(n, 1000000000000ull); });
    return c;
}

}  // namespace ducolib_sim::reading
