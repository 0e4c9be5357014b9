/*
 * fw_async_answer.cpp: the response callback of every asynchronous read, and the engine's
 * teardown.
 *
 * The callback finds the request an answer belongs to (pending, or queued for a retry after an
 * expiry), marks it answered and hands it to its kind: a counter-name request saves both
 * halves and resumes its held SNMP answer (fw_async_cname.cpp); an index request enters the
 * page's counters and goes on to the next page or counter type (fw_async_walk.cpp); a batch's
 * page saves its counters and resumes the rows parked for it (fw_async_batch.cpp). An answer
 * that belongs to no request is counted and dropped; its lists are released all the same.
 */
#include "fw_async.h"

namespace {

/*
 * The pending request whose latest send has this identity, or one that expired and waits
 * queued for its retry (moved back to pending). Anything else is dropped and counted: an
 * identity given to an earlier send (a page sent again, an answer that came twice, a request
 * since completed or freed) is a stale answer, one never given is unknown.
 */
fw_stats_req *find_answered(const char *fn, void *identity) {
    fw_stats_req *req = fw_stats_lookup_identity(identity);
    if (req != nullptr) return req;
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: req(%p), usr_data(%p) lookup failed in the request list", fn, nullptr,
                 identity);
    const uintptr_t id = reinterpret_cast<uintptr_t>(identity);
    for (fw_stats_req *q = fw_stats_queue_first(); q != nullptr; q = fw_stats_queue_next_entry(q)) {
        if (q->pending_key == id && q->state == FW_REQ_STATE_EXPIRED) {
            fw_stats_queue_remove_entry(q);
            fw_stats_add(q);
            return q;
        }
    }
    if (fw_stats_identity_was_sent(identity)) {
        fw_engine_count(&fw_engine_stats_t::stale_answers);
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: usr_data(%p) answers an earlier send, stale answer dropped", fn,
                     identity);
    } else {
        fw_engine_count(&fw_engine_stats_t::unknown_identities);
        daemon_trace(fw_dtf_options, 4, 0, "%s: usr_data(%p) was never sent, answer dropped", fn,
                     identity);
    }
    return nullptr;
}

}  // namespace

void serkad_fwstats_async_handler_cb(ducolib_handle_t *h, void *arg, void *msg) {
    static const char fn[] = "serkad_fwstats_async_handler_cb";
    (void)arg;
    void **entry = static_cast<void **>(FW_CALLOC(sizeof(void *)));
    FW_INSIST(entry != NULL);
    ducolib_msg_list_t *remote_list = nullptr;
    uint16_t sreq_flags = 0;

    int rc = ducolib_dfwsm_get_async_cb(h, msg, &remote_list, 0, &sreq_flags, entry);
    if (rc != 0) {
        logging_event(SERKAD_LOG_ERR, "SERKAD_DUCOLIB_READ_FAILURE", 0,
                      "SERKAD_DUCOLIB_READ_FAILURE: %s: failed in %s %s: %u (%s)", fn,
                      "ducolib_dfwlm_get_async_cb call", "sreq_flags",
                      static_cast<unsigned>(sreq_flags), strerror(rc));
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: ducolib_dfwlm_get_async_cb call failed usr_data(%p), sreq_flags(%u), "
                     "error(%s)",
                     fn, *entry, static_cast<unsigned>(sreq_flags), strerror(rc));
        if (fw_stats_req *req = fw_stats_lookup_identity(*entry); req != nullptr) {
            serkad_time_t now{};
            serkad_system_time_up(&now);
            serkad_read_answered(fw_read_kind_of(req), &req->started, &now);
            serkad_read_failed(fw_read_kind_of(req), rc);
            /* Index requests keep their expiry and its retries; a batch's rows are read by
             * name instead of its page. */
            if (req->kind == FW_REQ_KIND_CNAME) {
                req->phase = FW_REQ_ANSWERED;
                fw_async_cname_failed(req, rc);
            } else if (req->kind == FW_REQ_KIND_PAGE) {
                req->phase = FW_REQ_ANSWERED;
                fw_batch_page_failed(req, rc);
            }
        }
    } else if (*entry == nullptr) {
        fw_engine_count(&fw_engine_stats_t::unknown_identities);
        daemon_trace(fw_dtf_options, 4, 0, "%s: usr_data get failed: sreq_flags(%u)", fn,
                     static_cast<unsigned>(sreq_flags));
    } else if (fw_stats_req *req = find_answered(fn, *entry); req != nullptr) {
        char desc[FW_ASYNC_DESC_MAX];
        const char *source = fw_stats_req_describe(req, desc, sizeof desc);
        serkad_time_t now{};
        serkad_system_time_up(&now);
        serkad_read_answered(fw_read_kind_of(req), &req->started, &now);
        if (sreq_flags != 0) {
            serkad_read_failed(fw_read_kind_of(req), sreq_flags);
            logging_event(SERKAD_LOG_ERR, "SERKAD_DUCOLIB_READ_FAILURE", 0,
                          "SERKAD_DUCOLIB_READ_FAILURE: %s: failed in %s %s: %u (%s)", fn, source,
                          desc, static_cast<unsigned>(sreq_flags), "sreq_flags");
            daemon_trace(fw_dtf_options, 4, 0,
                         "%s: %s failed in ducolib_dfwlm_get_async_cb entry(%s), sreq_flags(%u), "
                         "remote_dfwsm_list(%p)",
                         fn, source, desc, static_cast<unsigned>(sreq_flags),
                         static_cast<void *>(remote_list));
        }
        if (req->kind == FW_REQ_KIND_CNAME) {
            req->phase = FW_REQ_ANSWERED;
            fw_async_cname_answered(req, remote_list);
        } else if (req->kind == FW_REQ_KIND_INDEX) {
            req->phase = FW_REQ_ANSWERED;
            fw_async_index_answered(req, remote_list);
        } else if (req->kind == FW_REQ_KIND_PAGE) {
            req->phase = FW_REQ_ANSWERED;
            fw_batch_page_answered(req, remote_list);
        }
    }

    if (remote_list != nullptr) ducolib_msg_list_free(h, remote_list);
    FW_FREE(entry);
}

void fw_async_release(void) {
    fw_stats_delete_all_entries();
    while (fw_stats_req *q = fw_stats_queue_first()) fw_stats_queue_delete_entry(q);
    fw_batch_release();
    fw_engine_release();
}
