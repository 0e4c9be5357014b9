/*
 * host_clock.cpp: the host's one clock, its one-shot timers (evlib on global_ctx), deferred
 * work and the fd-readiness event loop.
 *
 * Invariants: timers fire in (due, setting order); a timer fires at most once and never after
 * __evClearTimer; with the virtual clock time moves only in serkad_clock_advance and
 * serkad_clock_skip, and a timer handler sees the clock at the timer's due time (or later, when
 * a skip passed it). Deferred work runs in posting order before
 * timers due at the same moment. Callbacks may set or clear timers, post work and add or
 * remove fds while they run.
 */
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "evlib.h"
#include "host_internal.h"
#include "serkad.h"
#include "serkad_host.h"

namespace {

constexpr uint64_t kUsecPerSec = 1000000;

struct Clock {
    bool is_virtual = false;
    uint64_t virtual_usec = 0;
};
Clock g_clock;

struct Timer {
    uint64_t id;
    evTimerFunc func;
    void *uap;
    struct timespec due;
    struct timespec inter;
};
using TimerKey = std::pair<uint64_t, uint64_t>;  // due in microseconds, id (setting order)
std::map<TimerKey, Timer> g_timers;
std::unordered_map<uint64_t, TimerKey> g_timer_by_id;
uint64_t g_next_timer_id = 1;

struct Deferred {
    serkad_defer_cb_t cb;
    void *arg;
};
std::deque<Deferred> g_deferred;

struct FdWatch {
    int events;
    serkad_fd_cb_t cb;
    void *arg;
    uint64_t generation;  // tells a registration from a later one of the same fd
};
std::map<int, FdWatch> g_fds;
uint64_t g_fd_generation = 0;

uint64_t real_now_usec() {
    struct timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kUsecPerSec +
           static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

uint64_t timespec_to_usec(struct timespec ts) {
    if (ts.tv_sec < 0) return 0;
    // Round up so that a timer never fires before its due time.
    return static_cast<uint64_t>(ts.tv_sec) * kUsecPerSec +
           (static_cast<uint64_t>(ts.tv_nsec) + 999) / 1000;
}

struct timespec usec_to_timespec(uint64_t usec) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(usec / kUsecPerSec);
    ts.tv_nsec = static_cast<long>((usec % kUsecPerSec) * 1000);
    return ts;
}

size_t run_deferred() {
    size_t ran = 0;
    while (!g_deferred.empty()) {
        Deferred d = g_deferred.front();
        g_deferred.pop_front();
        d.cb(d.arg);
        ++ran;
    }
    return ran;
}

// Fires the earliest timer if it is due at or before `limit`; with the virtual clock time
// first moves to its due time. Returns whether one fired.
bool fire_one_due(uint64_t limit) {
    if (g_timers.empty()) return false;
    auto it = g_timers.begin();
    if (it->first.first > limit) return false;
    Timer t = it->second;
    if (g_clock.is_virtual && g_clock.virtual_usec < it->first.first)
        g_clock.virtual_usec = it->first.first;
    g_timers.erase(it);
    // As in the event library, a one-shot timer stays known while its handler runs (the
    // handler may clear it); afterwards it is gone.
    t.func(global_ctx, t.uap, t.due, t.inter);
    g_timer_by_id.erase(t.id);
    return true;
}

int poll_events(int events) {
    int e = 0;
    if (events & SERKAD_FD_READ) e |= POLLIN;
    if (events & SERKAD_FD_WRITE) e |= POLLOUT;
    return e;
}

int ready_events(short revents) {
    int r = 0;
    if (revents & (POLLIN | POLLPRI)) r |= SERKAD_FD_READ;
    if (revents & POLLOUT) r |= SERKAD_FD_WRITE;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) r |= SERKAD_FD_ERROR;
    return r;
}

}  // namespace

namespace serkad::internal {

uint64_t now_usec() {
    return g_clock.is_virtual ? g_clock.virtual_usec : real_now_usec();
}

void reset_clock_and_loop() {
    g_clock = Clock{};
    g_timers.clear();
    g_timer_by_id.clear();
    g_deferred.clear();
    g_fds.clear();
}

}  // namespace serkad::internal

using serkad::internal::now_usec;

extern "C" {

evContext global_ctx = {&g_clock};

/* ---- Clock ---- */

void serkad_clock_use_virtual(uint64_t start_usec) {
    g_clock.is_virtual = true;
    g_clock.virtual_usec = start_usec;
}

void serkad_clock_use_real(void) {
    g_clock.is_virtual = false;
}

int serkad_clock_is_virtual(void) {
    return g_clock.is_virtual ? 1 : 0;
}

uint64_t serkad_clock_now_usec(void) {
    return now_usec();
}

size_t serkad_clock_advance(uint64_t usec) {
    if (!g_clock.is_virtual) return 0;
    const uint64_t target = g_clock.virtual_usec + usec;
    size_t fired = 0;
    for (;;) {
        run_deferred();
        if (!fire_one_due(target)) break;
        ++fired;
    }
    g_clock.virtual_usec = target;
    run_deferred();
    return fired;
}

int serkad_clock_skip(uint64_t usec) {
    if (!g_clock.is_virtual) return -1;
    g_clock.virtual_usec += usec;
    return 0;
}

size_t serkad_run_due_timers(void) {
    size_t ran = 0;
    for (;;) {
        ran += run_deferred();
        if (!fire_one_due(now_usec())) break;
        ++ran;
    }
    return ran;
}

int serkad_next_timer_due(uint64_t *due_usec) {
    if (g_timers.empty()) return 0;
    if (due_usec) *due_usec = g_timers.begin()->first.first;
    return 1;
}

size_t serkad_timer_count(void) {
    return g_timers.size();
}

/* ---- Deferred work and the loop ---- */

int serkad_loop_defer(serkad_defer_cb_t cb, void *arg) {
    if (!cb) return -1;
    g_deferred.push_back({cb, arg});
    return 0;
}

size_t serkad_loop_deferred_count(void) {
    return g_deferred.size();
}

int serkad_loop_add_fd(int fd, int events, serkad_fd_cb_t cb, void *arg) {
    if (fd < 0 || !cb || (events & (SERKAD_FD_READ | SERKAD_FD_WRITE)) == 0) return -1;
    g_fds[fd] = FdWatch{events, cb, arg, ++g_fd_generation};
    return 0;
}

int serkad_loop_remove_fd(int fd) {
    return g_fds.erase(fd) ? 0 : -1;
}

int serkad_loop_run_once(int max_wait_ms) {
    int timeout = max_wait_ms;
    if (!g_deferred.empty()) {
        timeout = 0;
    } else if (!g_clock.is_virtual && !g_timers.empty()) {
        const uint64_t due = g_timers.begin()->first.first;
        const uint64_t now = real_now_usec();
        const uint64_t wait_ms = due > now ? (due - now + 999) / 1000 : 0;
        if (timeout < 0 || wait_ms < static_cast<uint64_t>(timeout))
            timeout = static_cast<int>(wait_ms);
    }
    if (g_clock.is_virtual && g_fds.empty()) timeout = 0;  // nothing could wake us

    std::vector<struct pollfd> pfds;
    std::vector<uint64_t> generations;
    pfds.reserve(g_fds.size());
    for (const auto &[fd, w] : g_fds) {
        pfds.push_back({fd, static_cast<short>(poll_events(w.events)), 0});
        generations.push_back(w.generation);
    }
    int ran = 0;
    const int n = poll(pfds.data(), pfds.size(), timeout);
    if (n < 0 && errno != EINTR) return -1;
    if (n > 0) {
        for (size_t i = 0; i < pfds.size(); ++i) {
            if (pfds[i].revents == 0) continue;
            auto it = g_fds.find(pfds[i].fd);
            // Skip a watch removed or replaced by an earlier callback of this step.
            if (it == g_fds.end() || it->second.generation != generations[i]) continue;
            FdWatch w = it->second;
            w.cb(pfds[i].fd, ready_events(pfds[i].revents), w.arg);
            ++ran;
        }
    }
    ran += static_cast<int>(serkad_run_due_timers());
    return ran;
}

/* ---- Event library ---- */

int __evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
                 struct timespec inter, evTimerID *id) {
    if (ctx.opaque != global_ctx.opaque || !func) return -1;
    const uint64_t tid = g_next_timer_id++;
    const TimerKey key{timespec_to_usec(due), tid};
    g_timers.emplace(key, Timer{tid, func, uap, due, inter});
    g_timer_by_id.emplace(tid, key);
    if (id) id->opaque = reinterpret_cast<void *>(static_cast<uintptr_t>(tid));
    return 0;
}

int __evClearTimer(evContext ctx, evTimerID id) {
    if (ctx.opaque != global_ctx.opaque) return -1;
    const auto tid = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(id.opaque));
    auto it = g_timer_by_id.find(tid);
    if (it == g_timer_by_id.end()) return -1;
    g_timers.erase(it->second);
    g_timer_by_id.erase(it);
    return 0;
}

struct timespec __evNowTime(void) {
    return usec_to_timespec(now_usec());
}

struct timespec __evConsTime(time_t sec, long nsec) {
    struct timespec ts {};
    ts.tv_sec = sec;
    ts.tv_nsec = nsec;
    return ts;
}

struct timespec __evAddTime(struct timespec a, struct timespec b) {
    struct timespec ts {};
    ts.tv_sec = a.tv_sec + b.tv_sec;
    ts.tv_nsec = a.tv_nsec + b.tv_nsec;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

/* ---- Up-time and the cache rule ---- */

int serkad_system_time_up(serkad_time_t *now) {
    if (!now) return -1;
    const uint64_t t = now_usec();
    now->tv_sec = static_cast<uint32_t>(t / kUsecPerSec);
    now->tv_usec = static_cast<uint32_t>(t % kUsecPerSec);
    return 0;
}

int cache_valid(const serkad_time_t *now, uint32_t stamp) {
    if (!now) return 0;
    // A stamp from the future is not trusted: the values are read again.
    if (stamp > now->tv_sec) return 0;
    return (now->tv_sec - stamp) < serkad_cache_lifetime() ? 1 : 0;
}

}  // extern "C"
