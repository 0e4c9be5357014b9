/*
 * toy_tables.cpp: handlers, lookups and value callbacks of the agent tests' toy tables.
 */
#include "toy_tables.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "serkad_host.h"

namespace toy {
namespace {

// The state that all handlers and callbacks share, one table per slot. Rows, style and hold
// settings are read at call time, so a test may change them after registration.
Table g_tables[kSlots];

// Indexed by the column less the slot's first column: column 8 of slot 1 is entry 8 - 4 = 4,
// qirFWCounterDisplayType. The entries past a slot's names are null.
const char *const kNames[kSlots][8] = {
    {"qirFWFilter", "qirFWCounter", "qirFWType", "qirFWPackets", "qirFWBytes"},
    {"qirFWCounterPacketCount", "qirFWCounterByteCount", "qirFWCounterDisplayFilterName",
     "qirFWCounterDisplayName", "qirFWCounterDisplayType"},
    {"qirFWCntrPolicerOfferedPktCount", "qirFWCntrPolicerOfferedByteCount",
     "qirFWCntrPolicerOutSpecPktCount", "qirFWCntrPolicerOutSpecByteCount",
     "qirFWCntrPolicerTxPktCount", "qirFWCntrPolicerTxByteCount"},
};
constexpr uint32_t kFirstColumn[kSlots] = {1, 4, 1};
// Has to match the number of names given for each slot above.
constexpr uint32_t kColumnCount[kSlots] = {5, 5, 6};

Bytes oev_bytes(const snmp_oev_t *oev) {
    Bytes key;
    // Joins the components in order. Strings carry their length byte, so the result has the same
    // form as the keys add_row() builds and can be looked up directly.
    for (uint32_t i = 0; i < oev->ncomponents; ++i)
        key.insert(key.end(), oev->comp[i].bytes, oev->comp[i].bytes + oev->comp[i].len);
    return key;
}

// Length of the first component of a key (as the descriptor says it is a string).
size_t first_len(const Bytes &key) {
    // The length byte counts itself in: the key 2, 'a', 'b', 2, 'c', 'd' gives 3. The minimum
    // keeps a cut-off key from running past its end.
    return key.empty() ? 0 : std::min<size_t>(1 + key[0], key.size());
}

int value_cb(int slot, uint32_t column, ns_agent_req *req, ns_varbind *vb, void *entry) {
    Table &t = g_tables[slot];
    ++t.value_calls;
    const Row *row = static_cast<const Row *>(entry);
    // Success without setting a value means that this row has nothing in the column. That differs
    // from the 5 below, which is an error.
    if (t.no_value.count(row->id) != 0) return 0;
    if (t.fail_value.count(row->id) != 0) return 5;
    return ns_mib_getint32(req, vb, row->id * 16 + static_cast<int32_t>(column)) == 0 ? 0 : 5;
}

int entry_to_oev_cb(int slot, void *entry, snmp_oev_t *oev) {
    if (g_tables[slot].fail_entry_to_oev) return 1;
    const Row *row = static_cast<const Row *>(entry);
    int overflow = 0;
    // An overflow counts as failure even when the call itself succeeds, because the value would
    // then not stand for this row.
    if (key2oevalue(row->key.data(), row->key.size(), oev, &overflow) != 0 || overflow != 0)
        return 1;
    return 0;
}

struct Deferred {
    snmp_oev_t *oev;
    const Row *row;
};
// Answers waiting for the event loop, oldest first. They point to rows inside the tables, so they
// must not outlive them.
std::deque<Deferred> g_deferred;

void continue_deferred(void *) {
    // reset_all() may have emptied the queue while calls for it were still waiting in the loop.
    if (g_deferred.empty()) return;
    // The entry is copied and removed before the continue, since continuing can lead to new
    // lookups that add to this same queue.
    Deferred d = g_deferred.front();
    g_deferred.pop_front();
    snmpEntry_continue_oev(d.oev, const_cast<Row *>(d.row));
}

// Hands back the answer, or holds it as the table is told to.
void *answer(Table &t, snmp_oev_t *oev, const Row *row, bool next) {
    // Counted before the test below, so hold_every = 1 holds the very first lookup and 3 holds the
    // third, sixth and so on.
    ++t.lookups;
    const bool hold =
        t.manual_hold || (t.hold_every > 0 && t.lookups % static_cast<uint64_t>(t.hold_every) == 0);
    // Names the row while its answer is still held, so that the rows after it can be asked for
    // without waiting. An exact GET or a search that found nothing has no row to name.
    if (hold && next && row != nullptr && t.name_held_rows)
        snmpEntry_hold_row(oev, const_cast<Row *>(row));
    // Comes before hold_every: with both set, the answer waits for the test to continue it and not
    // for the event loop.
    if (t.manual_hold) {
        t.held.push_back({oev, row, next});
        // Returning the oev itself, and not a row or null, is the sign that the answer will come
        // later.
        return oev;
    }
    if (t.hold_every > 0 && t.lookups % static_cast<uint64_t>(t.hold_every) == 0) {
        g_deferred.push_back({oev, row});
        serkad_loop_defer(continue_deferred, nullptr);
        return oev;
    }
    return const_cast<Row *>(row);
}

void *lookup_cb(int slot, snmp_oev_t *oev) {
    Table &t = g_tables[slot];
    auto it = t.rows.find(oev_bytes(oev));
    return answer(t, oev, it == t.rows.end() ? nullptr : &it->second, false);
}

const Row *flat_next(Table &t, const Bytes &key, int inclusive) {
    // Inclusive lets a row equal to the key be the answer; otherwise the search starts behind it.
    // Keys compare byte by byte with the length first, which gives the order of the instance OIDs.
    auto it = inclusive ? t.rows.lower_bound(key) : t.rows.upper_bound(key);
    return it == t.rows.end() ? nullptr : &it->second;
}

// The counter table's walk: the decoded first component exactly, from the rest of the key
// (the second component's bytes and the integer's bytes, zero past the decoded ones); else the
// first row of the next first component that has rows.
const Row *store_next(Table &t, const snmp_oev_t *oev, int inclusive) {
    const snmp_oev_component &f = oev->comp[0];
    Bytes fkey(f.bytes, f.bytes + f.len);
    // With nothing decoded for the first component, the search starts at the first one in the
    // store.
    auto fit = fkey.empty() ? t.store.begin() : t.store.find(fkey);
    if (fit != t.store.end()) {
        const auto &rest = fit->second;
        std::map<Bytes, const Row *>::const_iterator cit;
        // No second component was decoded, so all rows under this first one are still ahead and
        // the first of them is wanted.
        if (oev->ncomponents < 2 || oev->comp[1].len == 0) {
            cit = rest.begin();
        } else {
            // 128 is the length byte plus the 127 bytes of the longest name.
            Bytes ckey(oev->comp[1].bytes,
                       oev->comp[1].bytes + std::min<uint32_t>(oev->comp[1].len, 128));
            // Integers are taken at full size so that the key compares evenly with stored ones.
            // After 2, 'c', 'd', 0, 2 an exclusive search moves on to 2, 'c', 'd', 0, 5.
            for (uint32_t i = 2; i < oev->ncomponents; ++i)  // integers: all their bytes
                ckey.insert(ckey.end(), oev->comp[i].bytes,
                            oev->comp[i].bytes +
                                (oev->comp[i].kind == 2 ? oev->comp[i].size : oev->comp[i].len));
            cit = inclusive ? rest.lower_bound(ckey) : rest.upper_bound(ckey);
        }
        if (cit != rest.end()) return cit->second;
    }
    // Reached when the first component is unknown or has no rows left. upper_bound works for a
    // missing key too, and the loop steps over first components that add_empty_first() left
    // without rows.
    for (auto it = fkey.empty() ? t.store.begin() : t.store.upper_bound(fkey); it != t.store.end();
         ++it)
        if (!it->second.empty()) return it->second.begin()->second;
    return nullptr;
}

void *next_lookup_cb(int slot, snmp_oev_t *oev, int inclusive) {
    Table &t = g_tables[slot];
    // Both searches give the same order; only the store style finds the first component on its own
    // before it looks at the rest.
    const Row *row = t.style == Style::OevStore ? store_next(t, oev, inclusive)
                                                : flat_next(t, oev_bytes(oev), inclusive);
    return answer(t, oev, row, true);
}

// Direct handlers, the legacy table's way.
int direct_get(int slot, uint32_t oid_len, const ns_oid_t *oid, ns_agent_req *req,
               ns_varbind *vbs) {
    Table &t = g_tables[slot];
    ns_mib_group(req, vbs, oid_len, oid);
    uint8_t key[1024];
    int n = oidc2key(oid, oid_len, key, sizeof key, t.descriptor.data(), OIDC2KEY_EXACT, nullptr,
                     nullptr);
    // An instance that does not decode is treated like one without a row, so each varbind gets "no
    // such instance" and not an error.
    auto it = n > 0 ? t.rows.find(Bytes(key, key + n)) : t.rows.end();
    // One lookup serves the whole chain: the varbinds share the instance and differ in the column.
    // This path does not go through answer(), so it neither holds nor counts lookups.
    for (ns_varbind *vb = vbs; vb != nullptr; vb = vb->next) {
        if (it == t.rows.end())
            ns_mib_nosuchins(req, vb);
        else if (value_cb(slot, vb->column, req, vb, &it->second) != 0)
            ns_mib_error(req, vb);
    }
    return 0;
}

int direct_next(int slot, uint32_t oid_len, const ns_oid_t *oid, ns_agent_req *req,
                ns_varbind *vbs) {
    Table &t = g_tables[slot];
    ns_mib_group(req, vbs, oid_len, oid);
    uint8_t key[1024];
    int beyond = 0;
    int inclusive = 0;
    int n = oidc2key(oid, oid_len, key, sizeof key, t.descriptor.data(), OIDC2KEY_NEXT, &beyond,
                     &inclusive);
    const Row *row = n > 0 ? flat_next(t, Bytes(key, key + n), inclusive) : nullptr;
    ns_oid_t inst[1024];
    // The instance to report is rebuilt from the row's key and not taken from the query, which may
    // be partial or lie between rows.
    int m = row != nullptr ? key2oidc(row->key.data(), row->key.size(), inst, std::size(inst),
                                      t.descriptor.data())
                           : 0;
    for (ns_varbind *vb = vbs; vb != nullptr; vb = vb->next) {
        // Covers both no further row and a key that could not be turned into an instance.
        if (m <= 0) {
            ns_mib_nonext(req, vb);
        } else if (value_cb(slot, vb->column, req, vb, const_cast<Row *>(row)) == 0) {
            // Set only once the value callback has succeeded. A row without a value succeeds as
            // well, so its instance is still reported.
            ns_mib_next_instance(req, vb, static_cast<uint32_t>(m), inst);
        } else {
            ns_mib_error(req, vb);
        }
    }
    return 0;
}

// A handler is a plain function pointer and is not told its slot, so the slot is a template
// argument. The lambdas can then use it without capturing anything.
template <int Slot>
int get_handler(uint32_t, uint32_t oid_len, const ns_oid_t *oid, ns_agent_req *req,
                ns_varbind *vbs) {
    Table &t = g_tables[Slot];
    if (t.style == Style::Direct) return direct_get(Slot, oid_len, oid, req, vbs);
    return snmpEntry_get_oev(
        oid_len, oid, req, vbs, t.descriptor.data(), nullptr,
        [](snmp_oev_t *oev, void *) { return lookup_cb(Slot, oev); },
        [](uint32_t c, ns_agent_req *r, ns_varbind *vb, void *e) {
            return value_cb(Slot, c, r, vb, e);
        });
}

template <int Slot>
int next_handler(uint32_t, uint32_t oid_len, const ns_oid_t *oid, ns_agent_req *req,
                 ns_varbind *vbs) {
    Table &t = g_tables[Slot];
    if (t.style == Style::Direct) return direct_next(Slot, oid_len, oid, req, vbs);
    return snmpEntry_next_oev(
        oid_len, oid, req, vbs, t.descriptor.data(), nullptr,
        [](snmp_oev_t *oev, int inclusive, void *) { return next_lookup_cb(Slot, oev, inclusive); },
        [](void *e, snmp_oev_t *oev) { return entry_to_oev_cb(Slot, e, oev); },
        [](uint32_t c, ns_agent_req *r, ns_varbind *vb, void *e) {
            return value_cb(Slot, c, r, vb, e);
        });
}

constexpr ns_mib_handler_t kGet[kSlots] = {get_handler<0>, get_handler<1>, get_handler<2>};
constexpr ns_mib_handler_t kNext[kSlots] = {next_handler<0>, next_handler<1>, next_handler<2>};

}  // namespace

Table &table(int slot) {
    return g_tables[slot];
}

void reset_all() {
    for (Table &t : g_tables) t = Table{};
    // The queued answers point to rows that the line above has just destroyed.
    g_deferred.clear();
}

std::vector<uint32_t> slot_columns(int slot) {
    std::vector<uint32_t> cols;
    for (uint32_t i = 0; i < kColumnCount[slot]; ++i) cols.push_back(kFirstColumn[slot] + i);
    return cols;
}

std::string slot_object(int slot, uint32_t column) {
    // The column must be one that slot_columns() lists for the slot, since the index is not
    // checked.
    return kNames[slot][column - kFirstColumn[slot]];
}

bool register_columns(int slot, const std::vector<uint32_t> &columns) {
    std::vector<ns_mib_reg> rows;
    // An empty list registers all columns of the slot, so a caller that wants none must not call
    // this.
    for (uint32_t c : columns.empty() ? slot_columns(slot) : columns)
        rows.push_back({kNames[slot][c - kFirstColumn[slot]], kGet[slot], kNext[slot], {}});
    return ns_mib_table_add(rows.data(), static_cast<int>(rows.size())) == 0;
}

// Builds the key and the instance OID side by side from the same fields, then enters the row in
// both the flat map and the two-level store. The slot's descriptor must be set before this is
// called.
const Row &add_row(int slot, const std::vector<Field> &fields, int32_t id) {
    Table &t = g_tables[slot];
    Row row;
    row.id = id;
    size_t i = 0;
    for (const Field &f : fields) {
        // The descriptor has three numbers per component, and the second is the size in bytes.
        uint32_t size = t.descriptor[3 * i + 1];
        if (f.is_string) {
            row.key.push_back(static_cast<uint8_t>(f.text.size()));
            row.instance.push_back(static_cast<ns_oid_t>(f.text.size()));
            // Unsigned, so that a byte such as 0xfe becomes sub-identifier 254 and is not
            // sign-extended to a huge one.
            for (unsigned char ch : f.text) {
                row.key.push_back(ch);
                row.instance.push_back(ch);
            }
        } else {
            // High byte first, so that byte order agrees with numeric order: 258 in two bytes is
            // 1, 2 and sorts after 5, which is 0, 5.
            for (uint32_t b = 0; b < size; ++b)
                row.key.push_back(static_cast<uint8_t>(f.value >> (8 * (size - 1 - b))));
            row.instance.push_back(f.value);
        }
        ++i;
    }
    // A key already present keeps its old row. The new id is then dropped, and the caller gets the
    // old row back.
    auto [it, fresh] = t.rows.emplace(row.key, row);
    size_t fl = first_len(it->second.key);
    Bytes first(it->second.key.begin(), it->second.key.begin() + static_cast<std::ptrdiff_t>(fl));
    Bytes rest(it->second.key.begin() + static_cast<std::ptrdiff_t>(fl), it->second.key.end());
    // The store only points at the row in `rows`, so both searches return the same object and the
    // row must stay where it is.
    t.store[first][rest] = &it->second;
    return it->second;
}

void add_empty_first(int slot, const std::string &text) {
    Bytes first(1 + text.size());
    first[0] = static_cast<uint8_t>(text.size());
    std::copy(text.begin(), text.end(), first.begin() + 1);
    // The index operator alone creates the entry with no rows in it; one that already has rows is
    // left as it was.
    g_tables[slot].store[first];
}

int continue_held(int slot, size_t i, bool with_row) {
    // Copied because continuing may start another lookup that appends to `held` and moves its
    // elements. The entry stays in the list, so later indexes do not shift.
    Held h = g_tables[slot].held.at(i);
    return snmpEntry_continue_oev(h.oev, with_row ? const_cast<Row *>(h.row) : nullptr);
}

}  // namespace toy
