/*
 * fw_async_stats.cpp: the statistics timer, which bounds every asynchronous read.
 *
 * Armed for 20 s by the first dispatch, then every second while requests are pending, it
 * expires every request sent 20 whole seconds ago or more: the request is reported, marked
 * expired and handed to its own timeout callback, which answers it (counter-name requests) or
 * sends it again (index requests). A callback may delete the member at hand, so the walk takes
 * the successor first. Also here: the descriptions of requests that reports print, and the
 * slow-read check the completions share.
 */
#include <cinttypes>
#include <cstdio>

#include "fw_async.h"

namespace {

constexpr uint32_t kTraceFlagSlow = 4;

}  // namespace

int fw_async_slow_traced(void) {
    return daemon_trace_flag_is_set(fw_dtf_options, kTraceFlagSlow);
}

void fw_async_check_slow(int traced, const serkad_time_t *start, const serkad_time_t *end,
                         const char *name) {
    uint32_t elapsed = 0;
    if (traced && wait_too_long(start, end, &elapsed)) trace_rtsock_tmo(name, elapsed);
}

const char *fw_stats_req_describe(const fw_stats_req *req, char *desc, size_t size) {
    if (size == 0) return "";
    desc[0] = '\0';
    if (req == nullptr) return "";
    if (req->kind == FW_REQ_KIND_CNAME) {
        snprintf(desc, size, "%s(%s)", fw_text(req->fname), fw_text(req->cname));
        return "get_counter_list_async";
    }
    if (req->kind == FW_REQ_KIND_INDEX || req->kind == FW_REQ_KIND_PAGE) {
        snprintf(desc, size, "%s(%u,%u)", fw_text(req->tag),
                 static_cast<unsigned>(req->counter_type), req->counter_index);
        return req->kind == FW_REQ_KIND_INDEX ? "get_fw_list_async" : "fw_batch_send_page";
    }
    return "";
}

void start_fw_async_stats_timer(evContext *ctx) {
    if (fw_engine_timer_on(FW_TIMER_STATS)) return;
    if (fw_engine_timer_set(FW_TIMER_STATS, *ctx, fw_async_stat_timer_handler,
                            FW_ASYNC_TIMEOUT_SEC) != 0) {
        logging_event(SERKAD_LOG_EMERG, "SNMP_EVLIB_FAILURE", 0, "SNMP_EVLIB_FAILURE: %s: %s (%s)",
                      "start_fw_async_stats_timer", "evSetTimer failed", strerror(errno));
    }
}

void fw_async_stat_timer_handler(evContext ctx, void *uap, struct timespec due,
                                 struct timespec inter) {
    static const char fn[] = "fw_async_stat_timer_handler";
    (void)uap;
    daemon_trace(fw_dtf_options, 4, 0, "%s", "");
    daemon_trace(fw_dtf_options, 4, 0, "%s: start fw_stats_request_count(%d)", fn,
                 static_cast<int>(fw_stats_request_count));
    fw_engine_timer_fired(FW_TIMER_STATS);

    serkad_time_t now{};
    serkad_system_time_up(&now);

    fw_stats_req *next = nullptr;
    for (fw_stats_req *r = fw_stats_first(); r != nullptr; r = next) {
        next = fw_stats_next_entry(r);

        int64_t secs = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(r->started.tv_sec);
        int64_t usecs =
            static_cast<int64_t>(now.tv_usec) - static_cast<int64_t>(r->started.tv_usec);
        if (usecs < 0) {
            secs -= 1;
            usecs += 1000000;
        }
        if (secs < FW_ASYNC_TIMEOUT_SEC) continue;

        char desc[FW_ASYNC_DESC_MAX];
        const char *source = fw_stats_req_describe(r, desc, sizeof desc);
        if (r->kind == FW_REQ_KIND_CNAME)
            snmp_save_fw_stats(r->fname, r->cname, r->ctype, &r->started, &now);
        else
            snmp_save_fw_stats(r->tag, nullptr, 5, &r->started, &now);

        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: %s query expired for stats entry(%s), req(%p), usr data(%p), type(%u), "
                     "state(%d), timeout(%d), started at(%jd.%06ld) now(%jd.%06ld), time "
                     "diff(%jd.%09ld), retries(%u)",
                     fn, source, desc, static_cast<void *>(r),
                     reinterpret_cast<void *>(r->pending_key), static_cast<unsigned>(r->kind),
                     static_cast<int>(r->state), FW_ASYNC_TIMEOUT_SEC,
                     static_cast<intmax_t>(r->started.tv_sec),
                     static_cast<long>(r->started.tv_usec), static_cast<intmax_t>(now.tv_sec),
                     static_cast<long>(now.tv_usec), static_cast<intmax_t>(secs),
                     static_cast<long>(usecs), static_cast<unsigned>(r->retries));
        if (r->kind != 0) {
            logging_event(r->kind == FW_REQ_KIND_CNAME ? SERKAD_LOG_ERR : SERKAD_LOG_DEBUG,
                          "SERKAD_DUCOLIB_READ_FAILURE", 0,
                          "SERKAD_DUCOLIB_READ_FAILURE: %s: failed in %s %s: %u (%s)", fn, source,
                          desc, static_cast<unsigned>(secs), "Operation timed out");
        }
        r->state = FW_REQ_STATE_EXPIRED;
        r->phase = FW_REQ_EXPIRED;
        fw_engine_count(&fw_engine_stats_t::expiries);
        serkad_read_expired(fw_read_kind_of(r));
        if (r->timeout_cb != nullptr) r->timeout_cb(ctx, r, due, inter);
    }

    fw_batch_end_lost();
    daemon_trace(fw_dtf_options, 4, 0, "%s: after timer processing fw_stats_request_count: %d", fn,
                 static_cast<int>(fw_stats_request_count));
    /* A timeout callback that sent its read again has armed the timer 20 s out; the others
     * still pending would wait for that, up to 40 s in all, past the agent's guard time for
     * a held answer. The one-second tick takes its place. */
    if (fw_stats_request_count != 0) (void)fw_engine_timer_clear(FW_TIMER_STATS, ctx);
    if (fw_stats_request_count != 0 && !fw_engine_timer_on(FW_TIMER_STATS)) {
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: entries exist in async stats queue, try again in %lu seconds", fn, 1UL);
        if (fw_engine_timer_set(FW_TIMER_STATS, ctx, fw_async_stat_timer_handler, 1) != 0) {
            logging_event(SERKAD_LOG_ERR, "SNMP_EVLIB_FAILURE", 0,
                          "SNMP_EVLIB_FAILURE: %s: %s (%s)", fn, "evSetTimer", strerror(errno));
        }
    }
}
