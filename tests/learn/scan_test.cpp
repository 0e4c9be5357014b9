// Learning one filter's counters: local paging per counter type with the position arithmetic,
// the end of a type's paging, and remote learning through the asynchronous page walk.
#include <optional>
#include <string>
#include <vector>

#include "learn_fixture.h"

namespace learn {
namespace {

class Scan : public Learn {
  protected:
    // Start positions of the local page reads of one library type, in order.
    static std::vector<uint32_t> local_starts(uint8_t type) {
        std::vector<uint32_t> out;
        for (const sim::Call &c : calls_of(sim::Op::page)) {
            if (c.who == RTSTATS_WHO_LOCAL && c.type == type) out.push_back(c.start);
        }
        return out;
    }
    static std::vector<uint8_t> page_ext_flags(uint8_t type) {
        std::vector<uint8_t> out;
        for (const sim::Call &c : calls_of(sim::Op::page)) {
            if (c.type == type) out.push_back(c.ext);
        }
        return out;
    }
    // Filter "f" (index 100) of five plain counters in pages of three; the module started on
    // it, with `fault` on the router's calls if one is given.
    void start_five_counters(std::optional<sim::Fault> fault = {}) {
        profile_.filters.push_back(plain_filter("f", 100, 5));
        profile_.engine.page_objects = 3;
        start_router();
        if (fault) sim::add_fault(*fault);
        fw_init(nullptr);
        ASSERT_NE(fw_cookie, nullptr);
    }
    void scan(const char *name, uint32_t index, uint8_t remote_only = 0) {
        serkad_time_t now{};
        serkad_system_time_up(&now);
        fw_counter_scan(name, index, &now, remote_only);
    }
};

sim::Filter policers(const char *name, uint32_t index, int n) {
    sim::Filter f;
    f.name = name;
    f.index = index;
    for (int i = 0; i < n; i++) {
        f.counters.push_back(sim::policer("p" + std::to_string(i), {{{1, 2}, {3, 4}, {5, 6}}}));
    }
    return f;
}

TEST_F(Scan, FiveCountersInPagesOfThreeAndTwo) {
    ASSERT_NO_FATAL_FAILURE(start_five_counters());
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_first()) {
        fw_filter_delete(f);
    }
    sim::clear_calls();
    serkad_capture_clear();
    serkad_read_stats_clear();

    scan("f", 100);
    EXPECT_EQ(local_starts(DFW_TYPE_COUNTER), (std::vector<uint32_t>{0, 3, 5}));
    // Then one page each of types 1, 2 and 4 (read as 2), all empty.
    EXPECT_EQ(local_starts(DFW_TYPE_POLICER), std::vector<uint32_t>{0});
    EXPECT_EQ(local_starts(DFW_TYPE_HPOLICER), (std::vector<uint32_t>{0, 0}));
    EXPECT_TRUE(local_starts(DFW_TYPE_TYPE4).empty());
    EXPECT_TRUE(calls_of(sim::Op::page_async).empty());
    fw_filter_entry *f = fw_filter_lookup("f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ncounters, 5u);
    EXPECT_EQ(f->index, 100u);
    // Every successful page is recorded as a whole-list read: no counter name, type 5.
    serkad_read_stats_t rs{};
    ASSERT_EQ(serkad_read_stats_get(SNMP_STATS_CATEGORY_FW, "f", nullptr, 5, &rs), 0);
    EXPECT_EQ(rs.count, 6u);
    EXPECT_EQ(serkad::traces_containing(
                  "fw_counter_scan: learn_remote_filters = 0, filter_name = f, filter_index: 100"),
              1u);
    EXPECT_EQ(serkad::traces_containing("fw_counter_scan: error_local = 0 for filter f f_index 100 "
                                        "is_remote_only 0 local_dfwsm_list 0x"),
              6u);
}

// Policer pages with enhanced policers configured, in pages of two objects.
struct PolicerPageCase {
    const char *name;
    int policers;
    uint8_t mib_fw_params;
    std::vector<uint32_t> starts;
    uint8_t ext;  // asked for extended statistics
};

class PolicerPages : public Scan, public testing::WithParamInterface<PolicerPageCase> {};

TEST_P(PolicerPages, AdvanceByObjects) {
    const PolicerPageCase &c = GetParam();
    profile_.filters.push_back(policers("f", 100, c.policers));
    profile_.engine.page_objects = 2;
    profile_.platform.enhanced_policer_configured = true;
    start_router();
    mib_fw_params = c.mib_fw_params;
    fw_init(nullptr);

    EXPECT_EQ(local_starts(DFW_TYPE_POLICER), c.starts);
    for (uint8_t ext : page_ext_flags(DFW_TYPE_POLICER)) EXPECT_EQ(ext, c.ext);
    fw_filter_entry *f = fw_filter_lookup("f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ncounters, static_cast<uint32_t>(c.policers));
}

INSTANTIATE_TEST_SUITE_P(
    Scan, PolicerPages,
    testing::Values(
        // Supported through mib_fw_params: three entries per policer, six per page of two.
        PolicerPageCase{"WithExtendedStatistics", 4, 1, {0, 2, 4}, 1},
        // Supported neither by the platform nor by mib_fw_params: the read asks for no extended
        // statistics, so a page holds one entry per policer and must not be divided by three
        // (a page of one or two policers would advance by nothing).
        PolicerPageCase{"WithoutExtendedStatistics", 5, 0, {0, 2, 4, 5}, 0}),
    [](const testing::TestParamInfo<PolicerPageCase> &i) { return std::string(i.param.name); });

TEST_F(Scan, HierarchicalAndType4PagesAdvanceByTwoEntries) {
    sim::Filter f;
    f.name = "f";
    f.index = 100;
    f.counters = {sim::hpolicer("h0", {{{1, 1}, {2, 2}}}), sim::type4("t0", {{{3, 3}, {4, 4}}}),
                  sim::hpolicer("h1", {{{5, 5}, {6, 6}}})};
    profile_.filters.push_back(f);
    profile_.engine.page_objects = 2;
    start_module();
    // Type 2, then type 4 read as 2: pages of four entries advance by 2, the page of two by 1.
    EXPECT_EQ(local_starts(DFW_TYPE_HPOLICER), (std::vector<uint32_t>{0, 2, 3, 0, 2, 3}));
    EXPECT_TRUE(local_starts(DFW_TYPE_TYPE4).empty());
}

TEST_F(Scan, AdvanceCountsObjectsAndEndsOnPagesOfLessThanOne) {
    struct Case {
        const char *name;
        uint8_t type;
        int32_t entries;
        bool ext;  // enhanced policers configured and supported
        uint32_t advance;
    };
    const Case cases[] = {
        {"counters", DFW_TYPE_COUNTER, 5, false, 5},
        {"counters-ext", DFW_TYPE_COUNTER, 5, true, 5},
        {"policers-ext", DFW_TYPE_POLICER, 6, true, 2},
        {"policers-ext-short", DFW_TYPE_POLICER, 2, true, 0},
        {"policers-no-ext", DFW_TYPE_POLICER, 2, false, 2},
        {"hpolicers", DFW_TYPE_HPOLICER, 4, false, 2},
        {"hpolicers-odd", DFW_TYPE_HPOLICER, 1, false, 0},
        {"type4", DFW_TYPE_TYPE4, 4, false, 2},
        {"type4-odd", DFW_TYPE_TYPE4, 5, true, 2},
        {"empty", DFW_TYPE_COUNTER, 0, false, 0},
        {"negative", DFW_TYPE_COUNTER, -1, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serkad_set_enhanced_policer_configured(c.ext);
        mib_fw_params = c.ext ? 1 : 0;
        EXPECT_EQ(fw_counter_scan_advance(c.type, c.entries), c.advance);
    }
}

TEST_F(Scan, FailedPageEndsItsTypeAndTheScanGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start_five_counters(fault_nth(sim::Op::page, EIO, 2, 1)));

    EXPECT_EQ(local_starts(DFW_TYPE_COUNTER), (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(local_starts(DFW_TYPE_POLICER), std::vector<uint32_t>{0});
    EXPECT_EQ(local_starts(DFW_TYPE_HPOLICER), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(serkad::traces_containing("fw_counter_scan: remote_dfwsm_list is NULL for filter f"),
              1u);
    EXPECT_EQ(serkad::traces_containing("fw_counter_scan: error_local = 5 for filter f"), 1u);
    EXPECT_EQ(serkad::traces_containing("check_rtsock_rc: f: dfw:"), 1u);
    fw_filter_entry *f = fw_filter_lookup("f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ncounters, 3u);
}

TEST_F(Scan, UnpackingFailureDropsTheFilterAndEndsTheType) {
    ASSERT_NO_FATAL_FAILURE(start_five_counters(fault_nth(sim::Op::list_counters, EIO, 1, 1)));
    // Type 0 stops after its first page; the later types enter the filter again.
    EXPECT_EQ(local_starts(DFW_TYPE_COUNTER), std::vector<uint32_t>{0});
    EXPECT_EQ(local_starts(DFW_TYPE_POLICER), std::vector<uint32_t>{0});
    ASSERT_NE(fw_filter_lookup("f"), nullptr);
    EXPECT_EQ(fw_filter_lookup("f")->ncounters, 0u);
}

TEST_F(Scan, RemoteOnlyFilterIsLearntThroughOneAsynchronousWalk) {
    sim::Filter f = plain_filter("f", 100, 3);
    f.enhanced = sim::kEnhancedC08;
    profile_.filters.push_back(f);
    start_module();

    EXPECT_TRUE(calls_of(sim::Op::page).empty()) << "no local read of a remote-only filter";
    serkad_clock_advance(5 * 1000000ull);
    std::vector<sim::Call> async = calls_of(sim::Op::page_async);
    ASSERT_FALSE(async.empty());
    EXPECT_EQ(async[0].who, RTSTATS_WHO_REMOTE);
    EXPECT_EQ(async[0].start, 0u);
    EXPECT_EQ(async[0].type, DFW_TYPE_COUNTER);
    EXPECT_EQ(async[0].filter_index, 100u);
    size_t first_pages = 0;
    for (const sim::Call &c : async) first_pages += (c.start == 0 && c.type == 0);
    EXPECT_EQ(first_pages, 1u);
    // The walk's answers enter the counters, still without any local read.
    EXPECT_TRUE(calls_of(sim::Op::page).empty());
    fw_filter_entry *stored = fw_filter_lookup("f");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->ncounters, 3u);
    EXPECT_EQ(stored->is_remote_only, 1);
}

TEST_F(Scan, KernelWithoutCounterNamesMakesEveryFilterRemote) {
    profile_.filters.push_back(plain_filter("f", 100, 2));
    profile_.platform.sync_counter_names_from_kernel = 0;
    start_router();
    fw_init(nullptr);
    EXPECT_TRUE(calls_of(sim::Op::page).empty());
    EXPECT_EQ(serkad::traces_containing(
                  "fw_counter_scan: learn_remote_filters = 1, filter_name = f, filter_index: 100"),
              1u);
    serkad_clock_advance(5 * 1000000ull);
    std::vector<sim::Call> async = calls_of(sim::Op::page_async);
    ASSERT_FALSE(async.empty());
    EXPECT_EQ(async[0].start, 0u);
    EXPECT_EQ(async[0].type, DFW_TYPE_COUNTER);
}

TEST_F(Scan, FailedAsynchronousDispatchIsTracedAndTheStoreUnchanged) {
    sim::Filter f = plain_filter("f", 100, 3);
    f.enhanced = sim::kEnhancedA20;
    profile_.filters.push_back(f);
    start_router();
    sim::add_fault(fault(sim::Op::page_async, EIO));
    fw_init(nullptr);

    EXPECT_EQ(serkad::traces_containing("fw_counter_scan: error_remote = 5 for filter f filter "
                                        "index 100 is_remote_only 1 remote_dfwsm_list"),
              1u);
    EXPECT_EQ(fw_filter_lookup("f"), nullptr);
    EXPECT_TRUE(calls_of(sim::Op::page).empty());
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(fw_stats_queue_count, 0u);
}

}  // namespace
}  // namespace learn
