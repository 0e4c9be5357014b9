// A walk's stale rows read a page of their filter at a time, set against each row read by its
// own read: the same walks, against a router whose counts grow every millisecond, answer the
// router's counts at the instant of their reads in both ways and never go back, while the
// pages cost a small part of the reads; a counter no page lists is read by name after its
// batch; a batch whose filter goes away ends without leaving a row or a page behind.
#include <string>

#include "tables_fixture.h"

namespace tables_test {
namespace {

constexpr uint32_t kLatencyMs = 10;

std::string numbered(const char *prefix, int i) {
    return prefix + std::string(i < 10 ? "0" : "") + std::to_string(i);
}

/* Every entry of both halves grows, each at its own rate. */
sim::Counter growing(const std::string &name, sim::Kind kind, uint64_t seed) {
    sim::Counter c{name, kind, {}, {}};
    for (size_t k = 0; k < sim::kind_entries(kind); ++k) {
        c.local[k] = {seed * 10 + k, seed * 1000 + k, 1000 + seed * 7 + k, 100000 + seed};
        c.remote[k] = {seed * 20 + k, seed * 2000 + k, 3000 + seed * 11 + k, 300000 + seed};
    }
    return c;
}

class BatchReads : public TablesTest {
  protected:
    void SetUp() override {
        TablesTest::SetUp();
        profile_ = base_profile();
        sim::Filter plain{"fa", 10, 0, 0, {}}; /* three pages of 16 */
        for (int i = 0; i < 40; ++i)
            plain.counters.push_back(growing(numbered("c", i), sim::Kind::counter, i));
        sim::Filter mixed{"fb", 11, 0, 0, {}}; /* policers and hierarchical ones among counters */
        for (int i = 0; i < 6; ++i) {
            mixed.counters.push_back(growing(numbered("p", i), sim::Kind::policer, 50 + i));
            mixed.counters.push_back(growing(numbered("h", i), sim::Kind::hpolicer, 60 + i));
            mixed.counters.push_back(growing(numbered("m", i), sim::Kind::counter, 70 + i));
        }
        sim::Filter remote{"fc", 12, sim::kEnhancedA20, 0, {}}; /* remote-only: no local page */
        for (int i = 0; i < 20; ++i)
            remote.counters.push_back(growing(numbered("r", i), sim::Kind::counter, 80 + i));
        profile_.filters = {plain, mixed, remote};
        start(profile_);
        sim::set_latency_ms(kLatencyMs);
    }

    /* The two count columns of the table as the router's counts stand now. */
    std::vector<agent::VarResult> router_now() const {
        sim::Profile p = profile_;
        for (sim::Filter &f : p.filters) {
            for (sim::Counter &c : f.counters) {
                for (uint8_t k = 0; k < 3; ++k) {
                    for (bool remote : {false, true}) {
                        std::optional<sim::Count> n = sim::counts(f.index, c.name, remote, k);
                        (remote ? c.remote : c.local)[k] =
                            n ? sim::Count{n->packets, n->bytes, 0, 0} : sim::Count{};
                    }
                }
            }
        }
        std::vector<agent::VarResult> counts;
        const agent::Oid pkts = column("qirFWCounterPacketCount");
        const agent::Oid bytes = column("qirFWCounterByteCount");
        for (agent::VarResult &r : expected_walk(p, Table::counter)) {
            if (std::equal(pkts.begin(), pkts.end(), r.oid.begin()) ||
                std::equal(bytes.begin(), bytes.end(), r.oid.begin()))
                counts.push_back(std::move(r));
        }
        return counts;
    }
    size_t rows() const { return router_now().size() / 2; }

    /* Both count columns walked together, `reps` rows a GETBULK, until the table ends. */
    std::vector<agent::VarResult> walk_counts(uint32_t reps) {
        std::vector<agent::VarResult> pkts, bytes;
        std::vector<agent::Oid> at{column("qirFWCounterPacketCount"),
                                   column("qirFWCounterByteCount")};
        while (pkts.size() < rows()) {
            submitted_.push_back(std::make_unique<Submitted>());
            Submitted *s = submitted_.back().get();
            std::vector<uint32_t> counts{reps, reps};
            s->id = agent::submit_walks(at, counts,
                                        [s](agent::RequestId, std::vector<agent::VarResult> &&r) {
                                            s->results = std::move(r);
                                        });
            run_until_done(*s, 60 * kSec);
            if (!s->results || s->results->size() != 2 * reps) break;
            for (uint32_t i = 0; i < reps && pkts.size() < rows(); ++i) {
                pkts.push_back((*s->results)[i]);
                bytes.push_back((*s->results)[reps + i]);
            }
            at = {pkts.back().oid, bytes.back().oid};
        }
        pkts.insert(pkts.end(), bytes.begin(), bytes.end());
        return pkts;
    }

    /* Reads sent to the router since the last call, by kind. */
    struct Reads {
        size_t by_name = 0, pages = 0;
    };
    Reads reads_since() {
        Reads r;
        for (const sim::Call &c : sim::calls()) {
            if (c.op == sim::Op::name_async || c.op == sim::Op::name) r.by_name++;
            if (c.op == sim::Op::page_async || c.op == sim::Op::page) r.pages++;
        }
        sim::clear_calls();
        return r;
    }

    sim::Profile profile_;
};

TEST_F(BatchReads, OneBulkOfEveryRowAnswersTheRouterAtItsReadsInBothWays) {
    sim::record_calls(true);
    for (int batched : {0, 1}) {
        SCOPED_TRACE(batched ? "batched" : "by name");
        serkad_set_batch_reads(batched);
        age_cache();
        reads_since();
        const std::vector<agent::VarResult> got = walk_counts(static_cast<uint32_t>(rows()));
        /* Every read of one GETBULK is sent at one instant and answered one latency later. */
        EXPECT_EQ(lines(got), lines(router_now()));
        const Reads r = reads_since();
        if (batched) {
            EXPECT_LE(r.by_name, 2u) << "the walk's first row, and a row no page carried";
            EXPECT_LE(r.pages, 20u);
        } else {
            EXPECT_EQ(r.by_name, 2 * rows() - 20) << "both halves of every row but fc's";
        }
    }
}

/* Rows of one GETBULK at a time: values of later GETBULKs come from pages read earlier, within
 * the cache lifetime, so the two ways answer the same row from reads of other instants. Each
 * value is the router's at an instant of the walk, and no value goes back. */
TEST_F(BatchReads, WalksOfManyBulksNeverGoBackAndBatchedCostFewerReads) {
    sim::record_calls(true);
    std::vector<agent::VarResult> previous = router_now();
    Reads cost[2];
    for (int batched : {0, 1, 0, 1}) {
        SCOPED_TRACE(batched ? "batched" : "by name");
        serkad_set_batch_reads(batched);
        age_cache();
        reads_since();
        const std::vector<agent::VarResult> before = router_now();
        const std::vector<agent::VarResult> got = walk_counts(7);
        const std::vector<agent::VarResult> after = router_now();
        cost[batched] = reads_since();
        ASSERT_EQ(got.size(), before.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].oid, before[i].oid) << i;
            EXPECT_GE(got[i].counter64, before[i].counter64) << i;
            EXPECT_LE(got[i].counter64, after[i].counter64) << i;
            EXPECT_GE(got[i].counter64, previous[i].counter64) << i;
        }
        previous = got;
    }
    /* A read or two for each row, against both halves of each filter's pages of each type
     * (fa's three pages; fb's one of each of its four types; fc's two, remote only) and of the
     * walk's first row. */
    EXPECT_GE(cost[0].by_name, rows());
    EXPECT_LE(cost[1].by_name + cost[1].pages, 2u * (3 + 4) + 2 + 2);
}

TEST_F(BatchReads, CounterNoPageListsIsReadByNameAfterItsBatch) {
    /* The router drops fa's c39 without a notification: the store keeps its row. */
    std::vector<sim::Counter> without = profile_.filters[0].counters;
    without.pop_back();
    ASSERT_EQ(sim::change_filter(10, without, sim::Notify::no), "");
    const agent::Oid c39 = oid("qirFWCounterPacketCount", "fa", "c39", 2);
    std::vector<std::string> answers[2];
    for (int batched : {0, 1}) {
        serkad_set_batch_reads(batched);
        age_cache();
        const serkad_engine_figures before = fw_engine_figures();
        submitted_.push_back(std::make_unique<Submitted>());
        Submitted *s = submitted_.back().get();
        std::vector<agent::Oid> from{oid("qirFWCounterPacketCount", "fa", "c37", 2)};
        std::vector<uint32_t> two{2};
        s->id = agent::submit_walks(from, two,
                                    [s](agent::RequestId, std::vector<agent::VarResult> &&r) {
                                        s->results = std::move(r);
                                    });
        run_until_done(*s, 60 * kSec);
        ASSERT_TRUE(s->results);
        ASSERT_EQ(s->results->size(), 2u);
        EXPECT_EQ((*s->results)[1].oid, c39);
        answers[batched] = lines({(*s->results)[1]});
        if (batched) {
            EXPECT_EQ(fw_engine_figures().rows_read_alone, before.rows_read_alone + 1);
        }
    }
    EXPECT_EQ(answers[0], answers[1]);
}

TEST_F(BatchReads, FilterDeletedWhileItsPagesAreOutLeavesNothingBehind) {
    age_cache();
    submitted_.push_back(std::make_unique<Submitted>());
    Submitted *s = submitted_.back().get();
    std::vector<agent::Oid> from{column("qirFWCounterPacketCount")};
    std::vector<uint32_t> reps{30};
    s->id = agent::submit_walks(
        from, reps,
        [s](agent::RequestId, std::vector<agent::VarResult> &&r) { s->results = std::move(r); });
    ASSERT_GT(fw_stats_batch_page_count, 0u);
    ASSERT_EQ(sim::delete_filter(10, sim::Notify::yes), "");
    run_until_done(*s, 60 * kSec);
    ASSERT_TRUE(s->results);
    settle();
    EXPECT_EQ(fw_stats_request_count, 0u);
}

}  // namespace
}  // namespace tables_test
