// GETBULK of the counter table over stale rows, on the virtual clock, with each row read by
// its own read and with the rows read a page of their filter at a time: the reads of all its
// rows are outstanding together, so it waits about one engine latency, not one per row; a row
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

/* How stale rows are read: each by name, or (the walk's rows after its first) by pages. */
enum class Reads { by_name, batched };

class Bulk : public TablesTest, public ::testing::WithParamInterface<Reads> {
  protected:
    bool batched() const { return GetParam() == Reads::batched; }
    /* The read of a walk's rows after the first. */
    sim::Op row_read() const { return batched() ? sim::Op::page_async : sim::Op::name_async; }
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
        serkad_set_batch_reads(batched() ? 1 : 0);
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

TEST_P(Bulk, ColdRowsAreReadTogetherInAboutOneLatency) {
    Submitted &s = bulk(kRows);
    /* Batched: every row waits, and each filter's 25 counters are two pages of 16. */
    EXPECT_EQ(fw_stats_request_count, batched() ? kRows + 2 * kFilters : kRows)
        << "every row's read outstanding at once";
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
TEST_P(Bulk, MultiVarbindGetNextReadsItsRowsTogether) {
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

TEST_P(Bulk, AnswersAreThoseOfAskingRowByRow) {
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

/* By name the 7th read sent is lost: row 6. Batched, row 0 is read by name and the first page
 * sent is lost: rows 1 to 15, the rest of the first filter's first page. */
TEST_P(Bulk, DroppedReadIsAnsweredFromTheCacheAtItsExpiry) {
    const uint32_t nth = batched() ? 1 : 7;
    auto lost = [&](uint32_t r) { return batched() ? r >= 1 && r <= 15 : r == nth - 1; };
    sim::add_fault(fault(row_read(), sim::FaultKind::drop, ENOMEM, nth, 1));
    Submitted &s = bulk(kRows);
    const uint64_t took = run_until_done(s, 60 * kSec);
    ASSERT_TRUE(s.results);
    EXPECT_GE(took, 20 * kSec);
    EXPECT_LE(took, 21 * kSec);
    ASSERT_EQ(s.results->size(), kRows);
    for (uint32_t r = 0; r < kRows; ++r) {
        EXPECT_EQ((*s.results)[r].oid, row_oid(r)) << r;
        EXPECT_EQ((*s.results)[r].counter64, lost(r) ? cached_[r] : now_count(r)) << r;
    }
    EXPECT_EQ(serkad::events_containing("firewall stats request time out"), batched() ? 15u : 1u);
}

/* However many reads are lost, the GETBULK waits for one expiry, not one per repetition. */
TEST_P(Bulk, EveryReadLostWaitsOneExpiry) {
    for (sim::FaultKind kind : {sim::FaultKind::drop, sim::FaultKind::error_at_read}) {
        SCOPED_TRACE(std::string(sim::fault_kind_name(kind)));
        age_cache();
        const int id = sim::add_fault(fault(sim::Op::name_async, kind));
        const int page_id = sim::add_fault(fault(sim::Op::page_async, kind));
        Submitted &s = bulk(kRows);
        const uint64_t took = run_until_done(s, 200 * kSec);
        sim::clear_fault(id);
        sim::clear_fault(page_id);
        ASSERT_TRUE(s.results);
        EXPECT_LE(took, 21 * kSec);
        ASSERT_EQ(s.results->size(), kRows);
        for (uint32_t r = 0; r < kRows; ++r) EXPECT_EQ((*s.results)[r].oid, row_oid(r)) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, Bulk, ::testing::Values(Reads::by_name, Reads::batched),
                         [](const ::testing::TestParamInfo<Reads> &i) {
                             return i.param == Reads::batched ? "batched" : "by_name";
                         });

}  // namespace
}  // namespace tables_test
