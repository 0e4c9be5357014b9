/*
 * sim_model.cpp: the firewall model: what reads see, and changes to the running router.
 *
 * Listing rules. A read of type 0 lists plain counters, 1 policers, 2 (and 4) hierarchical
 * policers and type-4 objects together, in the filter's object order. The start position
 * counts listed objects; a page holds at most page_objects objects. Entries per object: counter
 * 1; policer 1, or 3 with extended statistics (subtypes 0 out-of-profile, 1 offered, 2
 * transmitted); hierarchical policer and type 4 two (subtypes 0 and 1). Each entry carries its
 * object's name, type and name_flag 1. Local reads of an enhanced-mode filter answer ENOENT.
 * Counts are base + rate * (now - origin), wrapping at 2^64 like the router's counters.
 */
#include <cerrno>
#include <cstring>

#include "sim_internal.h"

namespace ducolib_sim::detail {

// Computes from the origin at each call and stores nothing, so rounding does not add up over
// repeated reads. A rate of 1000 over 2500000 microseconds adds 2500; a rate of 3 over half a
// second adds 1.
uint64_t grown(uint64_t base, uint64_t rate, uint64_t origin, uint64_t t) {
    // The subtraction below is unsigned, so a time before the origin would otherwise turn into an
    // enormous interval.
    if (rate == 0 || t <= origin) return base;
    // The product needs 128 bits: a rate of 10000000000 over one hour is 3.6e19 before the
    // division, beyond 2^64.
    unsigned __int128 add = static_cast<unsigned __int128>(rate) * (t - origin) / 1000000u;
    return base + static_cast<uint64_t>(add);
}

namespace {

// The two hierarchical read types are interchangeable here: either one lists both kinds.
bool listed(Kind k, uint8_t type) {
    switch (type) {
        case DFW_TYPE_COUNTER:
            return k == Kind::counter;
        case DFW_TYPE_POLICER:
            return k == Kind::policer;
        case DFW_TYPE_HPOLICER:
        case DFW_TYPE_TYPE4:
            return k == Kind::hpolicer || k == Kind::type4;
        default:
            return false;
    }
}

// Must accept the same types as listed() has cases for. A type accepted here but absent there
// would read as an empty page instead of EINVAL.
bool valid_type(uint8_t type) {
    return type == DFW_TYPE_COUNTER || type == DFW_TYPE_POLICER || type == DFW_TYPE_HPOLICER ||
           type == DFW_TYPE_TYPE4;
}

/* Entries an object lists for one read. */
size_t object_entries(Kind kind, uint8_t ext) {
    // The extended flag matters for policers alone: without it they list just subtype 0. Both
    // passes of read_page size and step by this number.
    return kind == Kind::policer && !ext ? 1 : kind_entries(kind);
}

/* Writes an object's entries for one source at `out` (object_entries of them), which is zero. */
void put_entries(uint8_t *out, const LiveFilter &lf, size_t obj, uint8_t who, uint8_t ext,
                 uint32_t position, uint64_t now) {
    const Kind kind = lf.kinds[obj];
    const size_t n = object_entries(kind, ext);
    // check_read has already limited `who` to local or remote, so anything but local means remote
    // here.
    const bool remote = who != RTSTATS_WHO_LOCAL;
    const uint64_t origin = lf.origin_usec[obj];
    const std::string_view name = lf.counter_name(obj);
    // `s` is both the index into the object's stored counts and the subtype written into the
    // entry.
    for (size_t s = 0; s < n; s++, out += DFW_CNTR_STATS_SIZE) {
        const Count &c = lf.entry(obj, remote, s);
        encode_zeroed_entry(name, static_cast<uint16_t>(kind), static_cast<uint8_t>(s), 1,
                            grown(c.packets, c.pps, origin, now),
                            grown(c.bytes, c.bps, origin, now), out);
        // The position counts objects, not entries, so the three entries of an extended policer
        // carry the same one.
        rec_put32(out, 128, position);
        rec_put32(out, 136, lf.index);
    }
}

/* Appends an object's entries for one source. */
void append_entries(std::vector<uint8_t> &out, const LiveFilter &lf, size_t obj, uint8_t who,
                    uint8_t ext, uint32_t position, uint64_t now) {
    // The old size is kept as an offset because resize may move the block. Resize also zeroes the
    // new bytes, as put_entries requires.
    const size_t at = out.size();
    out.resize(at + object_entries(lf.kinds[obj], ext) * DFW_CNTR_STATS_SIZE);
    put_entries(out.data() + at, lf, obj, who, ext, position, now);
}

// Sets `lf` only when it returns 0. Bad arguments give EINVAL even if the filter does not exist
// either. The pointer leads into the router's own map, so it must not be kept across a change to
// the filters.
int check_read(const LiveFilter *&lf, uint32_t filter_index, uint8_t who, uint8_t type) {
    Router &r = router();
    if (who != RTSTATS_WHO_LOCAL && who != RTSTATS_WHO_REMOTE) return EINVAL;
    if (!valid_type(type)) return EINVAL;
    auto it = r.filters.find(filter_index);
    if (it == r.filters.end()) return ENOENT;
    if (who == RTSTATS_WHO_LOCAL && it->second.enhanced != 0) return ENOENT;
    lf = &it->second;
    return 0;
}

}  // namespace

ReadResult read_page(uint32_t filter_index, uint8_t who, uint32_t start, uint8_t type,
                     uint8_t ext) {
    ReadResult out;
    const LiveFilter *lf = nullptr;
    if ((out.rc = check_read(lf, filter_index, who, type)) != 0) return out;
    // The page's objects first, so that its entries are written in place in one block.
    const uint32_t page = router().engine.page_objects;
    // The first pass finds the range [first, last) and its entry count. With counters at 0, 2 and
    // 3, a policer at 1, start 1 and a page of 2, a counter read gets first 2 and last 4.
    size_t first = lf->size(), last = first, entries = 0;
    uint32_t position = 0, taken = 0;
    for (size_t i = 0; i < lf->size() && taken < page; i++) {
        if (!listed(lf->kinds[i], type)) continue;
        // Objects before the start position are counted but not taken, so the first one taken has
        // exactly position `start`.
        if (position++ < start) continue;
        if (taken++ == 0) first = i;
        last = i + 1;
        entries += object_entries(lf->kinds[i], ext);
    }
    // A start past the last listed object is no error: rc stays 0 and the entries are empty.
    if (taken == 0) return out;
    out.entries.resize(entries * DFW_CNTR_STATS_SIZE);
    // One clock reading serves the whole page, so all its counts belong to the same moment.
    const uint64_t now = now_usec();
    uint8_t *at = out.entries.data();
    position = start;
    for (size_t i = first; i < last; i++) {
        // Objects of other kinds may lie between first and last. They were not counted in the
        // size, so writing them would overrun the block.
        if (!listed(lf->kinds[i], type)) continue;
        put_entries(at, *lf, i, who, ext, position++, now);
        at += object_entries(lf->kinds[i], ext) * DFW_CNTR_STATS_SIZE;
    }
    return out;
}

// Takes the first object that has the name and is listed for this type, so an object of another
// kind with the same name is passed over. The position is counted as in read_page, and both give
// the object the same one.
ReadResult read_by_name(uint32_t filter_index, std::string_view name, uint8_t who, uint8_t type,
                        uint8_t ext) {
    ReadResult out;
    const LiveFilter *lf = nullptr;
    if ((out.rc = check_read(lf, filter_index, who, type)) != 0) return out;
    uint32_t position = 0;
    for (size_t i = 0; i < lf->size(); i++) {
        if (!listed(lf->kinds[i], type)) continue;
        if (lf->counter_name(i) == name) {
            append_entries(out.entries, *lf, i, who, ext, position, now_usec());
            return out;
        }
        position++;
    }
    // Unlike a page with nothing on it, a name that is not found is an error.
    out.rc = ENOENT;
    return out;
}

// Returns the first problem found and changes nothing. Whether the index is already taken is for
// add_filter to check.
std::string validate_filter(const Filter &f) {
    if (f.index == 0) return "filter index 0 is reserved";
    if (f.name.empty() || f.name.size() > kMaxFilterName)
        return "a filter name has 1 to " + std::to_string(kMaxFilterName) + " characters";
    if (f.name.find('\0') != std::string::npos) return "the filter name contains a NUL";
    if (f.enhanced > 15) return "unknown enhanced-mode bits";
    for (const Counter &c : f.counters) {
        if (c.name.empty() || c.name.size() > kMaxCounterName)
            return "counter names have 1 to " + std::to_string(kMaxCounterName) + " characters";
        if (c.name.find('\0') != std::string::npos) return "a counter name contains a NUL";
        // An enum can hold a value outside its named ones after a cast, and the number of entries
        // to store depends on the kind.
        if (c.kind != Kind::counter && c.kind != Kind::policer && c.kind != Kind::hpolicer &&
            c.kind != Kind::type4)
            return "unknown counter kind";
    }
    return "";
}

// `origins` must hold one time per counter, in the same order, as carry_origins returns them.
LiveFilter::LiveFilter(const Filter &f, std::vector<uint64_t> origins)
    : name(f.name),
      index(f.index),
      enhanced(f.enhanced),
      template_index(f.template_index),
      origin_usec(std::move(origins)) {
    // Totals are taken first so that the arrays are allocated once at their final size. Entries
    // count double, for the local and the remote half.
    size_t chars = 0, entries = 0;
    for (const Counter &c : f.counters) {
        chars += c.name.size();
        entries += 2 * kind_entries(c.kind);
    }
    names.reserve(chars);
    name_end.reserve(f.counters.size());
    kinds.reserve(f.counters.size());
    first.reserve(f.counters.size());
    counts.reserve(entries);
    for (const Counter &c : f.counters) {
        names += c.name;
        // Only ends are stored, a name starting where the one before it ends: "ab" and "cde" give
        // the ends 2 and 5.
        name_end.push_back(static_cast<uint32_t>(names.size()));
        kinds.push_back(c.kind);
        // Must be noted before the counts are appended. A policer followed by a plain counter gets
        // 0 and 6, as the policer takes three local and three remote entries.
        first.push_back(static_cast<uint32_t>(counts.size()));
        const size_t n = kind_entries(c.kind);
        counts.insert(counts.end(), c.local.begin(), c.local.begin() + n);
        counts.insert(counts.end(), c.remote.begin(), c.remote.begin() + n);
    }
}

// Gives back the counts as stored at the origin, not as grown since then.
Counter LiveFilter::counter(size_t i) const {
    Counter c{std::string(counter_name(i)), kinds[i]};
    for (size_t s = 0; s < kind_entries(c.kind); s++) {
        c.local[s] = entry(i, false, s);
        c.remote[s] = entry(i, true, s);
    }
    return c;
}

// The copy has no origins, so putting it back in place needs carry_origins to keep the counts
// running on.
Filter LiveFilter::filter() const {
    Filter f{name, index, enhanced, template_index, {}};
    f.counters.reserve(size());
    for (size_t i = 0; i < size(); i++) f.counters.push_back(counter(i));
    return f;
}

// A counter keeps its origin only if it equals an old one; otherwise it starts from its base
// counts at `now`. If A has origin 5 and B has 7, then at time 9 the new list B, A, C gets 7, 5,
// 9. Restarting an unchanged counter would throw its count back to the base.
std::vector<uint64_t> carry_origins(const LiveFilter *before, const Filter &next, uint64_t now) {
    std::vector<uint64_t> out(next.counters.size(), now);
    if (before == nullptr) return out;
    // An old object gives its origin away once, so identical counters are paired off one to one.
    std::vector<bool> used(before->size(), false);
    for (size_t j = 0; j < next.counters.size(); j++) {
        for (size_t i = 0; i < before->size(); i++) {
            if (used[i] || before->counter(i) != next.counters[j]) continue;
            used[i] = true;
            out[j] = before->origin_usec[i];
            break;
        }
    }
    return out;
}

// Counters are compared place by place, so a new order counts as a change too. The index is not
// compared: replace_filter, which calls this, has looked the old filter up by it.
bool config_differs(const Filter &a, const Filter &b) {
    // The sizes are compared here so that the loop below can index both lists.
    if (a.name != b.name || a.enhanced != b.enhanced || a.template_index != b.template_index ||
        a.counters.size() != b.counters.size())
        return true;
    for (size_t i = 0; i < a.counters.size(); i++)
        if (a.counters[i].name != b.counters[i].name || a.counters[i].kind != b.counters[i].kind)
            return true;
    return false;
}

}  // namespace ducolib_sim::detail

namespace ducolib_sim {

using namespace detail;

std::string add_filter(const Filter &filter, Notify notify) {
    Router &r = router();
    // Starting comes before the checks, so a filter that is then refused still leaves start_empty
    // called.
    if (!r.running) start_empty();
    if (std::string e = validate_filter(filter); !e.empty()) return e;
    if (r.filters.count(filter.index))
        return "duplicate filter index " + std::to_string(filter.index);
    // With no earlier filter, all its counters start at the present time.
    r.filters[filter.index] = LiveFilter(filter, carry_origins(nullptr, filter, now_usec()));
    r.counter_objects += filter.counters.size();
    if (notify == Notify::yes) notify_change(nullptr, &filter);
    return "";
}

// Edits a copy and hands it to replace_filter, which does the validation, the origins, the object
// total and the notification. The new counter goes last, so the positions of the others do not
// move.
std::string add_counter(uint32_t filter_index, const Counter &counter, Notify notify) {
    Router &r = router();
    auto it = r.filters.find(filter_index);
    if (it == r.filters.end()) return "no filter with index " + std::to_string(filter_index);
    Filter next = it->second.filter();
    next.counters.push_back(counter);
    return replace_filter(next, notify);
}

// Replaces the whole list of counters, while the name, mode and template stay. Counters in the new
// list that equal old ones run on without a break.
std::string change_filter(uint32_t filter_index, const std::vector<Counter> &counters,
                          Notify notify) {
    Router &r = router();
    auto it = r.filters.find(filter_index);
    if (it == r.filters.end()) return "no filter with index " + std::to_string(filter_index);
    Filter next = it->second.filter();
    next.counters = counters;
    return replace_filter(next, notify);
}

// A refused filter leaves the router as it was, since validation comes before the first change.
std::string replace_filter(const Filter &filter, Notify notify) {
    Router &r = router();
    auto it = r.filters.find(filter.index);
    if (it == r.filters.end()) return "no filter with index " + std::to_string(filter.index);
    if (std::string e = validate_filter(filter); !e.empty()) return e;
    // Copied before the assignment below, as the notifications need the old form.
    Filter before = it->second.filter();
    bool renamed = before.name != filter.name;
    bool differs = config_differs(before, filter);
    // Uses the old size, so it must come before the assignment. Subtracting first cannot go below
    // zero because the total includes this filter: 10 - 3 + 5 gives 12.
    r.counter_objects = r.counter_objects - it->second.size() + filter.counters.size();
    it->second =
        LiveFilter(filter, carry_origins(renamed ? nullptr : &it->second, filter, now_usec()));
    // A rename is announced as a removal and then an addition, in that order. A change of counts
    // or rates alone is not announced.
    if (notify == Notify::yes && renamed) {
        notify_change(&before, nullptr);
        notify_change(nullptr, &filter);
    } else if (notify == Notify::yes && differs) {
        notify_change(&before, &filter);
    }
    return "";
}

std::string delete_filter(uint32_t filter_index, Notify notify) {
    Router &r = router();
    auto it = r.filters.find(filter_index);
    if (it == r.filters.end()) return "no filter with index " + std::to_string(filter_index);
    // Erasing destroys the stored filter, so its copy and its size are taken first.
    Filter before = it->second.filter();
    r.counter_objects -= it->second.size();
    r.filters.erase(it);
    if (notify == Notify::yes) notify_change(&before, nullptr);
    return "";
}

// The map is ordered by index, so the lowest index is returned if two filters share the name.
std::optional<uint32_t> filter_index_of(std::string_view name) {
    for (const auto &[index, lf] : router().filters)
        if (lf.name == name) return index;
    return std::nullopt;
}

// Reads the model directly: the local counts of an enhanced-mode filter are available here, though
// check_read answers ENOENT for them.
std::optional<Count> counts(uint32_t filter_index, std::string_view counter_name, bool remote,
                            uint8_t subtype) {
    Router &r = router();
    auto it = r.filters.find(filter_index);
    if (it == r.filters.end() || subtype > 2) return std::nullopt;
    const LiveFilter &lf = it->second;
    for (size_t i = 0; i < lf.size(); i++) {
        // The first object with this name decides the result, whatever its kind.
        if (lf.counter_name(i) != counter_name) continue;
        // Subtype 1 of a plain counter ends here; entry() would otherwise reach into the remote
        // half or the next object's counts.
        if (subtype >= kind_entries(lf.kinds[i])) return std::nullopt;
        const Count &base = lf.entry(i, remote, subtype);
        uint64_t now = now_usec();
        // The copy keeps the rates; packets and bytes are replaced by their present values.
        Count out = base;
        out.packets = grown(base.packets, base.pps, lf.origin_usec[i], now);
        out.bytes = grown(base.bytes, base.bps, lf.origin_usec[i], now);
        return out;
    }
    return std::nullopt;
}

}  // namespace ducolib_sim
