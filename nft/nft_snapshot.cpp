/*
 * nft_snapshot.cpp: the tables as the backend serves them, built from dumps.
 *
 * A table's counters: its named counter objects, then its commented rule counters (a rule
 * that also limits "over" a rate is a policer), in dump order; of two with one name and kind
 * the first is kept and the other passed over, and a name longer than a statistics entry takes
 * is passed over; each pass-over is logged the first time it is seen. Filter indices are the
 * backend's own: per name, from 1 up to the end of the low block, then from block 14; a name
 * keeps its index while the table exists and for the next kRememberedNames deletions after it
 * went, so a table re-created under its name gets its index back. Installing a dump compares
 * it with the snapshot and tells the module: op 1 for a new table, 2 for one whose counters
 * (or the table itself) were created anew, added or removed, 3 for one gone.
 */
#include <algorithm>
#include <cerrno>

#include "nft_internal.h"

namespace ducolib_nft::detail {
namespace {

uint8_t mib_type(CounterKind k) {
    return k == CounterKind::policer ? 3 : 2;
}

std::string pass_key(const CounterRec &c, const char *reason) {
    return std::string(c.source.object ? "object " : "rule ") + c.name + " " + c.source.chain +
           " " + std::to_string(c.source.handle) + " " + reason;
}

std::string describe(const std::string &table, const CounterRec &c) {
    if (c.source.object) return "nftables: table " + table + ": counter object " + c.name;
    return "nftables: table " + table + ": counter " + c.name + " of chain " + c.source.chain +
           " rule " + std::to_string(c.source.handle);
}

/* Same counters, from the same kernel objects, in the same order. */
bool same_counters(const TableRec &a, const TableRec &b) {
    if (a.handle != b.handle || a.counters.size() != b.counters.size()) return false;
    for (size_t i = 0; i < a.counters.size(); i++) {
        const CounterRec &x = a.counters[i], &y = b.counters[i];
        if (x.name != y.name || x.kind != y.kind || !(x.source == y.source)) return false;
    }
    return true;
}

const CounterRec *find_same(const TableRec *t, const CounterRec &c) {
    if (t == nullptr) return nullptr;
    return find_counter(*t, c.name, static_cast<uint8_t>(c.kind));
}

/* Page order and name lookup of the table's counters. */
void index_counters(TableRec &t) {
    for (int k = 0; k < 2; k++) {
        t.by_kind[k].clear();
        t.by_name[k].clear();
    }
    for (uint32_t i = 0; i < t.counters.size(); i++) {
        CounterRec &c = t.counters[i];
        const int k = static_cast<int>(c.kind);
        c.position = static_cast<uint32_t>(t.by_kind[k].size());
        t.by_kind[k].push_back(i);
        t.by_name[k].emplace(c.name, i);
    }
}

/* Epochs of a table's counters after a change from `before` (null: new) to `after` (null:
 * gone): a counter created anew, or whose counts fell, started again now. */
void update_epochs(const TableRec *before, const TableRec *after) {
    Backend &b = live();
    if (before != nullptr) {
        for (const CounterRec &c : before->counters)
            if (after == nullptr || find_same(after, c) == nullptr)
                b.epochs.erase(EpochKey{before->name, c.name, mib_type(c.kind)});
    }
    if (after == nullptr) return;
    const uint64_t now = b.initial_done ? now_usec() : 0;
    for (const CounterRec &c : after->counters) {
        EpochKey k{after->name, c.name, mib_type(c.kind)};
        const CounterRec *old = find_same(before, c);
        const bool carried =
            old != nullptr && before->handle == after->handle && old->source == c.source;
        /* Counts of the same object that fell were reset (nft reset counters). */
        const bool reset = carried && (c.packets < old->packets || c.bytes < old->bytes);
        if (carried && !reset && b.epochs.count(k)) continue;
        b.epochs[k] = carried && !reset ? 0 : now;
    }
}

void install(uint32_t index, TableRec next, bool notify) {
    Backend &b = live();
    auto it = b.tables.find(index);
    const TableRec *before = it == b.tables.end() ? nullptr : &it->second;
    const bool changed = before == nullptr || !same_counters(*before, next);
    update_epochs(before, &next);
    const uint8_t op = before == nullptr ? IDL_OP_ADD : IDL_OP_CHANGE;
    const std::string name = next.name;
    const uint32_t count = static_cast<uint32_t>(next.counters.size());
    b.tables[index] = std::move(next);
    if (notify && changed) notify_filter(op, index, name, count);
}

void remove(uint32_t index, bool notify) {
    Backend &b = live();
    auto it = b.tables.find(index);
    if (it == b.tables.end()) return;
    const std::string name = it->second.name;
    update_epochs(&it->second, nullptr);
    b.tables.erase(it);
    forget_table(name);
    if (notify) notify_filter(IDL_OP_DELETE, index, name, 0);
}

/* A table whose name the module's filters cannot hold is passed over, logged the first time. */
bool passed_over_table(const std::string &name, std::set<std::string> &seen) {
    if (name.size() <= kMaxFilterName) return false;
    Backend &b = live();
    if (!b.overlong_tables.count(name)) {
        log_warning("nftables: table " + name + " passed over: the name is longer than 127 bytes");
        b.status.names_passed_over++;
    }
    seen.insert(name);
    return true;
}

void refresh_totals() {
    Backend &b = live();
    b.status.tables = b.tables.size();
    uint64_t n = 0;
    for (const auto &[_, t] : b.tables) n += t.counters.size();
    b.status.counters = n;
}

}  // namespace

TableRec make_table(const DumpedTable &d, uint32_t index, const TableRec *before) {
    Backend &b = live();
    TableRec t;
    t.family = d.family;
    t.table = d.table;
    t.name = filter_name(d.family, d.table);
    t.handle = d.handle;
    t.index = index;
    t.counters.reserve(d.objects.size() + d.rules.size());
    std::set<std::pair<CounterKind, std::string>> taken;
    auto consider = [&](const CounterRec &c) {
        const char *reason = nullptr;
        if (c.name.size() > kMaxCounterName)
            reason = "the name is longer than 127 bytes";
        else if (taken.count({c.kind, c.name}))
            reason = "the name is taken";
        if (reason != nullptr) {
            std::string key = pass_key(c, reason);
            if (before == nullptr || !before->passed_over.count(key)) {
                log_warning(describe(t.name, c) + " passed over: " + reason);
                b.status.names_passed_over++;
            }
            t.passed_over.insert(std::move(key));
            return;
        }
        t.counters.push_back(c);
        taken.insert({c.kind, c.name});
    };
    for (const CounterRec &c : d.objects) consider(c);
    for (const CounterRec &c : d.rules) consider(c);
    index_counters(t);
    if (before != nullptr && before->handle == t.handle) {
        for (CounterRec &c : t.counters) {
            const CounterRec *old = find_same(before, c);
            if (old != nullptr && old->source == c.source && old->taken > c.taken) {
                c.packets = old->packets;
                c.bytes = old->bytes;
                c.taken = old->taken;
            }
        }
    }
    return t;
}

uint32_t index_for(const std::string &name) {
    Backend &b = live();
    if (auto it = b.index_of.find(name); it != b.index_of.end()) {
        auto f = std::find(b.forgotten_order.begin(), b.forgotten_order.end(), name);
        if (f != b.forgotten_order.end()) b.forgotten_order.erase(f);
        return it->second;
    }
    uint32_t index = 0;
    if (!b.free_indices.empty()) {
        index = *b.free_indices.begin();
        b.free_indices.erase(b.free_indices.begin());
    } else if (b.next_low <= kLowLastIndex) {
        index = b.next_low++;
    } else if (b.next_block14 <= kBlock14Last) {
        index = b.next_block14++;
    } else {
        return 0;
    }
    b.index_of.emplace(name, index);
    return index;
}

void forget_table(const std::string &name) {
    Backend &b = live();
    b.forgotten_order.push_back(name);
    while (b.forgotten_order.size() > kRememberedNames) {
        std::string old = std::move(b.forgotten_order.front());
        b.forgotten_order.pop_front();
        auto it = b.index_of.find(old);
        if (it == b.index_of.end() || b.tables.count(it->second)) continue;
        b.free_indices.insert(it->second);
        b.index_of.erase(it);
    }
}

void apply_full(std::vector<DumpedTable> dumped, bool notify) {
    Backend &b = live();
    std::set<std::string> names;
    for (const DumpedTable &d : dumped) names.insert(filter_name(d.family, d.table));
    std::vector<uint32_t> gone;
    for (const auto &[index, t] : b.tables)
        if (!names.count(t.name)) gone.push_back(index);
    for (uint32_t index : gone) remove(index, notify);
    std::set<std::string> overlong;
    for (const DumpedTable &d : dumped) {
        const std::string name = filter_name(d.family, d.table);
        if (passed_over_table(name, overlong)) continue;
        uint32_t index = index_for(name);
        if (index == 0) {
            log_warning("nftables: table " + name + " passed over: no filter index is left");
            continue;
        }
        auto it = b.tables.find(index);
        install(index, make_table(d, index, it == b.tables.end() ? nullptr : &it->second), notify);
    }
    b.overlong_tables = std::move(overlong);
    refresh_totals();
}

void apply_table(uint32_t family, const std::string &table, const DumpedTable *dumped) {
    Backend &b = live();
    const std::string name = filter_name(family, table);
    if (name.size() > kMaxFilterName) {
        std::set<std::string> seen;
        if (dumped == nullptr)
            b.overlong_tables.erase(name);
        else if (passed_over_table(name, seen))
            b.overlong_tables.insert(name);
        return;
    }
    if (dumped == nullptr) {
        auto it = b.index_of.find(name);
        if (it != b.index_of.end() && b.tables.count(it->second)) remove(it->second, true);
        refresh_totals();
        return;
    }
    uint32_t index = index_for(name);
    if (index == 0) {
        log_warning("nftables: table " + name + " passed over: no filter index is left");
        return;
    }
    auto it = b.tables.find(index);
    install(index, make_table(*dumped, index, it == b.tables.end() ? nullptr : &it->second), true);
    refresh_totals();
}

int resync_now(bool notify) {
    Backend &b = live();
    const uint64_t ordinal = b.ordinal++;
    std::vector<DumpedTable> dumped;
    if (int rc = dump_all(dumped); rc != 0) return rc;
    for (DumpedTable &d : dumped) {
        for (CounterRec &c : d.objects) c.taken = ordinal;
        for (CounterRec &c : d.rules) c.taken = ordinal;
    }
    apply_full(std::move(dumped), notify);
    b.dirty.clear();
    b.resync_all = false;
    return 0;
}

CounterRec *counter_of(TableRec &t, CounterKind kind, const std::string &name) {
    auto it = t.by_name[static_cast<int>(kind)].find(name);
    return it == t.by_name[static_cast<int>(kind)].end() ? nullptr : &t.counters[it->second];
}

bool resync_needed() {
    Backend &b = live();
    if (!b.dumped_generation || !b.dirty.empty() || b.resync_all || b.coalesce_armed) return true;
    uint32_t gen = 0;
    return read_generation(gen) != 0 || gen != *b.dumped_generation;
}

const TableRec *table_at(uint32_t filter_index) {
    Backend &b = live();
    auto it = b.tables.find(filter_index);
    return it == b.tables.end() ? nullptr : &it->second;
}

void take_counts(uint32_t filter_index, const CounterRec &read, uint64_t ordinal, uint64_t handle,
                 uint64_t &packets, uint64_t &bytes) {
    Backend &b = live();
    auto it = b.tables.find(filter_index);
    if (it == b.tables.end()) return;
    TableRec &t = it->second;
    if (CounterRec *found = counter_of(t, read.kind, read.name)) {
        CounterRec &c = *found;
        if (c.source.handle != handle) {
            /* Created anew under its name: the next compare gives it its epoch. */
            mark_dirty(t.family, t.table);
            return;
        }
        if (ordinal > c.taken) {
            if (packets < c.packets || bytes < c.bytes)
                b.epochs[EpochKey{t.name, c.name, mib_type(c.kind)}] = now_usec(); /* reset */
            c.packets = packets;
            c.bytes = bytes;
            c.taken = ordinal;
        } else {
            packets = c.packets;
            bytes = c.bytes;
        }
        return;
    }
}

}  // namespace ducolib_nft::detail
