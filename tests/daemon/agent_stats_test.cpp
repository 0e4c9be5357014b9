// The agent's own statistics: bucket bounds, what each count takes, the SNMP group's objects in
// strictly increasing OID order, and the JSON and text that fwctl shows.
#include "agent_stats.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "serkad_host.h"
#include "snmp_agent_stats.h"
#include "stats_view.h"

namespace {

// Feeds read, cache and engine events to the agent's counters and follows the figures outward:
// from the snapshot to the JSON, from the JSON to the status text, and separately into the SNMP
// objects. The counts are shared by the whole process, so the fixture resets them before and after
// each test. Bucket bounds and percentiles depend on their arguments alone and are tested without
// the fixture.
class AgentStats : public ::testing::Test {
  protected:
    void SetUp() override { serkad_host_reset(); }
    void TearDown() override { serkad_host_reset(); }
};

TEST(AgentStatsBuckets, BoundsArePowersOfTwoMilliseconds) {
    struct Case {
        uint64_t usec;
        int bucket;
    };
    // Bucket n ends at 2^n ms inclusive: 5000 us is over 4 ms and at most 8 ms, hence 3. One
    // microsecond past 32768 ms falls into the open bucket 16. UINT64_MAX guards the rounding:
    // adding 999 before dividing would wrap and give bucket 0.
    for (Case c : {Case{0, 0},
                   {1000, 0},
                   {1001, 1},
                   {2000, 1},
                   {5000, 3},
                   {8000, 3},
                   {8001, 4},
                   {20'000'000, 15},
                   {32'768'000, 15},
                   {32'768'001, 16},
                   {UINT64_MAX, 16}})
        EXPECT_EQ(serkad_stats_bucket(c.usec), c.bucket) << c.usec;
    EXPECT_EQ(serkad::stats::bucket_name(0), "le_1");
    EXPECT_EQ(serkad::stats::bucket_name(15), "le_32768");
    EXPECT_EQ(serkad::stats::bucket_name(16), "more");
    // For the open bucket 0 means that there is no upper bound, not a bound of 0 ms.
    EXPECT_EQ(serkad::stats::bucket_bound_ms(16), 0u);
}

TEST_F(AgentStats, CountsByKindCodeAndReason) {
    serkad_time_t sent{100, 0}, answered{100, 5000}; /* 5 ms */
    serkad_read_sent(SERKAD_READ_ASYNC_NAME);
    serkad_read_answered(SERKAD_READ_ASYNC_NAME, &sent, &answered);
    serkad_read_sent(SERKAD_READ_ASYNC_NAME);
    serkad_read_send_failed(SERKAD_READ_ASYNC_NAME, 12);
    serkad_read_send_failed(SERKAD_READ_ASYNC_NAME, 12);
    serkad_read_send_failed(SERKAD_READ_ASYNC_NAME, 105);
    serkad_read_failed(SERKAD_READ_SYNC_PAGE, 5);
    serkad_read_expired(SERKAD_READ_ASYNC_PAGE);
    serkad_read_retried(SERKAD_READ_ASYNC_PAGE);
    serkad_answer_cached(SERKAD_CACHED_EXPIRED);
    serkad_read_sent(7); /* unknown kinds and reasons are ignored */
    serkad_answer_cached(9);
    serkad_engine_figures figures{};
    figures.pending = 40;
    figures.queued = 3;
    // Called twice to show that engine figures are replaced, not added up: pending ends at 2,
    // while pending_max keeps the peak of 40.
    serkad_engine_now(&figures);
    figures.pending = 2;
    figures.queued = 0;
    figures.retries = 7;
    serkad_engine_now(&figures);

    const serkad::stats::Snapshot &s = serkad::stats::current();
    const serkad::stats::ReadKind &an = s.reads[SERKAD_READ_ASYNC_NAME];
    // The three failed sends are not part of this count; only serkad_read_sent raises it.
    EXPECT_EQ(an.sent, 2u);
    EXPECT_EQ(an.answered, 1u);
    EXPECT_EQ(an.latency[3], 1u); /* 5 ms: at most 8 ms */
    EXPECT_EQ(an.latency_usec_total, 5000u);
    EXPECT_EQ(an.send_failed, 3u);
    // Codes take slots in order of first appearance, and a repeated code reuses its slot: 12
    // twice, then 105.
    EXPECT_EQ(an.send_failed_by_code[0].code, 12);
    EXPECT_EQ(an.send_failed_by_code[0].count, 2u);
    EXPECT_EQ(an.send_failed_by_code[1].code, 105);
    EXPECT_EQ(s.reads[SERKAD_READ_SYNC_PAGE].read_failed, 1u);
    EXPECT_EQ(s.reads[SERKAD_READ_ASYNC_PAGE].expired, 1u);
    EXPECT_EQ(s.reads[SERKAD_READ_ASYNC_PAGE].retried, 1u);
    EXPECT_EQ(s.cached[SERKAD_CACHED_EXPIRED], 1u);
    EXPECT_EQ(s.engine.pending, 2u);
    EXPECT_EQ(s.engine.queued, 0u);
    EXPECT_EQ(s.engine.retries, 7u);
    EXPECT_EQ(s.pending_max, 40u);

    nlohmann::json j = serkad::snmp::agent_stats_json();
    EXPECT_EQ(j["reads"]["async_name"]["latency_ms"]["le_8"], 1u);
    EXPECT_EQ(j["reads"]["async_name"]["send_failed_by_code"][0]["count"], 2u);
    EXPECT_EQ(j["cached_answers"]["expired"], 1u);
    EXPECT_EQ(j["requests"]["pending_max"], 40u);
    const std::string text = serkad::stats_view::status_lines(j);
    EXPECT_NE(text.find("async-name"), std::string::npos) << text;
    EXPECT_NE(text.find("send failed with Cannot allocate memory: 2"), std::string::npos) << text;

    serkad_host_reset();
    EXPECT_EQ(serkad::stats::current().reads[SERKAD_READ_ASYNC_NAME].sent, 0u);
}

TEST_F(AgentStats, SendFailureCodesBeyondTheSlotsCountTogether) {
    for (int code = 1; code <= 12; ++code) serkad_read_send_failed(SERKAD_READ_SYNC_NAME, code);
    const auto &codes = serkad::stats::current().reads[SERKAD_READ_SYNC_NAME].send_failed_by_code;
    // Codes 1 to 8 fill the slots. The remaining four, 9 to 12, share one extra entry past them,
    // marked with code -1, so the array needs kCodeSlots + 1 elements.
    EXPECT_EQ(codes[serkad::stats::kCodeSlots - 1].code, 8);
    EXPECT_EQ(codes[serkad::stats::kCodeSlots].code, -1);
    EXPECT_EQ(codes[serkad::stats::kCodeSlots].count, 4u);
}

TEST_F(AgentStats, GroupObjectsAreInStrictOidOrder) {
    // Fed in descending order, so the rows come out right only if they are sorted by code and not
    // by arrival.
    for (int code : {105, 12, 2}) serkad_read_send_failed(SERKAD_READ_ASYNC_PAGE, code);
    std::vector<serkad::snmp::StatsObject> objects = serkad::snmp::agent_stats_objects();
    ASSERT_FALSE(objects.empty());
    // The comparison is strict, so a duplicate OID fails as well. An SNMP walk relies on this:
    // each GETNEXT must return a larger OID, or the walk stops or loops.
    for (size_t i = 1; i < objects.size(); ++i)
        EXPECT_TRUE(
            std::lexicographical_compare(objects[i - 1].suffix.begin(), objects[i - 1].suffix.end(),
                                         objects[i].suffix.begin(), objects[i].suffix.end()))
            << i;
    /* 10 scalars, 7 x 4 read columns, 2 x 4 x 17 latency, 2 x 17 held, 2 x 3 send failures. */
    EXPECT_EQ(objects.size(), 10u + 28u + 136u + 34u + 6u);
    // The suffix ends in the error code itself, 12, and this column carries the message for it.
    auto name = std::find_if(objects.begin(), objects.end(), [](const auto &o) {
        return o.suffix == std::vector<uint32_t>{14, 1, 2, 4, 12};
    });
    ASSERT_NE(name, objects.end());
    EXPECT_EQ(name->text, "Cannot allocate memory");
}

// The 100 samples put rank 50 in le_8, rank 99 in le_16 (98 + 1) and rank 100 in the open bucket;
// the answer is the bucket's bound, not a measured time. The JSON object sorts its keys as text,
// with le_16 before le_2, so buckets must be taken in numeric order: in key order rank 99 would be
// reached at le_8.
TEST(AgentStatsView, PercentilesFromBuckets) {
    nlohmann::json h = {{"le_1", 0},  {"le_2", 0},  {"le_4", 0}, {"le_8", 98},
                        {"le_16", 1}, {"le_32", 0}, {"more", 1}};
    EXPECT_EQ(serkad::stats_view::percentile(h, 0.5), "8 ms");
    EXPECT_EQ(serkad::stats_view::percentile(h, 0.99), "16 ms");
    EXPECT_EQ(serkad::stats_view::percentile(h, 1.0), ">32768 ms");
    // With no samples there is no percentile, and a dash is shown instead of a time.
    EXPECT_EQ(serkad::stats_view::percentile(nlohmann::json::object(), 0.5), "-");
}

}  // namespace
