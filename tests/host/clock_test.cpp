// The virtual clock, one-shot timers on global_ctx, deferred work and the fd event loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "evlib.h"
#include "serkad.h"
#include "serkad_host.h"

namespace {

// Drives the host's clock, timers, deferred queue and fd loop on virtual time, so that each due
// time is an exact number and no test sleeps. The fixture resets the host and starts the clock at
// 100000 s; tests then arm timers through set_in or directly, move time, and compare what on_timer
// logged in g_fired with offsets from that start. Handlers report through file-level variables or
// through the pointer they are given, so a test that uses g_order clears it itself, while g_fired
// is emptied in SetUp.
constexpr uint64_t kStart = 100000ull * 1000000;

struct Fired {
    std::string name;
    uint64_t at_usec;
};
std::vector<Fired> g_fired;

// Handed to the timer as a raw pointer, so it must outlive every firing, including those the
// handler arms itself.
struct Named {
    const char *name;
    int rearms;  // times the handler sets itself again, 1 s later
};

// Logs the time seen inside the handler. The old value of rearms is tested, so 1 gives one more
// firing and 0 gives none; the count ends at -1.
void on_timer(evContext, void *uap, struct timespec, struct timespec) {
    auto *n = static_cast<Named *>(uap);
    g_fired.push_back({n->name, serkad_clock_now_usec()});
    if (n->rearms-- > 0)
        __evSetTimer(global_ctx, on_timer, n, __evAddTime(__evNowTime(), __evConsTime(1, 0)),
                     __evConsTime(0, 0), nullptr);
}

class Clock : public testing::Test {
  protected:
    void SetUp() override {
        serkad_host_reset();
        serkad_clock_use_virtual(kStart);
        g_fired.clear();
    }
    void TearDown() override { serkad_host_reset(); }

    // Due time is relative to the current clock, and a negative sec gives a timer that is already
    // overdue.
    evTimerID set_in(Named *n, time_t sec, long nsec) {
        evTimerID id{};
        EXPECT_EQ(__evSetTimer(global_ctx, on_timer, n,
                               __evAddTime(__evNowTime(), __evConsTime(sec, nsec)),
                               __evConsTime(0, 0), &id),
                  0);
        return id;
    }
};

TEST_F(Clock, UpTimeAndEvTimeShareTheClock) {
    serkad_time_t up{};
    ASSERT_EQ(serkad_system_time_up(&up), 0);
    EXPECT_EQ(up.tv_sec, 100000u);
    EXPECT_EQ(up.tv_usec, 0u);
    // 1.5 s must carry into the seconds field: 100000.0 becomes 100001 s and 500000 us, which is
    // 500000000 ns on the event clock.
    serkad_clock_advance(1500000);
    ASSERT_EQ(serkad_system_time_up(&up), 0);
    EXPECT_EQ(up.tv_sec, 100001u);
    EXPECT_EQ(up.tv_usec, 500000u);
    const struct timespec now = __evNowTime();
    EXPECT_EQ(now.tv_sec, 100001);
    EXPECT_EQ(now.tv_nsec, 500000000L);
}

TEST_F(Clock, TimersFireInDueOrderAtTheirDueTime) {
    Named a{"a", 0}, b{"b", 0}, c{"c", 0}, d{"d", 0};
    set_in(&c, 20, 0);
    set_in(&a, 1, 0);
    set_in(&b, 10, 0);
    set_in(&d, 10, 0);  // same due time as b: setting order
    EXPECT_EQ(serkad_timer_count(), 4u);
    uint64_t due = 0;
    ASSERT_EQ(serkad_next_timer_due(&due), 1);
    EXPECT_EQ(due, kStart + 1000000);

    // One microsecond short of a, so nothing runs. The next step ends at 11 s and passes a at 1 s
    // and both b and d at 10 s; c at 20 s stays armed.
    EXPECT_EQ(serkad_clock_advance(999999), 0u);
    EXPECT_EQ(serkad_clock_advance(10000001), 3u);
    ASSERT_EQ(g_fired.size(), 3u);
    EXPECT_EQ(g_fired[0].name, "a");
    // The handler sees its own due time and not the end of the advance, so the clock stops at each
    // timer on the way.
    EXPECT_EQ(g_fired[0].at_usec, kStart + 1000000);
    EXPECT_EQ(g_fired[1].name, "b");
    EXPECT_EQ(g_fired[2].name, "d");
    EXPECT_EQ(g_fired[2].at_usec, kStart + 10000000);
    EXPECT_EQ(serkad_clock_now_usec(), kStart + 11000000);
    EXPECT_EQ(serkad_clock_advance(60000000), 1u);
    EXPECT_EQ(g_fired.back().name, "c");
    EXPECT_EQ(serkad_next_timer_due(&due), 0);
}

TEST_F(Clock, ClearedTimerNeverFiresAndClearsOnce) {
    Named a{"a", 0};
    evTimerID id = set_in(&a, 5, 0);
    EXPECT_EQ(__evClearTimer(global_ctx, id), 0);
    EXPECT_EQ(__evClearTimer(global_ctx, id), -1);
    serkad_clock_advance(10000000);
    EXPECT_TRUE(g_fired.empty());
    // A fired timer is gone too.
    id = set_in(&a, 1, 0);
    serkad_clock_advance(1000000);
    EXPECT_EQ(__evClearTimer(global_ctx, id), -1);
}

evTimerID g_self_id;
// Starts at 1, which is neither of the results checked in this file (0 and -1), so a handler that
// did not run can't pass for a successful clear.
int g_self_clear = 1;
void clear_self(evContext ctx, void *, struct timespec, struct timespec) {
    g_self_clear = __evClearTimer(ctx, g_self_id);
}

TEST_F(Clock, HandlerMayClearItsOwnTimerOnce) {
    ASSERT_EQ(__evSetTimer(global_ctx, clear_self, nullptr,
                           __evAddTime(__evNowTime(), __evConsTime(1, 0)), __evConsTime(0, 0),
                           &g_self_id),
              0);
    EXPECT_EQ(serkad_clock_advance(1000000), 1u);
    // The id is still valid while its handler runs, so the clear inside succeeds; once the handler
    // has returned, the same id is refused.
    EXPECT_EQ(g_self_clear, 0);
    EXPECT_EQ(__evClearTimer(global_ctx, g_self_id), -1);
    EXPECT_EQ(serkad_timer_count(), 0u);
}

TEST_F(Clock, HandlerRearmsWithinOneAdvance) {
    Named a{"a", 1};
    set_in(&a, 1, 0);
    // The first firing at 1 s arms another for 2 s, still inside the 5 s step, so one call runs
    // both.
    EXPECT_EQ(serkad_clock_advance(5000000), 2u);
    ASSERT_EQ(g_fired.size(), 2u);
    EXPECT_EQ(g_fired[1].at_usec, kStart + 2000000);
}

TEST_F(Clock, DueTimersRunWithoutMovingTime) {
    Named a{"a", 0};
    set_in(&a, 0, 0);
    set_in(&a, -5, 0);  // already past
    EXPECT_EQ(serkad_run_due_timers(), 2u);
    EXPECT_EQ(serkad_clock_now_usec(), kStart);
}

TEST_F(Clock, SkipMovesTimeWithoutRunningTimers) {
    Named a{"a", 0};
    set_in(&a, 0, 100000000);
    // Goes 150 ms past the timer's due time of 100 ms without running it.
    EXPECT_EQ(serkad_clock_skip(250000), 0);
    EXPECT_EQ(serkad_clock_now_usec(), kStart + 250000);
    EXPECT_TRUE(g_fired.empty());
    EXPECT_EQ(serkad_timer_count(), 1u);
    // The overdue timer runs at the next look at the timers, seeing the later time.
    EXPECT_EQ(serkad_run_due_timers(), 1u);
    ASSERT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(g_fired[0].at_usec, kStart + 250000);

    serkad_clock_use_real();
    const uint64_t before = serkad_clock_now_usec();
    // Only virtual time can be skipped; on the real clock the call is refused.
    EXPECT_EQ(serkad_clock_skip(3600ull * 1000000), -1);
    EXPECT_LT(serkad_clock_now_usec(), before + 3600ull * 1000000) << "the real clock is left";
}

std::vector<int> g_order;
// The pointer carries a small integer and is not dereferenced.
void defer_push(void *arg) {
    g_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}
void timer_push(evContext, void *, struct timespec, struct timespec) {
    g_order.push_back(0);
}

TEST_F(Clock, DeferredWorkRunsInOrderBeforeTimers) {
    g_order.clear();
    evTimerID id{};
    // Due at once and set before the deferred calls, yet it must run after them, so the order
    // can't come from the order of setting.
    __evSetTimer(global_ctx, timer_push, nullptr, __evNowTime(), __evConsTime(0, 0), &id);
    serkad_loop_defer(defer_push, reinterpret_cast<void *>(1));
    serkad_loop_defer(defer_push, reinterpret_cast<void *>(2));
    EXPECT_EQ(serkad_loop_deferred_count(), 2u);
    // The result counts both kinds of work: two deferred calls and one timer.
    EXPECT_EQ(serkad_loop_run_once(0), 3);
    EXPECT_EQ(g_order, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(serkad_loop_defer(nullptr, nullptr), -1);
}

struct FdSeen {
    int fd = -1;
    int revents = 0;
    int calls = 0;
};
void on_fd(int fd, int revents, void *arg) {
    auto *s = static_cast<FdSeen *>(arg);
    s->fd = fd;
    s->revents = revents;
    ++s->calls;
    // Reading takes the byte out of the pipe; left there, it would keep the descriptor readable on
    // the next pass.
    char buf[8];
    (void)!read(fd, buf, sizeof buf);
}

TEST_F(Clock, LoopReportsReadableFd) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    FdSeen seen;
    ASSERT_EQ(serkad_loop_add_fd(p[0], SERKAD_FD_READ, on_fd, &seen), 0);
    EXPECT_EQ(serkad_loop_run_once(0), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(serkad_loop_run_once(0), 1);
    EXPECT_EQ(seen.fd, p[0]);
    EXPECT_EQ(seen.revents & SERKAD_FD_READ, SERKAD_FD_READ);
    EXPECT_EQ(serkad_loop_remove_fd(p[0]), 0);
    EXPECT_EQ(serkad_loop_remove_fd(p[0]), -1);
    // The new byte makes the pipe readable again, so zero events here shows that the removal took
    // effect.
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(serkad_loop_run_once(0), 0);
    EXPECT_EQ(seen.calls, 1);
    close(p[0]);
    close(p[1]);
}

TEST_F(Clock, CacheRuleFollowsLifetime) {
    struct Case {
        const char *name;
        uint32_t lifetime, now_sec, now_usec, stamp;
        int valid;
    };
    // An entry is valid while its age is below the lifetime: 104.999999 against 100 passes with a
    // lifetime of 5, and 105.0 does not. A stamp ahead of now is invalid, and a zero lifetime
    // makes even a same-second entry invalid.
    const Case cases[] = {
        {"same second", 5, 100, 0, 100, 1},      {"just inside", 5, 104, 999999, 100, 1},
        {"at lifetime", 5, 105, 0, 100, 0},      {"never read", 5, 100000, 0, 0, 0},
        {"future stamp", 5, 100, 0, 101, 0},     {"lifetime zero", 0, 100, 0, 100, 0},
        {"longer lifetime", 30, 129, 0, 100, 1},
    };
    for (const auto &c : cases) {
        // The lifetime is a host-wide setting, so each case sets its own; the reset in TearDown
        // puts the default back.
        serkad_set_cache_lifetime(c.lifetime);
        const serkad_time_t now{c.now_sec, c.now_usec};
        EXPECT_EQ(cache_valid(&now, c.stamp) != 0, c.valid != 0) << c.name;
    }
}

}  // namespace
