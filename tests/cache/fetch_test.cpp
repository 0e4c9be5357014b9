// The statistics fetch front end: nothing wanted, fresh values, and the synchronous reads with
// their outcomes: saved, transient failures counted, other failures followed by a refresh.
#include <string>
#include <vector>

#include "learn_fixture.h"

namespace learn {
namespace {

// Runs get_fw_data and get_fw_data_internal against a simulated router and judges each fetch by
// its return code, the stored counter, the library calls it made, its traces and the resource
// count. A test calls start() first, which brings the module up, resolves ptrs_ and leaves the
// counter stale with marker values; only then does it arm faults, so that start-up itself runs
// without them. The reads go by filter name, one for the local and one for the remote half, and
// the stored counter holds the sum of the two.
class Fetch : public Learn {
  protected:
    // Router with filter "f" (index 100) holding counter "c0": local 10/1000, remote 20/2000.
    void start(uint8_t enhanced = 0) {
        sim::Filter f = plain_filter("f", 100, 1);
        f.enhanced = enhanced;
        profile_.filters.push_back(f);
        start_module();
        if (enhanced != 0) serkad_clock_advance(5 * 1000000ull);  // the remote walk's answers
        ptrs_.filter = fw_filter_lookup("f");
        ASSERT_NE(ptrs_.filter, nullptr);
        ptrs_.counter = fw_counter_lookup_name(&ptrs_.filter->counters, "c0", MIB_FW_TYPE_COUNTER);
        ASSERT_NE(ptrs_.counter, nullptr);
        ptrs_.counter->cached_at = 0;  // stale
        // Marker values no router figure matches (10/1000, 20/2000, sum 30/3000), so a counter
        // left alone can be told from one that was saved.
        ptrs_.counter->pkts = 1;
        ptrs_.counter->bytes = 2;
        // Start-up makes calls and traces of its own; dropping them here lets the tests count
        // exactly what the fetch does.
        sim::clear_calls();
        serkad_capture_clear();
        resource_before_ = mib2_stats[MIB2_STATS_RESOURCE];
    }
    static uint32_t now_sec() {
        serkad_time_t now{};
        serkad_system_time_up(&now);
        return now.tv_sec;
    }
    // A refresh shows as filter header reads. This looks at every call since start(), not just the
    // last fetch.
    static bool refreshed() { return !calls_of(sim::Op::fheader).empty(); }
    // A request stamped {7, 8} went through without a library call or a trace; its stamp and
    // the stored count are as they were.
    void expect_untouched(const fw_stats_req &req) const {
        EXPECT_EQ(req.stamp.tv_sec, 7u);
        EXPECT_EQ(req.stamp.tv_usec, 8u);
        EXPECT_TRUE(sim::calls().empty());
        EXPECT_EQ(serkad_capture_trace_count(), 0u);
        EXPECT_EQ(ptrs_.counter->pkts, 1u);
    }

    fw_ptrs ptrs_{};
    uint32_t resource_before_ = 0;
};

TEST_F(Fetch, NothingWantedTouchesNothing) {
    start();
    fw_stats_req req{};
    req.stamp = {7, 8};
    // The counter is stale here, so it is the mask and not freshness that keeps both calls from
    // reading.
    EXPECT_EQ(get_fw_data_internal(&ptrs_, 0x3fffff, &req), 0);
    EXPECT_EQ(get_fw_data(&ptrs_, 0), 0);
    expect_untouched(req);
}

TEST_F(Fetch, FreshValuesReturnBeforeAnyLookup) {
    start();
    // One second short of the lifetime: with a lifetime of 5 s the value would be 4 s old and
    // still served.
    ptrs_.counter->cached_at = now_sec() - (serkad_cache_lifetime() - 1);
    fw_stats_req req{};
    req.stamp = {7, 8};
    EXPECT_EQ(get_fw_data_internal(&ptrs_, FW_WANT_COUNTERS, &req), 0);
    EXPECT_EQ(get_fw_data(&ptrs_, FW_WANT_COUNTERS), 0);
    expect_untouched(req);
}

TEST_F(Fetch, BothSourcesAnsweringAreSummedAndSaved) {
    start();
    EXPECT_EQ(get_fw_data(&ptrs_, FW_WANT_COUNTERS), 0);
    // 10 + 20 packets and 1000 + 2000 bytes replace the markers 1 and 2; they are not added to
    // them.
    EXPECT_EQ(ptrs_.counter->pkts, 30u);
    EXPECT_EQ(ptrs_.counter->bytes, 3000u);
    EXPECT_EQ(ptrs_.counter->cached_at, now_sec());
    ASSERT_EQ(calls_of(sim::Op::name).size(), 2u);
    EXPECT_EQ(calls_of(sim::Op::name)[0].who, RTSTATS_WHO_LOCAL);
    EXPECT_EQ(calls_of(sim::Op::name)[1].who, RTSTATS_WHO_REMOTE);
    EXPECT_EQ(
        serkad::traces_containing("get_fw_data_internal: getting data for filter f, counter c0"),
        1u);
    EXPECT_FALSE(refreshed());
}

TEST_F(Fetch, RemoteOnlyFilterFailingWithEagainIsCountedWithoutRefresh) {
    start(sim::kEnhancedB20);
    ASSERT_EQ(ptrs_.filter->is_remote_only, 1);
    sim::add_fault(fault_who(sim::Op::name, EAGAIN, RTSTATS_WHO_REMOTE));

    EXPECT_EQ(get_fw_data(&ptrs_, FW_WANT_COUNTERS), EAGAIN);
    // Despite its wording, this trace does not mean that a refresh ran: for EAGAIN the failure is
    // only counted, and no header read follows.
    const std::string trace =
        "get_fw_data_internal: re-freshing-1 firewall data : error " + std::to_string(EAGAIN);
    EXPECT_EQ(serkad::traces_containing(trace), 1u);
    EXPECT_EQ(serkad::traces_containing("re-freshing-2"), 0u);
    EXPECT_EQ(mib2_stats[MIB2_STATS_RESOURCE], resource_before_ + 1);
    EXPECT_FALSE(refreshed());
    ASSERT_EQ(calls_of(sim::Op::name).size(), 1u) << "no local read of a remote-only filter";
    EXPECT_EQ(calls_of(sim::Op::name)[0].who, RTSTATS_WHO_REMOTE);
    // A failed fetch leaves the stamp at 0, so the next request reads again instead of serving the
    // old value as fresh.
    EXPECT_EQ(ptrs_.counter->cached_at, 0u);
    EXPECT_EQ(ptrs_.counter->pkts, 1u);
}

TEST_F(Fetch, TransientCodesAreCountedNeverRefreshed) {
    start();
    for (int code : {ENOMEM, EAGAIN, ENOBUFS}) {
        SCOPED_TRACE(code);
        // The fault names no half, because one answering half is enough for the fetch to return 0.
        int id = sim::add_fault(fault(sim::Op::name, code));
        const uint32_t before = mib2_stats[MIB2_STATS_RESOURCE];
        EXPECT_EQ(get_fw_data(&ptrs_, FW_WANT_COUNTERS), code);
        EXPECT_EQ(mib2_stats[MIB2_STATS_RESOURCE], before + 1);
        EXPECT_FALSE(refreshed());
        // Without this the fault for ENOMEM would still be armed when EAGAIN is tried. The counter
        // needs no reset, since a failed fetch does not make it fresh.
        sim::clear_fault(id);
    }
}

TEST_F(Fetch, LocalFailingAndRemoteAnsweringIsSaved) {
    start();
    sim::add_fault(fault_who(sim::Op::name, EIO, RTSTATS_WHO_LOCAL));

    EXPECT_EQ(get_fw_data(&ptrs_, FW_WANT_COUNTERS), 0);
    // The remote counts beside the local half the scan entered.
    EXPECT_EQ(ptrs_.counter->pkts, 30u);
    EXPECT_EQ(ptrs_.counter->bytes, 3000u);
    // The whole counter counts as fresh although its local half was not read, so that half is not
    // tried again until the lifetime has passed.
    EXPECT_EQ(ptrs_.counter->cached_at, now_sec());
    EXPECT_EQ(serkad::traces_containing("re-freshing"), 0u);
    EXPECT_FALSE(refreshed());
    EXPECT_EQ(mib2_stats[MIB2_STATS_RESOURCE], resource_before_);
}

/* A read that fails for one half, or whose list cannot be unpacked, leaves that half at its
 * last value: the sum never drops by it. Router counts grow by one per half after the first
 * read (local 10 -> 11, remote 20 -> 21). */
TEST_F(Fetch, AHalfThatFailsKeepsItsLastValue) {
    struct Case {
        const char *name;
        uint8_t who;
        sim::FaultKind kind;
        uint64_t pkts, bytes;
    };
    // The halves go from 10/1000 and 20/2000 to 11/1001 and 21/2001. If the local half fails, the
    // sum is 10 + 21 = 31 packets and 1000 + 2001 = 3001 bytes. In the last case the sum stays at
    // 30 and 3000, so not even the new local count shows.
    const Case cases[] = {
        {"local read fails", RTSTATS_WHO_LOCAL, sim::FaultKind::error_at_send, 10 + 21, 3001},
        {"remote read fails", RTSTATS_WHO_REMOTE, sim::FaultKind::error_at_send, 11 + 20, 3001},
        {"local list unreadable", RTSTATS_WHO_LOCAL, sim::FaultKind::error_at_read, 31, 3001},
        {"remote list unreadable", RTSTATS_WHO_REMOTE, sim::FaultKind::error_at_read, 30, 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_EQ(get_fw_data(&ptrs_, FW_WANT_COUNTERS), 0);
        ASSERT_EQ(ptrs_.counter->pkts, 30u);
        ASSERT_EQ(
            sim::change_filter(100, {sim::counter("c0", {11, 1001}, {21, 2001})}, sim::Notify::no),
            "");
        sim::Fault f = fault_who(sim::Op::name, EIO, c.who);
        f.kind = c.kind;
        sim::add_fault(f);
        // The first read made the counter fresh. Without this the fetch would return before
        // reading, and the last case, which expects an unchanged sum, would pass without testing
        // anything.
        ptrs_.counter->cached_at = 0;
        get_fw_data(&ptrs_, FW_WANT_COUNTERS);
        EXPECT_EQ(ptrs_.counter->pkts, c.pkts);
        EXPECT_EQ(ptrs_.counter->bytes, c.bytes);

        sim::clear_faults();
        ptrs_.counter->cached_at = 0;
        ASSERT_EQ(get_fw_data(&ptrs_, FW_WANT_COUNTERS), 0);
        EXPECT_EQ(ptrs_.counter->pkts, 32u) << "both halves current again";
        // Each case needs a new module and router. The profile is emptied because start() appends
        // filter "f" to it, and a second case would otherwise hold it twice. The closing SetUp()
        // also leaves the fixture ready for the framework's own TearDown().
        TearDown();
        profile_ = {};
        SetUp();
    }
}

TEST_F(Fetch, BothFailingWithEnoentRefreshes) {
    start();
    // Hits the local and the remote name read of this fetch, as the two traces below confirm.
    sim::add_fault(fault_nth(sim::Op::name, ENOENT, 1, 2));

    EXPECT_EQ(get_fw_data(&ptrs_, FW_WANT_COUNTERS), ENOENT);
    const std::string trace =
        "get_fw_data_internal: re-freshing-2 firewall data : error " + std::to_string(ENOENT);
    EXPECT_EQ(serkad::traces_containing(trace), 1u);
    EXPECT_EQ(serkad::traces_containing("get_counter_list: failed reading counters who 1: filter "
                                        "f (100)"),
              1u);
    EXPECT_EQ(serkad::traces_containing("get_counter_list: failed reading counters who 2: filter "
                                        "f (100)"),
              1u);
    EXPECT_TRUE(refreshed());
    // The refresh walks from index 0, not from index 100 of the filter that failed.
    EXPECT_EQ(calls_of(sim::Op::fheader)[0].filter_index, 0u);
    EXPECT_EQ(mib2_stats[MIB2_STATS_RESOURCE], resource_before_);
    // The store was rebuilt from the router.
    fw_filter_entry *f = fw_filter_lookup("f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ncounters, 1u);
}

TEST_F(Fetch, MissingNamesFailWithoutReading) {
    start();
    // The counter is valid and stale, so the missing filter alone stops the fetch, with -1 rather
    // than an errno code.
    fw_ptrs no_filter = {nullptr, ptrs_.counter};
    EXPECT_EQ(get_fw_data(&no_filter, FW_WANT_COUNTERS), -1);
    EXPECT_EQ(serkad::traces_containing("get_fw_data_internal: unable to get filter name"), 1u);
    EXPECT_TRUE(sim::calls().empty());
}

}  // namespace
}  // namespace learn
