// The asynchronous page walk against the simulated router: complete learning of remote-only
// filters (with lost answers, with and without extended policer statistics), the limit of
// pending requests and the deferred queue, retries and their end, and refused sends.
#include "async_fixture.h"

namespace async_test {
namespace {

struct WalkCase {
    const char *name;
    bool enhanced_policers; /* host's enhanced_policer_configured */
    uint8_t mib_fw_params;  /* with the above: policer pages carry three entries per policer */
    uint32_t drop_every;    /* every n-th answer lost; 0: none */
};

class PageWalk : public AsyncFixture, public testing::WithParamInterface<WalkCase> {};

// A remote-only filter learnt through the page walk holds exactly what the synchronous scan
// learns of a twin filter whose local halves carry the same counts.
TEST_P(PageWalk, LearnsAllCountersOfARemoteOnlyFilter) {
    const WalkCase &c = GetParam();
    sim::Profile p =
        profile_with({filter_of("remote-300", kFirstIndex, mixed_counters(300), true),
                      filter_of("local-300", kFirstIndex + 1, mixed_counters(300), false)});
    p.platform.enhanced_policer_configured = c.enhanced_policers;
    mib_fw_params = c.mib_fw_params;
    int drop = -1;
    if (c.drop_every != 0) {
        drop = sim::add_fault(
            {.op = sim::Op::page_async, .kind = sim::FaultKind::drop, .every = c.drop_every});
    }
    start(p);

    ASSERT_TRUE(run_until_idle(4000)) << "walk did not end; pending " << fw_stats_request_count;
    const std::vector<CounterView> twin = store_view("local-300");
    ASSERT_FALSE(twin.empty());
    EXPECT_EQ(store_view("remote-300"), twin);

    fw_filter_entry *remote = fw_filter_lookup("remote-300");
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->is_remote_only, 1);
    EXPECT_EQ(remote->index, kFirstIndex);
    EXPECT_EQ(fw_filter_lookup("local-300")->is_remote_only, 0);
    // An enhanced-mode filter has no local half: the walk never asks for one.
    EXPECT_EQ(calls_of(sim::Op::page, kFirstIndex, RTSTATS_WHO_LOCAL), 0u);
    EXPECT_EQ(serkad::traces_containing("completing fw stats filter name(remote-300)"), 1u);
    // Each page once, plus the retries of lost ones: 75 objects of types 0 and 1 take 5 pages
    // and an empty one each; types 2 and 4 both list the 150 hierarchical and type-4 objects.
    const uint64_t retried = drop >= 0 ? sim::fault_hits(drop) : 0;
    EXPECT_EQ(calls_of(sim::Op::page_async, kFirstIndex), 6 + 6 + 11 + 11 + retried);
    if (drop >= 0) {
        EXPECT_GT(sim::fault_hits(drop), 2u);
        EXPECT_EQ(serkad::traces_containing("timeout and retry on req"), sim::fault_hits(drop));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageWalk,
    testing::Values(WalkCase{"ExtendedPolicerStats", true, 1, 0},
                    WalkCase{"ExtendedPolicerStatsEveryFourthAnswerLost", true, 1, 4},
                    // Policers answer one entry each: a page must advance by its entries.
                    WalkCase{"EnhancedPolicersWithoutExtendedReads", true, 0, 0},
                    WalkCase{"PlainPolicers", false, 0, 0}),
    [](const testing::TestParamInfo<WalkCase> &i) { return std::string(i.param.name); });

// The walk asks for pages by counter object: 40 objects of four kinds in pages of 16.
TEST_F(AsyncFixture, WalkAsksForEachPageOnceAndTypeFourAsTypeTwo) {
    sim::Profile p = profile_with({filter_of("r", kFirstIndex, mixed_counters(40), true)}, 16);
    p.platform.enhanced_policer_configured = true;
    mib_fw_params = 1;
    start(p);
    ASSERT_TRUE(run_until_idle(100));

    std::vector<std::pair<uint8_t, uint32_t>> asked;
    for (const sim::Call &call : sim::calls()) {
        if (call.op == sim::Op::page_async) {
            asked.emplace_back(call.type, call.start);
            EXPECT_EQ(call.who, RTSTATS_WHO_REMOTE);
            EXPECT_EQ(call.ext, 1);
        }
    }
    // 10 of each kind; types 2 and 4 both list the 20 hierarchical and type-4 objects.
    const std::vector<std::pair<uint8_t, uint32_t>> expected = {
        {0, 0}, {0, 10}, {1, 0}, {1, 10}, {2, 0}, {2, 16}, {2, 20}, {2, 0}, {2, 16}, {2, 20}};
    EXPECT_EQ(asked, expected);
}

// The first page's answer comes after it expired and was sent again, while the walk is further
// on: it is not taken for the answer to the page the request is queued for now.
TEST_F(AsyncFixture, LateAnswerAfterTheRetryIsNotTakenForALaterPage) {
    sim::Profile p = profile_with({filter_of("r", kFirstIndex, mixed_counters(80), true),
                                   filter_of("twin", kFirstIndex + 1, mixed_counters(80), false)},
                                  4);
    /* The late answer arrives while the walk is amid the policers. */
    const int fault = sim::add_fault(
        {.op = sim::Op::page_async, .kind = sim::FaultKind::late, .times = 1, .late_ms = 28500});
    start(p);
    ASSERT_TRUE(run_until_idle(200));
    EXPECT_EQ(sim::fault_hits(fault), 1u);
    EXPECT_EQ(serkad::traces_containing("timeout and retry on req"), 1u);
    EXPECT_EQ(serkad::traces_containing("lookup failed in the request list"), 1u);
    EXPECT_EQ(store_view("r"), store_view("twin"));
}

// Engine latency 900 ms and one page answer late by 22.4 to 26.6 s: the page expires, is sent
// again, and both answers come back, the late one while the walk is on a later page. Every
// counter of the remote-only filter is learnt all the same, as its twin learns them.
class LatePageAnswer : public AsyncFixture, public testing::WithParamInterface<uint32_t> {};

TEST_P(LatePageAnswer, EveryCounterIsLearnt) {
    sim::Profile p = profile_with({filter_of("remote", kFirstIndex, mixed_counters(100), true),
                                   filter_of("twin", kFirstIndex + 1, mixed_counters(100), false)});
    p.engine.latency_ms = 900;
    const int late = sim::add_fault({.op = sim::Op::page_async,
                                     .kind = sim::FaultKind::late,
                                     .every = 2,
                                     .times = 1,
                                     .late_ms = GetParam(),
                                     .filter_index = kFirstIndex});
    start(p);
    ASSERT_TRUE(run_until_idle(600));
    advance_usec(60 * kSec); /* the late answer too */
    EXPECT_EQ(sim::fault_hits(late), 1u);
    EXPECT_EQ(serkad::traces_containing("timeout and retry on req"), 1u);
    const std::vector<CounterView> twin = store_view("twin");
    ASSERT_EQ(twin.size(), 125u); /* 100 objects: each hierarchical policer is two counters */
    EXPECT_EQ(store_view("remote"), twin);
    EXPECT_EQ(fw_engine_figures().stale_answers, 1u) << "the late answer of the first send";
}

INSTANTIATE_TEST_SUITE_P(Delays, LatePageAnswer, testing::Range<uint32_t>(22400, 26601, 350),
                         [](const testing::TestParamInfo<uint32_t> &i) {
                             return std::to_string(i.param) + "ms";
                         });

// 3,000 remote-only filters learnt at once: at most 2,500 reads outstanding at any send, the
// surplus sent oldest first as soon as there is room, and every walk completes.
TEST_F(AsyncFixture, ThreeThousandFiltersNeverExceedTheLimit) {
    constexpr uint32_t kFilters = 3000;
    std::vector<sim::Filter> filters;
    for (uint32_t i = 0; i < kFilters; i++) {
        char name[32];
        snprintf(name, sizeof name, "f%04u", i);
        filters.push_back(
            filter_of(name, kFirstIndex + i, {sim::counter("c", {0, 0}, {i + 1, 64 * i})}, true));
    }
    ASSERT_EQ(sim::start(profile_with(std::move(filters))), "");
    serkad_trace_set_flags(fw_dtf_options, 4); /* dispatch traces carry the pending count */
    serkad_capture_clear();

    fw_init(nullptr);
    long max_seen = take_max_traced_request_count();
    EXPECT_EQ(fw_stats_request_count, 2500u);
    EXPECT_EQ(fw_stats_queue_count, kFilters - 2500);
    size_t completed = 0;
    ASSERT_TRUE(run_until_idle(600, [&] {
        completed += serkad::traces_containing("completing fw stats filter name");
        max_seen = std::max(max_seen, take_max_traced_request_count());
    }));
    EXPECT_EQ(max_seen, 2499); /* the count before the send: never more than 2,500 after it */
    EXPECT_EQ(completed, kFilters);

    // The first 2,500 first pages went out at once; the next sends are the 500 waiting first
    // pages, in the order they were queued, ahead of the second pages queued after them.
    std::vector<sim::Call> sends;
    for (const sim::Call &call : sim::calls()) {
        if (call.op == sim::Op::page_async) sends.push_back(call);
    }
    ASSERT_GE(sends.size(), kFilters);
    for (uint32_t i = 0; i < kFilters; i++) {
        EXPECT_EQ(sends[i].filter_index, kFirstIndex + i) << "send " << i;
        EXPECT_EQ(sends[i].start, 0u);
        EXPECT_EQ(sends[i].type, 0);
    }
    EXPECT_EQ(sends.size(), 5u * kFilters); /* type 0 twice, then types 1, 2 and 4 */
    for (uint32_t i = 0; i < kFilters; i += 499) {
        char name[32];
        snprintf(name, sizeof name, "f%04u", i);
        fw_filter_entry *f = fw_filter_lookup(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->ncounters, 1u);
        EXPECT_EQ(f->is_remote_only, 1);
        EXPECT_EQ(fw_counter_first(&f->counters)->pkts, i + 1u);
    }
}

// Pending dummy requests that fill the set; they never expire into anything.
struct Filler {
    std::vector<fw_stats_req *> reqs;
    void fill(uint32_t up_to) {
        while (fw_stats_request_count < up_to) {
            auto *r = static_cast<fw_stats_req *>(FW_CALLOC(sizeof(fw_stats_req)));
            serkad_system_time_up(&r->started);
            fw_stats_add(r);
            reqs.push_back(r);
        }
    }
    void release_one() {
        fw_stats_delete_entry(reqs.back());
        reqs.pop_back();
    }
};

// The limit test comes before the send: with 2,499 pending a new page is sent, with 2,500 it
// waits queued; the queue timer keeps trying each second and sends the oldest first.
TEST_F(AsyncFixture, LimitQueuesAndTheQueueTimerSendsOldestFirst) {
    /* Three ordinary filters, learnt synchronously; their pages are asked for by hand. */
    sim::Profile p = profile_with({filter_of("a", kFirstIndex, mixed_counters(1), false),
                                   filter_of("b", kFirstIndex + 1, mixed_counters(1), false),
                                   filter_of("c", kFirstIndex + 2, mixed_counters(1), false)});
    ASSERT_EQ(sim::start(p), "");
    sim::add_fault(kLostPages);
    fw_init(nullptr);
    serkad_time_t now{};
    serkad_system_time_up(&now);
    Filler filler;
    filler.fill(2499);

    ducolib_msg_list_t *list = nullptr;
    EXPECT_EQ(get_fw_list_async("a", kFirstIndex, RTSTATS_WHO_REMOTE, DUCOLIB_DFWSM_GET, 0, 0,
                                &list, &now, 0, nullptr),
              0);
    EXPECT_EQ(fw_stats_request_count, 2500u);
    EXPECT_EQ(fw_stats_queue_count, 0u);
    EXPECT_EQ(fw_engine_timer_on(FW_TIMER_QUEUE), 1);

    for (uint32_t i : {1u, 2u}) {
        const char *name = i == 1 ? "b" : "c";
        EXPECT_EQ(get_fw_list_async(name, kFirstIndex + i, RTSTATS_WHO_REMOTE, DUCOLIB_DFWSM_GET, 0,
                                    4, &list, &now, 0, nullptr),
                  0);
    }
    EXPECT_EQ(serkad::traces_containing("exceed request list max(2500 requests), filter name(b)"),
              1u);
    EXPECT_EQ(fw_stats_request_count, 2500u);
    EXPECT_EQ(fw_stats_queue_count, 2u);
    EXPECT_EQ(fw_stats_queue_first()->counter_type, 4);

    sim::clear_calls();
    advance_usec(3 * kSec); /* three ticks, no room */
    EXPECT_EQ(fw_stats_queue_count, 2u);
    EXPECT_EQ(serkad::traces_containing("2 entries exist in async stats queue, try again in 1"),
              3u);
    filler.release_one();
    advance_usec(1 * kSec);
    ASSERT_EQ(sim::calls().size(), 1u);
    EXPECT_EQ(sim::calls()[0].type, 2); /* type 4 goes to the library as 2 */
    EXPECT_EQ(fw_stats_queue_count, 1u);
    EXPECT_STREQ(fw_stats_queue_first()->tag, "c");
    while (!filler.reqs.empty()) filler.release_one();
}

// Queue ids past 2^32, through the walk: a page queued before the ids wrap keeps its id, the
// pages queued after it take neither 0 nor an id in use, and all are sent oldest first.
TEST_F(AsyncFixture, QueueIdsWrapPastZeroAndIdsInUseThroughTheWalk) {
    sim::Profile p = profile_with({filter_of("a", kFirstIndex, mixed_counters(1), false),
                                   filter_of("b", kFirstIndex + 1, mixed_counters(1), false),
                                   filter_of("c", kFirstIndex + 2, mixed_counters(1), false)});
    ASSERT_EQ(sim::start(p), "");
    fw_init(nullptr);
    serkad_time_t now{};
    serkad_system_time_up(&now);
    Filler filler;
    filler.fill(FW_ASYNC_REQUEST_MAX);

    ducolib_msg_list_t *list = nullptr;
    auto page = [&](const char *name, uint32_t index) {
        EXPECT_EQ(get_fw_list_async(name, index, RTSTATS_WHO_REMOTE, DUCOLIB_DFWSM_GET, 0, 0, &list,
                                    &now, 0, nullptr),
                  0);
    };
    fw_stats_queue_set_last_id(0);
    page("a", kFirstIndex);
    fw_stats_queue_set_last_id(UINT32_MAX - 1);
    page("b", kFirstIndex + 1);
    page("c", kFirstIndex + 2);
    EXPECT_EQ(fw_stats_queue_count, 3u) << "a page was refused a queue id";
    EXPECT_EQ(serkad::events_containing("SNMP_PATRICIA_ERROR"), 0u);

    sim::clear_calls();
    while (!filler.reqs.empty()) filler.release_one();
    advance_usec(1 * kSec);
    std::vector<uint32_t> sent;
    for (const sim::Call &c : sim::calls())
        if (c.op == sim::Op::page_async) sent.push_back(c.filter_index);
    EXPECT_EQ(sent, (std::vector<uint32_t>{kFirstIndex, kFirstIndex + 2, kFirstIndex + 1}))
        << "not sent in queue order: a (1), c (2), b (2^32 - 1)";
    ASSERT_TRUE(run_until_idle(60));
}

// An expired page goes back under its own queue id: ahead of pages queued after it.
TEST_F(AsyncFixture, ExpiredPageIsRequeuedAheadOfLaterPages) {
    ASSERT_NO_FATAL_FAILURE(start_lone_filter(
        {.op = sim::Op::page_async, .kind = sim::FaultKind::drop, .filter_index = kFirstIndex}));
    ASSERT_EQ(fw_stats_request_count, 1u);
    fw_stats_req *a = fw_stats_first();
    const uint32_t a_qid = a->qid;

    /* One more than the limit (counter-name reads are not held back by it): taking the expired
     * page out of the set still leaves no room to send it again. */
    Filler filler;
    filler.fill(2501);
    ASSERT_EQ(sim::add_filter(filter_of("b", kFirstIndex + 1, mixed_counters(1), true)), "");
    serkad_time_t now{};
    serkad_system_time_up(&now);
    fw_counter_scan("b", kFirstIndex + 1, &now, 1);
    ASSERT_EQ(fw_stats_queue_count, 1u);
    EXPECT_GT(fw_stats_queue_first()->qid, a_qid);

    advance_usec(20 * kSec); /* a expires; no room to send it again */
    EXPECT_EQ(serkad::traces_containing("timeout and retry on req"), 1u);
    EXPECT_EQ(fw_stats_queue_count, 2u);
    EXPECT_EQ(fw_stats_queue_first(), a);
    EXPECT_EQ(a->qid, a_qid);

    sim::clear_calls();
    filler.release_one();
    advance_usec(1 * kSec);
    ASSERT_EQ(sim::calls().size(), 1u);
    EXPECT_EQ(sim::calls()[0].filter_index, kFirstIndex);
    while (!filler.reqs.empty()) filler.release_one();
}

// An expired page that waits queued for room to be sent again still takes its late answer.
TEST_F(AsyncFixture, LateAnswerOfAnExpiredQueuedPageIsUsed) {
    ASSERT_NO_FATAL_FAILURE(start_lone_filter(
        {.op = sim::Op::page_async, .kind = sim::FaultKind::late, .times = 1, .late_ms = 25000}));
    fw_stats_req *a = fw_stats_first();
    Filler filler;
    filler.fill(2501);

    advance_usec(20 * kSec);
    ASSERT_EQ(fw_stats_queue_first(), a);
    EXPECT_EQ(a->state, FW_REQ_STATE_EXPIRED);
    EXPECT_EQ(fw_filter_lookup("a"), nullptr);
    advance_usec(5 * kSec);
    ASSERT_NE(fw_filter_lookup("a"), nullptr);
    EXPECT_EQ(fw_filter_lookup("a")->ncounters, 1u);
    EXPECT_EQ(fw_stats_queue_first(), a);
    EXPECT_EQ(a->counter_index, 1u); /* queued for the next page */
    EXPECT_EQ(fw_stats_lookup(a), nullptr);
    while (!filler.reqs.empty()) filler.release_one();
    ASSERT_TRUE(run_until_idle(10));
    EXPECT_EQ(calls_of(sim::Op::page_async, kFirstIndex), 5u);
}

// Every answer lost: 60 retries, and the 61st expiry gives the page up. The statistics timer
// then stops.
TEST_F(AsyncFixture, SixtyFirstExpiryDeletesTheIndexRequest) {
    ASSERT_NO_FATAL_FAILURE(start_lone_filter(kLostPages));

    advance_usec(60 * 20 * kSec);
    EXPECT_EQ(calls_of(sim::Op::page_async, kFirstIndex), 61u);
    ASSERT_EQ(fw_stats_request_count, 1u);
    EXPECT_EQ(fw_stats_first()->retries, 60u);
    EXPECT_EQ(serkad::traces_containing("reaching maximum retries"), 0u);

    advance_usec(20 * kSec);
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(fw_stats_queue_count, 0u);
    EXPECT_EQ(serkad::traces_containing("serkad_fwstats_async_index_timeout_cb: failed in "
                                        "reaching maximum retries a(0,0): 61 ()"),
              1u);
    EXPECT_EQ(calls_of(sim::Op::page_async, kFirstIndex), 61u);
    EXPECT_EQ(fw_engine_timer_on(FW_TIMER_STATS), 0);
    EXPECT_EQ(fw_filter_lookup("a"), nullptr);
}

// A page whose filter is stored under another index by now stays pending as it is and expires
// again at the next tick; once that filter is gone the page is retried.
TEST_F(AsyncFixture, ExpiredPageOfAFilterNowStoredUnderAnotherIndexWaits) {
    ASSERT_NO_FATAL_FAILURE(start_lone_filter(kLostPages));
    fw_stats_req *a = fw_stats_first();
    ASSERT_NE(a, nullptr);

    const sim::Entry entry{"c000", DFW_TYPE_COUNTER, 0, 5, 6, 1};
    ducolib_msg_list_t *list = sim::make_list(kFirstIndex + 4, std::span(&entry, 1));
    serkad_time_t now{};
    serkad_system_time_up(&now);
    int32_t n = 0;
    ASSERT_NE(fw_filter_add(nullptr, list, &n, &now, kFirstIndex + 4, "a", 1), nullptr);
    ducolib_msg_list_free(conv_async_cookie, list);
    ASSERT_EQ(fw_filter_lookup("a")->index, kFirstIndex + 4);

    const char *waits =
        "next_fw_list_async: On retry fw_filter_lookup failed on filter name(a), "
        "filter_index(17001), counter_type(0), counter_index(0)";
    advance_usec(20 * kSec);
    EXPECT_EQ(serkad::traces_containing(waits), 1u);
    EXPECT_EQ(fw_stats_lookup(a), a);
    EXPECT_EQ(a->state, FW_REQ_STATE_EXPIRED);
    EXPECT_EQ(fw_stats_queue_count, 0u);
    EXPECT_EQ(calls_of(sim::Op::page_async, kFirstIndex), 1u);

    advance_usec(999 * kMsec);
    EXPECT_EQ(serkad::traces_containing(waits), 1u);
    advance_usec(1 * kMsec);
    EXPECT_EQ(serkad::traces_containing(waits), 2u);
    EXPECT_EQ(a->retries, 2u);

    // Deleting the filter ends its walk; nothing is sent for it again.
    fw_filter_delete(fw_filter_lookup("a"));
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(fw_engine_figures().walks_ended, 1u);
    advance_usec(1 * kSec);
    EXPECT_EQ(serkad::traces_containing(waits), 2u);
    EXPECT_EQ(calls_of(sim::Op::page_async, kFirstIndex), 1u);
}

// A send refused for lack of resources counts as sent (it expires and is retried); any other
// refusal ends the request at once.
struct RefusalCase {
    const char *name;
    int code;
    bool kept;
};
class RefusedSend : public AsyncFixture, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedSend, TransientCodesCountAsSent) {
    const RefusalCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_lone_filter({.op = sim::Op::page_async,
                                               .kind = sim::FaultKind::error_at_send,
                                               .code = c.code,
                                               .times = 1}));

    if (!c.kept) {
        EXPECT_EQ(fw_stats_request_count, 0u);
        EXPECT_EQ(fw_stats_queue_count, 0u);
        EXPECT_EQ(serkad::traces_containing("error_remote = " + std::to_string(c.code)), 1u);
        return;
    }
    ASSERT_EQ(fw_stats_request_count, 1u);
    EXPECT_EQ(fw_stats_first()->state, FW_REQ_STATE_SENT);
    EXPECT_EQ(fw_engine_timer_on(FW_TIMER_STATS), 1);
    EXPECT_EQ(serkad::traces_containing("error_remote = " + std::to_string(c.code)), 1u);
    ASSERT_TRUE(run_until_idle(100));
    EXPECT_EQ(serkad::traces_containing("timeout and retry on req"), 1u);
    EXPECT_EQ(fw_filter_lookup("a")->ncounters, 1u);
}

INSTANTIATE_TEST_SUITE_P(Codes, RefusedSend,
                         testing::Values(RefusalCase{"OutOfMemory", ENOMEM, true},
                                         RefusalCase{"TryAgain", EAGAIN, true},
                                         RefusalCase{"NoBufferSpace", ENOBUFS, true},
                                         RefusalCase{"NoSuchFilter", ENOENT, false},
                                         RefusalCase{"BadHandle", EBADF, false}),
                         [](const testing::TestParamInfo<RefusalCase> &i) {
                             return std::string(i.param.name);
                         });

// An answer that cannot be decoded is reported; its page expires and is sent again.
TEST_F(AsyncFixture, UndecodableAnswerIsReportedAndThePageRetried) {
    ASSERT_NO_FATAL_FAILURE(start_lone_filter(
        {.op = sim::Op::page_async, .kind = sim::FaultKind::error_at_read, .code = EIO, .times = 1},
        4));
    ASSERT_TRUE(run_until_idle(100));

    const std::string text = std::string(
                                 "SERKAD_DUCOLIB_READ_FAILURE: serkad_fwstats_async_handler_cb: "
                                 "failed in ducolib_dfwlm_get_async_cb call sreq_flags: 0 (") +
                             strerror(EIO) + ")";
    EXPECT_EQ(event_priorities(text), std::vector<int>{SERKAD_LOG_ERR});
    EXPECT_EQ(serkad::traces_containing("timeout and retry on req"), 1u);
    EXPECT_EQ(fw_filter_lookup("a")->ncounters, 4u + 1u); /* the hierarchical policer has two */
    // No dispatch traces without trace flag 4.
    EXPECT_EQ(serkad::traces_containing("get_fw_list_async: filter name(a), filter index("), 0u);
}

// A filter learnt remotely because the kernel cannot give counter names is not remote-only:
// its pages read the local half too, and the store keeps it as an ordinary filter.
TEST_F(AsyncFixture, RemoteLearningOfAnOrdinaryFilterReadsBothHalves) {
    sim::Profile p = profile_with({filter_of("o", kFirstIndex, mixed_counters(8), false),
                                   filter_of("twin", kFirstIndex + 1, mixed_counters(8), false)});
    start(p); /* twin: learnt locally */
    ASSERT_TRUE(run_until_idle(10));
    fw_filter_delete(fw_filter_lookup("o"));
    sim::set_sync_counter_names_from_kernel(0);
    sim::clear_calls();
    serkad_time_t now{};
    serkad_system_time_up(&now);
    fw_counter_scan("o", kFirstIndex, &now, 0);
    ASSERT_TRUE(run_until_idle(10));

    EXPECT_GT(calls_of(sim::Op::page, kFirstIndex, RTSTATS_WHO_LOCAL), 0u);
    fw_filter_entry *o = fw_filter_lookup("o");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->is_remote_only, 0);
    // Both halves summed: twice the counts the twin's local half alone gives.
    std::vector<CounterView> both = store_view("o"), twin = store_view("twin");
    ASSERT_EQ(both.size(), twin.size());
    for (size_t i = 0; i < both.size(); i++) {
        EXPECT_EQ(both[i].name, twin[i].name);
        EXPECT_EQ(both[i].pkts, 2 * twin[i].pkts) << both[i];
    }
}

// A page read that refreshes stored counters keeps the last local half when the local page
// cannot be read: a second remote walk over a filter whose local pages now fail leaves every
// count where the first walk (both halves) put it.
TEST_F(AsyncFixture, FailedLocalPageKeepsTheLocalHalvesOfStoredCounters) {
    start(profile_with({filter_of("o", kFirstIndex, mixed_counters(8), false)}));
    ASSERT_TRUE(run_until_idle(10));
    sim::set_sync_counter_names_from_kernel(0);
    serkad_time_t now{};
    auto walk = [&] {
        serkad_system_time_up(&now);
        fw_counter_scan("o", kFirstIndex, &now, 0);
        return run_until_idle(10);
    };
    ASSERT_TRUE(walk());
    const std::vector<CounterView> both = store_view("o");
    sim::add_fault(
        {.op = sim::Op::page, .code = EIO, .filter_index = kFirstIndex, .who = RTSTATS_WHO_LOCAL});
    ASSERT_TRUE(walk());
    EXPECT_EQ(store_view("o"), both);
}

// On a platform whose local reads ask for extended policer statistics while the remote reads
// do not, a policer page holds three local entries per policer: the walk advances by policer
// objects, not by entries, and learns every policer of the filter.
TEST_F(AsyncFixture, RemoteLearningWithExtendedLocalPagesLearnsEveryPolicer) {
    sim::Profile p = profile_with({filter_of("o", kFirstIndex, mixed_counters(200), false),
                                   filter_of("twin", kFirstIndex + 1, mixed_counters(200), false)});
    p.platform.model = 1100; /* enhanced policer model without hierarchical statistics */
    p.platform.enhanced_policer_configured = true;
    mib_fw_params = 0;
    start(p); /* twin: learnt locally, three entries per policer */
    ASSERT_TRUE(run_until_idle(10));
    fw_filter_delete(fw_filter_lookup("o"));
    sim::set_sync_counter_names_from_kernel(0);
    serkad_time_t now{};
    serkad_system_time_up(&now);
    fw_counter_scan("o", kFirstIndex, &now, 0);
    ASSERT_TRUE(run_until_idle(100));

    auto names = [](const char *filter) {
        std::vector<std::pair<std::string, uint16_t>> out;
        for (const CounterView &v : store_view(filter)) out.emplace_back(v.name, v.mib_type);
        return out;
    };
    const auto twin = names("twin");
    EXPECT_EQ(std::count_if(twin.begin(), twin.end(), [](auto &n) { return n.second == 3; }), 50);
    EXPECT_EQ(names("o"), twin);
}

}  // namespace
}  // namespace async_test
