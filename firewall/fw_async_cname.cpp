/*
 * fw_async_cname.cpp: the asynchronous read of one counter by name, for the counter table.
 *
 * The fetch front end sends only the remote read and registers a heap copy of the caller's
 * request template (fw_stats_req_new): the copy owns its names and its fw_ptrs pair, the
 * template borrows the store's name buffers and never enters the engine. The answer saves
 * both halves and resumes the held SNMP answer; an answer with an error, or an expiry, resumes
 * it from the values cached before.
 *
 * Invariant: a completion re-checks that the filter and counter are still the same entries
 * before it touches them or resumes an answer; a request whose counter changed is deleted
 * without resuming.
 */
#include "fw_async.h"

namespace {

/* Same filter and counter entries as when the request was made; traces a mismatch. */
fw_filter_entry *matching_filter(const char *fn, const fw_stats_req *req, trace_handle_t th,
                                 int level) {
    fw_filter_entry *found = fw_filter_lookup(req->fname);
    fw_filter_entry *mine = req->ptrs != nullptr ? req->ptrs->filter : nullptr;
    if (found == nullptr || found != mine) {
        daemon_trace(th, level, 0, "%s: filter not matched, filter: %s, fw_entry(%p) filter(%p)",
                     fn, fw_text(req->fname), static_cast<void *>(found),
                     static_cast<void *>(mine));
        return nullptr;
    }
    return found;
}

fw_counter_entry *matching_counter(const char *fn, fw_filter_entry *filter, const fw_stats_req *req,
                                   trace_handle_t th, int level) {
    fw_counter_entry *found = nullptr;
    if (req->cname != nullptr)
        found = fw_counter_lookup_name(&filter->counters, req->cname,
                                       fw_counter_int_type_to_ext_type(req->ctype));
    fw_counter_entry *mine = req->ptrs->counter;
    if (found == nullptr || found != mine) {
        daemon_trace(th, level, 0,
                     "%s: counter not matched, counter: %s, fw_counter(%p) counter(%p)", fn,
                     fw_text(req->cname), static_cast<void *>(found), static_cast<void *>(mine));
        return nullptr;
    }
    return found;
}

/* Sends the remote read by name of req's counter under `identity`, counted as sent, and when
 * refused counted so, reported and answered from the cache: 0 or the library's code. */
int send_name_read(fw_stats_req *req, void *identity) {
    const uint32_t send_type = fw_read_type(req->ctype);
    ducolib_msg_list_t *unused = nullptr;
    int rc = ducolib_dfwsm_get_by_filter_index_counter_name_async(
        conv_async_cookie, req->fidx, req->cname, RTSTATS_WHO_REMOTE,
        static_cast<uint8_t>(send_type & 0xff), &unused, fw_ext_stats_flag_remote(send_type),
        identity);
    serkad_read_sent(SERKAD_READ_ASYNC_NAME);
    if (rc != 0) {
        serkad_read_send_failed(SERKAD_READ_ASYNC_NAME, rc);
        serkad_answer_cached(SERKAD_CACHED_NOT_SENT);
        check_rtsock_rc(req->fname, rc, req->cname);
    }
    return rc;
}

/* The row's read is outstanding (sent, or parked on a batch): both records say so, and the
 * heap copy joins the pending set under the statistics timer. */
void register_outstanding(fw_stats_req *req, fw_stats_req *caller) {
    req->state = FW_REQ_STATE_SENT;
    caller->state = FW_REQ_STATE_SENT;
    req->timeout_cb = serkad_fwstats_async_cname_timeout_cb;
    fw_stats_add(req);
    start_fw_async_stats_timer(&global_ctx);
}

}  // namespace

void fw_async_cname_answered(fw_stats_req *req, ducolib_msg_list_t *remote_list) {
    static const char fn[] = "serkad_fwstats_async_cname_handler_cb";
    fw_filter_entry *filter = matching_filter(fn, req, fw_dtf_options, 7);
    if (filter == nullptr || matching_counter(fn, filter, req, fw_dtf_options, 7) == nullptr) {
        fw_stats_delete_entry(req);
        return;
    }

    int traced = fw_async_slow_traced();
    serkad_time_t now{};
    serkad_system_time_up(&now);
    snmp_save_fw_stats(req->fname, req->cname, req->ctype, &req->started, &now);
    fw_async_check_slow(traced, &req->started, &now, req->fname);

    ducolib_msg_list_t *local_list = nullptr;
    if (!filter->is_remote_only) {
        serkad_time_t start{}, end{};
        serkad_system_time_up(&start);
        int rc = get_counter_list(filter, req->fname, req->cname, req->fidx, RTSTATS_WHO_LOCAL,
                                  req->ctype, &local_list);
        serkad_system_time_up(&end);
        if (rc == 0) snmp_save_fw_stats(req->fname, req->cname, req->ctype, &start, &end);
        fw_async_check_slow(traced, &start, &end, req->fname);
        if (rc != 0) {
            daemon_trace(fw_dtf_options, 4, 0,
                         "%s: RTSTATS_WHO_LOCAL stats error, req(%p) fname(%s) cname(%s) "
                         "ctype(%u)",
                         fn, static_cast<void *>(req), fw_text(req->fname), fw_text(req->cname),
                         static_cast<unsigned>(req->ctype));
            check_rtsock_rc(req->fname, rc, "dfw_async_cname_local");
        }
    }

    save_fw_data(req->ptrs, req->fname, req->cname, req->ctype, local_list, remote_list,
                 &req->stamp);
    daemon_trace(fw_dtf_options, 4, 0, "%s: req(%p), fname(%s), fidx(%u), cname(%s), ctype(%u)", fn,
                 static_cast<void *>(req), fw_text(req->fname), req->fidx, fw_text(req->cname),
                 static_cast<unsigned>(req->ctype));
    if (fw_stats_lookup(req) != nullptr) snmpEntry_continue_oev(req->oevs, req);
    fw_stats_delete_entry(req);
    if (local_list != nullptr) ducolib_msg_list_free(fw_cookie, local_list);
}

/*
 * A counter-name read answered with an error (`rc` from the decode): no answer is coming, so
 * the held SNMP answer resumes at once with the values cached before, as an expiry would 20 s
 * later. A transient code is counted as a fetch refused for lack of resources. Index requests
 * keep their expiry and its retries.
 */
void fw_async_cname_failed(fw_stats_req *req, int rc) {
    static const char fn[] = "serkad_fwstats_async_cname_handler_cb";
    if (fw_rc_is_transient(rc)) mib2_stats[MIB2_STATS_RESOURCE]++;
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: read failed, answered from the cache: req(%p), fname(%s), fidx(%u), "
                 "cname(%s), ctype(%u), error(%s)",
                 fn, static_cast<void *>(req), fw_text(req->fname), req->fidx, fw_text(req->cname),
                 static_cast<unsigned>(req->ctype), strerror(rc));
    fw_filter_entry *filter = matching_filter(fn, req, fw_dtf_options, 7);
    if (filter != nullptr && matching_counter(fn, filter, req, fw_dtf_options, 7) != nullptr) {
        serkad_answer_cached(SERKAD_CACHED_FAILED);
        snmpEntry_continue_oev(req->oevs, req);
    }
    fw_stats_delete_entry(req);
}

fw_stats_req *try_fw_stats(fw_stats_req *req) {
    if (req == nullptr) return nullptr;
    int rc = get_fw_data_async(req->ptrs, req->reqflag, req);
    fw_stats_req *result = rc == 0 ? req : nullptr;
    if (req->wantsflag & FW_REQ_WANT_OUTSTANDING) return result;

    req->state = FW_REQ_STATE_NOWAIT;
    if (rc == 0 || rc == ENOENT) return result;
    if (fw_rc_is_transient(rc)) {
        mib2_stats[MIB2_STATS_RESOURCE]++;
        return result;
    }
    const char *fname = "";
    char *cname = nullptr;
    if (req->ptrs != nullptr && req->ptrs->filter != nullptr)
        fname = fw_filter_name(req->ptrs->filter);
    if (req->ptrs != nullptr && req->ptrs->counter != nullptr) {
        uint16_t mib_type = 0;
        if (fw_counter_components(req->ptrs->counter, &cname, &mib_type) != 0) cname = nullptr;
    }
    logging_event(SERKAD_LOG_ERR, "SNMP_GET_ERROR2", 0,
                  "SNMP_GET_ERROR2: %s %s failed for %s: index1 %s index2 %s (%s)", "try_fw_stats",
                  "get", "firewall filter/counter", fw_text(fname), fw_text(cname), strerror(rc));
    return result;
}

int get_fw_data_internal(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req) {
    serkad_time_t now = {0, 0};
    serkad_system_time_up(&now);
    fw_fetch_names names;
    int rc = fw_fetch_prepare(fptrs, reqflag, req, &now, &names);
    if (rc != 0) return rc > 0 ? 0 : -1;
    if (req == nullptr) return fw_fetch_sync(fptrs, names.fname, names.cname, names.type, &now);

    rc = fw_stats_dispatch_cname(fptrs, req, &names);
    if (rc == 0) return 0;
    daemon_trace(fw_dtf_options, 4, 0, "%s: re-freshing-3 firewall data ", "get_fw_data_internal");
    return rc;
}

int get_fw_data_async(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req) {
    if (req == nullptr) return 0;
    return get_fw_data_internal(fptrs, reqflag, req);
}

int fw_stats_dispatch_cname(fw_ptrs *fptrs, fw_stats_req *caller, const fw_fetch_names *names) {
    static const char fn[] = "get_counter_list_async";
    FW_INSIST(fptrs != NULL && fptrs->counter != NULL);
    const uint16_t type = names->type;
    caller->kind = FW_REQ_KIND_CNAME;
    caller->fname = names->fname;
    caller->cname = names->cname;
    caller->fidx = fptrs->counter->filter_index;
    caller->ctype = type;

    /* The heap copy owns its pair and names; it never shares the template's links. */
    fw_stats_req fields = *caller;
    fields.ptrs = fptrs;
    fw_stats_req *req = fw_stats_req_new(&fields, names->fname, names->cname, nullptr);

    int traced = fw_async_slow_traced();
    serkad_system_time_up(&req->started);
    req->store_gen = fw_store_generation();
    caller->store_gen = req->store_gen; /* names its held row by its pair, not by its names */

    if (type > 255) {
        daemon_trace(fw_dtf_options, 5, 0, "%s: illegal counter type: %u", fn,
                     static_cast<unsigned>(type));
        fw_stats_req_release(req);
        return -1;
    }

    req->wantsflag |= FW_REQ_WANT_SENT;
    caller->wantsflag |= FW_REQ_WANT_SENT;
    /* A walk's stale row waits for a page of its filter instead of a read of its own. */
    if (caller->walk_step && fw_batch_park(req)) {
        register_outstanding(req, caller);
        return 0;
    }
    int rc = send_name_read(req, reinterpret_cast<void *>(fw_stats_new_identity(req)));
    if (rc != 0) {
        req->wantsflag &= ~FW_REQ_WANT_OUTSTANDING;
        caller->wantsflag &= ~FW_REQ_WANT_OUTSTANDING;
        if (rc == ENOENT) {
            logging_event(SERKAD_LOG_ERR, "SERKAD_DUCOLIB_READ_FAILURE", 0,
                          "SERKAD_DUCOLIB_READ_FAILURE: %s: failed in %s %s: %u (%s)", fn,
                          "reading counter names", req->fname, req->fidx, strerror(ENOENT));
        }
    }

    if (req->wantsflag & FW_REQ_WANT_OUTSTANDING) {
        register_outstanding(req, caller);
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: << async dispatched fw stats async for filter(%s), counter(%s), "
                     "fidx(%d), who(%d), counter type(%d), rc(%d), req(%p), errno(%d), "
                     "wantsflag(%x), state(%d)",
                     fn, req->fname, req->cname, static_cast<int>(req->fidx), RTSTATS_WHO_REMOTE,
                     static_cast<int>(type), rc, static_cast<void *>(req), errno, req->wantsflag,
                     static_cast<int>(req->state));
    } else {
        if (traced) {
            serkad_time_t now{};
            serkad_system_time_up(&now);
            fw_async_check_slow(traced, &req->started, &now, req->fname);
        }
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: << sync dispatched filter(%s), counter(%s), fidx(%d), who(%d), counter "
                     "type(%d), rc(%d), req(%p), errno(%d), wantsflag(%x), state(%d)",
                     fn, req->fname, req->cname, static_cast<int>(req->fidx), RTSTATS_WHO_REMOTE,
                     static_cast<int>(type), rc, static_cast<void *>(req), errno, req->wantsflag,
                     static_cast<int>(req->state));
        fw_stats_req_release(req);
    }
    return rc;
}

void fw_async_cname_read_alone(fw_stats_req *req) {
    static const char fn[] = "get_counter_list_async";
    fw_engine_count(&fw_engine_stats_t::rows_read_alone);
    serkad_time_t now{};
    serkad_system_time_up(&now);
    if (now.tv_sec - req->started.tv_sec >= FW_ASYNC_TIMEOUT_SEC) return;
    fw_filter_entry *filter = matching_filter(fn, req, fw_dtf_options, 7);
    if (filter == nullptr || matching_counter(fn, filter, req, fw_dtf_options, 7) == nullptr) {
        fw_stats_delete_entry(req);
        return;
    }
    int rc = send_name_read(req, reinterpret_cast<void *>(req->pending_key));
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: << async dispatched after its batch for filter(%s), counter(%s), fidx(%d), "
                 "who(%d), counter type(%d), rc(%d), req(%p)",
                 fn, req->fname, req->cname, static_cast<int>(req->fidx), RTSTATS_WHO_REMOTE,
                 static_cast<int>(req->ctype), rc, static_cast<void *>(req));
    if (rc == 0) return;
    if (req->oevs != nullptr) snmpEntry_continue_oev(req->oevs, req);
    fw_stats_delete_entry(req);
}

void serkad_fwstats_async_cname_timeout_cb(evContext ctx, void *arg, struct timespec due,
                                           struct timespec inter) {
    static const char fn[] = "serkad_fwstats_async_cname_timeout_cb";
    (void)ctx;
    (void)due;
    (void)inter;
    fw_stats_req *req = static_cast<fw_stats_req *>(arg);
    FW_INSIST(req != NULL);
    logging_event(SERKAD_LOG_ERR, "SERKAD_DUCOLIB_READ_FAILURE", 0,
                  "SERKAD_DUCOLIB_READ_FAILURE: %s: failed in %s %s: %u (%s)", fn,
                  fw_text(req->fname), fw_text(req->cname), req->fidx,
                  "firewall stats request time out");
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: timeout on req(%p), usr data(%p), filter name(%s), filter index(%u), "
                 "counter name(%s), counter type(%u)",
                 fn, static_cast<void *>(req), reinterpret_cast<void *>(req->pending_key),
                 fw_text(req->fname), req->fidx, fw_text(req->cname),
                 static_cast<unsigned>(req->ctype));

    fw_filter_entry *filter = matching_filter(fn, req, serkad_dtf_options, 4);
    if (filter == nullptr || matching_counter(fn, filter, req, serkad_dtf_options, 4) == nullptr) {
        fw_stats_delete_entry(req);
        return;
    }
    if (fw_stats_lookup(req) != nullptr) {
        serkad_answer_cached(SERKAD_CACHED_EXPIRED);
        snmpEntry_continue_oev(req->oevs, req);
    }
    fw_stats_delete_entry(req);
}
