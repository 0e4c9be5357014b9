// A module brought up on a simulated router, for the notification tests: host reset onto the
// virtual clock, router started from a profile, mib_fw_init, forwarding plane up, generic
// request 11 with a handle of the host's. Teardown empties the module and checks that the
// router got every message, list and header back and that no allocation is left.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ducolib_sim.h"
#include "fw_module.h"
#include "module_support.h"
#include "serkad_host.h"

namespace notify_test {

namespace sim = ducolib_sim;

constexpr uint64_t kSecond = tarvo_test::kSec;
using tarvo_test::kStartUsec;

/* Platforms of the four learning modes. */
inline sim::Platform dynamic_firewall_platform() {
    sim::Platform p;
    p.model = 1500;
    return p;
}
inline sim::Platform gencfg_platform() {
    sim::Platform p;
    p.model = 1000;
    return p;
}
inline sim::Platform switch_line_platform() {
    sim::Platform p;
    p.model = 1500;
    p.velseries = true;
    return p;
}
inline sim::Platform db_platform(bool learn_gencfg) {
    sim::Platform p;
    p.model = 700;
    if (learn_gencfg) p.db["serkad.fw_learn_gencfg_msg"] = sim::DbValue{{0, 0, 0, 1}, 0};
    return p;
}

inline sim::Filter filter(std::string name, uint32_t index, std::vector<std::string> counters,
                          uint32_t template_index = 0) {
    sim::Filter f;
    f.name = std::move(name);
    f.index = index;
    f.template_index = template_index;
    uint64_t n = 1;
    for (auto &c : counters) f.counters.push_back(sim::counter(c, {n * 10, n * 640}, {n, n * 64}));
    return f;
}

/* Counter names of a stored filter, in key order (shorter names first); empty when it is not
 * stored. Read from the keys: length byte, then the name. */
inline std::vector<std::string> stored_counters(const char *name) {
    std::vector<std::string> out;
    fw_filter_entry *f = fw_filter_lookup(name);
    if (f == nullptr) return out;
    for (fw_counter_entry *c = fw_counter_first(&f->counters); c != nullptr;
         c = fw_counter_next_entry(&f->counters, c)) {
        out.emplace_back(reinterpret_cast<const char *>(c->ckey + 1), c->ckey[0]);
    }
    return out;
}

inline std::vector<std::string> stored_filters() {
    std::vector<std::string> out;
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
        out.emplace_back(fw_filter_name(f));
    }
    return out;
}

class ModuleOnRouter : public ::testing::Test {
  protected:
    void SetUp() override {
        tarvo_test::host_start(kStartUsec);
        serkad_capture_set_enabled(1);
        baseline_ = tarvo_test::AllocBaseline::take();
        char tmpl[] = "/tmp/tarvo-notify-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        serkad_set_runtime_dir(dir_.c_str());
    }

    /* Starts the router and the module; returns request `code`'s result (0: none sent). */
    int bring_up(const sim::Platform &platform, std::vector<sim::Filter> filters,
                 uint32_t code = 11) {
        sim::Profile profile;
        profile.platform = platform;
        profile.filters = std::move(filters);
        std::string err = sim::start(profile);
        EXPECT_EQ(err, "");
        mib_fw_init();
        EXPECT_GE(serkad_fire_pfeup(), 1);
        handle_ = ducolib_open(DUCOLIB_OPEN_FW);
        EXPECT_NE(handle_, nullptr);
        return code != 0 ? serkad_fire_gen_request(code, handle_) : 0;
    }

    /* Lets the router deliver and the module's timers run for `seconds` of virtual time. */
    static void run_for(double seconds) {
        serkad_run_due_timers();
        serkad_clock_advance(static_cast<uint64_t>(seconds * kSecond));
    }

    void TearDown() override {
        tarvo_test::module_release_all();
        if (handle_ != nullptr) ducolib_close(handle_);
        handle_ = nullptr;
        serkad_run_due_timers();
        tarvo_test::expect_router_released();
        baseline_.expect_back();
        serkad_set_runtime_dir(nullptr);
        std::filesystem::remove_all(dir_);
        serkad_host_reset();
    }

    ducolib_handle_t *handle_ = nullptr;
    std::string dir_;
    tarvo_test::AllocBaseline baseline_;
};

}  // namespace notify_test
