// Learning and synchronous retrieval through the real routing-socket library: a full refresh of
// N filters of 20 counters each, and the fetch front end on fresh and on stale values.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "ducolib_sim.h"
#include "fw_module.h"
#include "module_support.h"
#include "serkad_host.h"

namespace {

namespace sim = ducolib_sim;

constexpr int kCountersPerFilter = 20;

// Router of `filters` filters of 20 plain counters; the module started on it.
void start(int filters) {
    sim::reset();
    tarvo_test::host_start();
    serkad_capture_set_enabled(0);
    fw_dtf_options = serkad_get_trace_handle();
    sim::Profile p;
    p.platform.model = 500;
    for (int i = 0; i < filters; i++) {
        sim::Filter f;
        f.name = "filter-" + std::to_string(i);
        f.index = 1 + static_cast<uint32_t>(i);
        for (int c = 0; c < kCountersPerFilter; c++) {
            f.counters.push_back(sim::counter("c" + std::to_string(c), {10, 1000}, {20, 2000}));
        }
        p.filters.push_back(f);
    }
    if (!sim::start(p).empty()) std::abort();
    fw_init(nullptr);
}

void stop() {
    tarvo_test::module_release_all();
    sim::reset();
    serkad_host_reset();
}

void BM_Refresh(benchmark::State &state) {
    const int filters = static_cast<int>(state.range(0));
    start(filters);
    for (auto _ : state) fw_refresh();
    state.counters["counters"] = static_cast<double>(filters * kCountersPerFilter);
    state.SetItemsProcessed(state.iterations() * filters * kCountersPerFilter);
    stop();
}
BENCHMARK(BM_Refresh)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Learning at router scale: one full refresh of 1k, 10k, 100k and 1M counters; time and the module's
// tracked memory (live blocks and bytes of module 24) per counter afterwards.
void BM_LearnPerCounter(benchmark::State &state) {
    const int filters = static_cast<int>(state.range(0));
    const double counters = static_cast<double>(filters) * kCountersPerFilter;
    start(filters);
    for (auto _ : state) fw_refresh();
    state.counters["counters"] = counters;
    state.counters["us_per_counter"] =
        benchmark::Counter(counters * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["tracked_B_per_counter"] =
        static_cast<double>(serkad_alloc_live_bytes(SERKAD_MODULE_FW)) / counters;
    state.counters["blocks_per_counter"] =
        static_cast<double>(serkad_alloc_live_blocks(SERKAD_MODULE_FW)) / counters;
    stop();
}
BENCHMARK(BM_LearnPerCounter)
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->Arg(50000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

fw_ptrs first_counter() {
    fw_ptrs p{};
    p.filter = fw_filter_first();
    p.counter = p.filter != nullptr ? fw_counter_first(&p.filter->counters) : nullptr;
    return p;
}

// Cached values still fresh: one time query and one comparison.
void BM_FetchFresh(benchmark::State &state) {
    start(1);
    fw_ptrs p = first_counter();
    serkad_time_t now{};
    serkad_system_time_up(&now);
    p.counter->cached_at = now.tv_sec;
    for (auto _ : state) benchmark::DoNotOptimize(get_fw_data(&p, FW_WANT_COUNTERS));
    stop();
}
BENCHMARK(BM_FetchFresh);

// Stale values: both sources read and the sum saved.
void BM_FetchStale(benchmark::State &state) {
    start(1);
    fw_ptrs p = first_counter();
    for (auto _ : state) {
        p.counter->cached_at = 0;
        benchmark::DoNotOptimize(get_fw_data(&p, FW_WANT_COUNTERS));
    }
    stop();
}
BENCHMARK(BM_FetchStale);

}  // namespace
