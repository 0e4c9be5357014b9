/*
 * fw_async_walk.cpp: the asynchronous page walk over a filter's remote counter list.
 *
 * Each page is an index request (kind 2). A request is born in the deferred queue and is sent
 * only while fewer than FW_ASYNC_REQUEST_MAX requests are pending; otherwise it waits there and
 * the one-second queue timer hands queued requests back, oldest first, while there is room.
 * A send refused for lack of resources counts as sent: the request expires and is retried.
 * An expired page is put back into the queue under its own id (ahead of later requests) and
 * sent again, up to FW_ASYNC_INDEX_RETRIES times.
 *
 *   created -> queue -> pending -> (answer) queue for the next page/type -> ... -> deleted
 *                          |-> (expiry) queue under the same qid -> pending ...
 *
 * Each send carries a new identity (fw_stats_new_identity), so an answer to an earlier send of
 * the same page is told from the answer to the latest one.
 *
 * A filter has at most one walk per index. A walk ends, without touching the store, when its
 * filter is deleted or moved to another index (fw_stats_walks_end, from the store and the
 * notifications); a new walk of a filter that has one running (a refresh, a change) ends the
 * running one and starts again from the first page, since the pages already entered may
 * have changed or been emptied.
 *
 * Invariants: a request is in the queue, in the pending set, or in both only inside one of the
 * moves below; a request whose send fails for good is freed here and never used again.
 */
#include <cstdio>
#include <cstring>

#include "fw_async.h"

uint8_t fw_async_queue_timer_on; /* true while fw_async_queue_timer is set */
evTimerID fw_async_queue_timer;

namespace {

constexpr uint32_t kTraceFlagSlow = 4;

/* Room for one more outstanding read. */
bool pending_has_room(void) {
    return fw_stats_request_count < FW_ASYNC_REQUEST_MAX;
}

fw_stats_req *new_index_request(const char *fname, uint32_t fidx, uint32_t start, uint8_t type,
                                const serkad_time_t *timep, uint32_t retries,
                                uint8_t is_remote_only) {
    fw_stats_req *req = static_cast<fw_stats_req *>(FW_CALLOC(sizeof(fw_stats_req)));
    FW_INSIST(req != NULL);
    req->kind = FW_REQ_KIND_INDEX;
    req->tag = FW_STRDUP(fname);
    FW_INSIST(req->tag != NULL);
    req->walk_fidx = fidx;
    req->counter_type = type;
    req->counter_index = start;
    req->retries = static_cast<uint16_t>(retries & 0xff);
    if (timep != nullptr) req->stamp = *timep;
    req->is_remote_only = is_remote_only;
    return req;
}

/* Sends the page read of a queued request; see get_fw_list_async. */
int send_index_request(const char *fname, uint32_t fidx, uint8_t who, uint8_t op, uint32_t start,
                       uint8_t type, ducolib_msg_list_t **list_out, fw_stats_req *req) {
    static const char fn[] = "get_fw_list_async";
    if (!pending_has_room()) {
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: exceed request list max(%d requests), filter name(%s), filter index(%d), "
                     "counter_index(%u), counter_type(%u)",
                     fn, FW_ASYNC_REQUEST_MAX, fw_text(fname), static_cast<int>(fidx), start,
                     static_cast<unsigned>(type));
        return 0;
    }

    int traced = daemon_trace_flag_is_set(fw_dtf_options, kTraceFlagSlow);
    serkad_system_time_up(&req->started);
    /* A new identity re-keys the record: it must not be linked in the pending set meanwhile. */
    if (fw_stats_lookup(req) == req) fw_stats_remove_entry(req);
    void *identity = reinterpret_cast<void *>(fw_stats_new_identity(req));
    uint8_t send_type = static_cast<uint8_t>(fw_read_type(type));
    uint8_t ext = fw_ext_stats_flag_remote(send_type);
    int rc = ducolib_dfwsm_get_by_index_async(conv_async_cookie, fidx, who, op, start, send_type,
                                              ext, list_out, identity);
    serkad_read_sent(SERKAD_READ_ASYNC_PAGE);
    if (rc != 0) serkad_read_send_failed(SERKAD_READ_ASYNC_PAGE, rc);
    if (traced) {
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: filter name(%s), filter index(%d), counter_index(%u), counter_type(%u), "
                     "request_count(%u), req(%p)",
                     fn, fw_text(fname), static_cast<int>(fidx), start,
                     static_cast<unsigned>(send_type),
                     static_cast<unsigned>(fw_stats_request_count), static_cast<void *>(req));
    }
    if (rc != 0) check_rtsock_rc(fname, rc, "dfw_async");

    if (rc == 0 || fw_rc_is_transient(rc)) {
        req->state = FW_REQ_STATE_SENT;
        req->timeout_cb = serkad_fwstats_async_index_timeout_cb;
        fw_stats_queue_remove_entry(req);
        fw_stats_add(req);
        start_fw_async_stats_timer(&global_ctx);
    } else {
        /* Refused for good: the request ends here. */
        fw_stats_queue_remove_entry(req);
        if (fw_stats_lookup(req) != nullptr) fw_stats_remove_entry(req);
        FW_FREE(req->tag);
        FW_FREE(req);
    }
    return rc;
}

int list_async(const char *fname, uint32_t fidx, uint8_t who, uint8_t op, uint32_t start,
               uint8_t type, ducolib_msg_list_t **list_out, const serkad_time_t *timep,
               uint32_t retries, fw_stats_req *req, uint8_t is_remote_only) {
    if (req == nullptr) {
        req = new_index_request(fname, fidx, start, type, timep, retries, is_remote_only);
        fw_stats_queue_add(req);
        start_fw_async_queue_timer(&global_ctx);
    }
    return send_index_request(fname, fidx, who, op, start, type, list_out, req);
}

void arm_queue_timer(evContext ctx, const char *fn, int priority, const char *what) {
    struct timespec due = __evAddTime(__evNowTime(), __evConsTime(1, 0));
    if (__evSetTimer(ctx, serkad_stats_from_queue, nullptr, due, __evConsTime(0, 0),
                     &fw_async_queue_timer) != 0) {
        logging_event(priority, "SNMP_EVLIB_FAILURE", 0, "SNMP_EVLIB_FAILURE: %s: %s (%s)", fn,
                      what, strerror(errno));
        return;
    }
    fw_async_queue_timer_on = 1;
}

}  // namespace

int get_fw_list_async(const char *fname, uint32_t fidx, uint8_t who, uint8_t op, uint32_t start,
                      uint8_t type, ducolib_msg_list_t **list_out, const serkad_time_t *timep,
                      uint32_t retries, fw_stats_req *req) {
    uint8_t is_remote_only = 0;
    if (req == nullptr) {
        const fw_filter_entry *filter = fw_filter_lookup(fname);
        is_remote_only = filter != nullptr ? filter->is_remote_only : 0;
    }
    return list_async(fname, fidx, who, op, start, type, list_out, timep, retries, req,
                      is_remote_only);
}

int get_fw_list_async_remote_only(const char *fname, uint32_t fidx, uint8_t who, uint8_t op,
                                  uint32_t start, uint8_t type, ducolib_msg_list_t **list_out,
                                  const serkad_time_t *timep, uint32_t retries,
                                  uint8_t is_remote_only) {
    return list_async(fname, fidx, who, op, start, type, list_out, timep, retries, nullptr,
                      is_remote_only ? 1 : 0);
}

void fw_async_walk_release(void) {
    while (fw_stats_req *q = fw_stats_queue_first()) fw_stats_queue_delete_entry(q);
    if (fw_async_queue_timer_on) (void)__evClearTimer(global_ctx, fw_async_queue_timer);
    fw_async_queue_timer_on = 0;
}

void start_fw_async_queue_timer(evContext *ctx) {
    if (fw_async_queue_timer_on) return;
    arm_queue_timer(*ctx, "start_fw_async_queue_timer", SERKAD_LOG_EMERG, "evSetTimer failed");
}

void serkad_stats_from_queue(evContext ctx, void *uap, struct timespec due, struct timespec inter) {
    static const char fn[] = "serkad_stats_from_queue";
    static const char handler[] = "fw_async_queue_timer_handler";
    (void)uap;
    (void)due;
    (void)inter;
    fw_async_queue_timer_on = 0;
    daemon_trace(fw_dtf_options, 7, 0,
                 "%s: Before walk in queue list: stats queue count %d stats request count %d", fn,
                 static_cast<int>(fw_stats_queue_count), static_cast<int>(fw_stats_request_count));

    while (pending_has_room() && fw_stats_queue_count != 0) {
        fw_stats_req *r = fw_stats_queue_first();
        if (r == nullptr) break;
        ducolib_msg_list_t *list = nullptr;
        get_fw_list_async(r->tag, r->walk_fidx, RTSTATS_WHO_REMOTE, DUCOLIB_DFWSM_GET,
                          r->counter_index, r->counter_type, &list, &r->stamp, r->retries, r);
    }

    daemon_trace(fw_dtf_options, 7, 0,
                 "%s: After walk in queue list: stats queue count %d stats request count %d", fn,
                 static_cast<int>(fw_stats_queue_count), static_cast<int>(fw_stats_request_count));
    daemon_trace(fw_dtf_options, 7, 0, "%s: after restarting queued stats request : %d %d", handler,
                 static_cast<int>(fw_stats_request_count), static_cast<int>(fw_stats_queue_count));
    if (fw_stats_queue_count != 0 && !fw_async_queue_timer_on) {
        daemon_trace(fw_dtf_options, 7, 0,
                     "%s: %d entries exist in async stats queue, try again in %lu seconds", handler,
                     static_cast<int>(fw_stats_queue_count), 1UL);
        arm_queue_timer(ctx, handler, SERKAD_LOG_ERR, "evSetTimer");
    }
}

void serkad_fwstats_async_index_timeout_cb(evContext ctx, void *arg, struct timespec due,
                                           struct timespec inter) {
    static const char fn[] = "serkad_fwstats_async_index_timeout_cb";
    static const char retry_fn[] = "next_fw_list_async";
    (void)ctx;
    (void)due;
    (void)inter;
    fw_stats_req *req = static_cast<fw_stats_req *>(arg);
    FW_INSIST(req != NULL);
    req->retries++;

    if (req->retries > FW_ASYNC_INDEX_RETRIES) {
        char desc[FW_ASYNC_DESC_MAX];
        fw_stats_req_describe(req, desc, sizeof desc);
        daemon_trace(fw_dtf_options, 4, 0, "%s: failed in %s %s: %u (%s)", fn,
                     "reaching maximum retries", desc, static_cast<unsigned>(req->retries), "");
        fw_stats_delete_entry(req);
        return;
    }
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: timeout and retry on req(%p), usr_data(%p), filter(%s), fidx(%d), "
                 "counter_index(%u), counter_type(%u), retries(%u)",
                 fn, static_cast<void *>(req), reinterpret_cast<void *>(req->pending_key),
                 fw_text(req->tag), static_cast<int>(req->walk_fidx), req->counter_index,
                 static_cast<unsigned>(req->counter_type), static_cast<unsigned>(req->retries));

    /* The retry may free the request: keep what the traces need. */
    char *ntag = FW_STRDUP(fw_text(req->tag));
    FW_INSIST(ntag != NULL);
    const uint32_t fidx = req->walk_fidx;
    const uint32_t index = req->counter_index;
    const uint8_t type = req->counter_type;
    const serkad_time_t stamp = req->stamp;
    const uint32_t retries = req->retries;

    const fw_filter_entry *filter = fw_filter_lookup(ntag);
    if (filter != nullptr && filter->index != fidx) {
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: On retry fw_filter_lookup failed on filter name(%s), filter_index(%d), "
                     "counter_type(%u), counter_index(%u)",
                     retry_fn, ntag, static_cast<int>(fidx), static_cast<unsigned>(type), index);
    } else {
        if (fw_stats_lookup(req) != nullptr) fw_stats_remove_entry(req);
        fw_stats_queue_add_with_qid(req, req->qid);
        fw_engine_stats.retries++;
        serkad_read_retried(SERKAD_READ_ASYNC_PAGE);
        ducolib_msg_list_t *list = nullptr;
        int rc = get_fw_list_async(ntag, fidx, RTSTATS_WHO_REMOTE, DUCOLIB_DFWSM_GET, index, type,
                                   &list, &stamp, retries, req);
        if (rc != 0) {
            daemon_trace(fw_dtf_options, 4, 0,
                         "%s: get_fw_list_async failed on filter name(%s), filter_index(%d), "
                         "counter_type(%u), counter_index(%u)",
                         retry_fn, ntag, static_cast<int>(fidx), static_cast<unsigned>(type),
                         index);
        }
    }
    FW_FREE(ntag);
}

namespace {

bool walk_matches(const fw_stats_req *r, const char *name, uint32_t index, int any_index) {
    return (any_index || r->walk_fidx == index) && r->tag != nullptr && strcmp(r->tag, name) == 0;
}

/* No index request pending or queued: no walk runs. */
bool no_walks(void) {
    return fw_stats_request_count == fw_stats_cname_request_count() && fw_stats_queue_count == 0;
}

/* Ends the walk of r, unless its answer is being entered: then it ends when that is done. */
void end_walk(fw_stats_req *r) {
    if (fw_stats_completing_walk() == r)
        r->walk_ended = 1;
    else
        fw_stats_delete_entry(r);
}

/* Calls f on every index request of a walk not yet ended, pending or queued; f may end it. */
template <typename F>
void each_running_walk(F f) {
    for (fw_stats_req *r = fw_stats_first(), *next = nullptr; r != nullptr; r = next) {
        next = fw_stats_next_entry(r);
        if (r->kind == FW_REQ_KIND_INDEX && !r->walk_ended) f(r);
    }
    for (fw_stats_req *r = fw_stats_queue_first(), *next = nullptr; r != nullptr; r = next) {
        next = fw_stats_queue_next_entry(r);
        if (r->kind == FW_REQ_KIND_INDEX && !r->walk_ended) f(r);
    }
}

}  // namespace

uint32_t fw_stats_walks_end(const char *name, uint32_t index, int any_index, int restarted) {
    static const char fn[] = "fw_stats_walks_end";
    if (name == nullptr || no_walks()) return 0;
    uint32_t ended = 0;
    each_running_walk([&](fw_stats_req *r) {
        if (!walk_matches(r, name, index, any_index)) return;
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: %s walk of filter name(%s), filter index(%d), counter_type(%u), "
                     "counter_index(%u)",
                     fn, restarted ? "restarting" : "ending", name, static_cast<int>(r->walk_fidx),
                     static_cast<unsigned>(r->counter_type), r->counter_index);
        ended++;
        end_walk(r);
    });
    (restarted ? fw_engine_stats.walks_restarted : fw_engine_stats.walks_ended) += ended;
    return ended;
}

int fw_stats_walk_running(const char *name, uint32_t index) {
    if (name == nullptr || no_walks()) return 0;
    bool running = false;
    each_running_walk(
        [&](fw_stats_req *r) { running = running || walk_matches(r, name, index, 0); });
    return running ? 1 : 0;
}

void fw_stats_walks_end_all(void) {
    each_running_walk([](fw_stats_req *r) {
        fw_engine_stats.walks_restarted++;
        end_walk(r);
    });
}
