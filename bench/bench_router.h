// bench_router.h: the router the table benchmarks walk: `counters` plain counters in filters of
// `per_filter` ("filter-N", index 1 + 10 N, counters "counter-M"), the host on the virtual
// clock, the module loaded, its forwarding plane up and its learning finished.
#ifndef TARVO_BENCH_BENCH_ROUTER_H
#define TARVO_BENCH_BENCH_ROUTER_H

#include <cstdlib>
#include <string>

#include "agent_core.h"
#include "ducolib_sim.h"
#include "fw.h"
#include "module_support.h"
#include "serkad_host.h"

namespace bench_router {

inline void start(int counters, int per_filter) {
    namespace sim = ducolib_sim;
    sim::reset();
    serkad::agent::reset();
    tarvo_test::host_start();
    serkad_capture_set_enabled(0);
    sim::Profile p;
    p.platform.model = 500;
    for (int i = 0; i * per_filter < counters; i++) {
        sim::Filter f;
        f.name = "filter-" + std::to_string(i);
        f.index = 1 + static_cast<uint32_t>(i) * 10;
        for (int c = 0; c < per_filter && i * per_filter + c < counters; c++)
            f.counters.push_back(
                sim::counter("counter-" + std::to_string(c), {10, 1000}, {20, 2000}));
        p.filters.push_back(f);
    }
    if (!sim::start(p).empty()) std::abort();
    mib_fw_init();
    if (serkad_fire_pfeup() != 1 || fw_cookie == nullptr) std::abort();
    serkad_run_due_timers();
}

}  // namespace bench_router

#endif
