/*
 * fw_async_stats.cpp: the asynchronous statistics engine's timer, responses and counter-name
 * fetch.
 *
 * - The statistics timer: armed for 20 s by the first dispatch, then every second while
 *   requests are pending; it expires every request sent 20 whole seconds ago or more and hands
 *   it to the request's own timeout callback.
 * - The response callback: finds the request an answer belongs to (pending, or queued for a
 *   retry after an expiry) and completes it by kind. A counter-name request saves both halves
 *   and resumes its held SNMP answer; an index request enters the page's counters and is
 *   queued again for the next page or counter type, until the walk over types 0, 1, 2, 4 ends.
 *   A counter-name request answered with an error resumes at once from the cache.
 * - The counter-name fetch: sends only the remote read and registers a heap copy of the
 *   caller's request template; the copy owns its names and its fw_ptrs pair.
 *
 * Invariants: a completion re-checks that the filter and counter are still the same entries
 * before it touches them or resumes an answer; every request is freed once, by
 * fw_stats_delete_entry, the deferred queue or the index walk.
 */
#include <cinttypes>
#include <cstdio>

#include "fw_async.h"

uint8_t fw_async_stats_timer_on; /* true while fw_async_stats_timer is set */
evTimerID fw_async_stats_timer;
fw_engine_stats_t fw_engine_stats;
const char *const fw_engine_stats_names[] = {
    "stale_answers", "unknown_identities", "walks_ended", "walks_restarted",
    "retries",       "expiries",           nullptr};
static_assert(sizeof(fw_engine_stats_t) ==
                  (sizeof fw_engine_stats_names / sizeof fw_engine_stats_names[0] - 1) *
                      sizeof(uint64_t),
              "a name for every engine counter");

namespace {

fw_stats_req *fw_completing_walk; /* index request whose answer is being entered */

constexpr uint32_t kTraceFlagSlow = 4;
constexpr uint32_t kWantOutstanding = FW_REQ_WANT_OUTSTANDING;

int slow_reads_traced(void) {
    return daemon_trace_flag_is_set(fw_dtf_options, kTraceFlagSlow);
}

void check_slow(int traced, const serkad_time_t *start, const serkad_time_t *end,
                const char *name) {
    uint32_t elapsed = 0;
    if (traced && wait_too_long(start, end, &elapsed)) trace_rtsock_tmo(name, elapsed);
}

/* Frees a heap copy that was never registered. */
void free_unregistered_copy(fw_stats_req *req) {
    FW_FREE(req->ptrs);
    FW_FREE(req->fname);
    FW_FREE(req->cname);
    FW_FREE(req);
}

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

/* ---- Completions ---- */

void cname_completion(fw_stats_req *req, ducolib_msg_list_t *remote_list) {
    static const char fn[] = "serkad_fwstats_async_cname_handler_cb";
    fw_filter_entry *filter = matching_filter(fn, req, fw_dtf_options, 7);
    if (filter == nullptr || matching_counter(fn, filter, req, fw_dtf_options, 7) == nullptr) {
        fw_stats_delete_entry(req);
        return;
    }

    int traced = slow_reads_traced();
    serkad_time_t now{};
    serkad_system_time_up(&now);
    snmp_save_fw_stats(req->fname, req->cname, req->ctype, &req->started, &now);
    check_slow(traced, &req->started, &now, req->fname);

    ducolib_msg_list_t *local_list = nullptr;
    if (!filter->is_remote_only) {
        serkad_time_t start{}, end{};
        serkad_system_time_up(&start);
        int rc = get_counter_list(filter, req->fname, req->cname, req->fidx, RTSTATS_WHO_LOCAL,
                                  req->ctype, &local_list);
        serkad_system_time_up(&end);
        if (rc == 0) snmp_save_fw_stats(req->fname, req->cname, req->ctype, &start, &end);
        check_slow(traced, &start, &end, req->fname);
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
void cname_error_completion(void *identity, int rc) {
    static const char fn[] = "serkad_fwstats_async_cname_handler_cb";
    fw_stats_req *req = fw_stats_lookup_identity(identity);
    if (req == nullptr || req->kind != FW_REQ_KIND_CNAME) return;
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

/*
 * Counter objects a page of `count` entries held. A policer read with extended statistics
 * comes back as three entries, a hierarchical policer (and type 4) as two, anything else as
 * one. The count is that of the longer of the two halves, so the divisor follows what the
 * reads asked for: three when the remote read, or the local read made beside it (whose rule
 * also takes the platform model sets), asked for extended statistics. A page of one or two
 * plain policer entries thus still advances the walk, and a local page of three entries per
 * policer does not skip the policers after it.
 */
uint32_t page_objects(uint32_t type, uint32_t count, bool local_read) {
    if (type == DFW_TYPE_POLICER && enhanced_policer_configured &&
        (fw_ext_stats_flag_remote(type) || (local_read && fw_ext_stats_flag(type))))
        return count / 3;
    if (type == DFW_TYPE_HPOLICER || type == DFW_TYPE_TYPE4) return count / 2;
    return count;
}

/* A walk whose filter is stored under another index than the walk's: the filter moved. */
bool walk_filter_moved(const char *fn, const fw_stats_req *req) {
    const fw_filter_entry *filter = req->tag != nullptr ? fw_filter_lookup(req->tag) : nullptr;
    if (filter == nullptr || filter->index == req->walk_fidx) return false;
    daemon_trace(fw_dtf_options, 4, 0,
                 "%s: filter name(%s) is stored with filter index(%d), walk of filter index(%d) "
                 "ends",
                 fn, req->tag, static_cast<int>(filter->index), static_cast<int>(req->walk_fidx));
    fw_engine_stats.walks_ended++;
    return true;
}

void index_completion(fw_stats_req *req, ducolib_msg_list_t *remote_list) {
    static const char fn[] = "serkad_fwstats_async_index_handler_cb";
    if (walk_filter_moved(fn, req)) {
        fw_stats_delete_entry(req);
        return;
    }
    int traced = slow_reads_traced();
    /* The request carries what the scan knew: the filter may not be stored yet. */
    uint8_t remote_only = req->is_remote_only;

    serkad_time_t now{};
    serkad_system_time_up(&now);
    snmp_save_fw_stats(req->tag, nullptr, 5, &req->started, &now);
    check_slow(traced, &req->started, &now, req->tag);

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
        check_slow(traced, &start, &end, req->tag);
        if (rc != 0) check_rtsock_rc(req->tag, rc, "dfw_async_local");
    }

    int32_t count = 0;
    if (local_list != nullptr || remote_list != nullptr) {
        /* Entering the page may delete the filter (a list that cannot be unpacked), which ends
         * this walk: it is then deleted here, once the store is done with it. */
        fw_completing_walk = req;
        fw_filter_add(local_list, remote_list, &count, &req->stamp, req->walk_fidx, req->tag,
                      remote_only);
        fw_completing_walk = nullptr;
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
        count > 0 ? page_objects(req->counter_type, static_cast<uint32_t>(count), local_read) : 0;
    if (advance == 0) {
        int next = next_walk_type(req->counter_type);
        if (next < 0) {
            daemon_trace(fw_dtf_options, 4, 0,
                         "%s: completing fw stats filter name(%s), filter_index(%d)", fn,
                         fw_text(req->tag), static_cast<int>(req->walk_fidx));
            fw_cache_carry_drop_index(req->walk_fidx); /* the walk learnt the index */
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
        fw_engine_stats.stale_answers++;
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: usr_data(%p) answers an earlier send, stale answer dropped", fn,
                     identity);
    } else {
        fw_engine_stats.unknown_identities++;
        daemon_trace(fw_dtf_options, 4, 0, "%s: usr_data(%p) was never sent, answer dropped", fn,
                     identity);
    }
    return nullptr;
}

}  // namespace

fw_stats_req *fw_stats_completing_walk(void) {
    return fw_completing_walk;
}

const char *fw_stats_req_describe(const fw_stats_req *req, char *desc, size_t size) {
    if (size == 0) return "";
    desc[0] = '\0';
    if (req == nullptr) return "";
    if (req->kind == FW_REQ_KIND_CNAME) {
        snprintf(desc, size, "%s(%s)", fw_text(req->fname), fw_text(req->cname));
        return "get_counter_list_async";
    }
    if (req->kind == FW_REQ_KIND_INDEX) {
        snprintf(desc, size, "%s(%u,%u)", fw_text(req->tag),
                 static_cast<unsigned>(req->counter_type), req->counter_index);
        return "get_fw_list_async";
    }
    return "";
}

/* ---- Statistics timer ---- */

void fw_async_release(void) {
    fw_stats_delete_all_entries();
    fw_async_walk_release();
    fw_stats_release_root();
    fw_stats_queue_release_root();
    if (fw_async_stats_timer_on) (void)__evClearTimer(global_ctx, fw_async_stats_timer);
    fw_async_stats_timer_on = 0;
    fw_engine_stats = {};
}

void start_fw_async_stats_timer(evContext *ctx) {
    if (fw_async_stats_timer_on) return;
    struct timespec due = __evAddTime(__evNowTime(), __evConsTime(FW_ASYNC_TIMEOUT_SEC, 0));
    if (__evSetTimer(*ctx, fw_async_stat_timer_handler, nullptr, due, __evConsTime(0, 0),
                     &fw_async_stats_timer) != 0) {
        logging_event(SERKAD_LOG_EMERG, "SNMP_EVLIB_FAILURE", 0, "SNMP_EVLIB_FAILURE: %s: %s (%s)",
                      "start_fw_async_stats_timer", "evSetTimer failed", strerror(errno));
        return;
    }
    fw_async_stats_timer_on = 1;
}

void fw_async_stat_timer_handler(evContext ctx, void *uap, struct timespec due,
                                 struct timespec inter) {
    static const char fn[] = "fw_async_stat_timer_handler";
    (void)uap;
    daemon_trace(fw_dtf_options, 4, 0, "%s", "");
    daemon_trace(fw_dtf_options, 4, 0, "%s: start fw_stats_request_count(%d)", fn,
                 static_cast<int>(fw_stats_request_count));
    fw_async_stats_timer_on = 0;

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
        else if (r->kind == FW_REQ_KIND_INDEX)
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
        if (r->kind == FW_REQ_KIND_INDEX || r->kind == FW_REQ_KIND_CNAME) {
            logging_event(r->kind == FW_REQ_KIND_INDEX ? SERKAD_LOG_DEBUG : SERKAD_LOG_ERR,
                          "SERKAD_DUCOLIB_READ_FAILURE", 0,
                          "SERKAD_DUCOLIB_READ_FAILURE: %s: failed in %s %s: %u (%s)", fn, source,
                          desc, static_cast<unsigned>(secs), "Operation timed out");
        }
        r->state = FW_REQ_STATE_EXPIRED;
        fw_engine_stats.expiries++;
        serkad_read_expired(fw_read_kind_of(r));
        if (r->timeout_cb != nullptr) r->timeout_cb(ctx, r, due, inter);
    }

    daemon_trace(fw_dtf_options, 4, 0, "%s: after timer processing fw_stats_request_count: %d", fn,
                 static_cast<int>(fw_stats_request_count));
    /* A timeout callback that sent its read again has armed the timer 20 s out; the others
     * still pending would wait for that, up to 40 s in all, past the agent's guard time for
     * a held answer. The one-second tick takes its place. */
    if (fw_stats_request_count != 0 && fw_async_stats_timer_on &&
        __evClearTimer(ctx, fw_async_stats_timer) == 0) {
        fw_async_stats_timer_on = 0;
    }
    if (fw_stats_request_count != 0 && !fw_async_stats_timer_on) {
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: entries exist in async stats queue, try again in %lu seconds", fn, 1UL);
        struct timespec again = __evAddTime(__evNowTime(), __evConsTime(1, 0));
        if (__evSetTimer(ctx, fw_async_stat_timer_handler, nullptr, again, __evConsTime(0, 0),
                         &fw_async_stats_timer) != 0) {
            logging_event(SERKAD_LOG_ERR, "SNMP_EVLIB_FAILURE", 0,
                          "SNMP_EVLIB_FAILURE: %s: %s (%s)", fn, "evSetTimer", strerror(errno));
        } else {
            fw_async_stats_timer_on = 1;
        }
    }
}

/* ---- Responses ---- */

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
        }
        if (*entry != nullptr) cname_error_completion(*entry, rc);
    } else if (*entry == nullptr) {
        fw_engine_stats.unknown_identities++;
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
        if (req->kind == FW_REQ_KIND_CNAME)
            cname_completion(req, remote_list);
        else if (req->kind == FW_REQ_KIND_INDEX)
            index_completion(req, remote_list);
    }

    if (remote_list != nullptr) ducolib_msg_list_free(h, remote_list);
    FW_FREE(entry);
}

/* ---- Asynchronous fetch by counter name ---- */

fw_stats_req *try_fw_stats(fw_stats_req *req) {
    if (req == nullptr) return nullptr;
    int rc = get_fw_data_async(req->ptrs, req->reqflag, req);
    fw_stats_req *result = rc == 0 ? req : nullptr;
    if (req->wantsflag & kWantOutstanding) return result;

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

    rc = fw_stats_dispatch_cname(fptrs, reqflag, req, names.fname, names.cname, names.type);
    if (rc == 0) return 0;
    daemon_trace(fw_dtf_options, 4, 0, "%s: re-freshing-3 firewall data ", "get_fw_data_internal");
    return rc;
}

int get_fw_data_async(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req) {
    if (req == nullptr) return 0;
    return get_fw_data_internal(fptrs, reqflag, req);
}

int fw_stats_dispatch_cname(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *caller,
                            const char *fname, const char *cname, uint16_t type) {
    static const char fn[] = "get_counter_list_async";
    (void)reqflag;
    FW_INSIST(fptrs != NULL && fptrs->counter != NULL);
    caller->kind = FW_REQ_KIND_CNAME;
    caller->fname = const_cast<char *>(fname);
    caller->cname = const_cast<char *>(cname);
    caller->fidx = fptrs->counter->filter_index;
    caller->ctype = type;

    /* The heap copy owns its pair and names; it never shares the template's links. */
    fw_stats_req *req = static_cast<fw_stats_req *>(FW_MALLOC(sizeof(fw_stats_req)));
    FW_INSIST(req != NULL);
    memcpy(req, caller, sizeof *req);
    memset(&req->pending_node, 0, sizeof req->pending_node);
    memset(&req->queue_node, 0, sizeof req->queue_node);
    req->pending_key = 0;
    req->ptrs = static_cast<fw_ptrs *>(FW_MALLOC(sizeof(fw_ptrs)));
    FW_INSIST(req->ptrs != NULL);
    *req->ptrs = *fptrs;
    req->fname = FW_STRDUP(fname);
    FW_INSIST(req->fname != NULL);
    req->cname = FW_STRDUP(cname);
    FW_INSIST(req->cname != NULL);

    int traced = slow_reads_traced();
    serkad_system_time_up(&req->started);

    if (type > 255) {
        daemon_trace(fw_dtf_options, 5, 0, "%s: illegal counter type: %u", fn,
                     static_cast<unsigned>(type));
        free_unregistered_copy(req);
        return -1;
    }

    req->wantsflag |= FW_REQ_WANT_SENT;
    caller->wantsflag |= FW_REQ_WANT_SENT;
    uint32_t send_type = fw_read_type(type);
    ducolib_msg_list_t *unused = nullptr;
    void *identity = reinterpret_cast<void *>(fw_stats_new_identity(req));
    int rc = ducolib_dfwsm_get_by_filter_index_counter_name_async(
        conv_async_cookie, req->fidx, req->cname, RTSTATS_WHO_REMOTE,
        static_cast<uint8_t>(send_type & 0xff), &unused, fw_ext_stats_flag_remote(send_type),
        identity);
    serkad_read_sent(SERKAD_READ_ASYNC_NAME);
    if (rc != 0) {
        serkad_read_send_failed(SERKAD_READ_ASYNC_NAME, rc);
        serkad_answer_cached(SERKAD_CACHED_NOT_SENT);
        req->wantsflag &= ~kWantOutstanding;
        caller->wantsflag &= ~kWantOutstanding;
        check_rtsock_rc(req->fname, rc, req->cname);
        if (rc == ENOENT) {
            logging_event(SERKAD_LOG_ERR, "SERKAD_DUCOLIB_READ_FAILURE", 0,
                          "SERKAD_DUCOLIB_READ_FAILURE: %s: failed in %s %s: %u (%s)", fn,
                          "reading counter names", req->fname, req->fidx, strerror(ENOENT));
        }
    }

    if (req->wantsflag & kWantOutstanding) {
        req->state = FW_REQ_STATE_SENT;
        caller->state = FW_REQ_STATE_SENT;
        req->timeout_cb = serkad_fwstats_async_cname_timeout_cb;
        fw_stats_add(req);
        start_fw_async_stats_timer(&global_ctx);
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
            check_slow(traced, &req->started, &now, req->fname);
        }
        daemon_trace(fw_dtf_options, 4, 0,
                     "%s: << sync dispatched filter(%s), counter(%s), fidx(%d), who(%d), counter "
                     "type(%d), rc(%d), req(%p), errno(%d), wantsflag(%x), state(%d)",
                     fn, req->fname, req->cname, static_cast<int>(req->fidx), RTSTATS_WHO_REMOTE,
                     static_cast<int>(type), rc, static_cast<void *>(req), errno, req->wantsflag,
                     static_cast<int>(req->state));
        free_unregistered_copy(req);
    }
    return rc;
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
