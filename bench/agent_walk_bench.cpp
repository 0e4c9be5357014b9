// The agent framework in process: a full GET-NEXT walk of a counter-style table (two names
// and a type, five columns) through the index-value calls, at 1,000 and 10,000 rows, with
// answers given at once or every one held and continued from deferred work; and the GET-NEXT
// codec alone.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent_core.h"
#include "agent_driver.h"
#include "serkad_agent.h"
#include "serkad_host.h"

namespace {

using Key = std::vector<uint8_t>;
namespace agent = serkad::agent;

// The one key layout all three users share: get(), next() and BM_NextCodec. The keys setup()
// builds have to fit it, because entry_to_oev() turns them back into index values.
constexpr uint32_t kDescriptor[] = {1, 128, 0, 1, 128, 0, 2, 2, 0, 2, 0, 0};
constexpr const char *kColumns[] = {"qirFWCounterPacketCount", "qirFWCounterByteCount",
                                    "qirFWCounterDisplayFilterName", "qirFWCounterDisplayName",
                                    "qirFWCounterDisplayType"};

struct Row {
    Key key;
    uint64_t packets;
};

// Byte order of the map is the walk order. The length byte leads each name, so "filter-9" (length
// 8) sorts before "filter-10" (length 9), although '9' is greater than '1'. Row addresses stay
// valid while answers are held, because the map changes only in setup().
std::map<Key, Row> g_rows;
bool g_hold = false;
// Answers still owed, in the order asked for. A null Row is a lookup that found nothing; it is
// held and continued like the others.
std::vector<std::pair<snmp_oev_t *, Row *>> g_held;

// Joins the component bytes with nothing added between them, so the result equals a map key only
// if the components bring their length bytes with them.
Key oev_key(const snmp_oev_t *oev) {
    Key k;
    for (uint32_t i = 0; i < oev->ncomponents; ++i)
        k.insert(k.end(), oev->comp[i].bytes, oev->comp[i].bytes + oev->comp[i].len);
    return k;
}

// Takes the whole list before continuing anything: if a continuation leads to another lookup,
// answer() then finds g_held empty, appends without disturbing this loop and defers a new run.
void continue_held(void *) {
    auto held = std::move(g_held);
    g_held.clear();
    for (auto [oev, row] : held) snmpEntry_continue_oev(oev, row);
}

// Returning the oev itself instead of a row means the answer comes later. Only the first held
// answer schedules continue_held(); three lookups before it runs give one deferred call and three
// list entries.
void *answer(snmp_oev_t *oev, Row *row) {
    if (!g_hold) return row;
    if (g_held.empty()) serkad_loop_defer(continue_held, nullptr);
    g_held.emplace_back(oev, row);
    return oev;
}

void *lookup(snmp_oev_t *oev, void *) {
    auto it = g_rows.find(oev_key(oev));
    return answer(oev, it == g_rows.end() ? nullptr : &it->second);
}

// An inclusive search accepts a row equal to the key, an exclusive one starts behind it. Past the
// last row the answer is null.
void *next_lookup(snmp_oev_t *oev, int inclusive, void *) {
    Key k = oev_key(oev);
    auto it = inclusive ? g_rows.lower_bound(k) : g_rows.upper_bound(k);
    return answer(oev, it == g_rows.end() ? nullptr : &it->second);
}

// Returns nonzero both when the conversion fails and when it reports an overflow.
int entry_to_oev(void *entry, snmp_oev_t *oev) {
    const Row *row = static_cast<const Row *>(entry);
    int overflow = 0;
    return key2oevalue(row->key.data(), row->key.size(), oev, &overflow) != 0 || overflow;
}

// Serves all five columns from one row; 0 means the varbind was filled and 5 that the setter
// failed.
int value(uint32_t column, ns_agent_req *req, ns_varbind *vb, void *entry) {
    const Row *row = static_cast<const Row *>(entry);
    switch (column) {
        case 4:
            return ns_mib_getuint64_t(req, vb, 0, static_cast<uint32_t>(row->packets)) ? 5 : 0;
        case 5:
            return ns_mib_getuint64_t(req, vb, 0, static_cast<uint32_t>(row->packets * 64)) ? 5 : 0;
        case 6:
        case 7: {
            // Finds the length byte of the wanted name inside the key. With "filter-0" key[0] is
            // 8, so the counter's length byte is at 9 and its text starts at 10. The text has no
            // terminator, hence the explicit length.
            const size_t at = column == 6 ? 0 : 1 + row->key[0];
            return ns_mib_getstring(req, vb, row->key[at],
                                    reinterpret_cast<const char *>(&row->key[at + 1]), 0,
                                    NS_ASN_OCTET_STRING)
                       ? 5
                       : 0;
        }
        default:
            return ns_mib_getint32(req, vb, row->key.back()) ? 5 : 0;
    }
}

int get(uint32_t, uint32_t len, const ns_oid_t *oid, ns_agent_req *req, ns_varbind *vbs) {
    return snmpEntry_get_oev(len, oid, req, vbs, kDescriptor, nullptr, lookup, value);
}

int next(uint32_t, uint32_t len, const ns_oid_t *oid, ns_agent_req *req, ns_varbind *vbs) {
    return snmpEntry_next_oev(len, oid, req, vbs, kDescriptor, nullptr, next_lookup, entry_to_oev,
                              value);
}

// `rows` counters over rows / 10 filters, names like the router's.
void setup(size_t rows, bool hold) {
    agent::reset();
    serkad_host_reset();
    serkad_clock_use_virtual(100000ull * 1000000);
    g_rows.clear();
    g_hold = hold;
    // A fixed seed gives the same rows in each run, so timings stay comparable.
    std::mt19937 rng(1);
    for (size_t i = 0; i < rows; ++i) {
        const std::string filter = "filter-" + std::to_string(i / 10);
        // Numbers can repeat. Rows of one filter with the same number and the same type share a
        // key, and the later one replaces the earlier, so g_rows may hold fewer than `rows`
        // entries.
        const std::string counter = "counter-" + std::to_string(rng() % 100000);
        Key k{static_cast<uint8_t>(filter.size())};
        k.insert(k.end(), filter.begin(), filter.end());
        k.push_back(static_cast<uint8_t>(counter.size()));
        k.insert(k.end(), counter.begin(), counter.end());
        k.push_back(0);
        k.push_back(static_cast<uint8_t>(2 + i % 4));
        g_rows[k] = {k, rng()};
    }
    std::vector<ns_mib_reg> reg;
    for (const char *name : kColumns) reg.push_back({name, get, next, {}});
    ns_mib_table_add(reg.data(), static_cast<int>(reg.size()));
}

void BM_FullWalk(benchmark::State &state) {
    setup(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    // Without its last number the column's OID names the entry above it, so one walk passes
    // through all five columns.
    agent::Oid entry = agent::object_oid(kColumns[0]);
    entry.pop_back();
    size_t varbinds = 0;
    for (auto _ : state) {
        std::vector<agent::VarResult> rows = agent::driver::walk(entry);
        varbinds += rows.size();
        benchmark::DoNotOptimize(rows.data());
    }
    // Counts against g_rows.size() rather than the argument because duplicate keys collapse. 1,000
    // distinct rows must give 5,000 varbinds per iteration.
    if (varbinds != g_rows.size() * std::size(kColumns) * state.iterations())
        state.SkipWithError("walk missed rows");
    state.SetItemsProcessed(static_cast<int64_t>(varbinds));
    agent::reset();
    serkad_host_reset();
}
BENCHMARK(BM_FullWalk)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->ArgNames({"rows", "held"})
    ->Unit(benchmark::kMillisecond);

// GET-NEXT keys from instance OIDs of every kind (complete, short, out of range).
void BM_NextCodec(benchmark::State &state) {
    std::mt19937 rng(2);
    std::vector<agent::Oid> oids;
    for (int i = 0; i < 1024; ++i) {
        agent::Oid o;
        const uint32_t n = rng() % 40;
        // Positions 0, 9, 18 and so on get 0 to 29, where a length may be expected; the others get
        // lowercase letters. As n runs from 0 to 39, some OIDs are empty or end inside a name.
        for (uint32_t j = 0; j < n; ++j) o.push_back(j % 9 == 0 ? rng() % 30 : 97 + rng() % 26);
        oids.push_back(std::move(o));
    }
    uint8_t key[600];
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index without a division and works because 1024 is a power of two.
        const agent::Oid &o = oids[i++ & 1023];
        int beyond = 0, inclusive = 0;
        benchmark::DoNotOptimize(oidc2key(o.data(), static_cast<uint32_t>(o.size()), key,
                                          sizeof key, kDescriptor, OIDC2KEY_NEXT, &beyond,
                                          &inclusive));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NextCodec);

}  // namespace
