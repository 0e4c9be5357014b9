/*
 * router_fixture.h: a fresh host on the virtual clock and a fresh simulated router per test,
 * with the check that everything the library handed out came back.
 */
#ifndef TARVO_TESTS_ROUTER_FIXTURE_H
#define TARVO_TESTS_ROUTER_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ducolib.h"
#include "ducolib_sim.h"
#include "serkad_host.h"

namespace sim = ducolib_sim;

class RouterTest : public ::testing::Test {
  protected:
    static constexpr uint64_t kStartUsec = 100000ull * 1000000ull;

    void SetUp() override {
        sim::reset();
        sim::record_calls(true);
        serkad_host_reset();
        serkad_clock_use_virtual(kStartUsec);
        zurn_base_ = serkad_zurn_live_blocks(-1);
    }
    void TearDown() override {
        EXPECT_EQ(sim::check_released(), "");
        sim::reset();
        EXPECT_EQ(serkad_zurn_live_blocks(-1), zurn_base_) << "low-arena blocks left behind";
        serkad_host_reset();
    }

    /* Opens a synchronous handle as the module does. */
    ducolib_handle_t *open_sync() {
        ducolib_handle_t *h = ducolib_open(DUCOLIB_OPEN_FW);
        EXPECT_NE(h, nullptr);
        return h;
    }

    /* Entries of a list, through the library's own unpacking; releases array and list. */
    static std::vector<std::vector<uint8_t>> take_entries(ducolib_handle_t *h,
                                                          ducolib_msg_list_t *list) {
        std::vector<std::vector<uint8_t>> out;
        uint8_t *array = nullptr;
        uint32_t bytes = 0;
        EXPECT_EQ(ducolib_dfwsm_list_get_counters(h, list, &array, &bytes), 0);
        for (size_t i = 0; i < dfw_cntr_count(bytes); i++) {
            const uint8_t *e = dfw_cntr_at(array, i);
            out.emplace_back(e, e + DFW_CNTR_STATS_SIZE);
        }
        ducolib_msg_free(h, array);
        ducolib_msg_list_free(h, list);
        return out;
    }

    int64_t zurn_base_ = 0;
};

#endif
