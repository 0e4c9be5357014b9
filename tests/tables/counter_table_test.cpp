// The counter table's three ways of answering, on the virtual clock: at once from the store
// (names, type, fresh counts), held until the forwarding engines answer or the read expires,
// and at once from the cache when a read cannot be dispatched. A held answer whose filter is
// deleted is answered before its counter is freed.
#include <string>
#include <tuple>

#include "tables_fixture.h"

namespace tables_test {
namespace {

constexpr uint32_t kIndex = 7;

sim::Profile one_counter(sim::Count local, sim::Count remote) {
    sim::Profile p = base_profile();
    p.filters.push_back({"f", kIndex, 0, 0, {sim::counter("c", local, remote)}});
    return p;
}

class CounterTable : public TablesTest {
  protected:
    /* A router whose counter "c" of filter "f" counts 10 local + 20 remote packets when the
     * module learns it (from the local page: 10 cached) and 11 + 25 since, unknown to the
     * module; the cache is stale. */
    void SetUp() override {
        TablesTest::SetUp();
        start(one_counter({10, 1000}, {20, 2000}));
        ASSERT_EQ(sim::change_filter(kIndex, {sim::counter("c", {11, 1100}, {25, 2500})},
                                     sim::Notify::no),
                  "");
        age_cache();
        sim::clear_calls();
    }
    static agent::Oid packets() { return oid("qirFWCounterPacketCount", "f", "c", 2); }
    static constexpr uint64_t kOld = 10;
    static constexpr uint64_t kNew = 36;
};

TEST_F(CounterTable, HeldRowGivesItsInstanceOnlyForTheEntriesItWasMadeFor) {
    fw_filter_entry *f = fw_filter_lookup("f");
    ASSERT_NE(f, nullptr);
    fw_counter_entry *c = fw_counter_lookup_name(&f->counters, "c", 2);
    ASSERT_NE(c, nullptr);
    fw_filter_entry other_filter{};
    fw_counter_entry other_counter{};
    struct Case {
        const char *label;
        fw_ptrs pair;
        const char *cname;
        const char *trace; /* of the mismatch; null when the instance is given */
    };
    const Case cases[] = {
        {"same entries", {f, c}, "c", nullptr},
        {"filter replaced",
         {&other_filter, c},
         "c",
         "fw_counter_oev_async: filter not matched, filter: f, "},
        {"counter replaced",
         {f, &other_counter},
         "c",
         "fw_counter_oev_async: counter not matched, counter: c, "},
        {"counter gone",
         {f, c},
         "gone",
         "fw_counter_oev_async: counter not matched, counter: gone, fw_counter((nil))"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        fw_ptrs pair = k.pair;
        fw_stats_req req{};
        req.fname = const_cast<char *>("f");
        req.cname = const_cast<char *>(k.cname);
        req.ctype = 0;
        req.ptrs = &pair;
        snmp_oev_t oev{};
        ASSERT_EQ(snmpEntry_init_oev(fw_counter_oid(), &oev), 0);
        EXPECT_EQ(fw_counter_oev_async(&req, &oev), k.trace == nullptr ? 0 : 1);
        if (k.trace != nullptr) {
            EXPECT_EQ(serkad::traces_containing(k.trace), 1u);
        } else {
            // The filter component is the filter's key.
            EXPECT_EQ(
                std::string(reinterpret_cast<const char *>(oev.comp[0].bytes), oev.comp[0].len),
                std::string(reinterpret_cast<const char *>(f->fkey), patricia_length(&f->node)));
        }
    }
}

TEST_F(CounterTable, HeldGetAnswersTheNewValueWhenTheEnginesAnswer) {
    sim::set_latency_ms(2000);
    Submitted &s = submit(agent::PduKind::Get, packets());
    run_until_done(s, 1999 * kMsec);
    ASSERT_FALSE(s.results) << "answered before the forwarding engines did";
    EXPECT_EQ(fw_stats_request_count, 1u);
    EXPECT_EQ(agent::held_count(), 1u);
    run_until_done(s, 10 * kMsec);
    ASSERT_TRUE(s.results);
    EXPECT_EQ((*s.results)[0].type, agent::VarType::Counter64);
    EXPECT_EQ((*s.results)[0].counter64, kNew);
    EXPECT_EQ(fw_stats_request_count, 0u);
    /* Fresh now: the next GET is answered at once, without a read. */
    sim::clear_calls();
    Submitted &again = submit(agent::PduKind::Get, packets());
    ASSERT_TRUE(again.results);
    EXPECT_EQ((*again.results)[0].counter64, kNew);
    EXPECT_TRUE(sim::calls().empty());
}

TEST_F(CounterTable, DroppedAnswerExpiresToTheOldValueAfterTwentySeconds) {
    sim::add_fault(fault(sim::Op::name_async, sim::FaultKind::drop));
    Submitted &s = submit(agent::PduKind::Get, packets());
    run_until_done(s, 19900 * kMsec);
    ASSERT_FALSE(s.results) << "answered before the read expired";
    const uint64_t waited = 19900 * kMsec + run_until_done(s, 2 * kSec);
    ASSERT_TRUE(s.results);
    EXPECT_EQ((*s.results)[0].counter64, kOld);
    EXPECT_GE(waited, 20 * kSec);
    EXPECT_LE(waited, 21 * kSec);
    EXPECT_EQ(serkad::events_containing("firewall stats request time out"), 1u);
    EXPECT_EQ(fw_stats_request_count, 0u);
}

/* Names and type need no counts: answered inside the request, with no read and nothing
 * pending, although the cache is stale. */
TEST_F(CounterTable, NameAndTypeColumnsAnswerAtOnceWithoutARead) {
    struct Case {
        const char *object;
        agent::VarType type;
        std::string octets;
        int32_t integer;
    };
    const Case cases[] = {
        {"qirFWCounterDisplayFilterName", agent::VarType::OctetString, "f", 0},
        {"qirFWCounterDisplayName", agent::VarType::OctetString, "c", 0},
        {"qirFWCounterDisplayType", agent::VarType::Integer, "", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object);
        for (agent::PduKind kind : {agent::PduKind::Get, agent::PduKind::GetNext}) {
            agent::Oid o =
                kind == agent::PduKind::Get ? oid(c.object, "f", "c", 2) : column(c.object);
            Submitted &s = submit(kind, o);
            ASSERT_TRUE(s.results) << "not answered at once";
            EXPECT_EQ((*s.results)[0].type, c.type);
            EXPECT_EQ((*s.results)[0].octets, c.octets);
            EXPECT_EQ((*s.results)[0].integer, c.integer);
        }
    }
    EXPECT_TRUE(sim::calls().empty());
    EXPECT_EQ(fw_stats_request_count, 0u);
}

/* A read that cannot be dispatched answers at once from the values cached before: the row is
 * not reported missing (GET) nor skipped (GET-NEXT). */
TEST_F(CounterTable, UndispatchableReadAnswersFromTheCache) {
    sim::add_fault(fault(sim::Op::name_async, sim::FaultKind::error_at_send, EAGAIN));
    for (agent::PduKind kind : {agent::PduKind::Get, agent::PduKind::GetNext}) {
        Submitted &s = submit(
            kind, kind == agent::PduKind::Get ? packets() : column("qirFWCounterPacketCount"));
        ASSERT_TRUE(s.results) << "not answered at once";
        EXPECT_EQ(agent::oid_to_string((*s.results)[0].oid), agent::oid_to_string(packets()));
        EXPECT_EQ((*s.results)[0].counter64, kOld);
    }
    EXPECT_EQ(mib2_stats[MIB2_STATS_RESOURCE], 2u);
    EXPECT_EQ(fw_stats_request_count, 0u);
}

/* The counter's deletion resumes the held answer first; ASan sees any use after the free. The
 * forwarding engines' late answer then finds no request and is released. */
class DeleteWhileHeld : public CounterTable,
                        public ::testing::WithParamInterface<agent::PduKind> {};

TEST_P(DeleteWhileHeld, AnswersTheHeldRequestBeforeTheCounterIsFreed) {
    sim::set_latency_ms(2000);
    const bool get = GetParam() == agent::PduKind::Get;
    Submitted &s = submit(GetParam(), get ? packets() : column("qirFWCounterPacketCount"));
    run_until_done(s, 500 * kMsec);
    ASSERT_FALSE(s.results);
    ASSERT_EQ(fw_stats_request_count, 1u);

    fw_filter_delete(fw_filter_lookup("f"));
    EXPECT_EQ(fw_stats_request_count, 0u);
    serkad_run_due_timers();
    ASSERT_TRUE(s.results) << "the held answer was not resumed";
    EXPECT_EQ(agent::oid_to_string((*s.results)[0].oid), agent::oid_to_string(packets()));
    EXPECT_EQ((*s.results)[0].type, agent::VarType::Counter64);
    EXPECT_EQ((*s.results)[0].counter64, kOld);
    serkad_clock_advance(3 * kSec);
    EXPECT_EQ(sim::stats().answers_delivered, sim::stats().answers_sent);
    EXPECT_EQ(agent::held_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeleteWhileHeld,
                         ::testing::Values(agent::PduKind::Get, agent::PduKind::GetNext),
                         [](const auto &info) {
                             return std::string(info.param == agent::PduKind::Get ? "Get"
                                                                                  : "GetNext");
                         });

/* A request the agent cancelled while its answer was held (its client went away): the
 * engines' answer still completes the module's read, and its continue answers nothing. */
TEST_F(CounterTable, CancelledHeldRequestIsNotAnsweredWhenTheReadCompletes) {
    sim::set_latency_ms(2000);
    Submitted &s = submit(agent::PduKind::Get, packets());
    run_until_done(s, 500 * kMsec);
    ASSERT_FALSE(s.results);
    ASSERT_TRUE(agent::cancel(s.id));
    run_until_done(s, 2 * kSec);
    EXPECT_FALSE(s.results) << "a cancelled request was answered";
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(agent::held_count(), 0u);
    Submitted &again = submit(agent::PduKind::Get, packets());
    ASSERT_TRUE(again.results) << "the completed read left the cache stale";
    EXPECT_EQ((*again.results)[0].counter64, kNew);
}

/* Module teardown deletes the store before the engine, so the answer held on a counter is
 * answered from the cache rather than left to the agent's guard time. */
TEST_F(CounterTable, TeardownAnswersTheHeldRequest) {
    sim::set_latency_ms(2000);
    Submitted &s = submit(agent::PduKind::Get, packets());
    run_until_done(s, 500 * kMsec);
    ASSERT_FALSE(s.results);
    ASSERT_EQ(agent::held_count(), 1u);

    fw_module_release();
    serkad_run_due_timers();
    ASSERT_TRUE(s.results) << "teardown left the held answer waiting";
    EXPECT_EQ((*s.results)[0].counter64, kOld);
    EXPECT_EQ(agent::held_count(), 0u);
    EXPECT_EQ(fw_stats_request_count, 0u);
}

/* A hierarchical policer's premium half (the type-5 row) answers its own counts, read by
 * name, whether the platform keeps hierarchical statistics (in the offered fields) or not (as
 * plain counts); the aggregate (type 4) answers its own. */
struct PremiumCase {
    const char *name;
    uint16_t model;
};

class PremiumRow : public TablesTest, public ::testing::WithParamInterface<PremiumCase> {};

TEST_P(PremiumRow, AnswersThePremiumCountsByName) {
    sim::Profile p = base_profile();
    p.platform.model = GetParam().model;
    p.filters.push_back(
        {"f",
         kIndex,
         0,
         0,
         {sim::hpolicer("hp", {{{1, 100}, {2, 200}}}, {{{10, 1000}, {20, 2000}}})}});
    start(p);
    age_cache();
    for (const auto &[type, pkts, bytes] :
         {std::tuple<uint16_t, uint64_t, uint64_t>{MIB_FW_TYPE_HPOL_AGGR, 11, 1100},
          {MIB_FW_TYPE_HPOL_PREM, 22, 2200}}) {
        Submitted &sp =
            submit(agent::PduKind::Get, oid("qirFWCounterPacketCount", "f", "hp", type));
        run_until_done(sp, 5 * kSec);
        Submitted &sb = submit(agent::PduKind::Get, oid("qirFWCounterByteCount", "f", "hp", type));
        run_until_done(sb, 5 * kSec);
        ASSERT_TRUE(sp.results && sb.results);
        EXPECT_EQ((*sp.results)[0].counter64, pkts) << "type " << type;
        EXPECT_EQ((*sb.results)[0].counter64, bytes) << "type " << type;
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, PremiumRow,
                         ::testing::Values(PremiumCase{"PolicerStats", kPolicerStatsModel},
                                           PremiumCase{"Plain", 500}),
                         [](const auto &info) { return std::string(info.param.name); });

/*
 * 100 filters of 50 counters, every tenth read refused with EAGAIN: the walk of a column still
 * gives all 5000 rows in order, the refused ones with the values learnt at start-up and the
 * others with the router's new counts. (Under a rule that ended the search at a failed read in
 * a later filter, the walk would stop at the first refusal that falls on a filter's first row.)
 */
TEST_F(TablesTest, WalkOfFiveThousandCountersSurvivesEveryTenthReadRefused) {
    sim::Profile before = base_profile();
    for (uint32_t f = 0; f < 100; f++) {
        char fname[8];
        snprintf(fname, sizeof fname, "f%03u", f);
        sim::Filter filter{fname, f + 1, 0, 0, {}};
        for (uint32_t c = 0; c < 50; c++) {
            char cname[8];
            snprintf(cname, sizeof cname, "c%02u", c);
            uint64_t id = f * 50 + c;
            filter.counters.push_back(sim::counter(cname, {id, id * 10}, {id + 100000, id}));
        }
        before.filters.push_back(std::move(filter));
    }
    start(before);
    sim::Profile after = before;
    for (sim::Filter &f : after.filters) {
        for (sim::Counter &c : f.counters) c.remote[0].packets += 7;
        ASSERT_EQ(sim::change_filter(f.index, f.counters, sim::Notify::no), "");
    }
    age_cache();
    serkad_set_batch_reads(0); /* every row by its own read: one in ten is refused */
    int refused =
        sim::add_fault(fault(sim::Op::name_async, sim::FaultKind::error_at_send, EAGAIN, 10));

    const std::vector<agent::VarResult> got = driver::walk(column("qirFWCounterPacketCount"));
    const std::vector<agent::VarResult> new_rows = expected_walk(after, Table::counter);
    ASSERT_EQ(got.size(), 5000u);
    EXPECT_TRUE(strictly_increasing(got));
    /* Row i is counter i: learnt as its local half, i packets; read as both halves. */
    size_t from_cache = 0;
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(agent::oid_to_string(got[i].oid), agent::oid_to_string(new_rows[i].oid));
        if (got[i].counter64 == i) {
            from_cache++;
        } else {
            EXPECT_EQ(got[i].counter64, new_rows[i].counter64) << "row " << i;
        }
    }
    EXPECT_EQ(sim::fault_hits(refused), 500u);
    EXPECT_EQ(from_cache, 500u);
    EXPECT_EQ(mib2_stats[MIB2_STATS_RESOURCE], 500u);
}

}  // namespace
}  // namespace tables_test
