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

namespace {

/* Room for one more outstanding read. */
bool pending_has_room(void) {
    return fw_stats_request_count < FW_ASYNC_REQUEST_MAX;
}

fw_stats_req *new_index_request(const char *fname, uint32_t fidx, uint32_t start, uint8_t type,
                                const serkad_time_t *timep, uint32_t retries,
                                uint8_t is_remote_only) {
    fw_stats_req fields{};
    fields.kind = FW_REQ_KIND_INDEX;
    fields.walk_fidx = fidx;
    fields.counter_type = type;
    fields.counter_index = start;
    fields.retries = static_cast<uint16_t>(retries & 0xff);
    if (timep != nullptr) fields.stamp = *timep;
    fields.is_remote_only = is_remote_only;
    return fw_stats_req_new(&fields, nullptr, nullptr, fname);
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

    int traced = fw_async_slow_traced();
    serkad_system_time_up(&req->started);
    /* A new identity re-keys the record: it must not be linked in the pending set meanwhile. */
    if (req->linked & FW_REQ_IN_PENDING) fw_stats_remove_entry(req);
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
        fw_stats_req_release(req);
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
    if (fw_engine_timer_set(FW_TIMER_QUEUE, ctx, serkad_stats_from_queue, 1) != 0) {
        logging_event(priority, "SNMP_EVLIB_FAILURE", 0, "SNMP_EVLIB_FAILURE: %s: %s (%s)", fn,
                      what, strerror(errno));
    }
}

/* The internal type after `type` in the walk order 0, 1, 2, 4; -1 after the last. */
int next_walk_type(uint32_t type) {
    switch (type) {
        case DFW_TYPE_COUNTER:
            return DFW_TYPE_POLICER;
        case DFW_TYPE_POLICER:
            return DFW_TYPE_HPOLICER;
        case DFW_TYPE_HPOLICER:
            return DFW_TYPE_TYPE4;
        default:
            return -1;
    }
}

/* A walk whose filter is stored under another index than the walk's: the filter moved. */
bool walk_filter_moved(const char *fn, const fw_stats_req *req) {
    const fw_filter_entry *filter = req->tag != nullptr ? fw_filter_lookup(req->tag) : nullptr;
    if (filter == nullptr || filter->index == req->walk_fidx) return false;
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: filter name(%s) is stored with filter index(%d), walk of filter index(%d) "
                 "ends",
                 fn, req->tag, static_cast<int>(filter->index), static_cast<int>(req->walk_fidx));
    fw_engine_count(&fw_engine_stats_t::walks_ended);
    return true;
}

}  // namespace

/*
 * Counter objects a page of `count` entries held. A policer read with extended statistics
 * comes back as three entries, a hierarchical policer (and type 4) as two, anything else as
 * one. The count is that of the longer of the two halves, so the divisor follows what the
 * reads asked for: three when the remote read, or the local read made beside it (whose rule
 * also takes the platform model sets), asked for extended statistics. A page of one or two
 * plain policer entries thus still advances the walk, and a local page of three entries per
 * policer does not skip the policers after it.
 */
uint32_t fw_page_objects(uint32_t type, uint32_t count, int local_read) {
    if (type == DFW_TYPE_POLICER && enhanced_policer_configured &&
        (fw_ext_stats_flag_remote(type) || (local_read && fw_ext_stats_flag(type))))
        return count / 3;
    if (type == DFW_TYPE_HPOLICER || type == DFW_TYPE_TYPE4) return count / 2;
    return count;
}

void fw_async_index_answered(fw_stats_req *req, ducolib_msg_list_t *remote_list) {
    static const char fn[] = "serkad_fwstats_async_index_handler_cb";
    if (walk_filter_moved(fn, req)) {
        fw_stats_delete_entry(req);
        return;
    }
    int traced = fw_async_slow_traced();
    /* The request carries what the scan knew: the filter may not be stored yet. */
    uint8_t remote_only = req->is_remote_only;

    serkad_time_t now{};
    serkad_system_time_up(&now);
    snmp_save_fw_stats(req->tag, nullptr, 5, &req->started, &now);
    fw_async_check_slow(traced, &req->started, &now, req->tag);

    ducolib_msg_list_t *local_list = nullptr;
    if (!remote_only) {
        serkad_time_t start{}, end{};
        serkad_system_time_up(&start);
        int rc = get_fw_list(req->tag, req->walk_fidx, RTSTATS_WHO_LOCAL, DUCOLIB_DFWSM_GET,
                             req->counter_index, req->counter_type, &local_list);
        serkad_system_time_up(&end);
        if (rc == 0) snmp_save_fw_stats(req->tag, nullptr, 5, &start, &end);
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: >>async response error_local(%d) for req(%p), filter name(%s), filter "
                     "index(%d), counter_type(%u), counter_index(%u)",
                     fn, rc, static_cast<void *>(req), fw_text(req->tag),
                     static_cast<int>(req->walk_fidx), static_cast<unsigned>(req->counter_type),
                     req->counter_index);
        fw_async_check_slow(traced, &start, &end, req->tag);
        if (rc != 0) check_rtsock_rc(req->tag, rc, "dfw_async_local");
    }

    int32_t count = 0;
    if (local_list != nullptr || remote_list != nullptr) {
        /* Entering the page may delete the filter (a list that cannot be unpacked), which ends
         * this walk: the request, answered meanwhile, is then deleted here, once the store is
         * done with it. */
        fw_filter_add(local_list, remote_list, &count, &req->stamp, req->walk_fidx, req->tag,
                      remote_only);
    } else {
        daemon_trace(fw_dtf_options, 4, 0, "%s: remote_dfwsm_list is NULL for filter(%s)", fn,
                     fw_text(req->tag));
    }
    const bool local_read = local_list != nullptr;
    if (local_list != nullptr) ducolib_msg_list_free(fw_cookie, local_list);
    if (req->walk_ended) {
        fw_stats_delete_entry(req);
        return;
    }

    uint32_t advance =
        count > 0 ? fw_page_objects(req->counter_type, static_cast<uint32_t>(count), local_read)
                  : 0;
    fw_page_size_note(advance);
    if (advance == 0) {
        int next = next_walk_type(req->counter_type);
        if (next < 0) {
            daemon_trace(fw_dtf_options, 4, 0,
                         "%s: completing fw stats filter name(%s), filter_index(%d)", fn,
                         fw_text(req->tag), static_cast<int>(req->walk_fidx));
            fw_store_keep_drop_index(req->walk_fidx); /* the walk learnt the index */
            fw_stats_delete_entry(req);
            return;
        }
        req->counter_index = 0;
        req->counter_type = static_cast<uint8_t>(next);
    } else {
        req->counter_index += advance;
    }

    fw_stats_queue_add(req);
    start_fw_async_queue_timer(&global_ctx);
    fw_stats_remove_entry(req);
}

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

void start_fw_async_queue_timer(evContext *ctx) {
    if (fw_engine_timer_on(FW_TIMER_QUEUE)) return;
    arm_queue_timer(*ctx, "start_fw_async_queue_timer", SERKAD_LOG_EMERG, "evSetTimer failed");
}

void serkad_stats_from_queue(evContext ctx, void *uap, struct timespec due, struct timespec inter) {
    static const char fn[] = "serkad_stats_from_queue";
    static const char handler[] = "fw_async_queue_timer_handler";
    (void)uap;
    (void)due;
    (void)inter;
    fw_engine_timer_fired(FW_TIMER_QUEUE);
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
    if (fw_stats_queue_count != 0 && !fw_engine_timer_on(FW_TIMER_QUEUE)) {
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
        if (req->linked & FW_REQ_IN_PENDING) fw_stats_remove_entry(req);
        fw_stats_queue_add_with_qid(req, req->qid);
        fw_engine_count(&fw_engine_stats_t::retries);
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
    return fw_stats_request_count == fw_stats_cname_request_count() + fw_stats_batch_page_count &&
           fw_stats_queue_count == 0;
}

/* Ends the walk of r, unless its answer is being entered: then it ends when that is done. */
void end_walk(fw_stats_req *r) {
    if (r->phase == FW_REQ_ANSWERED)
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
    fw_engine_count(
        restarted ? &fw_engine_stats_t::walks_restarted : &fw_engine_stats_t::walks_ended, ended);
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
        fw_engine_count(&fw_engine_stats_t::walks_restarted);
        end_walk(r);
    });
}
