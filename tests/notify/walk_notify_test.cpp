// Page walks and the notifications that change their filter while they run, in each learning
// mode: a deleted filter's walk ends without entering anything, a filter moved to another index
// ends with the new index's counters only, refreshes never run two walks of one filter, and a
// table read of a filter whose first page is on the way starts no second walk.
#include <algorithm>

#include "fw_tables.h"
#include "notify_fixture.h"

namespace notify_test {
namespace {

using Names = std::vector<std::string>;

struct WalkModeCase {
    const char *label;
    sim::Platform platform;
    bool consistency; /* additions are learnt by the refresh ten seconds later */
};

/* Every filter learnt by the remote page walk, one page of 4 objects per 0.9 s. */
sim::Platform remote_learning(sim::Platform p) {
    p.sync_counter_names_from_kernel = 0;
    return p;
}

sim::Filter walked(std::string name, uint32_t index, size_t n) {
    std::vector<std::string> names;
    for (size_t i = 0; i < n; i++) names.push_back("c" + std::to_string(100 + i));
    return filter(std::move(name), index, names);
}

class WalksAndNotifications : public ModuleOnRouter,
                              public ::testing::WithParamInterface<WalkModeCase> {
  protected:
    void start_walking() {
        sim::Profile p;
        p.platform = remote_learning(GetParam().platform);
        p.engine.latency_ms = 900;
        p.engine.page_objects = 4;
        p.filters = {filter("base", 100, {"keep"}), walked("w", 200, 40)};
        ASSERT_EQ(sim::start(p), "");
        mib_fw_init();
        ASSERT_GE(serkad_fire_pfeup(), 1);
        handle_ = ducolib_open(DUCOLIB_OPEN_FW);
        ASSERT_EQ(serkad_fire_gen_request(11, handle_), 0);
        run_for(3); /* "w" is a few pages in */
        ASSERT_GT(walk_requests(), 0u);
    }
    static size_t walk_requests() {
        size_t n = 0;
        for (fw_stats_req *r = fw_stats_first(); r != nullptr; r = fw_stats_next_entry(r))
            n += r->kind == FW_REQ_KIND_INDEX;
        return n + fw_stats_queue_count;
    }
    static size_t page_reads(uint32_t index) {
        size_t n = 0;
        for (const sim::Call &c : sim::calls())
            n += c.op == sim::Op::page_async && c.filter_index == index;
        return n;
    }
    /* Counter names under the filter's stored index, each checked to carry that index. */
    static Names learnt(const char *name, uint32_t index) {
        fw_filter_entry *f = fw_filter_lookup(name);
        if (f == nullptr) return {};
        EXPECT_EQ(f->index, index);
        for (fw_counter_entry *c = fw_counter_first(&f->counters); c != nullptr;
             c = fw_counter_next_entry(&f->counters, c))
            EXPECT_EQ(c->filter_index, index);
        return stored_counters(name);
    }
};

TEST_P(WalksAndNotifications, ADeletedFiltersWalkEndsWithoutEnteringIt) {
    start_walking();
    const size_t sent = page_reads(200);
    ASSERT_EQ(sim::delete_filter(200), "");
    run_for(60);
    EXPECT_EQ(fw_filter_lookup("w"), nullptr);
    EXPECT_EQ(walk_requests(), 0u);
    EXPECT_EQ(fw_engine_figures().walks_ended, 1u);
    EXPECT_LE(page_reads(200), sent + 1) << "at most the page already on its way";
    EXPECT_EQ(stored_counters("base"), Names{"keep"});
}

TEST_P(WalksAndNotifications, AMovedFilterEndsWithTheNewIndexOnly) {
    start_walking();
    sim::Filter moved = walked("w", 300, 40);
    moved.counters.resize(30);
    ASSERT_EQ(sim::delete_filter(200), "");
    ASSERT_EQ(sim::add_filter(moved, sim::Notify::yes), "");
    run_for(GetParam().consistency ? 80 : 60);
    Names want;
    for (const sim::Counter &c : moved.counters) want.push_back(c.name);
    std::sort(want.begin(), want.end());
    Names got = learnt("w", 300);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(walk_requests(), 0u);
    EXPECT_GE(fw_engine_figures().walks_ended, 1u);
}

TEST_P(WalksAndNotifications, RefreshesRestartRunningWalksAndNeverRunTwo) {
    start_walking();
    for (int i = 0; i < 3; i++) {
        fw_refresh();
        EXPECT_EQ(walk_requests(), 2u) << "one walk per filter";
        run_for(2);
    }
    run_for(60);
    EXPECT_EQ(walk_requests(), 0u);
    EXPECT_EQ(learnt("w", 200).size(), 40u);
    EXPECT_EQ(stored_counters("base"), Names{"keep"});
    EXPECT_GE(fw_engine_figures().walks_restarted, 3u);
}

/* A table read of a filter entered without counters, while its first page is on the way,
 * does not start a second walk: polling never holds a walk back. */
TEST_P(WalksAndNotifications, ATableReadOfAnEmptyFilterLeavesItsWalkAlone) {
    if (GetParam().consistency) GTEST_SKIP() << "additions are learnt by the refresh";
    start_walking();
    ASSERT_EQ(sim::add_filter(walked("n", 400, 8), sim::Notify::yes), "");
    for (int i = 0; i < 40 && !fw_stats_walk_running("n", 400); i++) run_for(0.1);
    ASSERT_TRUE(fw_stats_walk_running("n", 400));
    fw_filter_entry *n = fw_filter_lookup("n");
    if (n == nullptr) {
        int32_t entered = 0; /* dynamic-firewall mode enters it with its first page */
        serkad_time_t now{};
        serkad_system_time_up(&now);
        n = fw_filter_add(nullptr, nullptr, &entered, &now, 400, "n", 0);
    }
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->ncounters, 0u);
    EXPECT_EQ(fwmthd_filter_scan_if_empty(n), n);
    EXPECT_EQ(fw_engine_figures().walks_restarted, 0u);
    run_for(60);
    EXPECT_EQ(learnt("n", 400).size(), 8u);
    size_t first_pages = 0;
    for (const sim::Call &c : sim::calls())
        first_pages +=
            c.op == sim::Op::page_async && c.filter_index == 400 && c.start == 0 && c.type == 0;
    EXPECT_EQ(first_pages, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ByMode, WalksAndNotifications,
    ::testing::Values(WalkModeCase{"dynamic_firewall", dynamic_firewall_platform(), false},
                      WalkModeCase{"gencfg", gencfg_platform(), false},
                      WalkModeCase{"consistency", switch_line_platform(), true}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace notify_test
