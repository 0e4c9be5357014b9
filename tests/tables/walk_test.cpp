// Walks of the three tables against a router whose filters hold every kind of counter: exactly
// the rows the model of the profile gives, in strictly increasing OID order, with the values the
// router's halves sum to; and the rows that exceed SNMP's 128 sub-identifiers passed over.
#include <algorithm>
#include <string>

#include "tables_fixture.h"

namespace tables_test {
namespace {

/* Distinct counts per counter, half and subtype, that do not grow. */
sim::Count count_of(uint64_t id, bool remote, uint8_t subtype) {
    uint64_t base = id * 1000 + (remote ? 500 : 0) + subtype * 10;
    return {base + 1, (base + 1) * 100, 0, 0};
}

sim::Counter make(sim::Kind kind, std::string name, uint64_t id) {
    sim::Counter c;
    c.name = std::move(name);
    c.kind = kind;
    for (uint8_t s = 0; s < 3; s++) {
        c.local[s] = count_of(id, false, s);
        c.remote[s] = count_of(id, true, s);
    }
    return c;
}

/*
 * Filters, in store key order (shorter names first): "zz", "idle" (no counters), "fw-edge",
 * "enhanced" (remote only), then a 25-character name. "fw-edge" holds a plain counter and a
 * policer of the same name, a hierarchical policer, a counter with a 25-character name, and
 * "c10" before "c1" in the router's object order.
 */
sim::Profile mixed_profile() {
    sim::Profile p = base_profile();
    uint64_t id = 1;
    auto filter = [&](std::string name, uint32_t index, uint8_t enhanced,
                      std::vector<std::pair<sim::Kind, std::string>> counters) {
        sim::Filter f;
        f.name = std::move(name);
        f.index = index;
        f.enhanced = enhanced;
        for (auto &[k, n] : counters) f.counters.push_back(make(k, n, id++));
        p.filters.push_back(std::move(f));
    };
    using K = sim::Kind;
    filter("fw-edge", 10, 0,
           {{K::counter, "c10"},
            {K::counter, "c1"},
            {K::counter, "shared"},
            {K::policer, "shared"},
            {K::policer, "pol"},
            {K::hpolicer, "hp"},
            {K::counter, std::string(25, 'n')}});
    filter("zz", 11, 0, {{K::counter, "a"}, {K::policer, "p2"}});
    filter("enhanced", 12, sim::kEnhancedA20, {{K::counter, "e1"}, {K::policer, "ep"}});
    filter("idle", 13, 0, {});
    filter(std::string(25, 'f'), 14, 0, {{K::counter, "k"}, {K::policer, "kp"}});
    return p;
}

struct WalkCase {
    const char *name;
    Table table;
    bool plain_platform; /* no hierarchical or enhanced policer statistics */
};

class TableWalk : public TablesTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(TableWalk, GivesExactlyTheRouterRowsInOrder) {
    sim::Profile p = mixed_profile();
    if (GetParam().plain_platform) {
        p.platform.model = 500;
        p.platform.enhanced_policer_configured = false;
    }
    start(p);
    age_cache();
    const Table t = GetParam().table;
    const std::vector<agent::VarResult> got = driver::walk(entry_oid(t));
    EXPECT_TRUE(strictly_increasing(got));
    EXPECT_EQ(lines(got), lines(expected_walk(p, t)));
    /* Read again while the values are fresh: the same answers, from the cache. */
    sim::clear_calls();
    const std::vector<agent::VarResult> again = driver::walk(entry_oid(t));
    EXPECT_EQ(lines(again), lines(got));
    for (const sim::Call &c : sim::calls()) {
        EXPECT_NE(c.op, sim::Op::name) << "counter " << c.counter_name << " read again";
        EXPECT_NE(c.op, sim::Op::name_async) << "counter " << c.counter_name << " read again";
    }
    EXPECT_EQ(serkad_agent_rows_passed_over(), 0u);
}

/* The policer extension table's counts exist only with enhanced policer statistics. */
INSTANTIATE_TEST_SUITE_P(Tables, TableWalk,
                         ::testing::Values(WalkCase{"Legacy", Table::legacy, false},
                                           WalkCase{"Counter", Table::counter, false},
                                           WalkCase{"Policer", Table::policer, false},
                                           WalkCase{"LegacyPlainPlatform", Table::legacy, true},
                                           WalkCase{"CounterPlainPlatform", Table::counter, true}),
                         [](const auto &info) { return std::string(info.param.name); });

/* The embedded default router, whose counts grow with the clock: every row, in order, with
 * the right types (values move while the walk runs). */
TEST_F(TablesTest, DefaultRouterWalksGiveEveryRow) {
    sim::ParseResult parsed = sim::parse_profile(sim::default_profile_text(), "<default>");
    ASSERT_TRUE(parsed.profile) << parsed.error;
    sim::Profile p = *parsed.profile;
    p.platform.hooks[kXTableHook] = 0;
    start(p);
    for (Table t : {Table::legacy, Table::counter, Table::policer}) {
        const std::vector<agent::VarResult> got = driver::walk(entry_oid(t));
        const std::vector<agent::VarResult> want = expected_walk(p, t);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(strictly_increasing(got));
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(agent::oid_to_string(got[i].oid), agent::oid_to_string(want[i].oid));
            EXPECT_EQ(got[i].type, want[i].type) << agent::oid_to_string(got[i].oid);
            if (want[i].type != agent::VarType::Counter64) {
                EXPECT_EQ(driver::to_string(got[i]), driver::to_string(want[i]));
            }
        }
    }
}

/* A filter the store holds without counters (entered from a configuration message) has its
 * counters learnt by the first lookup that reaches it. */
TEST_F(TablesTest, FilterWithoutCountersIsScannedOnFirstUse) {
    start(base_profile());
    sim::Profile late = base_profile();
    late.filters.push_back(
        {"late",
         40,
         0,
         0,
         {sim::counter("c", {1, 10}, {2, 20}),
          sim::policer("p", {{{3, 30}, {4, 40}, {5, 50}}}, {{{6, 60}, {7, 70}, {8, 80}}})}});
    ASSERT_EQ(sim::add_filter(late.filters[0]), "");
    struct Case {
        const char *name;
        agent::PduKind kind;
        agent::Oid query;
        agent::Oid row;
        uint64_t packets;
    };
    const Case cases[] = {
        {"counter get", agent::PduKind::Get, oid("qirFWCounterPacketCount", "late", "c", 2),
         oid("qirFWCounterPacketCount", "late", "c", 2), 3},
        {"counter get-next", agent::PduKind::GetNext, column("qirFWCounterPacketCount"),
         oid("qirFWCounterPacketCount", "late", "c", 2), 3},
        {"policer get", agent::PduKind::Get, oid("qirFWCntrPolicerOutSpecPktCount", "late", "p", 3),
         oid("qirFWCntrPolicerOutSpecPktCount", "late", "p", 3), 9},
        {"policer get-next", agent::PduKind::GetNext, column("qirFWCntrPolicerOutSpecPktCount"),
         oid("qirFWCntrPolicerOutSpecPktCount", "late", "p", 3), 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serkad_time_t now{};
        serkad_system_time_up(&now);
        int32_t n = -1;
        fw_filter_entry *f = fw_filter_add(nullptr, nullptr, &n, &now, 40, "late", 0);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->ncounters, 0u);
        agent::VarResult r =
            c.kind == agent::PduKind::Get ? driver::get(c.query) : driver::get_next(c.query);
        EXPECT_EQ(agent::oid_to_string(r.oid), agent::oid_to_string(c.row));
        EXPECT_EQ(r.counter64, c.packets);
        ASSERT_NE(fw_filter_lookup("late"), nullptr);
        EXPECT_EQ(fw_filter_lookup("late")->ncounters, 2u);
        fw_filter_delete(fw_filter_lookup("late"));
    }
}

/* A GET-NEXT from the row just answered steps on from it; when that row's filter has left the
 * store in between, the answer is the row after it among those the store still holds. */
TEST_F(TablesTest, NextFromTheRowJustAnsweredFollowsTheStore) {
    start(mixed_profile());
    const std::vector<agent::VarResult> all = driver::walk(column("qirFWCounterPacketCount"));
    ASSERT_GE(all.size(), 3u);
    ASSERT_EQ(agent::oid_to_string(all[1].oid),
              agent::oid_to_string(oid("qirFWCounterPacketCount", "zz", "p2", 3)));
    EXPECT_EQ(agent::oid_to_string(driver::get_next(all[0].oid).oid),
              agent::oid_to_string(all[1].oid));
    EXPECT_EQ(agent::oid_to_string(driver::get_next(all[1].oid).oid),
              agent::oid_to_string(all[2].oid));
    EXPECT_EQ(agent::oid_to_string(driver::get_next(all[0].oid).oid),
              agent::oid_to_string(all[1].oid));
    fw_filter_delete(fw_filter_lookup("zz"));
    EXPECT_EQ(agent::oid_to_string(driver::get_next(all[1].oid).oid),
              agent::oid_to_string(all[2].oid));
    EXPECT_EQ(agent::oid_to_string(driver::get_next(all[0].oid).oid),
              agent::oid_to_string(all[2].oid));
}

/* The model's rule for the legacy table, spelt out on the mixed router: a 25-character name
 * has no legacy row but a counter-table row; a name pair of a counter and a policer is one
 * legacy row of type 2. */
TEST_F(TablesTest, LegacyRowsFollowNameLimitsAndTypeOrder) {
    start(mixed_profile());
    const std::string long_name(25, 'n');
    EXPECT_EQ(driver::get(oid("qirFWType", "fw-edge", long_name)).type,
              agent::VarType::NoSuchInstance);
    EXPECT_EQ(driver::get(oid("qirFWCounterDisplayName", "fw-edge", long_name, 2)).octets,
              long_name);
    agent::VarResult shared = driver::get(oid("qirFWType", "fw-edge", "shared"));
    EXPECT_EQ(shared.type, agent::VarType::Integer);
    EXPECT_EQ(shared.integer, 2);
    EXPECT_EQ(driver::get(oid("qirFWType", "fw-edge", "pol")).integer, 3);
    EXPECT_EQ(driver::get(oid("qirFWType", "fw-edge", "hp")).integer, 4);
}

/* Legacy GET-NEXT instances that are not rows: the first row for an instance beginning with 0,
 * and only the first 50 sub-identifiers of a longer one. */
TEST_F(TablesTest, LegacyNextFromOddInstances) {
    const sim::Profile p = mixed_profile();
    start(p);
    const std::vector<agent::VarResult> all = expected_walk(p, Table::legacy);
    const agent::Oid col = column("qirFWFilter");
    struct Case {
        const char *name;
        agent::Oid from;
        agent::Oid want;
    };
    agent::Oid zero = col;
    zero.insert(zero.end(), {0, 5, 5});
    /* Row "zz"/"a" followed by more sub-identifiers, 60 in all: the next row is "zz"/"p2". */
    agent::Oid sixty = col;
    agent::Oid zz_a = instance("zz", "a");
    sixty.insert(sixty.end(), zz_a.begin(), zz_a.end());
    while (sixty.size() < col.size() + 60) sixty.push_back(200);
    const Case cases[] = {
        {"zero", zero, all[0].oid},
        {"sixty", sixty, oid("qirFWFilter", "zz", "p2")},
        {"empty", col, all[0].oid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        agent::VarResult r = driver::get_next(c.from);
        EXPECT_EQ(agent::oid_to_string(r.oid), agent::oid_to_string(c.want));
    }
}

/* A counter that no longer carries its filter's index cannot be answered: GET finds no such
 * instance and walks of the legacy and counter tables go on with the next row, never stopping
 * at an error. Only columns that need no read are asked: a read of such a counter fails and
 * rebuilds the store, which mends it. */
TEST_F(TablesTest, CounterWithoutItsFiltersIndexIsAbsent) {
    sim::Profile p = base_profile();
    p.filters.push_back({"f",
                         3,
                         0,
                         0,
                         {make(sim::Kind::counter, "a", 1), make(sim::Kind::counter, "b", 2),
                          make(sim::Kind::counter, "c", 3)}});
    start(p);
    fw_filter_entry *f = fw_filter_lookup("f");
    ASSERT_NE(f, nullptr);
    fw_counter_entry *b = fw_counter_lookup_name(&f->counters, "b", 2);
    ASSERT_NE(b, nullptr);
    b->filter_index = 0;

    struct Case {
        Table table;
        const char *object;
        agent::Oid gone;
    };
    const Case cases[] = {
        {Table::legacy, "qirFWFilter", instance("f", "b")},
        {Table::legacy, "qirFWType", instance("f", "b")},
        {Table::counter, "qirFWCounterDisplayName", instance("f", "b", 2)},
        {Table::counter, "qirFWCounterDisplayType", instance("f", "b", 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object);
        const agent::Oid col = column(c.object);
        std::vector<agent::VarResult> want;
        for (agent::VarResult &r : expected_walk(p, c.table)) {
            if (std::equal(col.begin(), col.end(), r.oid.begin()) &&
                !std::equal(c.gone.rbegin(), c.gone.rend(), r.oid.rbegin()))
                want.push_back(r);
        }
        std::vector<agent::VarResult> got = driver::walk(col);
        EXPECT_EQ(lines(got), lines(want));
        agent::Oid row = col;
        row.insert(row.end(), c.gone.begin(), c.gone.end());
        EXPECT_EQ(driver::get(row).type, agent::VarType::NoSuchInstance);
    }
    EXPECT_EQ(b, fw_counter_lookup_name(&fw_filter_lookup("f")->counters, "b", 2));
    b->filter_index = f->index;
}

/*
 * Rows whose OID would exceed 128 sub-identifiers cannot be sent: a walk passes over them and
 * still reaches the rows after them; a GET answers noSuchInstance. The column OIDs have 11
 * sub-identifiers, so filter names of 109 and 110 characters fit only with short counter names,
 * and a 127-character filter name never fits.
 */
TEST_F(TablesTest, RowsLongerThanAnOidArePassedOver) {
    const agent::Oid col = column("qirFWCounterPacketCount");
    ASSERT_EQ(col.size(), 11u);
    sim::Profile p = base_profile();
    const std::string a(120 - col.size(), 'a'); /* 109 characters */
    const std::string b(a.size() + 1, 'b');
    const std::string c(127, 'c');
    p.filters.push_back({a,
                         21,
                         0,
                         0,
                         {make(sim::Kind::counter, "x", 1), make(sim::Kind::policer, "p", 2),
                          make(sim::Kind::counter, std::string(12, 'y'), 3)}});
    p.filters.push_back(
        {b, 22, 0, 0, {make(sim::Kind::counter, "x", 4), make(sim::Kind::policer, "p", 5)}});
    p.filters.push_back(
        {c, 23, 0, 0, {make(sim::Kind::counter, "x", 6), make(sim::Kind::policer, "p", 7)}});
    start(p);
    age_cache();

    for (Table t : {Table::counter, Table::policer}) {
        const std::vector<agent::VarResult> got = driver::walk(entry_oid(t));
        const std::vector<agent::VarResult> want = expected_walk(p, t);
        EXPECT_EQ(lines(got), lines(want));
        EXPECT_TRUE(strictly_increasing(got));
    }
    /* Counter table: 3 overlong rows in each of 5 columns; policer table: 1 in each of 6. */
    EXPECT_EQ(serkad_agent_rows_passed_over(), 3u * 5 + 6);
    const uint64_t before = serkad_agent_rows_passed_over();
    EXPECT_EQ(driver::get(oid("qirFWCounterDisplayName", c, "x", 2)).type,
              agent::VarType::NoSuchInstance);
    EXPECT_EQ(serkad_agent_rows_passed_over(), before + 1);
}

}  // namespace
}  // namespace tables_test
