// Slow synchronous reads: with the router's reads taking time on the virtual clock, a read by
// name, a page read of the counter scan and the fetch front end's two reads are traced as too
// slow exactly when they take longer than the threshold while trace flag 4 is set, and every
// successful read is recorded with its duration whether traced or not.
#include <string>
#include <vector>

#include "learn_fixture.h"

namespace learn {
namespace {

// Passed to serkad_trace_set_flags as the whole flag word, so each test runs with this flag alone
// or with none.
constexpr uint32_t kSlowReadFlag = 4;

class SlowRead : public Learn {
  protected:
    void SetUp() override {
        Learn::SetUp();
        // Goes into the profile before a test starts the router, so that start-up already finds
        // it: filter index 100 with the counters c0, c1 and c2.
        profile_.filters.push_back(plain_filter("f", 100, 3));
    }
    // One read by name of filter "f"; the list, if any, goes back to the library.
    static int read(const char *cname, uint32_t who) {
        // Starts null so that the check after the call can tell whether a list was handed over; a
        // failed read may leave it unset.
        ducolib_msg_list_t *list = nullptr;
        int rc =
            get_counter_list(fw_filter_lookup("f"), "f", cname, 100, who, DFW_TYPE_COUNTER, &list);
        if (list != nullptr) ducolib_msg_list_free(fw_cookie, list);
        return rc;
    }
    static std::string slow_trace(const char *fname, uint32_t ms) {
        return std::string("trace_rtsock_tmo: ") + fname + ": routing socket read took " +
               std::to_string(ms) + " ms";
    }
    // Matches on the prefix alone, so a count of 0 rules out a slow-read trace for any filter and
    // any duration.
    static size_t slow_traces() { return serkad::traces_containing("trace_rtsock_tmo: "); }
    static serkad_read_stats_t recorded(const char *cname, uint32_t type) {
        // The struct starts zeroed and the result code is dropped, so a counter without a record
        // shows up as count 0, which the failing cases rely on.
        serkad_read_stats_t rs{};
        serkad_read_stats_get(SNMP_STATS_CATEGORY_FW, "f", cname, type, &rs);
        return rs;
    }
};

TEST_F(SlowRead, ReadByNameIsTracedOnlyWhenSlowerThanTheThresholdUnderFlag4) {
    struct Case {
        const char *name;
        bool flag;
        uint32_t threshold_ms;
        uint32_t read_ms;
        const char *cname;  // "nope": the read fails with ENOENT
        bool traced;
    };
    // The comparison is strict: 1001 over a threshold of 1000 is traced, 1000 is not, and a zero
    // threshold does not trace a read of 0 ms. Failure makes no difference to tracing, only to
    // recording.
    const Case cases[] = {
        {"slower", true, 1000, 1001, "c0", true},
        {"as-long-as-the-threshold", true, 1000, 1000, "c0", false},
        {"instant", true, 1000, 0, "c0", false},
        {"slower-without-flag", false, 1000, 5000, "c0", false},
        {"lower-threshold", true, 200, 250, "c0", true},
        {"zero-threshold-instant", true, 0, 0, "c0", false},
        {"failed-and-slower", true, 1000, 1500, "nope", true},
        {"failed-and-slower-without-flag", false, 1000, 1500, "nope", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings must be in the profile before start_module, which starts the router from
        // it.
        profile_.engine.slow_read_ms = c.threshold_ms;
        profile_.engine.sync_read_ms = c.read_ms;
        start_module();
        // Start-up may do reads of its own at the same simulated speed, so statistics and captured
        // traces are cleared after it; the counts below then belong to the one read.
        serkad_read_stats_clear();
        serkad_trace_set_flags(fw_dtf_options, c.flag ? kSlowReadFlag : 0);
        serkad_capture_clear();
        const uint64_t before = serkad_clock_now_usec();

        const bool fails = std::string(c.cname) == "nope";
        EXPECT_EQ(read(c.cname, RTSTATS_WHO_REMOTE), fails ? ENOENT : 0);
        // The clock is virtual, so the elapsed time can be compared exactly: a 1001 ms read
        // advances it by 1001000 usec.
        EXPECT_EQ(serkad_clock_now_usec() - before, uint64_t(c.read_ms) * 1000);
        EXPECT_EQ(slow_traces(), c.traced ? 1u : 0u);
        if (c.traced) {
            EXPECT_EQ(serkad::traces_containing(slow_trace("f", c.read_ms)), 1u);
        }
        const serkad_read_stats_t rs = recorded(c.cname, DFW_TYPE_COUNTER);
        EXPECT_EQ(rs.count, fails ? 0u : 1u) << "only successful reads are recorded";
        if (!fails) {
            EXPECT_EQ(rs.max_usec, uint64_t(c.read_ms) * 1000);
        }
        module_release_all();
    }
}

TEST_F(SlowRead, FlagAndRouterSettingsTakeEffectOnTheNextRead) {
    start_module();
    // Changed on the running router, not in the profile, so the next read has to pick it up
    // without a restart.
    sim::set_sync_read_ms(1200);
    serkad_capture_clear();
    EXPECT_EQ(read("c0", RTSTATS_WHO_LOCAL), 0);
    EXPECT_EQ(slow_traces(), 0u);

    serkad_trace_set_flags(fw_dtf_options, kSlowReadFlag);
    EXPECT_EQ(read("c0", RTSTATS_WHO_LOCAL), 0);
    EXPECT_EQ(read("c1", RTSTATS_WHO_REMOTE), 0);
    // One trace for c0 and one for c1; the first c0 read ran before the flag was set and stays
    // untraced.
    EXPECT_EQ(serkad::traces_containing(slow_trace("f", 1200)), 2u);

    // The threshold now equals the read time, and 1200 is not longer than 1200, so the first c2
    // read adds no trace.
    sim::set_slow_read_ms(1200);
    EXPECT_EQ(read("c2", RTSTATS_WHO_LOCAL), 0);
    sim::set_sync_read_ms(0);
    EXPECT_EQ(read("c2", RTSTATS_WHO_LOCAL), 0);
    EXPECT_EQ(slow_traces(), 2u);

    const serkad_read_stats_t rs = recorded("c2", DFW_TYPE_COUNTER);
    EXPECT_EQ(rs.count, 2u);
    // The two c2 reads took 1200 ms and 0 ms, so total and maximum are the same although both
    // reads were counted.
    EXPECT_EQ(rs.total_usec, 1200000u);
    EXPECT_EQ(rs.max_usec, 1200000u);
}

TEST_F(SlowRead, PageReadsOfTheCounterScanAreTracedUnderFlag4) {
    profile_.filters.push_back(plain_filter("g", 200, 20));
    profile_.engine.page_objects = 8;
    profile_.engine.sync_read_ms = 1500;
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag ? "flag 4" : "no flag");
        // Only the router is started here, because the flag has to be set before fw_init runs the
        // scan whose page reads are under test.
        start_router();
        serkad_read_stats_clear();
        serkad_trace_set_flags(fw_dtf_options, flag ? kSlowReadFlag : 0);
        fw_init(nullptr);
        ASSERT_NE(fw_cookie, nullptr);
        // The 3 counters of f plus the 20 of g. With 8 objects to a page, g needs pages of 8, 8
        // and 4.
        EXPECT_EQ(stored_counters(), 23u);

        const size_t pages = calls_of(sim::Op::page).size();
        EXPECT_GE(pages, 4u) << "f in one page, g in three";
        // Compared with the page calls the router logged, not with a fixed number, so each page
        // read must give exactly one trace.
        EXPECT_EQ(slow_traces(), flag ? pages : 0u);
        if (flag) {
            EXPECT_GE(serkad::traces_containing(slow_trace("g", 1500)), 3u);
        }
        serkad_read_stats_t rs{};
        // Page reads are looked up under the filter with a null counter name, unlike the reads by
        // name above.
        ASSERT_EQ(serkad_read_stats_get(SNMP_STATS_CATEGORY_FW, "g", nullptr, 5, &rs), 0);
        EXPECT_EQ(rs.max_usec, 1500000u);
        module_release_all();
        // Without clearing, the second pass would count the page calls of the first as well and
        // expect too many traces.
        sim::clear_calls();
        serkad_capture_clear();
    }
}

TEST_F(SlowRead, SynchronousFetchTracesEachSlowSource) {
    profile_.engine.sync_read_ms = 1001;
    start_module();
    fw_ptrs ptrs{};
    ptrs.filter = fw_filter_lookup("f");
    ASSERT_NE(ptrs.filter, nullptr);
    ptrs.counter = fw_counter_lookup_name(&ptrs.filter->counters, "c1", MIB_FW_TYPE_COUNTER);
    ASSERT_NE(ptrs.counter, nullptr);
    serkad_trace_set_flags(fw_dtf_options, kSlowReadFlag);
    // Makes the cached values look old, so that get_fw_data reads the router again instead of
    // answering from the store.
    ptrs.counter->cached_at = 0;
    serkad_capture_clear();
    serkad_read_stats_clear();

    EXPECT_EQ(get_fw_data(&ptrs, FW_WANT_COUNTERS), 0);
    // The sum needs the halves of both sources, so a fetch that read just one would fail here.
    EXPECT_EQ(ptrs.counter->pkts, 11u + 21u);
    EXPECT_EQ(serkad::traces_containing(slow_trace("f", 1001)), 2u) << "local and remote";
    EXPECT_EQ(recorded("c1", DFW_TYPE_COUNTER).count, 2u);
    // Both reads are recorded under the same counter: 2 x 1001000 usec.
    EXPECT_EQ(recorded("c1", DFW_TYPE_COUNTER).total_usec, 2002000u);
}

}  // namespace
}  // namespace learn
