// Fixture of the learning tests: the module linked statically, the host on a virtual clock with
// its captures, and the simulated router behind the real routing-socket library. Each test
// starts from an empty store and an uninitialised module and must leave nothing behind: every
// list, array and header name back with the router, and the module's tracked allocations at
// their start.
#ifndef TARVO_TESTS_LEARN_FIXTURE_H
#define TARVO_TESTS_LEARN_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ducolib_sim.h"
#include "fw_module.h"
#include "module_support.h"
#include "serkad_host.h"

namespace learn {

namespace sim = ducolib_sim;
using tarvo_test::module_release_all;

constexpr uint16_t kPlainModel = 500;  // in none of the platform model sets

// A filter of `n` plain counters named "<prefix>0" ... with local and remote counts.
inline sim::Filter plain_filter(std::string name, uint32_t index, int n, std::string prefix = "c") {
    sim::Filter f;
    f.name = std::move(name);
    f.index = index;
    for (int i = 0; i < n; i++) {
        f.counters.push_back(sim::counter(prefix + std::to_string(i),
                                          {uint64_t(10 + i), uint64_t(1000 + i)},
                                          {uint64_t(20 + i), uint64_t(2000 + i)}));
    }
    return f;
}

// A fault of `op` failing with `code`; the fields after it as needed.
inline sim::Fault fault(sim::Op op, int code) {
    sim::Fault f;
    f.op = op;
    f.code = code;
    return f;
}
inline sim::Fault fault_who(sim::Op op, int code, uint8_t who) {
    sim::Fault f = fault(op, code);
    f.who = who;
    return f;
}
inline sim::Fault fault_nth(sim::Op op, int code, uint32_t every, uint32_t times) {
    sim::Fault f = fault(op, code);
    f.every = every;
    f.times = times;
    return f;
}

class Learn : public testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        tarvo_test::host_start();
        baseline_ = tarvo_test::AllocBaseline::take();
        profile_.platform.model = kPlainModel;
        if (fw_dtf_options == nullptr) fw_dtf_options = serkad_get_trace_handle();
    }

    void TearDown() override {
        tarvo_test::module_release_all();
        tarvo_test::expect_router_released();
        serkad_host_reset();
        baseline_.expect_back();
    }

    // Starts the router from profile_ (the captures and calls begin empty).
    void start_router() {
        ASSERT_EQ(sim::start(profile_), "");
        serkad_capture_clear();
        sim::clear_calls();
    }

    // Router started, then the forwarding plane comes up: the first refresh learns it all.
    void start_module() {
        start_router();
        fw_init(nullptr);
        ASSERT_NE(fw_cookie, nullptr);
    }

    // Filter indices of the store, in key order.
    static std::vector<uint32_t> stored_indices() {
        std::vector<uint32_t> out;
        for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
            out.push_back(f->index);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static size_t stored_counters() {
        size_t n = 0;
        for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
            n += f->ncounters;
        }
        return n;
    }

    // The library calls of one operation, in order.
    static std::vector<sim::Call> calls_of(sim::Op op) {
        std::vector<sim::Call> out;
        for (const sim::Call &c : sim::calls()) {
            if (c.op == op) out.push_back(c);
        }
        return out;
    }

    sim::Profile profile_;
    tarvo_test::AllocBaseline baseline_;
};

}  // namespace learn

#endif
