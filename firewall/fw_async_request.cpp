/*
 * fw_async_request.cpp: the set of pending statistics requests, the engine's first index.
 *
 * Every asynchronous read sent and not yet completed is a fw_stats_req in this set, keyed by
 * the identity of its latest send, which the library echoes back with the answer; lookups by
 * identity never touch the record. Set order is send order and means nothing else. Adding
 * makes a request pending; deleting releases it (fw_stats_req_release), from the queue too.
 * A counter deletion cancels only counter-name requests, so it does not walk a set that holds
 * index requests alone.
 */
#include "fw_async.h"

fw_stats_req *fw_stats_add(fw_stats_req *req) {
    if (req == nullptr) return nullptr;
    if (req->pending_key == 0) fw_stats_new_identity(req);
    if (fw_engine_find(FW_INDEX_PENDING, &req->pending_key) != nullptr) {
        fw_patricia_error("fw_stats_add", "lookup");
        return req;
    }
    if (fw_engine_link(FW_INDEX_PENDING, req))
        req->phase = FW_REQ_PENDING;
    else
        fw_patricia_error("fw_stats_add", "add");
    return req;
}

fw_stats_req *fw_stats_lookup_identity(const void *identity) {
    if (identity == nullptr) return nullptr;
    uintptr_t key = reinterpret_cast<uintptr_t>(identity);
    return fw_engine_find(FW_INDEX_PENDING, &key);
}

fw_stats_req *fw_stats_lookup(fw_stats_req *req) {
    if (req == nullptr || req->pending_key == 0) return nullptr;
    return fw_engine_find(FW_INDEX_PENDING, &req->pending_key);
}

fw_stats_req *fw_stats_first(void) {
    return fw_engine_first(FW_INDEX_PENDING);
}

fw_stats_req *fw_stats_next_entry(fw_stats_req *req) {
    return fw_engine_next(FW_INDEX_PENDING, req);
}

void fw_stats_remove_entry(fw_stats_req *req) {
    if (req == nullptr) return;
    if (fw_engine_unlink(FW_INDEX_PENDING, req) == 0)
        fw_patricia_error("fw_stats_remove_entry", "delete");
}

void fw_stats_delete_entry(fw_stats_req *req) {
    if (req == nullptr) return;
    fw_ptrs *ptrs = req->ptrs;
    daemon_trace(serkad_dtf_options, 4, 0,
                 "%s: fw_stats_req:%p, fname:%s, cname:%s, ptrs:%p, ptrs->filter:%p, "
                 "ptrs->counter:%p",
                 "fw_stats_delete_entry", static_cast<void *>(req), fw_text(req->fname, "(null)"),
                 fw_text(req->cname, "(null)"), static_cast<void *>(ptrs),
                 ptrs != nullptr ? static_cast<void *>(ptrs->filter) : nullptr,
                 ptrs != nullptr ? static_cast<void *>(ptrs->counter) : nullptr);
    fw_stats_req_release(req);
}

void fw_stats_delete_all_entries(void) {
    fw_stats_req *req;
    while ((req = fw_stats_first()) != nullptr) fw_stats_delete_entry(req);
}

void fw_stats_filter_counter_delete(fw_filter_entry *filter, fw_counter_entry *counter) {
    if (fw_stats_cname_request_count() == 0) return;
    fw_stats_req *req = fw_stats_first();
    while (req != nullptr) {
        fw_stats_req *next = fw_stats_next_entry(req);
        if (req->kind == FW_REQ_KIND_CNAME && req->ptrs != nullptr && req->ptrs->filter == filter &&
            req->ptrs->counter == counter) {
            if (req->oevs != nullptr) snmpEntry_continue_oev(req->oevs, req);
            fw_stats_delete_entry(req);
        }
        req = next;
    }
}
