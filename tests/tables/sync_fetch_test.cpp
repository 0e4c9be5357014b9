// The synchronously read tables (legacy and policer extension) when the read fails: the answer
// always comes, from the cache; a refused fetch is counted once; any other failure is reported
// (legacy: "SNMP_GET_ERROR2") and rebuilds the store, after which the row is answered from the
// rebuilt store, never through the entries the rebuild freed (ASan).
#include <cerrno>
#include <string>
#include <tuple>

#include "tables_fixture.h"

namespace tables_test {
namespace {

constexpr uint32_t kIndex = 5;

sim::Profile learnt(uint64_t local, uint64_t remote) {
    sim::Profile p = base_profile();
    p.filters.push_back({"f",
                         kIndex,
                         0,
                         0,
                         {sim::counter("c", {local, local}, {remote, remote}),
                          sim::policer("p", {{{local, local}, {1, 1}, {2, 2}}},
                                       {{{remote, remote}, {3, 3}, {4, 4}}})}});
    return p;
}

using Case = std::tuple<Table, agent::PduKind, int>;

class SyncFetchFailure : public TablesTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SyncFetchFailure, AnswersAndReports) {
    const auto [table, kind, code] = GetParam();
    start(learnt(10, 20));
    /* The router has counted on; the module learns it only from a read or a rebuild. */
    ASSERT_EQ(sim::change_filter(kIndex, learnt(11, 25).filters[0].counters, sim::Notify::no), "");
    age_cache();
    /* Both halves of the next by-name read fail. */
    sim::add_fault(fault(sim::Op::name, sim::FaultKind::error_at_send, code, 1, 2));

    const bool legacy = table == Table::legacy;
    const agent::Oid row = legacy ? oid("qirFWPackets", "f", "c")
                                  : oid("qirFWCntrPolicerOutSpecPktCount", "f", "p", 3);
    const agent::Oid query =
        kind == agent::PduKind::Get
            ? row
            : column(legacy ? "qirFWPackets" : "qirFWCntrPolicerOutSpecPktCount");
    agent::VarResult r = kind == agent::PduKind::Get ? driver::get(query) : driver::get_next(query);

    const bool transient = code == EAGAIN;
    EXPECT_EQ(agent::oid_to_string(r.oid), agent::oid_to_string(row));
    EXPECT_EQ(r.type, agent::VarType::Counter64);
    /* A refused fetch keeps the cache (learnt from the local page: 10); any other failure
     * rebuilds the store, which learns the local page again (11). */
    EXPECT_EQ(r.counter64, transient ? 10u : 11u);
    EXPECT_EQ(serkad::traces_containing("re-freshing-2"), 1u);
    EXPECT_EQ(mib2_stats[MIB2_STATS_RESOURCE], transient ? 1u : 0u);
    const bool reported = legacy && code != EAGAIN && code != ENOENT;
    EXPECT_EQ(serkad::events_containing("SNMP_GET_ERROR2"), reported ? 1u : 0u);
    if (reported) {
        const std::string get_or_next = kind == agent::PduKind::Get ? "get" : "get-next";
        EXPECT_EQ(serkad::events_containing("SNMP_GET_ERROR2: qirFirewallsEntry " + get_or_next +
                                            " failed for firewall filter/counter: index1 f "
                                            "index2 c (" +
                                            strerror(code) + ")"),
                  1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncFetchFailure,
    ::testing::Combine(::testing::Values(Table::legacy, Table::policer),
                       ::testing::Values(agent::PduKind::Get, agent::PduKind::GetNext),
                       ::testing::Values(EAGAIN, EIO, ENOENT)),
    [](const auto &info) {
        const int code = std::get<2>(info.param);
        return std::string(std::get<0>(info.param) == Table::legacy ? "Legacy" : "Policer") +
               (std::get<1>(info.param) == agent::PduKind::Get ? "Get" : "GetNext") +
               (code == EAGAIN ? "Eagain"
                : code == EIO  ? "Eio"
                               : "Enoent");
    });

/* Instances the policer extension table does not have: plain counters and hierarchical
 * policers, which the counter table serves. */
TEST_F(TablesTest, PolicerTableHasOnlyPlainPolicers) {
    sim::Profile p = base_profile();
    p.filters.push_back({"f",
                         kIndex,
                         0,
                         0,
                         {sim::counter("c", {1, 1}), sim::hpolicer("h", {{{2, 2}, {3, 3}}}),
                          sim::policer("p", {{{4, 4}, {5, 5}, {6, 6}}})}});
    start(p);
    for (auto [counter, type] : {std::pair{"c", 2}, std::pair{"h", 4}, std::pair{"h", 5}}) {
        SCOPED_TRACE(std::string(counter) + "/" + std::to_string(type));
        EXPECT_EQ(driver::get(oid("qirFWCntrPolicerTxPktCount", "f", counter, type)).type,
                  agent::VarType::NoSuchInstance);
        EXPECT_EQ(driver::get(oid("qirFWCounterDisplayType", "f", counter, type)).integer, type);
    }
    agent::VarResult first = driver::get_next(column("qirFWCntrPolicerTxPktCount"));
    EXPECT_EQ(agent::oid_to_string(first.oid),
              agent::oid_to_string(oid("qirFWCntrPolicerTxPktCount", "f", "p", 3)));
    EXPECT_EQ(first.counter64, 6u);
}

}  // namespace
}  // namespace tables_test
