/*
 * Brackets a test: the host is reset and put on virtual time beforehand, and afterwards the
 * router's objects and the allocation counts are checked. A baseline is taken first and compared
 * only once teardown has run.
 */
#include "module_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ducolib_sim.h"
#include "fw_module.h"
#include "serkad_host.h"

namespace tarvo_test {

void host_start(uint64_t start_usec) {
    serkad_host_reset();
    serkad_clock_use_virtual(start_usec);
    ducolib_sim::record_calls(true);
}

void module_release_all() {
    fw_module_release();
}

void expect_router_released(bool check_reports) {
    // The router is stopped before the check, and its findings are read before the reset that ends
    // the function.
    ducolib_sim::stop();
    EXPECT_EQ(ducolib_sim::check_released(), "");
    if (check_reports) {
        EXPECT_EQ(ducolib_sim::reports(), std::vector<std::string>{});
    }
    ducolib_sim::reset();
}

AllocBaseline AllocBaseline::take() {
    AllocBaseline b;
    b.fw_blocks = serkad_alloc_live_blocks(SERKAD_MODULE_FW);
    b.fw_bytes = serkad_alloc_live_bytes(SERKAD_MODULE_FW);
    b.all_blocks = serkad_alloc_live_blocks(-1);
    b.all_bytes = serkad_alloc_live_bytes(-1);
    b.zurn_blocks = serkad_zurn_live_blocks(-1);
    b.bad_frees = serkad_alloc_bad_frees();
    return b;
}

// Counts must match exactly, so fewer live blocks than at the baseline fail too. Each EXPECT lets
// the next run, showing all differences together.
void AllocBaseline::expect_back() const {
    EXPECT_EQ(serkad_alloc_live_blocks(SERKAD_MODULE_FW), fw_blocks) << "module blocks left over";
    EXPECT_EQ(serkad_alloc_live_bytes(SERKAD_MODULE_FW), fw_bytes) << "module bytes left over";
    EXPECT_EQ(serkad_alloc_live_blocks(-1), all_blocks) << "tracked blocks left over";
    EXPECT_EQ(serkad_alloc_live_bytes(-1), all_bytes) << "tracked bytes left over";
    EXPECT_EQ(serkad_zurn_live_blocks(-1), zurn_blocks) << "low-arena blocks left over";
    EXPECT_EQ(serkad_alloc_bad_frees(), bad_frees) << "bad frees";
}

}  // namespace tarvo_test
