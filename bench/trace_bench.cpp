// Tracing cost per line: a row-level trace that no sink takes (the daemon's usual case: capture
// off, trace level below the line's), and the same line captured.
#include <benchmark/benchmark.h>

#include "serkad.h"
#include "serkad_host.h"

namespace {

void trace_row(benchmark::State &state, bool capture) {
    serkad_host_reset();
    serkad_capture_set_enabled(capture ? 1 : 0);
    serkad_trace_set_level(3);
    trace_handle_t handle = serkad_get_trace_handle();
    uint32_t i = 0;
    for (auto _ : state) {
        daemon_trace(handle, 7, 0, "%s: filter %s counter %s type %u index %u", "bench",
                     "protect-re", "ssh-accept", 2u, ++i);
    }
    serkad_capture_clear();
    serkad_host_reset();
}

void BM_TraceNotTaken(benchmark::State &state) {
    trace_row(state, false);
}
void BM_TraceCaptured(benchmark::State &state) {
    trace_row(state, true);
}

BENCHMARK(BM_TraceNotTaken);
BENCHMARK(BM_TraceCaptured);

}  // namespace
