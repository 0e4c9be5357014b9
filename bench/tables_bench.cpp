// Walks of the counter table through the in-process agent, with the module on the simulated
// router and the virtual clock: 1,000 and 10,000 counters, with every cached value fresh
// (answered from the store) and with every value stale (each row's first count column held
// until the forwarding engines answer, the other columns from the refreshed cache). The cache
// lifetime is an hour, so that a stale walk's own virtual time never ages its answers again.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent_core.h"
#include "agent_driver.h"
#include "bench_router.h"
#include "ducolib_sim.h"
#include "fw_module.h"
#include "module_support.h"
#include "serkad_host.h"

namespace {

namespace sim = ducolib_sim;
namespace agent = serkad::agent;

constexpr int kCountersPerFilter = 100;
constexpr size_t kColumns = 5; /* packets, bytes, filter name, counter name, type */
constexpr uint32_t kCacheLifetimeSec = 3600;
constexpr ns_oid_t kCounterTable = 2;

// Router of `counters` plain counters in filters of 100; the module loaded and its forwarding
// plane up, the learning finished.
void start(int counters) {
    bench_router::start(counters, kCountersPerFilter);
    serkad_set_cache_lifetime(kCacheLifetimeSec);
}

void stop() {
    tarvo_test::module_release_all();
    serkad_run_due_timers();
    agent::reset();
    sim::reset();
    serkad_host_reset();
}

// Stamps every counter's cached values: at the clock's time (fresh) or long ago (stale).
void stamp_all(bool fresh) {
    serkad_time_t now{};
    serkad_system_time_up(&now);
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
        for (fw_counter_entry *c = fw_counter_first(&f->counters); c != nullptr;
             c = fw_counter_next_entry(&f->counters, c)) {
            c->cached_at = fresh ? now.tv_sec : 0;
        }
    }
}

agent::Oid counter_entry() {
    agent::Oid o(agent::root_oid().begin(), agent::root_oid().end());
    o.push_back(kCounterTable);
    o.push_back(1);
    return o;
}

void BM_CounterTableWalk(benchmark::State &state) {
    const int counters = static_cast<int>(state.range(0));
    const bool fresh = state.range(1) != 0;
    start(counters);
    const agent::Oid entry = counter_entry();
    stamp_all(fresh);
    size_t varbinds = 0;
    uint64_t reads = 0;
    for (auto _ : state) {
        if (!fresh) {
            state.PauseTiming();
            stamp_all(false);
            sim::clear_calls();
            state.ResumeTiming();
        }
        const uint64_t answers = sim::stats().answers_delivered;
        std::vector<agent::VarResult> rows = agent::driver::walk(entry);
        reads += sim::stats().answers_delivered - answers;
        varbinds += rows.size();
        benchmark::DoNotOptimize(rows.data());
    }
    const uint64_t walks = static_cast<uint64_t>(state.iterations());
    if (varbinds != static_cast<size_t>(counters) * kColumns * walks) {
        state.SkipWithError("walk missed rows");
    } else if (reads != (fresh ? 0 : static_cast<uint64_t>(counters) * walks)) {
        state.SkipWithError(fresh ? "fresh walk read the router"
                                  : "stale walk did not read every counter once");
    }
    state.counters["counters"] = counters;
    state.counters["held"] = fresh ? 0 : static_cast<double>(reads) / static_cast<double>(walks);
    state.SetItemsProcessed(static_cast<int64_t>(varbinds));
    stop();
}
BENCHMARK(BM_CounterTableWalk)
    ->ArgsProduct({{1000, 10000}, {1, 0}})
    ->ArgNames({"counters", "fresh"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
