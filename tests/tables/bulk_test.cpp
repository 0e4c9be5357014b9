// GETBULK of the counter table over stale rows, on the virtual clock: the reads of all its rows
// are outstanding together, so it waits about one engine latency, not one per row; a row
// whose read is lost is answered from the cache when the read expires, and however many reads
// are lost the GETBULK waits one expiry. Its answers are those of asking row by row.
#include <string>

#include "tables_fixture.h"

namespace tables_test {
namespace {

constexpr int kFilters = 2;
constexpr int kPerFilter = 25;
constexpr uint32_t kRows = kFilters * kPerFilter;
constexpr uint32_t kLatencyMs = 300;

std::string counter_name(int i) {
    return "c" + std::string(i < 10 ? "0" : "") + std::to_string(i);
}

class Bulk : public TablesTest {
  protected:
    /* Two filters of 25 counters; since the module learnt them every counter has grown to
     * new counts it does not know yet, and its cache is stale. */
    void SetUp() override {
        TablesTest::SetUp();
        sim::Profile p = base_profile();
        for (int f = 0; f < kFilters; ++f) {
            sim::Filter filter{"f" + std::to_string(f), static_cast<uint32_t>(10 + f), 0, 0, {}};
            for (int i = 0; i < kPerFilter; ++i)
                filter.counters.push_back(sim::counter(counter_name(i), {10, 1000}, {20, 2000}));
            p.filters.push_back(filter);
        }
        start(p);
        for (int f = 0; f < kFilters; ++f) {
            std::vector<sim::Counter> grown;
            for (int i = 0; i < kPerFilter; ++i)
                grown.push_back(sim::counter(
                    counter_name(i), {static_cast<uint64_t>(100 + f * 100 + i), 0}, {1, 0}));
            ASSERT_EQ(sim::change_filter(static_cast<uint32_t>(10 + f), grown, sim::Notify::no),
                      "");
        }
        age_cache();
        sim::set_latency_ms(kLatencyMs);
        for (fw_filter_entry *f = fw_filter_first(); f; f = fw_filter_next_entry(f))
            for (fw_counter_entry *c = fw_counter_first(&f->counters); c;
                 c = fw_counter_next_entry(&f->counters, c))
                cached_.push_back(c->pkts);
    }
    Submitted &bulk(uint32_t reps) {
        submitted_.push_back(std::make_unique<Submitted>());
        Submitted *s = submitted_.back().get();
        std::vector<agent::Oid> oids{column("qirFWCounterPacketCount")};
        std::vector<uint32_t> counts{reps};
        s->id = agent::submit_walks(oids, counts,
                                    [s](agent::RequestId, std::vector<agent::VarResult> &&r) {
                                        s->results = std::move(r);
                                    });
        return *s;
    }
    /* Row r's instance and the counts it has now on the router, or had in the cache. */
    static agent::Oid row_oid(uint32_t r) {
        return oid("qirFWCounterPacketCount", "f" + std::to_string(r / kPerFilter),
                   counter_name(static_cast<int>(r % kPerFilter)), 2);
    }
    static uint64_t now_count(uint32_t r) { return 101 + (r / kPerFilter) * 100 + r % kPerFilter; }
    std::vector<uint64_t> cached_;
};

TEST_F(Bulk, ColdRowsAreReadTogetherInAboutOneLatency) {
    Submitted &s = bulk(kRows);
    EXPECT_EQ(fw_stats_request_count, kRows) << "every row's read outstanding at once";
    const uint64_t took = run_until_done(s, 30 * kSec);
    ASSERT_TRUE(s.results);
    EXPECT_GE(took, kLatencyMs * kMsec);
    EXPECT_LT(took, 2 * kLatencyMs * kMsec);
    ASSERT_EQ(s.results->size(), kRows);
    for (uint32_t r = 0; r < kRows; ++r) {
        EXPECT_EQ((*s.results)[r].oid, row_oid(r)) << r;
        EXPECT_EQ((*s.results)[r].counter64, now_count(r)) << r;
    }
    EXPECT_EQ(fw_stats_request_count, 0u);
}

/* A GET-NEXT of several varbinds in different rows reads them together too. */
TEST_F(Bulk, MultiVarbindGetNextReadsItsRowsTogether) {
    submitted_.push_back(std::make_unique<Submitted>());
    Submitted *s = submitted_.back().get();
    std::vector<agent::Oid> oids;
    for (uint32_t r = 0; r < kRows; r += 5) oids.push_back(row_oid(r));
    s->id = agent::submit(
        agent::PduKind::GetNext, oids,
        [s](agent::RequestId, std::vector<agent::VarResult> &&r) { s->results = std::move(r); });
    const uint64_t took = run_until_done(*s, 30 * kSec);
    ASSERT_TRUE(s->results);
    EXPECT_LT(took, 2 * kLatencyMs * kMsec);
    for (size_t i = 0; i < oids.size(); ++i) {
        EXPECT_EQ((*s->results)[i].oid, row_oid(static_cast<uint32_t>(i * 5 + 1))) << i;
        EXPECT_EQ((*s->results)[i].counter64, now_count(static_cast<uint32_t>(i * 5 + 1))) << i;
    }
}

TEST_F(Bulk, AnswersAreThoseOfAskingRowByRow) {
    Submitted &s = bulk(kRows);
    run_until_done(s, 30 * kSec);
    ASSERT_TRUE(s.results);
    age_cache();
    std::vector<agent::VarResult> one_by_one;
    agent::Oid at = column("qirFWCounterPacketCount");
    while (one_by_one.size() < kRows) {
        one_by_one.push_back(driver::get_next(at));
        at = one_by_one.back().oid;
    }
    EXPECT_EQ(lines(*s.results), lines(one_by_one));
}

TEST_F(Bulk, DroppedReadIsAnsweredFromTheCacheAtItsExpiry) {
    constexpr uint32_t kDropped = 7;  // the 7th read sent: row 6
    sim::add_fault(fault(sim::Op::name_async, sim::FaultKind::drop, ENOMEM, kDropped, 1));
    Submitted &s = bulk(kRows);
    const uint64_t took = run_until_done(s, 60 * kSec);
    ASSERT_TRUE(s.results);
    EXPECT_GE(took, 20 * kSec);
    EXPECT_LE(took, 21 * kSec);
    ASSERT_EQ(s.results->size(), kRows);
    for (uint32_t r = 0; r < kRows; ++r) {
        EXPECT_EQ((*s.results)[r].oid, row_oid(r)) << r;
        EXPECT_EQ((*s.results)[r].counter64, r == kDropped - 1 ? cached_[r] : now_count(r)) << r;
    }
    EXPECT_EQ(serkad::events_containing("firewall stats request time out"), 1u);
}

/* However many reads are lost, the GETBULK waits for one expiry, not one per repetition. */
TEST_F(Bulk, EveryReadLostWaitsOneExpiry) {
    for (sim::FaultKind kind : {sim::FaultKind::drop, sim::FaultKind::error_at_read}) {
        SCOPED_TRACE(std::string(sim::fault_kind_name(kind)));
        age_cache();
        const int id = sim::add_fault(fault(sim::Op::name_async, kind));
        Submitted &s = bulk(kRows);
        const uint64_t took = run_until_done(s, 200 * kSec);
        sim::clear_fault(id);
        ASSERT_TRUE(s.results);
        EXPECT_LE(took, 21 * kSec);
        ASSERT_EQ(s.results->size(), kRows);
        for (uint32_t r = 0; r < kRows; ++r) EXPECT_EQ((*s.results)[r].oid, row_oid(r)) << r;
    }
}

}  // namespace
}  // namespace tables_test
