// Start-up and the full refresh: the index walk with its cursor jumps and its end, the
// enhanced-mode test, the delayed refresh on the virtual clock, repeated start-up, and a large
// router learnt through the real routing-socket library.
#include <string>
#include <vector>

#include "learn_fixture.h"

namespace learn {
namespace {

using Refresh = Learn;

// Returns the index passed with each header fetch, in call order. A fetch asks for the next filter
// after that index, so the list shows the path of the walk, including its jumps. It covers all
// calls still in the log, so clear the log first to see one refresh alone.
std::vector<uint32_t> fetch_cursors() {
    std::vector<uint32_t> out;
    for (const sim::Call &c : sim::calls()) {
        if (c.op == sim::Op::fheader) out.push_back(c.filter_index);
    }
    return out;
}

TEST_F(Refresh, WalkLearnsTheIndexBlocksAndJumpsTheDynamicRanges) {
    // The seven filters lie on both sides of the jumps: 56493, 70000 and 100000000 must be met by
    // the walk but not stored.
    for (uint32_t index : {100u, 56492u, 56493u, 65024u, 70000u, 60000000u, 100000000u}) {
        profile_.filters.push_back(plain_filter("f" + std::to_string(index), index, 1));
    }
    start_module();

    // A filter outside the learnt ranges is dropped, yet its index still steers the cursor. 56493
    // moves it to 65023, one below 65024, because a fetch returns the index after the cursor.
    EXPECT_EQ(stored_indices(), (std::vector<uint32_t>{100, 56492, 65024, 60000000}));
    EXPECT_EQ(fw_filter_count, 4);
    // 0 -> 100 -> 56492 -> 56493 jumps to 0xFDFF -> 65024 -> 70000 jumps to 0x37FFFFF ->
    // 60000000 -> 100000000 ends the walk.
    EXPECT_EQ(fetch_cursors(),
              (std::vector<uint32_t>{0, 100, 56492, 65023, 65024, 58720255, 60000000}));
    EXPECT_EQ(serkad::traces_containing("fw_scan: filter_name = f60000000, filter_index: 60000000"),
              1u);
    EXPECT_EQ(serkad::traces_containing("fw_scan: filter_name = f56493"), 0u);
}

// Dividing an index by 4194304 gives its block: 60000000 falls in 14, 70000000 in 16 and 147000000
// in 35. A filter in block 16 ends the walk, so block 35 is then never reached.
TEST_F(Refresh, Block35IsReachedOnlyWhenNothingLiesBetween) {
    struct Case {
        const char *name;
        std::vector<uint32_t> router;
        std::vector<uint32_t> learnt;
    };
    // The edge rows pair the first and last index of a range with a neighbour outside it. In the
    // last row 65023 and 65280 are left out while 65024 and 65279 are learnt.
    const Case cases[] = {
        {"nothing-between", {60000000, 147000000}, {60000000, 147000000}},
        {"filter-between", {60000000, 70000000, 147000000}, {60000000}},
        {"block-35-alone", {147000000, 150994943}, {147000000, 150994943}},
        {"above-block-35", {150994944}, {}},
        {"block-14-edges", {58720255, 58720256, 62914559}, {58720256, 62914559}},
        {"fe00-edges", {65023, 65024, 65279, 65280}, {65024, 65279}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // profile_ keeps its filters between cases, so each case starts from an empty router.
        profile_.filters.clear();
        for (uint32_t index : c.router) {
            profile_.filters.push_back(plain_filter("f" + std::to_string(index), index, 1));
        }
        start_module();
        EXPECT_EQ(stored_indices(), c.learnt);
        module_release_all();
    }
}

TEST_F(Refresh, RefreshBeforeStartUpOnlyTraces) {
    // Brings up the router without fw_init, which leaves the module uninitialized when the refresh
    // is asked for.
    start_router();
    fw_refresh();
    EXPECT_EQ(serkad::traces_containing("fw_refresh: not initialized"), 1u);
    EXPECT_TRUE(sim::calls().empty());
    EXPECT_EQ(fw_filter_first(), nullptr);
}

TEST_F(Refresh, FailedFirstFetchLeavesTheStoreEmpty) {
    profile_.filters.push_back(plain_filter("f100", 100, 2));
    start_router();
    // The fault goes in between start_router and fw_init, because the walk runs inside fw_init.
    // The single cursor 0 checked below shows that a failed fetch is not retried.
    sim::add_fault(fault(sim::Op::fheader, EIO));
    fw_init(nullptr);
    EXPECT_EQ(fw_filter_first(), nullptr);
    EXPECT_EQ(fw_filter_count, 0);
    EXPECT_EQ(fetch_cursors(), std::vector<uint32_t>{0});
}

TEST_F(Refresh, FailedFetchMidWalkKeepsWhatWasLearnt) {
    for (uint32_t index : {100u, 200u, 300u}) {
        profile_.filters.push_back(plain_filter("f" + std::to_string(index), index, 1));
    }
    start_router();
    // The third fetch fails. The first two, from cursors 0 and 100, have already delivered filters
    // 100 and 200, and these stay in the store.
    sim::add_fault(fault_nth(sim::Op::fheader, EIO, 3, 1));
    fw_init(nullptr);
    EXPECT_EQ(stored_indices(), (std::vector<uint32_t>{100, 200}));
}

TEST_F(Refresh, RefreshReplacesTheStoreWithTheRouterAsItIsNow) {
    profile_.filters.push_back(plain_filter("f100", 100, 2));
    profile_.filters.push_back(plain_filter("f200", 200, 3));
    start_module();
    ASSERT_EQ(stored_counters(), 5u);
    // Both changes are made without a notification, so only the refresh can bring them into the
    // store. Counters go from 2 + 3 to 3 + 1.
    ASSERT_EQ(sim::delete_filter(100, sim::Notify::no), "");
    ASSERT_EQ(sim::add_filter(plain_filter("f300", 300, 1)), "");

    fw_refresh();
    EXPECT_EQ(stored_indices(), (std::vector<uint32_t>{200, 300}));
    EXPECT_EQ(stored_counters(), 4u);
    EXPECT_EQ(fw_filter_count, 2);
}

// A refresh learns every counter again from its local pages; the remote half that the pages
// do not read keeps its last count, so a counter read in full before answers no less after.
TEST_F(Refresh, CountersLearntAgainKeepTheHalvesTheirPagesDoNotRead) {
    profile_.filters.push_back(plain_filter("f", 100, 2)); /* c0: local 10, remote 20 */
    start_module();
    // Looks the counter up anew at each use, because a refresh replaces the stored entries and a
    // pointer taken before it must not be used afterwards.
    auto counter = [] {
        fw_filter_entry *f = fw_filter_lookup("f");
        return f != nullptr ? fw_counter_lookup_name(&f->counters, "c0", MIB_FW_TYPE_COUNTER)
                            : nullptr;
    };
    fw_ptrs ptrs{fw_filter_lookup("f"), counter()};
    // Reads both halves, 10 local and 20 remote, so the store holds a remote half that the refresh
    // can keep.
    ASSERT_EQ(get_fw_data(&ptrs, FW_WANT_COUNTERS), 0);
    ASSERT_EQ(counter()->pkts, 30u);
    ASSERT_EQ(
        sim::change_filter(100, {sim::counter("c0", {11, 1001}, {21, 2001})}, sim::Notify::no), "");

    fw_refresh();
    ASSERT_NE(counter(), nullptr);
    // The local half is the new 11, while the remote half is still 20 although the router now has
    // 21. Bytes follow the same rule: 1001 + 2000.
    EXPECT_EQ(counter()->pkts, 11u + 20u);
    EXPECT_EQ(counter()->bytes, 1001u + 2000u);
    EXPECT_EQ(counter()->cached_at, 0u) << "still read by name at the next request";
    // A counter that is new to the store starts from its pages alone.
    ASSERT_EQ(sim::add_filter(plain_filter("g", 200, 1)), "");
    fw_refresh();
    fw_filter_entry *g = fw_filter_lookup("g");
    ASSERT_NE(g, nullptr);
    // The new counter has no earlier remote half, so its count is the local 10 alone.
    EXPECT_EQ(fw_counter_lookup_name(&g->counters, "c0", MIB_FW_TYPE_COUNTER)->pkts, 10u);
}

TEST_F(Refresh, LongFilterNameIsCutTo127Characters) {
    const std::string name(200, 'n');
    profile_.filters.push_back(plain_filter(name, 100, 1));
    start_module();
    // The cut name becomes the key in the store, so lookups must use the first 127 characters.
    // Pages are requested by index and are not affected by the cut.
    EXPECT_EQ(std::string(fw_refresh_name), name.substr(0, 127));
    fw_filter_entry *f = fw_filter_lookup(name.substr(0, 127).c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ncounters, 1u);
    for (const sim::Call &c : calls_of(sim::Op::page)) EXPECT_EQ(c.filter_index, 100u);
}

// Any one of the four bits, spread over three flag bytes of the header, is enough to make the
// filter remote-only.
TEST_F(Refresh, EnhancedModeBitsMakeAFilterRemoteOnly) {
    struct Case {
        const char *name;
        uint8_t bits;
        uint8_t remote_only;
    };
    const Case cases[] = {
        {"none", 0, 0},
        {"flags_a-0x20", sim::kEnhancedA20, 1},
        {"flags_b-0x02", sim::kEnhancedB02, 1},
        {"flags_b-0x20", sim::kEnhancedB20, 1},
        {"flags_c-0x08", sim::kEnhancedC08, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Filter f = plain_filter("f", 100, 1);
        f.enhanced = c.bits;
        profile_.filters = {f};
        start_router();
        uint8_t header[DFW_FHDR_SIZE] = {};
        // The header is fetched straight from the library with cursor 0, so fw_filter_avail is
        // tested without the walk or the store.
        ASSERT_EQ(ducolib_dfw_get_fheader_by_index(conv_async_cookie, 0, DUCOLIB_FHDR_NEXT, header),
                  0);
        serkad_capture_clear();
        EXPECT_EQ(fw_filter_avail(header), c.remote_only);
        // The header carries a variable part that must be released, and only after fw_filter_avail
        // has used it.
        ducolib_free_dfh_var(header);
        const char *text = c.remote_only
                               ? "fw_filter_avail: enhanced-mode/KESTA filter filter: f, filter "
                                 "index: 100"
                               : "fw_filter_avail: compiled nonKESTA filter filter: f, filter "
                                 "index: 100";
        EXPECT_EQ(serkad::traces_containing(text), 1u);
    }
}

TEST_F(Refresh, RepeatedStartUpReleasesTheEarlierStoreAndHandle) {
    profile_.filters.push_back(plain_filter("f100", 100, 3));
    start_module();
    // Taken after the first start-up. Equal block counts after the second show that the earlier
    // store was released and not left beside the new one.
    const int64_t blocks = serkad_alloc_live_blocks(SERKAD_MODULE_FW);

    fw_init(nullptr);
    EXPECT_NE(fw_cookie, nullptr);
    EXPECT_EQ(stored_indices(), std::vector<uint32_t>{100});
    EXPECT_EQ(stored_counters(), 3u);
    EXPECT_EQ(fw_filter_count, 1);
    EXPECT_EQ(filter_count_max, 1);
    EXPECT_EQ(serkad_alloc_live_blocks(SERKAD_MODULE_FW), blocks);
    EXPECT_EQ(sim::check_released(), "");
}

TEST_F(Refresh, StatisticsRegistrationFailureIsReportedAndStartUpGoesOn) {
    profile_.filters.push_back(plain_filter("f100", 100, 1));
    start_router();
    // Only the registration of statistics fails; the handle is still opened, so the walk can run
    // and learn filter 100.
    sim::add_fault(fault(sim::Op::register_stats, ENOMEM));
    fw_init(nullptr);
    const std::string text = std::string(
                                 "SNMP_DUCOLIB_FAILURE: fw_init: "
                                 "ducolib_dfwstatsm_async_register: ") +
                             strerror(ENOMEM);
    // Exactly one event has this text, so the loop below checks the priority and tag of that one
    // and passes over others.
    ASSERT_EQ(serkad::events_containing(text), 1u);
    for (const serkad::EventLine &e : serkad::captured_events()) {
        if (e.text == text) {
            EXPECT_EQ(e.priority, SERKAD_LOG_EMERG);
            EXPECT_EQ(e.tag, "SNMP_DUCOLIB_FAILURE");
        }
    }
    EXPECT_EQ(stored_indices(), std::vector<uint32_t>{100});
}

TEST_F(Refresh, TwoArmingsThreeSecondsApartGiveOneRefreshTenSecondsAfterTheSecond) {
    profile_.filters.push_back(plain_filter("f100", 100, 1));
    start_module();
    sim::clear_calls();

    periodic_check_arm();
    EXPECT_TRUE(periodic_check_timer_on);
    serkad_clock_advance(3 * 1000000ull);
    // The second arming replaces the first timer, which leaves one timer, due 13 seconds after the
    // start and not 10.
    periodic_check_arm();
    EXPECT_EQ(serkad_timer_count(), 1u);

    // Stops one microsecond short of the due time, so the next step of 1 is what fires the timer.
    serkad_clock_advance(10 * 1000000ull - 1);
    EXPECT_TRUE(fetch_cursors().empty()) << "no refresh before ten seconds after the second";
    EXPECT_TRUE(periodic_check_timer_on);

    serkad_clock_advance(1);
    // Two fetches make one refresh here: cursor 0 finds filter 100, and cursor 100 finds nothing
    // more.
    EXPECT_EQ(fetch_cursors(), (std::vector<uint32_t>{0, 100}));
    EXPECT_FALSE(periodic_check_timer_on);

    // The timer does not repeat: a further minute without arming brings no new fetch.
    serkad_clock_advance(60 * 1000000ull);
    EXPECT_EQ(fetch_cursors().size(), 2u) << "exactly one refresh";
    EXPECT_EQ(stored_indices(), std::vector<uint32_t>{100});
    EXPECT_EQ(serkad::events_containing("SNMP_EVLIB_FAILURE"), 0u);
}

TEST_F(Refresh, TimerHandlerThatCannotClearStillRefreshes) {
    profile_.filters.push_back(plain_filter("f100", 100, 1));
    start_module();
    sim::clear_calls();
    periodic_check_timer_on = 1;  // a timer the host does not know
    periodic_check_timer = evTimerID{reinterpret_cast<void *>(uintptr_t{999999})};
    // The handler is called directly because no real timer stands behind the made-up identifier.
    // Clearing it fails and is logged as an error, but the flag is still reset and the refresh
    // still runs.
    periodic_check_to_refresh(global_ctx, nullptr, __evNowTime(), __evConsTime(0, 0));
    EXPECT_FALSE(periodic_check_timer_on);
    EXPECT_EQ(fetch_cursors(), (std::vector<uint32_t>{0, 100}));
    const std::vector<serkad::EventLine> events = serkad::captured_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].priority, SERKAD_LOG_ERR);
    // Only the start of the text is compared; what follows the opening bracket is left open.
    EXPECT_EQ(
        events[0].text.rfind("SNMP_EVLIB_FAILURE: periodic_check_to_refresh: evClearTimer (", 0),
        0u);
}

using RefreshDeathTest = Learn;

TEST_F(RefreshDeathTest, StartUpStopsWithoutAHandle) {
    // This style runs each death statement in a fresh child process, which repeats the test up to
    // that point. The fault and the cleared conv_async_cookie therefore stay in the child and do
    // not reach later tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start_router();
    EXPECT_DEATH(
        {
            serkad_log_to_stderr(1);
            sim::add_fault(fault(sim::Op::open, ENOMEM));
            fw_init(nullptr);
        },
        "fw_refresh.cpp:[0-9]+: insist 'fw_cookie != NULL' failed: ");
    EXPECT_DEATH(
        {
            serkad_log_to_stderr(1);
            conv_async_cookie = nullptr;
            fw_init(nullptr);
        },
        "fw_refresh.cpp:[0-9]+: insist 'conv_async_cookie != NULL' failed: ");
}

TEST_F(Refresh, RefreshOfAThousandFiltersOfTwentyCounters) {
    for (uint32_t i = 0; i < 1000; i++) {
        // The highest index is 1 + 999 * 50 = 49951, below the first jump at 56493, so the walk
        // meets every filter without skipping.
        profile_.filters.push_back(plain_filter("filter-" + std::to_string(i), 1 + i * 50, 20));
    }
    start_module();
    EXPECT_EQ(fw_filter_count, 1000);
    EXPECT_EQ(stored_counters(), 20000u);

    fw_refresh();  // a second pass replaces, never adds
    EXPECT_EQ(fw_filter_count, 1000);
    EXPECT_EQ(stored_counters(), 20000u);
    size_t legacy = 0;
    // Walks the second index of counters by key. It must hold the same 20000 entries after the
    // repeated refresh, with no leftovers from the first pass.
    for (fw_counter_index_old_entry *e = fw_counter_index_old_first(); e != nullptr;
         e = fw_counter_index_old_next_key(e->key, patricia_length(&e->node), 0)) {
        legacy++;
    }
    EXPECT_EQ(legacy, 20000u);

    // Deleting frees the current entry, so the loop takes the first filter again instead of
    // stepping on from a deleted one.
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_first()) {
        fw_filter_delete(f);
    }
    EXPECT_EQ(fw_filter_count, 0);
    EXPECT_EQ(fw_counter_index_old_first(), nullptr);
    // The buffers outlive the filters, so they must be released before the memory figures can
    // match the fixture's baseline.
    fw_store_release_buffers();  // the module-lifetime scratch context
    EXPECT_EQ(serkad_alloc_live_blocks(SERKAD_MODULE_FW), baseline_.fw_blocks);
    EXPECT_EQ(serkad_alloc_live_bytes(SERKAD_MODULE_FW), baseline_.fw_bytes);
    EXPECT_EQ(sim::check_released(), "");
}

}  // namespace
}  // namespace learn
