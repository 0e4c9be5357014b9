/*
 * async_fixture.h: a module over the simulated router on the virtual clock, for the tests of
 * the asynchronous engine.
 *
 * Each test starts the router from a profile and the module with fw_init (which learns the
 * filters), drives the clock from timer to timer, and on teardown empties the store, the
 * pending set and the deferred queue and checks that every tracked block and every routing-
 * socket object is back.
 */
#ifndef TARVO_TESTS_ASYNC_FIXTURE_H
#define TARVO_TESTS_ASYNC_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_core.h"
#include "ducolib_sim.h"
#include "fw_module.h"
#include "module_support.h"
#include "serkad_host.h"

namespace async_test {

namespace sim = ducolib_sim;

using tarvo_test::kMsec;
using tarvo_test::kSec;
using tarvo_test::kStartUsec;
constexpr uint32_t kFirstIndex = 17001; /* first index of the learnable low block */

/* Every answer to a page read, or to a read by counter name, lost. */
const sim::Fault kLostPages{.op = sim::Op::page_async, .kind = sim::FaultKind::drop};
const sim::Fault kLostNameReads{.op = sim::Op::name_async, .kind = sim::FaultKind::drop};

/* A profile with one engine setting for every test: pages of `page_objects` objects. */
inline sim::Profile profile_with(std::vector<sim::Filter> filters, uint32_t page_objects = 16) {
    sim::Profile p;
    p.engine.latency_ms = 5;
    p.engine.page_objects = page_objects;
    p.filters = std::move(filters);
    return p;
}

/* `n` counter objects cycling through the four kinds, named c000, c001, ...; each entry has
 * its own fixed counts, the same on both halves. */
inline std::vector<sim::Counter> mixed_counters(size_t n) {
    std::vector<sim::Counter> out;
    for (size_t i = 0; i < n; i++) {
        char name[32];
        snprintf(name, sizeof name, "c%03zu", i);
        auto count = [i](uint64_t sub) {
            return sim::Count{1000 * i + 10 * sub + 1, 64000 * i + sub};
        };
        switch (i % 4) {
            case 0:
                out.push_back(sim::counter(name, count(0), count(0)));
                break;
            case 1:
                out.push_back(sim::policer(name, {count(0), count(1), count(2)},
                                           {count(0), count(1), count(2)}));
                break;
            case 2:
                out.push_back(sim::hpolicer(name, {count(0), count(1)}, {count(0), count(1)}));
                break;
            default:
                out.push_back(sim::type4(name, {count(0), count(1)}, {count(0), count(1)}));
                break;
        }
    }
    return out;
}

inline sim::Filter filter_of(std::string name, uint32_t index, std::vector<sim::Counter> counters,
                             bool enhanced) {
    sim::Filter f;
    f.name = std::move(name);
    f.index = index;
    f.enhanced = enhanced ? sim::kEnhancedA20 : 0;
    f.counters = std::move(counters);
    return f;
}

class AsyncFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        serkad::agent::reset();
        tarvo_test::host_start(kStartUsec);
        fw_dtf_options = serkad_get_trace_handle();
        mib_fw_params = 0;
        baseline_ = tarvo_test::AllocBaseline::take();
    }

    void TearDown() override {
        tarvo_test::module_release_all();
        EXPECT_EQ(fw_stats_request_count, 0u);
        EXPECT_EQ(fw_stats_queue_count, 0u);
        tarvo_test::expect_router_released();
        serkad::agent::reset();
        serkad_host_reset();
        baseline_.expect_back();
    }

    /* Starts the router and brings the module up, which learns every filter. */
    void start(const sim::Profile &profile) {
        ASSERT_EQ(sim::start(profile), "");
        fw_init(nullptr);
    }
    /* Starts the router with one remote-only filter "a" of `counters` objects at kFirstIndex
     * and `fault` on its reads, then the module: its first page is sent. */
    void start_lone_filter(const sim::Fault &fault, size_t counters = 1) {
        ASSERT_EQ(
            sim::start(profile_with({filter_of("a", kFirstIndex, mixed_counters(counters), true)})),
            "");
        sim::add_fault(fault);
        fw_init(nullptr);
    }

    static uint64_t now_usec() { return serkad_clock_now_usec(); }
    /* Moves the clock on, running every timer due on the way and the work they leave for
     * the loop (resumed SNMP answers complete from there). */
    static void advance_usec(uint64_t usec) {
        serkad_clock_advance(usec);
        serkad_run_due_timers();
    }
    /* Moves the clock to `usec` since the start. */
    static void advance_to(uint64_t usec) {
        if (kStartUsec + usec > now_usec()) advance_usec(kStartUsec + usec - now_usec());
    }

    /* Runs timer after timer until nothing is pending or queued, for at most `max_sec` of
     * virtual time; `each_step` runs after every step. True when idle. */
    template <typename F>
    bool run_until_idle(uint64_t max_sec, F each_step) {
        const uint64_t end = now_usec() + max_sec * kSec;
        while (fw_stats_request_count != 0 || fw_stats_queue_count != 0) {
            uint64_t due = 0;
            if (!serkad_next_timer_due(&due) || due > end) return false;
            if (due > now_usec())
                serkad_clock_advance(due - now_usec());
            else
                serkad_run_due_timers();
            each_step();
        }
        return true;
    }
    bool run_until_idle(uint64_t max_sec) {
        return run_until_idle(max_sec, [] {});
    }

    /* Page reads the router saw, filtered. */
    static size_t calls_of(sim::Op op, uint32_t filter_index, int who = -1) {
        size_t n = 0;
        for (const sim::Call &c : sim::calls()) {
            if (c.op == op && c.filter_index == filter_index && (who < 0 || c.who == who)) n++;
        }
        return n;
    }

  private:
    tarvo_test::AllocBaseline baseline_;
};

/* What the store holds of one counter, for comparing two filters. */
struct CounterView {
    std::string name;
    uint16_t mib_type;
    uint16_t cntr_type;
    uint64_t pkts, bytes, outspec_pkts, outspec_bytes, tx_pkts, tx_bytes, offered_pkts,
        offered_bytes;
    bool operator==(const CounterView &) const = default;
};

inline std::vector<CounterView> store_view(const char *filter_name) {
    std::vector<CounterView> out;
    tarvo_test::for_each_counter(
        fw_filter_lookup(filter_name), [&](fw_counter_entry *c, const char *name, uint16_t type) {
            const fw_policer_counts *pc = fw_counter_policer(c);
            out.push_back({name, type, c->cntr_type, c->pkts, c->bytes, pc->outspec_pkts,
                           pc->outspec_bytes, pc->tx_pkts, pc->tx_bytes, pc->offered_pkts,
                           pc->offered_bytes});
        });
    return out;
}

inline std::ostream &operator<<(std::ostream &os, const CounterView &v) {
    return os << v.name << "/" << v.mib_type << " pkts " << v.pkts << " bytes " << v.bytes;
}

/* Highest "request_count(N)" of the dispatch traces captured so far; clears the captures. */
inline long take_max_traced_request_count() {
    long max = -1;
    for (size_t i = 0, n = serkad_capture_trace_count(); i < n; i++) {
        const char *t = serkad_capture_trace_text(i);
        const char *p = t != nullptr ? strstr(t, "request_count(") : nullptr;
        if (p != nullptr) max = std::max(max, strtol(p + strlen("request_count("), nullptr, 10));
    }
    serkad_capture_clear();
    return max;
}

/* Event-log lines containing `part`, with their priorities. */
inline std::vector<int> event_priorities(const std::string &part) {
    std::vector<int> out;
    for (const serkad::EventLine &e : serkad::captured_events()) {
        if (e.text.find(part) != std::string::npos) out.push_back(e.priority);
    }
    return out;
}

}  // namespace async_test

#endif
