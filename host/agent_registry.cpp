/*
 * agent_registry.cpp: the object names the host knows and their OIDs, and the objects that
 * modules register with ns_mib_table_add.
 *
 * Invariants: every known object is root.table.1.column under 1.3.6.1.4.1.32473.7, names are
 * unique, and the known list is in OID order (checked at compile time). Registered objects are
 * kept in OID order.
 */
#include <algorithm>
#include <cstring>
#include <string_view>

#include "agent_internal.h"
#include "serkad_agent.h"

namespace {

// Prefix that known_oid extends with table, entry and column: qirFWCounterByteCount (table 2,
// column 5) becomes 1.3.6.1.4.1.32473.7.2.1.5.
constexpr ns_oid_t kRoot[] = {1, 3, 6, 1, 4, 1, 32473, 7};
constexpr ns_oid_t kEntry = 1;

struct Known {
    std::string_view name;
    uint32_t table;
    uint32_t column;
};

// Legacy table .1, counter table .2 (columns 1-3 are its not-accessible index), policer
// extension table .3; each with entry .1.
constexpr Known kKnown[] = {
    {"qirFWFilter", 1, 1},
    {"qirFWCounter", 1, 2},
    {"qirFWType", 1, 3},
    {"qirFWPackets", 1, 4},
    {"qirFWBytes", 1, 5},
    {"qirFWCounterPacketCount", 2, 4},
    {"qirFWCounterByteCount", 2, 5},
    {"qirFWCounterDisplayFilterName", 2, 6},
    {"qirFWCounterDisplayName", 2, 7},
    {"qirFWCounterDisplayType", 2, 8},
    {"qirFWCntrPolicerOfferedPktCount", 3, 1},
    {"qirFWCntrPolicerOfferedByteCount", 3, 2},
    {"qirFWCntrPolicerOutSpecPktCount", 3, 3},
    {"qirFWCntrPolicerOutSpecByteCount", 3, 4},
    {"qirFWCntrPolicerTxPktCount", 3, 5},
    {"qirFWCntrPolicerTxByteCount", 3, 6},
};

constexpr bool known_is_ordered_and_unique() {
    for (size_t i = 1; i < std::size(kKnown); ++i) {
        const Known &a = kKnown[i - 1];
        const Known &b = kKnown[i];
        // Root and entry are the same for every object, so table and then column decide OID order.
        // The >= on column also rejects two rows with the same OID.
        if (a.table > b.table || (a.table == b.table && a.column >= b.column)) return false;
    }
    // The list is sorted by OID, not by name, so equal names need not be neighbours and every pair
    // is compared.
    for (size_t i = 0; i < std::size(kKnown); ++i)
        for (size_t j = i + 1; j < std::size(kKnown); ++j)
            if (kKnown[i].name == kKnown[j].name) return false;
    return true;
}
static_assert(known_is_ordered_and_unique(), "known objects must be in OID order, names unique");

// Exact, case-sensitive match. The result points into the constant table and stays valid for the
// whole run; null means the name is unknown.
const Known *find_known(std::string_view name) {
    for (const Known &k : kKnown)
        if (k.name == name) return &k;
    return nullptr;
}

serkad::agent::Oid known_oid(const Known &k) {
    serkad::agent::Oid oid(std::begin(kRoot), std::end(kRoot));
    oid.push_back(k.table);
    oid.push_back(kEntry);
    oid.push_back(k.column);
    return oid;
}

// Sorted by OID with no OID twice; the binary search in ns_mib_table_add depends on it.
std::vector<serkad::agent::detail::Object> g_objects;
uint64_t g_objects_generation = 1;  // changes whenever g_objects does

}  // namespace

namespace serkad::agent {

std::span<const ns_oid_t> root_oid() {
    return kRoot;
}

// An unknown name gives an empty Oid, which no known object has.
Oid object_oid(std::string_view name) {
    const Known *k = find_known(name);
    return k != nullptr ? known_oid(*k) : Oid{};
}

std::vector<ObjectInfo> registered_objects() {
    std::vector<ObjectInfo> out;
    out.reserve(g_objects.size());
    for (const detail::Object &o : g_objects) out.push_back({o.name, o.oid, o.column});
    return out;
}

namespace detail {

// This is the live list, not a copy: a later registration or reset can invalidate references and
// iterators into it.
const std::vector<Object> &objects() {
    return g_objects;
}
uint64_t registry_generation() {
    return g_objects_generation;
}
// The generation moves on instead of returning to 1, so a number remembered from before the reset
// does not match the emptied list.
void reset_registry() {
    g_objects.clear();
    ++g_objects_generation;
}

}  // namespace detail
}  // namespace serkad::agent

extern "C" int ns_mib_table_add(const ns_mib_reg *rows, int count) {
    using serkad::agent::detail::Object;
    if (rows == nullptr || count <= 0) return -1;
    // All rows are checked before the first is stored, so a bad row returns -1 with the list and
    // generation untouched.
    for (int i = 0; i < count; ++i) {
        if (rows[i].name == nullptr || rows[i].get == nullptr || rows[i].next == nullptr ||
            find_known(rows[i].name) == nullptr)
            return -1;
    }
    ++g_objects_generation;
    for (int i = 0; i < count; ++i) {
        const Known &k = *find_known(rows[i].name);
        Object obj{known_oid(k), std::string(k.name), k.column, rows[i].get, rows[i].next};
        // Finds the first object whose OID is not below the new one: with columns 1 and 4 of table
        // 1 present, column 2 lands before column 4.
        auto at = std::lower_bound(g_objects.begin(), g_objects.end(), obj.oid,
                                   [](const Object &o, const serkad::agent::Oid &oid) {
                                       return serkad::agent::detail::compare_oid(o.oid, oid) < 0;
                                   });
        // Registering an object again replaces its handlers, and within one call the last row for
        // a name wins.
        if (at != g_objects.end() && at->oid == obj.oid)
            *at = std::move(obj);
        else
            g_objects.insert(at, std::move(obj));
    }
    return 0;
}
