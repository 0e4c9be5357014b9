// The statistics timer: expiry in whole seconds from the send, the one-second re-arm while
// requests remain, the reports of each kind at its priority, and descriptions cut to 511.
#include "async_fixture.h"

namespace async_test {
namespace {

class StatsTimer : public AsyncFixture {
  protected:
    /* Two remote-only filters whose answers never come: "a" sent at the start, "b" 0.1 s
     * later. */
    void start_two() {
        ASSERT_NO_FATAL_FAILURE(start_lone_filter(kLostPages));
        advance_usec(100 * kMsec);
        ASSERT_EQ(sim::add_filter(filter_of("b", kFirstIndex + 1, mixed_counters(1), true)), "");
        serkad_time_t now{};
        serkad_system_time_up(&now);
        fw_counter_scan("b", kFirstIndex + 1, &now, 1);
        ASSERT_EQ(fw_stats_request_count, 2u);
    }
};

TEST_F(StatsTimer, ExpiresAtTwentySecondsNotAtNineteenPointNine) {
    start_two();
    const std::string expired_a =
        "SERKAD_DUCOLIB_READ_FAILURE: fw_async_stat_timer_handler: failed in get_fw_list_async "
        "a(0,0): 20 (Operation timed out)";
    const std::string expired_b =
        "SERKAD_DUCOLIB_READ_FAILURE: fw_async_stat_timer_handler: failed in get_fw_list_async "
        "b(0,0): 20 (Operation timed out)";

    advance_to(20 * kSec - 1); /* the timer is armed for 20 s after the first send */
    EXPECT_TRUE(serkad::captured_events().empty());
    advance_to(20 * kSec); /* a: 20.0 s, b: 19.9 s */
    EXPECT_EQ(event_priorities(expired_a), std::vector<int>{SERKAD_LOG_DEBUG});
    EXPECT_TRUE(event_priorities("b(0,0)").empty());
    EXPECT_EQ(
        serkad::traces_containing("get_fw_list_async query expired for stats entry(a(0,0)), req("),
        1u);
    EXPECT_EQ(serkad::traces_containing("time diff(20.000000000), retries(0)"), 1u);

    // b expires at the next one-second tick, although the retry of a armed the timer for
    // 20 s: held answers must not wait past the agent's guard time.
    advance_to(21 * kSec - 1);
    EXPECT_TRUE(event_priorities("b(0,0)").empty());
    advance_to(21 * kSec);
    EXPECT_EQ(event_priorities(expired_b), std::vector<int>{SERKAD_LOG_DEBUG});
    EXPECT_EQ(calls_of(sim::Op::page_async, kFirstIndex), 2u);
    EXPECT_EQ(calls_of(sim::Op::page_async, kFirstIndex + 1), 2u);
    // Both sent again (at 20 s and 21 s): the next expiries are 20 s after those sends.
    advance_to(40 * kSec - 1);
    EXPECT_EQ(event_priorities(expired_a).size(), 1u);
    advance_to(41 * kSec);
    EXPECT_EQ(event_priorities(expired_a).size(), 2u);
    EXPECT_EQ(event_priorities(expired_b).size(), 2u);
    EXPECT_EQ(calls_of(sim::Op::page_async, kFirstIndex), 3u);
    EXPECT_EQ(calls_of(sim::Op::page_async, kFirstIndex + 1), 3u);
}

// A request that stays in the set after its expiry expires again at each one-second tick;
// once the set is empty the timer is not armed again.
TEST_F(StatsTimer, RearmsEverySecondWhileRequestsRemainAndStopsWhenEmpty) {
    ASSERT_EQ(sim::start(profile_with({})), "");
    fw_init(nullptr);
    auto *r = static_cast<fw_stats_req *>(FW_CALLOC(sizeof(fw_stats_req)));
    serkad_system_time_up(&r->started);
    fw_stats_add(r);
    start_fw_async_stats_timer(&global_ctx);
    start_fw_async_stats_timer(&global_ctx); /* armed already: no second timer */
    EXPECT_EQ(serkad_timer_count(), 1u);

    advance_usec(23 * kSec);
    EXPECT_EQ(serkad::traces_containing(" query expired for stats entry(), req("), 4u);
    EXPECT_EQ(serkad::traces_containing("entries exist in async stats queue, try again in 1 "
                                        "seconds"),
              4u);
    EXPECT_TRUE(serkad::captured_events().empty()); /* other kinds are not logged */
    EXPECT_EQ(r->state, FW_REQ_STATE_EXPIRED);
    EXPECT_EQ(fw_engine_timer_on(FW_TIMER_STATS), 1);

    fw_stats_delete_entry(r);
    advance_usec(1 * kSec);
    EXPECT_EQ(serkad::traces_containing("after timer processing fw_stats_request_count: 0"), 1u);
    EXPECT_EQ(fw_engine_timer_on(FW_TIMER_STATS), 0);
    EXPECT_EQ(serkad_timer_count(), 0u);
}

// A timer that cannot be set is logged and its flag left clear, so the next try sets it.
TEST_F(StatsTimer, TimerFailuresAreLoggedAndLeaveTheFlagClear) {
    ASSERT_EQ(sim::start(profile_with({})), "");
    fw_init(nullptr);
    int foreign_ctx_data = 0;
    evContext foreign{&foreign_ctx_data};
    auto *r = static_cast<fw_stats_req *>(FW_CALLOC(sizeof(fw_stats_req)));
    fw_stats_add(r);
    fw_stats_queue_add(r); /* queued with no room to be sent: the queue timer re-arms */
    std::vector<fw_stats_req *> fill;
    while (fw_stats_request_count < FW_ASYNC_REQUEST_MAX) {
        fill.push_back(static_cast<fw_stats_req *>(FW_CALLOC(sizeof(fw_stats_req))));
        fw_stats_add(fill.back());
    }

    start_fw_async_stats_timer(&foreign);
    start_fw_async_queue_timer(&foreign);
    fw_async_stat_timer_handler(foreign, nullptr, __evNowTime(), __evConsTime(0, 0));
    serkad_stats_from_queue(foreign, nullptr, __evNowTime(), __evConsTime(0, 0));
    EXPECT_EQ(fw_engine_timer_on(FW_TIMER_STATS), 0);
    EXPECT_EQ(fw_engine_timer_on(FW_TIMER_QUEUE), 0);
    EXPECT_EQ(
        event_priorities("SNMP_EVLIB_FAILURE: start_fw_async_stats_timer: evSetTimer failed ("),
        std::vector<int>{SERKAD_LOG_EMERG});
    EXPECT_EQ(
        event_priorities("SNMP_EVLIB_FAILURE: start_fw_async_queue_timer: evSetTimer failed ("),
        std::vector<int>{SERKAD_LOG_EMERG});
    EXPECT_EQ(event_priorities("SNMP_EVLIB_FAILURE: fw_async_stat_timer_handler: evSetTimer ("),
              std::vector<int>{SERKAD_LOG_ERR});
    EXPECT_EQ(event_priorities("SNMP_EVLIB_FAILURE: fw_async_queue_timer_handler: evSetTimer ("),
              std::vector<int>{SERKAD_LOG_ERR});

    start_fw_async_stats_timer(&global_ctx);
    EXPECT_EQ(fw_engine_timer_on(FW_TIMER_STATS), 1);
    fw_stats_queue_remove_entry(r);
    fw_stats_delete_entry(r);
    for (fw_stats_req *f : fill) fw_stats_delete_entry(f);
}

TEST_F(StatsTimer, DescriptionsAreCutTo511Characters) {
    fw_stats_req r{};
    r.kind = FW_REQ_KIND_INDEX;
    std::string tag(600, 't');
    r.tag = tag.data();
    r.counter_type = 4;
    r.counter_index = 7;
    char desc[FW_ASYNC_DESC_MAX];
    EXPECT_STREQ(fw_stats_req_describe(&r, desc, sizeof desc), "get_fw_list_async");
    EXPECT_EQ(std::string(desc), tag.substr(0, 511));

    fw_stats_req n{};
    n.kind = FW_REQ_KIND_CNAME;
    std::string fname = "f", cname = "c";
    n.fname = fname.data();
    n.cname = cname.data();
    EXPECT_STREQ(fw_stats_req_describe(&n, desc, sizeof desc), "get_counter_list_async");
    EXPECT_STREQ(desc, "f(c)");
    n.kind = 0;
    EXPECT_STREQ(fw_stats_req_describe(&n, desc, sizeof desc), "");
    EXPECT_STREQ(desc, "");
}

}  // namespace
}  // namespace async_test
