/*
 * fw_async_queue.cpp: the deferred request queue, the engine's second index.
 *
 * Index requests wait here, oldest first, until the pending set has room: the queue is keyed
 * by qid, most significant byte first, so the lowest id is the oldest entry. Re-queuing under
 * a record's own qid puts it back at its old place. A record is queued at most once, under its
 * current qid; queuing makes it queued, deleting releases it (fw_stats_req_release), from the
 * pending set too.
 */
#include "fw_async.h"

fw_stats_req *fw_stats_queue_lookup(uint32_t qid) {
    uint8_t key[4];
    rec_put32(key, 0, qid);
    return fw_engine_find(FW_INDEX_QUEUE, key);
}

fw_stats_req *fw_stats_queue_first(void) {
    return fw_engine_first(FW_INDEX_QUEUE);
}

fw_stats_req *fw_stats_queue_next_entry(fw_stats_req *req) {
    return fw_engine_next(FW_INDEX_QUEUE, req);
}

fw_stats_req *fw_stats_queue_add(fw_stats_req *req) {
    return fw_stats_queue_add_with_qid(req, fw_engine_next_qid());
}

fw_stats_req *fw_stats_queue_add_with_qid(fw_stats_req *req, uint32_t qid) {
    if (req == nullptr) return nullptr;
    if (fw_stats_queue_lookup(qid) != nullptr) {
        fw_patricia_error("fw_stats_queue_add_with_qid", "lookup");
        return req;
    }
    /* Queued under another id: move it rather than link it twice. */
    fw_stats_queue_remove_entry(req);
    req->qid = qid;
    rec_put32(req->qid_key, 0, qid);
    if (fw_engine_link(FW_INDEX_QUEUE, req))
        req->phase = FW_REQ_QUEUED;
    else
        fw_patricia_error("fw_stats_queue_add_with_qid", "add");
    return req;
}

void fw_stats_queue_remove_entry(fw_stats_req *req) {
    if (req == nullptr || !(req->linked & FW_REQ_IN_QUEUE)) return;
    if (fw_engine_unlink(FW_INDEX_QUEUE, req) == 0)
        fw_patricia_error("fw_stats_queue_remove_entry", "delete");
}

void fw_stats_queue_delete_entry(fw_stats_req *req) {
    fw_stats_req_release(req);
}

void fw_stats_queue_delete_entry_by_queue_id(uint32_t qid) {
    fw_stats_req *req = fw_stats_queue_lookup(qid);
    if (req != nullptr) fw_stats_queue_delete_entry(req);
}
