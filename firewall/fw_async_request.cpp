/*
 * fw_async_request.cpp: the set of pending statistics requests.
 *
 * Every asynchronous read sent and not yet completed is a fw_stats_req in this set, keyed at
 * full pointer width by the identity of its latest send (pending_key, right after
 * pending_node), which the library echoes back with the answer:
 *
 *   fw_stats_req: [ pending_node | pending_key: uintptr_t ] ...
 *
 * Identities count up from 1 for the module's life and are never given twice, so every send
 * differs from every other, also one of a record freed since whose address a new record took:
 * an answer finds the request only while its send is the request's latest. Set order is send
 * order and means nothing else. Lookups by identity never touch the record. The root is
 * made on the first insertion and kept. fw_stats_request_count is the number of members;
 * fw_stats_cname_count the number of counter-name members, so that a counter deletion, which
 * cancels only those, does not walk a set that holds index requests alone (the host reads both:
 * their difference and the queue are the page walks still learning).
 * A registered record owns its fname, cname, tag and ptrs copies.
 */
#include <cstddef>

#include "fw_async.h"

uint32_t fw_stats_request_count;

namespace {

patroot *fw_stats_root;
uint32_t fw_stats_cname_count;
uintptr_t fw_stats_last_identity;

fw_stats_req *fw_stats_of(patnode *node) {
    return node != nullptr ? reinterpret_cast<fw_stats_req *>(reinterpret_cast<char *>(node) -
                                                              offsetof(fw_stats_req, pending_node))
                           : nullptr;
}

}  // namespace

uintptr_t fw_stats_new_identity(fw_stats_req *req) {
    if (++fw_stats_last_identity == 0) ++fw_stats_last_identity;
    req->pending_key = fw_stats_last_identity;
    return req->pending_key;
}

fw_stats_req *fw_stats_add(fw_stats_req *req) {
    if (req == nullptr) return nullptr;
    if (fw_stats_root == nullptr) {
        fw_stats_root = patricia_root_init(nullptr, 0, sizeof(uintptr_t), 0);
        FW_INSIST(fw_stats_root != NULL);
    }
    if (req->pending_key == 0) fw_stats_new_identity(req);
    if (patricia_lookup(fw_stats_root, &req->pending_key) != nullptr) {
        fw_patricia_error("fw_stats_add", "lookup");
        return req;
    }
    patricia_node_init_length(&req->pending_node, sizeof(uintptr_t));
    if (patricia_add(fw_stats_root, &req->pending_node)) {
        fw_stats_request_count++;
        serkad_requests_now(fw_stats_request_count, fw_stats_queue_count);
        if (req->kind == FW_REQ_KIND_CNAME) fw_stats_cname_count++;
    } else {
        fw_patricia_error("fw_stats_add", "add");
    }
    return req;
}

fw_stats_req *fw_stats_lookup_identity(const void *identity) {
    if (fw_stats_root == nullptr || identity == nullptr) return nullptr;
    uintptr_t key = reinterpret_cast<uintptr_t>(identity);
    return fw_stats_of(patricia_lookup(fw_stats_root, &key));
}

fw_stats_req *fw_stats_lookup(fw_stats_req *req) {
    if (req == nullptr || req->pending_key == 0) return nullptr;
    return fw_stats_lookup_identity(reinterpret_cast<const void *>(req->pending_key));
}

int fw_stats_identity_was_sent(const void *identity) {
    uintptr_t id = reinterpret_cast<uintptr_t>(identity);
    return id != 0 && id <= fw_stats_last_identity;
}

uint32_t fw_stats_cname_request_count(void) {
    return fw_stats_cname_count;
}

fw_stats_req *fw_stats_first(void) {
    if (fw_stats_root == nullptr) return nullptr;
    return fw_stats_of(patricia_find_next(fw_stats_root, nullptr));
}

fw_stats_req *fw_stats_next_entry(fw_stats_req *req) {
    if (fw_stats_root == nullptr || req == nullptr) return nullptr;
    return fw_stats_of(patricia_find_next(fw_stats_root, &req->pending_node));
}

void fw_stats_remove_entry(fw_stats_req *req) {
    if (fw_stats_root == nullptr || req == nullptr) return;
    if (patricia_delete(fw_stats_root, &req->pending_node)) {
        fw_stats_request_count--;
        serkad_requests_now(fw_stats_request_count, fw_stats_queue_count);
        if (req->kind == FW_REQ_KIND_CNAME) fw_stats_cname_count--;
    } else {
        fw_patricia_error("fw_stats_remove_entry", "delete");
    }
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
    if (fw_stats_lookup(req) == req) fw_stats_remove_entry(req);
    fw_stats_queue_remove_entry(req);
    FW_FREE(req->tag);
    FW_FREE(req->ptrs);
    FW_FREE(req->fname);
    FW_FREE(req->cname);
    FW_FREE(req);
}

void fw_stats_delete_all_entries(void) {
    fw_stats_req *req;
    while ((req = fw_stats_first()) != nullptr) fw_stats_delete_entry(req);
}

void fw_stats_filter_counter_delete(fw_filter_entry *filter, fw_counter_entry *counter) {
    if (fw_stats_cname_count == 0) return;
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

void fw_stats_release_root(void) {
    if (fw_stats_root != nullptr && patricia_isempty(fw_stats_root)) {
        patricia_root_delete(fw_stats_root);
        fw_stats_root = nullptr;
    }
}
