/*
 * fw_async_queue.cpp: the deferred request queue.
 *
 * Index requests wait here, oldest first, until the pending set has room. The queue is keyed
 * by qid, most significant byte first, so the lowest id is the oldest entry:
 *
 *   fw_stats_req: ... [ queue_node | qid_key: 4 bytes big-endian ] ...
 *
 * Ids count up from 1 and, after 2^32 of them, start again at 1, never 0 (never queued) nor
 * an id still queued; re-queuing under a record's own qid puts it back at its old place. A
 * record is queued at most once, under its current qid. The root is made on the first
 * insertion and kept; fw_stats_queue_count is the number of queued records.
 */
#include <cstddef>

#include "fw_async.h"

uint32_t fw_stats_queue_count;

namespace {

patroot *fw_stats_queue_root;
uint32_t fw_stats_queue_last_id;

fw_stats_req *fw_queued_of(patnode *node) {
    return node != nullptr ? reinterpret_cast<fw_stats_req *>(reinterpret_cast<char *>(node) -
                                                              offsetof(fw_stats_req, queue_node))
                           : nullptr;
}

}  // namespace

fw_stats_req *fw_stats_queue_lookup(uint32_t qid) {
    if (fw_stats_queue_root == nullptr) return nullptr;
    uint8_t key[4];
    rec_put32(key, 0, qid);
    return fw_queued_of(patricia_lookup(fw_stats_queue_root, key));
}

fw_stats_req *fw_stats_queue_first(void) {
    if (fw_stats_queue_root == nullptr) return nullptr;
    return fw_queued_of(patricia_find_next(fw_stats_queue_root, nullptr));
}

fw_stats_req *fw_stats_queue_next_entry(fw_stats_req *req) {
    if (fw_stats_queue_root == nullptr || req == nullptr) return nullptr;
    return fw_queued_of(patricia_find_next(fw_stats_queue_root, &req->queue_node));
}

fw_stats_req *fw_stats_queue_add(fw_stats_req *req) {
    /* After 2^32 ids: 0 means never queued, and an id still in use belongs to a record
     * queued long ago; both are passed over (the queue holds far fewer than 2^32). */
    uint32_t qid;
    do {
        qid = ++fw_stats_queue_last_id;
    } while (qid == 0 || fw_stats_queue_lookup(qid) != nullptr);
    return fw_stats_queue_add_with_qid(req, qid);
}

void fw_stats_queue_set_last_id(uint32_t last) {
    fw_stats_queue_last_id = last;
}

fw_stats_req *fw_stats_queue_add_with_qid(fw_stats_req *req, uint32_t qid) {
    if (req == nullptr) return nullptr;
    if (fw_stats_queue_root == nullptr) {
        fw_stats_queue_root = patricia_root_init(nullptr, 0, 4, 0);
        FW_INSIST(fw_stats_queue_root != NULL);
    }
    if (fw_stats_queue_lookup(qid) != nullptr) {
        fw_patricia_error("fw_stats_queue_add_with_qid", "lookup");
        return req;
    }
    /* Queued under another id: move it rather than link it twice. */
    fw_stats_queue_remove_entry(req);
    req->qid = qid;
    rec_put32(req->qid_key, 0, qid);
    patricia_node_init_length(&req->queue_node, 4);
    if (patricia_add(fw_stats_queue_root, &req->queue_node)) {
        fw_stats_queue_count++;
        serkad_requests_now(fw_stats_request_count, fw_stats_queue_count);
    } else {
        fw_patricia_error("fw_stats_queue_add_with_qid", "add");
    }
    return req;
}

void fw_stats_queue_remove_entry(fw_stats_req *req) {
    if (fw_stats_queue_root == nullptr || req == nullptr) return;
    if (fw_stats_queue_lookup(req->qid) != req) return;
    if (patricia_delete(fw_stats_queue_root, &req->queue_node)) {
        fw_stats_queue_count--;
        serkad_requests_now(fw_stats_request_count, fw_stats_queue_count);
    } else {
        fw_patricia_error("fw_stats_queue_remove_entry", "delete");
    }
}

void fw_stats_queue_delete_entry(fw_stats_req *req) {
    if (req == nullptr) return;
    fw_stats_queue_remove_entry(req);
    /* A record freed here must not stay behind in the pending set. */
    if (fw_stats_lookup(req) == req) fw_stats_remove_entry(req);
    FW_FREE(req->tag);
    FW_FREE(req);
}

void fw_stats_queue_delete_entry_by_queue_id(uint32_t qid) {
    fw_stats_req *req = fw_stats_queue_lookup(qid);
    if (req != nullptr) fw_stats_queue_delete_entry(req);
}

void fw_stats_queue_release_root(void) {
    if (fw_stats_queue_root != nullptr && patricia_isempty(fw_stats_queue_root)) {
        patricia_root_delete(fw_stats_queue_root);
        fw_stats_queue_root = nullptr;
        fw_stats_queue_last_id = 0;
    }
}
