/*
 * serkad_host.h: control of the host itself, for the daemon, the router library and tests.
 *
 * The clock and event loop, the host's settings (cache lifetime, product data, platform hooks,
 * the product-variable database), captures of traces, event-log and syslog lines, the trace
 * file, allocation accounting, the modules' registered callbacks and the read statistics.
 * A MIB module never includes this header; it sees only serkad.h, evlib.h, patricia.h, zurn.h.
 *
 * One clock serves up-time (serkad_system_time_up), __evNowTime and the timers: the real
 * CLOCK_BOOTTIME by default, or a virtual clock that only moves when told to. Everything runs
 * on one thread.
 */
#ifndef TARVO_PLATFORM_SERKAD_HOST_H
#define TARVO_PLATFORM_SERKAD_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "serkad.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module identifier under which the host counts its own allocations (e.g. tree roots). */
#define SERKAD_MODULE_HOST 0

/* ---- Clock ---- */
/* Switches to a virtual clock standing at `start_usec` of up-time (e.g. 100000 s). */
void serkad_clock_use_virtual(uint64_t start_usec);
/* Back to the real CLOCK_BOOTTIME. */
void serkad_clock_use_real(void);
int serkad_clock_is_virtual(void);
uint64_t serkad_clock_now_usec(void);
/* Virtual clock only: moves time forward by `usec`, running deferred work and every timer that
 * falls due on the way, in due order, each with the clock set to its due time. Timers set by a
 * handler run in the same call when they fall due before the end. Returns timers run. */
size_t serkad_clock_advance(uint64_t usec);
/* Virtual clock only: moves time forward by `usec` and runs nothing, for work that takes time
 * inside a call (a simulated blocking read). Timers that fall due on the way stay set and run
 * at the next serkad_run_due_timers, loop step or serkad_clock_advance, with the later time.
 * Returns 0, or -1 on the real clock, which it leaves alone (it never sleeps). */
int serkad_clock_skip(uint64_t usec);
/* Runs deferred work and every timer due now (timers due during this call included). Returns
 * callbacks run. */
size_t serkad_run_due_timers(void);
/* 1 and the due time of the earliest timer, or 0 when no timer is set. */
int serkad_next_timer_due(uint64_t *due_usec);
size_t serkad_timer_count(void);

/* ---- Event loop ---- */
#define SERKAD_FD_READ 1
#define SERKAD_FD_WRITE 2
#define SERKAD_FD_ERROR 4 /* error or hang-up; always reported */
typedef void (*serkad_fd_cb_t)(int fd, int revents, void *arg);
/* Watches `fd` for `events`; replaces an earlier registration of the same fd. 0 or -1. */
int serkad_loop_add_fd(int fd, int events, serkad_fd_cb_t cb, void *arg);
/* 0, or -1 when the fd is not watched. Safe from inside a callback. */
int serkad_loop_remove_fd(int fd);
typedef void (*serkad_defer_cb_t)(void *arg);
/* Runs cb(arg) at the next loop step (or serkad_run_due_timers / serkad_clock_advance), in the
 * order posted. 0 or -1. */
int serkad_loop_defer(serkad_defer_cb_t cb, void *arg);
size_t serkad_loop_deferred_count(void);
/* One step: waits at most `max_wait_ms` (-1: until the next timer or fd event; real clock) for
 * fd readiness, runs ready fd callbacks, deferred work and due timers. With the virtual clock
 * the wait never moves time. Returns callbacks run, or -1 when poll failed (not EINTR). */
int serkad_loop_run_once(int max_wait_ms);

/* ---- Settings ---- */
/* Cache lifetime in seconds of cache_valid (default 5). */
void serkad_set_cache_lifetime(uint32_t seconds);
uint32_t serkad_cache_lifetime(void);
/* What serkad_batch_reads answers the module (default 1). */
void serkad_set_batch_reads(int on);
void serkad_set_config_check(int on);
/* The directory serkad_runtime_dir gives modules; null or "" gives none. */
void serkad_set_runtime_dir(const char *dir);
/* Product record with this model code; `name` may be null. product_infop points to it unless
 * serkad_set_product_infop_visible(0) keeps the pointer null (then only product_info_data
 * gives the record). */
void serkad_set_product(uint16_t model, const char *name);
/* No product record: product_infop and product_info_data() are null. */
void serkad_clear_product(void);
void serkad_set_product_infop_visible(int on);
void serkad_set_velseries(int on);
void serkad_set_routing_sub_model(int on);
void serkad_set_enhanced_policer_configured(int on);
/* platform_hook_vcall(name, ...) returns `result` from now on. */
int serkad_set_platform_hook(const char *name, int result);
void serkad_clear_platform_hook(const char *name);
/* Calls of platform_hook_vcall for that name, present or not. */
uint64_t serkad_platform_hook_calls(const char *name);

/* Product-variable database. omvadb_get_value copies min(size, value length) bytes and returns
 * 0 for a stored value; a key set with serkad_omvadb_set_result returns that code; an unknown
 * key returns OMVADB_NOT_PRESENT. */
int serkad_omvadb_set(const char *key, const void *value, size_t length);
int serkad_omvadb_set_result(const char *key, int code);
void serkad_omvadb_remove(const char *key);
void serkad_omvadb_clear(void);

/* Everything above, the captures, trace flags, callbacks, read statistics, mib2_stats, timers,
 * deferred work and the agent framework (registered objects, requests, held answers, guard
 * time) back to their start state; real clock. Allocation counts are kept. */
void serkad_host_reset(void);

/* ---- Tracing ---- */
/* Appends trace lines of level <= the trace level to `path` (null: stop), creating it with mode
 * 0600. 0, or -1 (errno). */
int serkad_trace_set_file(const char *path);
/* Highest level written to the trace file (default 7: all). Captures keep every line. */
void serkad_trace_set_level(int level);
/* Trace flags of a handle (daemon_trace_flag_is_set tests them), e.g. 4 slow-read checks. */
void serkad_trace_set_flags(trace_handle_t handle, uint32_t flags);
uint32_t serkad_trace_flags(trace_handle_t handle);

/* ---- The daemon's log ---- */
/* Where event-log, syslog and daemon lines go at their priorities, with trace lines up to the
 * trace level (up to 3 while a trace file is set): nowhere (the start state), standard error
 * with wall-clock timestamps, the systemd journal through standard error ("<N>" priority
 * prefixes), or syslog(3) as "serkad" of the daemon facility. The trace file is apart. */
#define SERKAD_LOG_OUT_NONE 0
#define SERKAD_LOG_OUT_STDERR 1
#define SERKAD_LOG_OUT_JOURNAL 2
#define SERKAD_LOG_OUT_SYSLOG 3
void serkad_log_set_output(int output);
int serkad_log_output(void);
/* The output that fits how the process was started: the journal when standard error is the
 * stream that JOURNAL_STREAM names, syslog when standard error is closed or /dev/null,
 * otherwise standard error. */
int serkad_log_output_detect(void);
/* serkad_log_set_output(on ? SERKAD_LOG_OUT_STDERR : SERKAD_LOG_OUT_NONE). */
void serkad_log_to_stderr(int on);
/* A line of the daemon's own (start, reloads, connections), at a syslog priority. */
void serkad_log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* ---- Captures (kept until cleared; serkad_host_reset clears them) ---- */
/* Each kind keeps its last SERKAD_CAPTURE_MAX lines. A daemon may switch capturing off. */
#define SERKAD_CAPTURE_MAX 65536
void serkad_capture_set_enabled(int on);
void serkad_capture_clear(void);
size_t serkad_capture_trace_count(void);
/* Text of trace line i (no trailing newline added or removed), or null. */
const char *serkad_capture_trace_text(size_t i);
size_t serkad_capture_event_count(void);
const char *serkad_capture_event_text(size_t i);
size_t serkad_capture_syslog_count(void);
const char *serkad_capture_syslog_text(size_t i);
size_t serkad_capture_log_count(void);
const char *serkad_capture_log_text(size_t i);

/* ---- Allocation accounting ---- */
/* Live blocks and bytes of serkad_malloc & co for a module (-1: all modules). */
int64_t serkad_alloc_live_blocks(int module);
int64_t serkad_alloc_live_bytes(int module);
/* Live blocks and bytes of zurn_malloc for a kind (-1: all kinds). */
int64_t serkad_zurn_live_blocks(int kind);
int64_t serkad_zurn_live_bytes(int kind);
/* serkad_free / zurn_free calls with a pointer the allocator did not give out. */
uint64_t serkad_alloc_bad_frees(void);

/* ---- Registered callbacks ---- */
/* Calls every registered forwarding-plane-up callback (null argument). Returns callbacks run. */
int serkad_fire_pfeup(void);
int serkad_fire_disconnect(void);
/* Hands the generic request to every registered module in module order; the last result, or
 * -1 when none is registered. */
int serkad_fire_gen_request(uint32_t code, void *handle);
void serkad_callbacks_reset(void);

/* ---- Read statistics (snmp_save_stats) ---- */
typedef struct serkad_read_stats {
    uint64_t count;
    uint64_t total_usec;
    uint64_t max_usec;
} serkad_read_stats_t;
/* 0 and the figures of (category, fname, cname (may be null), type), or -1 when none. */
int serkad_read_stats_get(int category, const char *fname, const char *cname, uint32_t type,
                          serkad_read_stats_t *out);
size_t serkad_read_stats_size(void);
void serkad_read_stats_clear(void);
/* At most `records` records are kept (0 counts as 1); a new one beyond them drops the record
 * recorded least recently. serkad_host_reset restores the default. */
#define SERKAD_READ_STATS_LIMIT 65536
void serkad_read_stats_set_limit(size_t records);
size_t serkad_read_stats_limit(void);
/* Records dropped to keep within the limit since the last clear. */
uint64_t serkad_read_stats_dropped(void);

#ifdef __cplusplus
}

#include <string>
#include <string_view>
#include <vector>

namespace serkad {

struct TraceLine {
    trace_handle_t handle;
    int level;
    int flags;
    std::string text;
};
struct EventLine {
    int priority;
    std::string tag;
    int flags;
    std::string text;
};
struct SyslogLine {
    int priority;
    std::string text;
};

std::vector<TraceLine> captured_traces();
std::vector<EventLine> captured_events();
std::vector<SyslogLine> captured_syslog();
/* The daemon's own lines (serkad_log). */
std::vector<SyslogLine> captured_log();
/* Number of captured lines whose text contains `part`. */
size_t traces_containing(std::string_view part);
size_t events_containing(std::string_view part);
size_t syslog_containing(std::string_view part);
size_t log_containing(std::string_view part);

}  // namespace serkad
#endif
#endif
