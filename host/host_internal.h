/*
 * host_internal.h: what the host's units tell one another (not part of any platform header).
 *
 * Each unit keeps its own state; serkad_host_reset asks every unit to return to its start.
 */
#ifndef TARVO_HOST_INTERNAL_H
#define TARVO_HOST_INTERNAL_H

#include <cstdint>

namespace serkad::internal {

void reset_clock_and_loop();
void reset_trace();
void reset_settings();
void reset_callbacks();
void reset_stats();
void reset_agent_stats();

/* Up-time in microseconds from the host's one clock. */
uint64_t now_usec();

}  // namespace serkad::internal

#endif
