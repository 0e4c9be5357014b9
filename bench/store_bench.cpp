// The store at table scale: one table walk's worth of fw_filter_name_safe calls (one per
// filter, as the answered varbinds of a walk make them) over 1,000 to 20,000 filters, through
// the store's index by filter index and, for comparison, through a linear walk of the filters
// in key order. The index keeps a walk linear in the number of filters; the linear lookup
// makes it quadratic. Also the cancellation that precedes every counter deletion while a
// learning walk keeps up to 2,500 index requests pending: it costs nothing when no
// counter-name request waits, instead of a walk of the pending set per counter.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fw_module.h"
#include "serkad_host.h"

namespace {

struct Store {
    explicit Store(size_t n) {
        serkad_host_reset();
        serkad_capture_set_enabled(0);
        fw_dtf_options = serkad_get_trace_handle();
        serkad_time_t now{100000, 0};
        for (size_t i = 0; i < n; ++i) {
            const std::string name = "filter-" + std::to_string(i * 7919 % n);
            fw_filter_add(nullptr, nullptr, nullptr, &now, static_cast<uint32_t>(i + 1),
                          name.c_str(), 0);
        }
    }
    ~Store() {
        while (fw_filter_entry *f = fw_filter_first()) fw_filter_delete(f);
        serkad_host_reset();
    }
};

fw_filter_entry *linear_lookup_index(uint32_t index) {
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
        if (f->index == index) return f;
    }
    return nullptr;
}

void BM_WalkNamesIndexed(benchmark::State &state) {
    Store store(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
            benchmark::DoNotOptimize(fw_filter_name_safe(f));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WalkNamesIndexed)->Arg(1000)->Arg(5000)->Arg(20000);

void BM_WalkNamesLinear(benchmark::State &state) {
    Store store(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
            benchmark::DoNotOptimize(fw_filter_name(linear_lookup_index(f->index)));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WalkNamesLinear)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

/* Creation and deletion keep the index beside the filter tree. */
void BM_AddDeleteFilters(benchmark::State &state) {
    for (auto _ : state) {
        Store store(static_cast<size_t>(state.range(0)));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddDeleteFilters)->Arg(20000)->Unit(benchmark::kMillisecond);

/* Cancellations of counter deletions with `range(0)` index requests pending, none by name. */
void BM_CounterDeleteCancelIndexPending(benchmark::State &state) {
    serkad_host_reset();
    serkad_capture_set_enabled(0);
    std::vector<fw_stats_req *> pending;
    for (int64_t i = 0; i < state.range(0); ++i) {
        auto *r = static_cast<fw_stats_req *>(FW_CALLOC(sizeof(fw_stats_req)));
        r->kind = FW_REQ_KIND_INDEX;
        pending.push_back(fw_stats_add(r));
    }
    fw_filter_entry filter{};
    fw_counter_entry counters[1000]{};
    for (auto _ : state) {
        for (fw_counter_entry &c : counters) fw_stats_filter_counter_delete(&filter, &c);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    for (fw_stats_req *r : pending) fw_stats_delete_entry(r);
    fw_engine_release();
    serkad_host_reset();
}
BENCHMARK(BM_CounterDeleteCancelIndexPending)->Arg(0)->Arg(2500);

}  // namespace
