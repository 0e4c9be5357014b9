// The counter table's answer path in process, at router scale: the module on the simulated
// router, the in-process agent, the virtual clock. Rows are plain counters in filters of 100.
//
// - BM_GetNextRow: one GET-NEXT of the packet column per iteration, walking on row by row,
//   with every cached value fresh (the warm path: no read, answered from the store), submitted
//   to the dispatch core as the SNMP front end does.
// - BM_BulkWarm: a GETBULK of 50 repetitions of the packet column, every value fresh.
// - BM_BulkCold: the same GETBULK with every value stale and the forwarding engines answering
//   after 10 ms; "virt_ms" is the virtual time the GETBULK took (the engine latency it waited).
//
// "mallocs" counts the process's malloc calls per varbind during the timed loop (the heap
// interposed below; not under the sanitizers). Run with --benchmark_filter to pick a size;
// scripts/bench.sh runs them all.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent_core.h"
#include "agent_driver.h"
#include "bench_router.h"
#include "ducolib_sim.h"
#include "fw.h"
#include "module_support.h"
#include "serkad_host.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
uint64_t g_bench_mallocs = 0;
void *malloc(size_t n) {
    ++g_bench_mallocs;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
    ++g_bench_mallocs;
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
    ++g_bench_mallocs;
    return __libc_realloc(p, n);
}
}
#define BENCH_COUNTS_MALLOCS 1
#else
static uint64_t g_bench_mallocs = 0;
#define BENCH_COUNTS_MALLOCS 0
#endif

namespace {

namespace sim = ducolib_sim;
namespace agent = serkad::agent;

constexpr int kCountersPerFilter = 100;
constexpr uint32_t kBulkRows = 50;
constexpr uint32_t kColdLatencyMs = 10;
constexpr uint32_t kCacheLifetimeSec = 5;
constexpr ns_oid_t kCounterTable = 2;
constexpr ns_oid_t kPacketColumn = 4;

int g_started = 0;  // counters of the router now loaded; 0: none

// Router of `counters` plain counters, the module loaded on it and its learning finished.
// Kept across benchmarks of the same size: learning a million counters takes seconds.
void start(int counters) {
    if (g_started == counters) return;
    if (g_started != 0) {
        tarvo_test::module_release_all();
        serkad_run_due_timers();
        agent::reset();
        sim::reset();
        serkad_host_reset();
    }
    bench_router::start(counters, kCountersPerFilter);
    serkad_set_cache_lifetime(kCacheLifetimeSec);
    g_started = counters;
}

// Every counter's cache stamped now (fresh) or never (stale).
void stamp_all(bool fresh) {
    serkad_time_t now{};
    serkad_system_time_up(&now);
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f))
        for (fw_counter_entry *c = fw_counter_first(&f->counters); c != nullptr;
             c = fw_counter_next_entry(&f->counters, c))
            c->cached_at = fresh ? now.tv_sec : 0;
}

agent::Oid packet_column() {
    agent::Oid o(agent::root_oid().begin(), agent::root_oid().end());
    o.insert(o.end(), {kCounterTable, 1, kPacketColumn});
    return o;
}

bool in_column(const agent::Oid &column, const agent::VarResult &r) {
    return r.type == agent::VarType::Counter64 && r.oid.size() > column.size() &&
           std::equal(column.begin(), column.end(), r.oid.begin());
}

void report(benchmark::State &state, int counters, uint64_t varbinds, uint64_t mallocs) {
    state.counters["counters"] = counters;
    if (BENCH_COUNTS_MALLOCS && varbinds > 0)
        state.counters["mallocs"] = static_cast<double>(mallocs) / static_cast<double>(varbinds);
    state.SetItemsProcessed(static_cast<int64_t>(varbinds));
}

// A warm walk as the SNMP front end runs it: each request submitted to the dispatch core and
// answered inside the call, its results read in the completion and left to the core (the
// in-process driver's returned vectors would add two allocations per request of their own).
struct WarmWalk {
    agent::Oid column = packet_column();
    std::vector<agent::Oid> ask{column};
    std::vector<uint32_t> rows;
    uint64_t varbinds = 0;
    bool stuck = false;

    void step(bool bulk) {
        WarmWalk *self = this;
        auto done = [self](agent::RequestId, std::vector<agent::VarResult> &&results) {
            size_t got = 0;
            while (got < results.size() && in_column(self->column, results[got])) ++got;
            self->varbinds += got;
            if (got == results.size())
                self->ask[0].assign(results.back().oid.begin(), results.back().oid.end());
            else
                self->ask[0].assign(self->column.begin(), self->column.end());  // round again
        };
        agent::RequestId id = bulk ? agent::submit_walks(ask, rows, done)
                                   : agent::submit(agent::PduKind::GetNext, ask, done);
        if (agent::is_outstanding(id)) {  // held: not a warm walk
            agent::cancel(id);
            stuck = true;
        }
    }
};

void warm_walk(benchmark::State &state, bool bulk) {
    const int counters = static_cast<int>(state.range(0));
    start(counters);
    serkad_set_cache_lifetime(1000000);
    stamp_all(true);
    WarmWalk w;
    w.rows.assign(1, bulk ? kBulkRows : 1);
    const uint64_t m0 = g_bench_mallocs;
    for (auto _ : state) w.step(bulk);
    if (w.stuck) state.SkipWithError("a warm row was held");
    report(state, counters, w.varbinds, g_bench_mallocs - m0);
    serkad_set_cache_lifetime(kCacheLifetimeSec);
}

void BM_GetNextRow(benchmark::State &state) {
    warm_walk(state, false);
}
BENCHMARK(BM_GetNextRow)->Arg(1000)->Arg(100000)->Arg(1000000)->ArgName("counters");

void BM_BulkWarm(benchmark::State &state) {
    warm_walk(state, true);
}
BENCHMARK(BM_BulkWarm)->Arg(1000)->Arg(100000)->Arg(1000000)->ArgName("counters");

void BM_BulkCold(benchmark::State &state) {
    const int counters = static_cast<int>(state.range(0));
    start(counters);
    sim::set_latency_ms(kColdLatencyMs);
    stamp_all(false);
    const agent::Oid column = packet_column();
    agent::Oid at = column;
    uint64_t varbinds = 0;
    uint64_t virt_usec = 0;
    uint64_t bulks = 0;
    const uint64_t m0 = g_bench_mallocs;
    for (auto _ : state) {
        const uint64_t t0 = serkad_clock_now_usec();
        std::vector<agent::VarResult> rows = agent::driver::get_bulk({&at, 1}, 0, kBulkRows);
        virt_usec += serkad_clock_now_usec() - t0;
        ++bulks;
        size_t got = 0;
        while (got < rows.size() && in_column(column, rows[got])) ++got;
        varbinds += got;
        at = got == rows.size() ? rows.back().oid : column;
        // The rows just read are fresh for the cache lifetime; the next GETBULK reads rows
        // further on, which were never read, and after a round the lifetime has passed.
        state.PauseTiming();
        serkad_clock_skip(static_cast<uint64_t>(kCacheLifetimeSec) * 1000000 + 1);
        serkad_run_due_timers();
        state.ResumeTiming();
    }
    if (fw_stats_request_count != 0) state.SkipWithError("reads left pending");
    report(state, counters, varbinds, g_bench_mallocs - m0);
    state.counters["virt_ms"] = bulks ? static_cast<double>(virt_usec) / 1000.0 / bulks : 0;
    state.counters["latency_ms"] = kColdLatencyMs;
    sim::set_latency_ms(5);
}
BENCHMARK(BM_BulkCold)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgName("counters")
    ->Unit(benchmark::kMillisecond);

}  // namespace
