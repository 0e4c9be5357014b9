/*
 * smoke_test.cpp: the default router loads and answers the module's basic calls.
 */
#include <cerrno>

#include "router_fixture.h"

namespace {

// Runs basic library calls against the simulator with no fixture beyond RouterTest. The header
// walk feeds each index it receives back in as the next starting point until ENOENT, releasing the
// name storage on the way. The other tests load one small filter, read it and release the list,
// once properly and once with deliberate mistakes.
TEST_F(RouterTest, DefaultProfileLoadsAndHeadersWalkInIndexOrder) {
    ASSERT_EQ(sim::load_default(), "");
    ASSERT_NE(conv_async_cookie, nullptr);
    ducolib_handle_t *h = open_sync();
    std::vector<uint32_t> seen;
    uint32_t index = 0;
    uint8_t header[DFW_FHDR_SIZE] = {};
    while (true) {
        dfw_fhdr_clear_ptrs(header);
        int rc = ducolib_dfw_get_fheader_by_index(h, index, DUCOLIB_FHDR_NEXT, header);
        if (rc == ENOENT) break;
        ASSERT_EQ(rc, 0);
        // The index must grow strictly, or the walk could go round without end.
        ASSERT_GT(dfw_fhdr_index(header), index);
        ASSERT_NE(dfw_fhdr_name(header), nullptr);
        index = dfw_fhdr_index(header);
        seen.push_back(index);
        ducolib_free_dfh_var(header);
    }
    EXPECT_EQ(seen.size(), sim::current().filters.size());
    EXPECT_GE(seen.size(), 4u);
    ducolib_close(h);
}

TEST_F(RouterTest, PageReadGivesEntriesOfTheFilter) {
    // The halves differ, so a local read must give 10/640 and not 5/320 or the sum.
    sim::Filter f{"f1", 7, 0, 0, {sim::counter("c1", {10, 640}, {5, 320})}};
    sim::start_empty();
    ASSERT_EQ(sim::add_filter(f), "");
    ducolib_handle_t *h = open_sync();
    ducolib_msg_list_t *list = nullptr;
    ASSERT_EQ(ducolib_dfwsm_get_by_index(h, 7, RTSTATS_WHO_LOCAL, DUCOLIB_DFWSM_GET, 0,
                                         DFW_TYPE_COUNTER, 0, &list),
              0);
    ASSERT_NE(list, nullptr);
    // Checked before take_entries, which releases the list.
    EXPECT_EQ(dfw_stats_msg_filter_index(ducolib_msg_list_get_by_index(list, 0)), 7u);
    auto entries = take_entries(h, list);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(dfw_cntr_name(entries[0].data()), "c1");
    EXPECT_EQ(dfw_cntr_packets(entries[0].data()), 10u);
    EXPECT_EQ(dfw_cntr_bytes(entries[0].data()), 640u);
    ducolib_close(h);
}

TEST_F(RouterTest, UnreleasedListIsReported) {
    sim::start_empty();
    ASSERT_EQ(sim::add_filter({"f1", 7, 0, 0, {sim::counter("c1", {1, 2})}}), "");
    ducolib_handle_t *h = open_sync();
    ducolib_msg_list_t *list = nullptr;
    ASSERT_EQ(
        ducolib_dfwsm_get_by_index(h, 7, RTSTATS_WHO_LOCAL, DUCOLIB_DFWSM_GET, 0, 0, 0, &list), 0);
    EXPECT_NE(sim::check_released().find("1 message lists not released"), std::string::npos);
    ducolib_msg_list_free(h, list);
    // The second release is deliberate and must be reported.
    ducolib_msg_list_free(h, list);
    EXPECT_NE(sim::check_released().find("unknown or released message list"), std::string::npos);
    // Without this the fixture's own release check would fail in TearDown.
    sim::clear_reports();
    ducolib_close(h);
}

}  // namespace
