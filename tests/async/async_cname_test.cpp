// Asynchronous reads by counter name, driven through the counter table of a running agent: the
// held SNMP answer is resumed with fresh values, resumed with the old ones on expiry, or not
// resumed when its counter is no longer the same entry; refused dispatches; illegal types.
#include <cstring>
#include <optional>

#include "async_fixture.h"

namespace async_test {
namespace {

using serkad::agent::Oid;
using serkad::agent::VarResult;
using serkad::agent::VarType;

constexpr uint32_t kIndex = kFirstIndex;

class CounterName : public AsyncFixture {
  protected:
    void SetUp() override {
        AsyncFixture::SetUp();
        sim::Filter r = filter_of("r", kIndex, {}, true);
        r.counters.push_back(sim::counter("pc", {}, {1000, 64000, 10, 640}));
        r.counters.push_back(
            sim::hpolicer("hp", {}, {{{500, 32000, 5, 320}, {700, 44800, 7, 448}}}));
        mib_fw_init();
        start(profile_with({r}));
        ASSERT_TRUE(run_until_idle(10));
        ASSERT_NE(fw_filter_lookup("r"), nullptr);
        sim::clear_calls();
        /* Past the statistics timer of the walk: the first read arms it afresh. */
        advance_usec(25 * kSec);
        ASSERT_EQ(fw_engine_timer_on(FW_TIMER_STATS), 0);
        serkad_capture_clear();
    }

    static Oid packets_oid(const std::string &filter, const std::string &counter,
                           uint32_t mib_type) {
        Oid oid = serkad::agent::object_oid("qirFWCounterPacketCount");
        oid.push_back(static_cast<ns_oid_t>(filter.size()));
        oid.insert(oid.end(), filter.begin(), filter.end());
        oid.push_back(static_cast<ns_oid_t>(counter.size()));
        oid.insert(oid.end(), counter.begin(), counter.end());
        oid.push_back(mib_type);
        return oid;
    }

    /* Submits a GET of a packet count; the answer lands in `answer`. */
    void get_packets(const std::string &counter, uint32_t mib_type = MIB_FW_TYPE_COUNTER,
                     const std::string &filter = "r") {
        answer.reset();
        const Oid oids[] = {packets_oid(filter, counter, mib_type)};
        serkad::agent::submit(
            serkad::agent::PduKind::Get, oids,
            [this](serkad::agent::RequestId, std::vector<VarResult> &&r) { answer = r.at(0); });
    }

    static fw_counter_entry *stored(const char *name, uint16_t mib_type) {
        return fw_counter_lookup_name(&fw_filter_lookup("r")->counters, name, mib_type);
    }
    static uint64_t remote_packets(const char *name, uint8_t subtype = 0) {
        return sim::counts(kIndex, name, true, subtype)->packets;
    }

    std::optional<VarResult> answer;
};

TEST_F(CounterName, AnsweredReadSavesValuesAndResumesTheAnswer) {
    const uint64_t before = stored("pc", MIB_FW_TYPE_COUNTER)->pkts;
    get_packets("pc");
    EXPECT_FALSE(answer.has_value());
    ASSERT_EQ(fw_stats_request_count, 1u);
    fw_stats_req *req = fw_stats_first();
    EXPECT_EQ(req->kind, FW_REQ_KIND_CNAME);
    EXPECT_EQ(req->state, FW_REQ_STATE_SENT);
    EXPECT_EQ(req->wantsflag & FW_REQ_WANT_SENT, FW_REQ_WANT_SENT);
    EXPECT_EQ(serkad::traces_containing("get_counter_list_async: << async dispatched fw stats "
                                        "async for filter(r), counter(pc), fidx(17001), who(2)"),
              1u);

    advance_usec(5 * kMsec);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, VarType::Counter64);
    EXPECT_EQ(answer->counter64, remote_packets("pc"));
    EXPECT_GT(answer->counter64, before);
    EXPECT_EQ(stored("pc", MIB_FW_TYPE_COUNTER)->pkts, answer->counter64);
    EXPECT_EQ(fw_stats_request_count, 0u);
    // Remote-only: the local half is never asked for.
    EXPECT_EQ(calls_of(sim::Op::name, kIndex, RTSTATS_WHO_LOCAL), 0u);
    serkad_read_stats_t stats{};
    EXPECT_EQ(serkad_read_stats_get(5, "r", "pc", DFW_TYPE_COUNTER, &stats), 0);
    EXPECT_EQ(stats.count, 1u);
}

TEST_F(CounterName, StatusWordIsReportedAndTheAnswerUsedAllTheSame) {
    sim::add_fault({.op = sim::Op::name_async, .kind = sim::FaultKind::status, .status = 3});
    get_packets("pc");
    advance_usec(5 * kMsec);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->counter64, remote_packets("pc"));
    EXPECT_EQ(event_priorities("SERKAD_DUCOLIB_READ_FAILURE: serkad_fwstats_async_handler_cb: "
                               "failed in get_counter_list_async r(pc): 3 (sreq_flags)"),
              std::vector<int>{SERKAD_LOG_ERR});
}

// The premium half of a hierarchical policer is type 4 inside, read as type 2.
TEST_F(CounterName, TypeFourIsReadAsTypeTwoAndKeptAsFour) {
    get_packets("hp", MIB_FW_TYPE_HPOL_PREM);
    ASSERT_EQ(fw_stats_request_count, 1u);
    EXPECT_EQ(fw_stats_first()->ctype, DFW_TYPE_TYPE4);
    ASSERT_EQ(sim::calls().size(), 1u);
    EXPECT_EQ(sim::calls()[0].op, sim::Op::name_async);
    EXPECT_EQ(sim::calls()[0].type, DFW_TYPE_HPOLICER);
    EXPECT_EQ(sim::calls()[0].counter_name, "hp");
    advance_usec(5 * kMsec);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, VarType::Counter64);
    EXPECT_EQ(fw_stats_request_count, 0u);
}

TEST_F(CounterName, ExpiredReadResumesWithTheOldValues) {
    sim::add_fault(kLostNameReads);
    const uint64_t before = stored("pc", MIB_FW_TYPE_COUNTER)->pkts;
    get_packets("pc");

    advance_usec(19 * kSec + 999 * kMsec);
    EXPECT_FALSE(answer.has_value());
    advance_usec(1 * kMsec);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, VarType::Counter64);
    EXPECT_EQ(answer->counter64, before);
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(event_priorities("SERKAD_DUCOLIB_READ_FAILURE: fw_async_stat_timer_handler: failed "
                               "in get_counter_list_async r(pc): 20 (Operation timed out)"),
              std::vector<int>{SERKAD_LOG_ERR});
    EXPECT_EQ(event_priorities("SERKAD_DUCOLIB_READ_FAILURE: "
                               "serkad_fwstats_async_cname_timeout_cb: failed in r pc: 17001 "
                               "(firewall stats request time out)"),
              std::vector<int>{SERKAD_LOG_ERR});
}

// The answer to an expired read comes 25 s late, while a read of another counter waits (its
// record may sit at the freed one's address): it is dropped as stale, and the waiting read is
// answered by its own answer with its own counter's values.
TEST_F(CounterName, LateAnswerOfAFreedReadIsNotTakenForTheNextOne) {
    sim::add_fault(
        {.op = sim::Op::name_async, .kind = sim::FaultKind::late, .times = 1, .late_ms = 25000});
    sim::set_latency_ms(8000);
    get_packets("pc");
    advance_usec(20 * kSec);
    ASSERT_TRUE(answer.has_value()) << "expired, resumed with the old values";
    EXPECT_EQ(fw_stats_request_count, 0u);

    get_packets("hp", MIB_FW_TYPE_HPOL_AGGR);
    advance_usec(5 * kSec); /* 25 s: the late answer of "pc" */
    EXPECT_FALSE(answer.has_value()) << "not answered by the answer for pc";
    EXPECT_EQ(fw_engine_figures().stale_answers, 1u);
    EXPECT_EQ(fw_stats_request_count, 1u);
    advance_usec(3 * kSec); /* its own answer, 8 s after it was sent */
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->counter64, sim::counts(kIndex, "hp", true, 0)->packets);
    EXPECT_EQ(fw_stats_request_count, 0u);
}

// A page walk's retry re-arms the statistics timer for 20 s; a read by name that is waiting
// still expires at its one-second tick, and the agent gets the old values, not a given-up
// answer at its 30-second guard time.
TEST_F(CounterName, ExpiryIsNotPutOffByAPageRetry) {
    sim::add_fault(kLostNameReads);
    sim::add_fault(kLostPages);
    ASSERT_EQ(sim::add_filter(filter_of("w", kIndex + 1, mixed_counters(1), true)), "");
    serkad_time_t now{};
    serkad_system_time_up(&now);
    fw_counter_scan("w", kIndex + 1, &now, 1);
    advance_usec(500 * kMsec);
    const uint64_t before = stored("pc", MIB_FW_TYPE_COUNTER)->pkts;
    get_packets("pc");

    advance_usec(20 * kSec); /* the page expired and was sent again */
    EXPECT_EQ(serkad::traces_containing("timeout and retry on req"), 1u);
    EXPECT_FALSE(answer.has_value());
    advance_usec(1 * kSec);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, VarType::Counter64);
    EXPECT_EQ(answer->counter64, before);
}

// The store cancels a counter's requests when it deletes the counter, so a request meets
// another entry of the same name only if it outlived its own; the test hands it a stand-in
// for the entry it was made for. Answer or expiry then deletes it without resuming the SNMP
// answer, which the agent gives up at its guard time.
struct RecreatedCase {
    const char *name;
    bool answer_lost;
};
class CounterRecreated : public CounterName, public testing::WithParamInterface<RecreatedCase> {};

TEST_P(CounterRecreated, RequestIsDeletedWithoutResuming) {
    if (GetParam().answer_lost) sim::add_fault(kLostNameReads);
    get_packets("pc");
    ASSERT_EQ(fw_stats_request_count, 1u);
    fw_counter_entry former{};
    fw_stats_first()->ptrs->counter = &former;

    advance_usec(GetParam().answer_lost ? 20 * kSec : 5 * kMsec);
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(serkad::traces_containing("counter not matched, counter: pc"), 1u);
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(serkad::agent::held_count(), 1u);
    advance_usec(30 * kSec);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, VarType::GenErr);
    EXPECT_EQ(serkad::agent::held_expired(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Completions, CounterRecreated,
                         testing::Values(RecreatedCase{"Answered", false},
                                         RecreatedCase{"Expired", true}),
                         [](const testing::TestParamInfo<RecreatedCase> &i) {
                             return std::string(i.param.name);
                         });

// A changed filter drops the counters of its index before it is scanned again: the waiting
// answer is resumed at once from the entry that still exists, and the read's answer, which
// comes later, finds no request and is dropped.
TEST_F(CounterName, DroppedCounterResumesAtOnceAndTheLateAnswerIsDropped) {
    const uint64_t before = stored("pc", MIB_FW_TYPE_COUNTER)->pkts;
    const uint64_t delivered = sim::stats().answers_delivered;
    get_packets("pc");
    fw_filter_index_counters_delete(fw_filter_lookup("r"), kIndex, 0);
    serkad_run_due_timers();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, VarType::Counter64);
    EXPECT_EQ(answer->counter64, before);
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(fw_filter_lookup("r")->ncounters, 0u);
    answer.reset();

    advance_usec(5 * kMsec);
    EXPECT_EQ(serkad::traces_containing("lookup failed in the request list"), 1u);
    EXPECT_EQ(sim::stats().answers_delivered, delivered + 1);
    EXPECT_FALSE(answer.has_value());
}

// A dispatch the library refuses: nothing registered, the answer comes at once; transient
// codes are counted, a missing counter logs its read failure, anything else "SNMP_GET_ERROR2".
struct RefusedCase {
    const char *name;
    int code;
    uint32_t resource_count;
    const char *event; /* expected event text, or null */
};
class CounterNameRefused : public CounterName, public testing::WithParamInterface<RefusedCase> {};

TEST_P(CounterNameRefused, NothingIsRegistered) {
    const RefusedCase &c = GetParam();
    sim::add_fault(
        {.op = sim::Op::name_async, .kind = sim::FaultKind::error_at_send, .code = c.code});
    const uint64_t before = stored("pc", MIB_FW_TYPE_COUNTER)->pkts;
    get_packets("pc");

    /* The counter table answers such a row from the values cached before. */
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, VarType::Counter64);
    EXPECT_EQ(answer->counter64, before);
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(serkad::agent::held_count(), 0u);
    EXPECT_EQ(mib2_stats[MIB2_STATS_RESOURCE], c.resource_count);
    EXPECT_EQ(serkad::traces_containing("get_fw_data_internal: re-freshing-3 firewall data "), 1u);
    EXPECT_EQ(serkad::traces_containing("<< sync dispatched filter(r), counter(pc)"), 1u);
    std::vector<serkad::EventLine> events = serkad::captured_events();
    if (c.event == nullptr) {
        EXPECT_TRUE(events.empty()) << events.front().text;
    } else {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].text, c.event);
        EXPECT_EQ(events[0].priority, SERKAD_LOG_ERR);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CounterNameRefused,
    testing::Values(RefusedCase{"OutOfMemory", ENOMEM, 1, nullptr},
                    RefusedCase{"NoBufferSpace", ENOBUFS, 1, nullptr},
                    RefusedCase{"NoSuchCounter", ENOENT, 0,
                                "SERKAD_DUCOLIB_READ_FAILURE: get_counter_list_async: failed in "
                                "reading counter names r: 17001 (No such file or directory)"},
                    RefusedCase{"InvalidArgument", EINVAL, 0,
                                "SNMP_GET_ERROR2: try_fw_stats get failed for firewall "
                                "filter/counter: index1 r index2 pc (Invalid argument)"}),
    [](const testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

// Type 256 has no low byte the library could take: refused before anything is sent.
TEST_F(CounterName, IllegalTypeRegistersNothing) {
    fw_filter_entry *r = fw_filter_lookup("r");
    fw_ptrs pair{r, stored("pc", MIB_FW_TYPE_COUNTER)};
    fw_stats_req tmpl{};
    tmpl.ptrs = &pair;
    char fname[] = "r", cname[] = "pc";
    const fw_fetch_names names{fname, cname, 256};
    EXPECT_EQ(fw_stats_dispatch_cname(&pair, &tmpl, &names), -1);
    EXPECT_EQ(serkad::traces_containing("get_counter_list_async: illegal counter type: 256"), 1u);
    EXPECT_EQ(tmpl.wantsflag, 0u);
    EXPECT_EQ(tmpl.kind, FW_REQ_KIND_CNAME);
    EXPECT_EQ(tmpl.ctype, 256);
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_TRUE(sim::calls().empty());
}

// Nothing wanted, or values still fresh: no read, and the request is left as it was.
TEST_F(CounterName, NoReadWhenNothingIsWantedOrValuesAreFresh) {
    fw_filter_entry *r = fw_filter_lookup("r");
    fw_ptrs pair{r, stored("pc", MIB_FW_TYPE_COUNTER)};
    fw_stats_req tmpl{};
    tmpl.ptrs = &pair;
    EXPECT_EQ(get_fw_data_async(&pair, FW_WANT_COUNTERS, nullptr), 0);
    EXPECT_EQ(try_fw_stats(nullptr), nullptr);

    tmpl.reqflag = 0;
    EXPECT_EQ(try_fw_stats(&tmpl), &tmpl);
    EXPECT_EQ(tmpl.state, FW_REQ_STATE_NOWAIT);
    EXPECT_EQ(tmpl.kind, 0);

    get_packets("pc");
    advance_usec(5 * kMsec);
    ASSERT_TRUE(answer.has_value());
    tmpl = {};
    tmpl.ptrs = &pair;
    tmpl.reqflag = FW_WANT_COUNTERS;
    EXPECT_EQ(try_fw_stats(&tmpl), &tmpl);
    EXPECT_EQ(tmpl.stamp.tv_sec, 0u);
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(sim::calls().size(), 1u);
}

/* An ordinary filter "n" beside "r", learnt from its local pages: its counter "c" holds the
 * local half (100 packets) with stamp 0; the router's remote half is 200. */
class Halves : public CounterName {
  protected:
    static constexpr uint32_t kOrdinary = kIndex + 2;
    void SetUp() override {
        CounterName::SetUp();
        ASSERT_EQ(sim::add_filter(filter_of("n", kOrdinary,
                                            {sim::counter("c", {100, 6400}, {200, 12800})}, false)),
                  "");
        serkad_time_t now{};
        serkad_system_time_up(&now);
        fw_counter_scan("n", kOrdinary, &now, 0);
        ASSERT_NE(counter(), nullptr);
        ASSERT_EQ(counter()->pkts, 100u);
        ASSERT_EQ(counter()->cached_at, 0u);
    }
    static fw_counter_entry *counter() {
        fw_filter_entry *n = fw_filter_lookup("n");
        return n != nullptr ? fw_counter_lookup_name(&n->counters, "c", MIB_FW_TYPE_COUNTER)
                            : nullptr;
    }
    /* GETs n/c, waits one engine latency; the answer, 0 when none came. */
    uint64_t get_now() {
        get_packets("c", MIB_FW_TYPE_COUNTER, "n");
        advance_usec(5 * kMsec);
        return answer.has_value() ? answer->counter64 : 0;
    }
    /* Past the cache lifetime, so that the next GET reads. */
    static void let_cache_expire() { advance_usec(6 * kSec); }
};

// A value the scan seeded was never read: it is stale even while the clock's up-time is below
// the cache lifetime, so the first GET reads both halves.
TEST_F(Halves, NeverReadValuesAreStaleUnderALongCacheLifetime) {
    serkad_set_cache_lifetime(200000); /* above the up-time of 100000 s */
    EXPECT_EQ(get_now(), 300u);
    EXPECT_EQ(calls_of(sim::Op::name_async, kOrdinary), 1u);
    EXPECT_EQ(get_now(), 300u);
    EXPECT_EQ(calls_of(sim::Op::name_async, kOrdinary), 1u) << "then fresh for the lifetime";
}

// A local read that fails, or whose list cannot be unpacked, after the remote half came: the
// local half keeps its last value and the answer never drops.
TEST_F(Halves, AFailedLocalHalfKeepsItsLastValue) {
    for (sim::FaultKind kind : {sim::FaultKind::error_at_send, sim::FaultKind::error_at_read}) {
        SCOPED_TRACE(sim::fault_kind_name(kind));
        let_cache_expire();
        ASSERT_EQ(get_now(), 300u);
        ASSERT_EQ(sim::change_filter(kOrdinary, {sim::counter("c", {101, 6464}, {201, 12864})},
                                     sim::Notify::no),
                  "");
        const int id = sim::add_fault(
            {.op = sim::Op::name, .kind = kind, .code = EIO, .who = RTSTATS_WHO_LOCAL});
        let_cache_expire();
        EXPECT_EQ(get_now(), 100u + 201u);
        EXPECT_EQ(counter()->bytes, 6400u + 12864u);
        sim::clear_fault(id);
        let_cache_expire();
        EXPECT_EQ(get_now(), 302u);
        ASSERT_EQ(sim::change_filter(kOrdinary, {sim::counter("c", {100, 6400}, {200, 12800})},
                                     sim::Notify::no),
                  "");
    }
}

// A read answered with an error completes its request at once from the cache, not at the
// expiry 20 s later; a transient code is counted as a fetch refused for lack of resources.
TEST_F(Halves, ErrorAnswerResumesAtOnceFromTheCache) {
    for (int code : {EAGAIN, EIO}) {
        SCOPED_TRACE(strerror(code));
        let_cache_expire();
        ASSERT_EQ(get_now(), 300u);
        const int id = sim::add_fault(
            {.op = sim::Op::name_async, .kind = sim::FaultKind::error_at_read, .code = code});
        const uint32_t resource = mib2_stats[MIB2_STATS_RESOURCE];
        serkad_capture_clear();
        let_cache_expire();
        EXPECT_EQ(get_now(), 300u);
        EXPECT_EQ(fw_stats_request_count, 0u);
        EXPECT_EQ(mib2_stats[MIB2_STATS_RESOURCE], resource + (code == EAGAIN ? 1u : 0u));
        EXPECT_EQ(event_priorities(std::string("SERKAD_DUCOLIB_READ_FAILURE: "
                                               "serkad_fwstats_async_handler_cb: failed in "
                                               "ducolib_dfwlm_get_async_cb call sreq_flags: 0 (") +
                                   strerror(code) + ")"),
                  std::vector<int>{SERKAD_LOG_ERR});
        EXPECT_EQ(serkad::traces_containing("serkad_fwstats_async_cname_handler_cb: read failed, "
                                            "answered from the cache"),
                  1u);
        sim::clear_fault(id);
    }
}

// Held rounds leave nothing behind that grows with their number: the router keeps no record
// of its reads unless a test asks, and tracked memory, pending requests and held answers are
// where one round left them.
TEST_F(Halves, HeldRoundsLeaveNothingThatGrows) {
    sim::record_calls(false);
    let_cache_expire();
    ASSERT_EQ(get_now(), 300u);
    const int64_t bytes = serkad_alloc_live_bytes(-1), blocks = serkad_alloc_live_blocks(-1);
    const int64_t zurn = serkad_zurn_live_blocks(-1);
    for (int round = 0; round < 500; round++) {
        let_cache_expire();
        ASSERT_EQ(get_now(), 300u) << "round " << round;
    }
    EXPECT_TRUE(sim::calls().empty());
    EXPECT_EQ(serkad_alloc_live_bytes(-1), bytes);
    EXPECT_EQ(serkad_alloc_live_blocks(-1), blocks);
    EXPECT_EQ(serkad_zurn_live_blocks(-1), zurn);
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(serkad::agent::outstanding_requests(), 0u);
    EXPECT_EQ(serkad::agent::held_count(), 0u);
    sim::record_calls(true);
}

}  // namespace
}  // namespace async_test
