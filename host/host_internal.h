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

/* A rate limit for one kind of daemon log line: at most `burst` lines per `period_usec` of
 * up-time, the window starting at the first line (or roll()) after the last one ended.
 * allow() says whether a line may be written now and, when it may, sets *left_out to the lines
 * held back since the last one written (for the line to say so). roll() is for a limiter that
 * says its count in a line of its own: once the window has passed it starts the next one and
 * returns the lines held back (0 while the window lasts). */
struct LogLimit {
    uint32_t burst;
    uint64_t period_usec;
    uint64_t window_start = 0;
    uint32_t in_window = 0;
    uint64_t held_back = 0;
    bool started = false;

    bool allow(uint64_t *left_out);
    uint64_t roll();
    void reset() { *this = LogLimit{burst, period_usec}; }

  private:
    bool window_ended(uint64_t now);
};

}  // namespace serkad::internal

#endif
