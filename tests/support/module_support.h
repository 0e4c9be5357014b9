// Pieces every fixture of the module's tests shares: the host on the virtual clock, the
// module's full teardown, the simulated router's release check and allocation baselines.
// After module_release_all the module holds nothing and is uninitialised; a baseline taken
// before a test must be met again once the test's teardown ran.
#ifndef TARVO_TESTS_SUPPORT_MODULE_SUPPORT_H
#define TARVO_TESTS_SUPPORT_MODULE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>

#include "fw_module.h"

namespace tarvo_test {

constexpr uint64_t kSec = 1000000;
constexpr uint64_t kMsec = 1000;
constexpr uint64_t kStartUsec = 100000 * kSec; /* a router that has been up a while */

/* Resets the host (captures, timers, agent framework), starts its virtual clock and turns the
 * simulated router's call record on. */
void host_start(uint64_t start_usec = kStartUsec);

/* Removes everything the module holds: its filters first (which resumes the answers still
 * held on their counters), the pending requests and the deferred queue, the template trees,
 * the store's buffers (the scratch context of counter-key decoding among them) and roots, its
 * timers and handles, and its global state. */
void module_release_all();

/* Stops the simulated router, expects every object it handed out back (and, with
 * `check_reports`, no misuse reported), then resets it. */
void expect_router_released(bool check_reports = true);

/* Live allocations at one moment: the module's blocks and bytes, every tracked block and byte,
 * the low arena's blocks, and the
 * bad frees seen so far. */
struct AllocBaseline {
    int64_t fw_blocks = 0;
    int64_t fw_bytes = 0;
    int64_t all_blocks = 0;
    int64_t all_bytes = 0;
    int64_t zurn_blocks = 0;
    uint64_t bad_frees = 0;

    static AllocBaseline take();
    /* Expects the live counts back at this baseline and no further bad free. */
    void expect_back() const;
};

/* Calls fn(counter, name, mib_type) for every counter of `filter` in key order (none for a null
 * filter); a counter key that does not decode fails the test and passes an empty name. */
template <typename Fn>
void for_each_counter(fw_filter_entry *filter, Fn fn) {
    if (filter == nullptr) return;
    for (fw_counter_entry *c = fw_counter_first(&filter->counters); c != nullptr;
         c = fw_counter_next_entry(&filter->counters, c)) {
        char *name = nullptr;
        uint16_t mib_type = 0;
        EXPECT_EQ(fw_counter_components(c, &name, &mib_type), 0);
        fn(c, name != nullptr ? name : "", mib_type);
    }
}

}  // namespace tarvo_test

#endif
