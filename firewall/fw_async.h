/*
 * fw_async.h: the asynchronous engine: the pending set (fw_async_request.cpp), the deferred
 * queue (fw_async_queue.cpp), the statistics timer, responses and reads by counter name
 * (fw_async_stats.cpp) and the page walk (fw_async_walk.cpp). Above the store, reads and
 * cache. Owns the pending set and the queue with their roots and counts, and both timers;
 * fw_async_release deletes every request and clears the timers. fw_store_hook calls its
 * cancellations.
 */
#ifndef TARVO_FIREWALL_FW_ASYNC_H
#define TARVO_FIREWALL_FW_ASYNC_H

#include "fw_cache.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t fw_stats_request_count;
/* A new identity for the next send of req, never given before and never 0; req must not be a
 * member of the pending set (its key changes). Returns it; the library echoes it back. */
uintptr_t fw_stats_new_identity(fw_stats_req *req);
/* Inserts req under its identity (a new one when it has none). */
fw_stats_req *fw_stats_add(fw_stats_req *req);
/* The member with req's identity, or null: req itself when req is a member. req must be a live
 * record (its identity is read from it); for an identity alone use fw_stats_lookup_identity. */
fw_stats_req *fw_stats_lookup(fw_stats_req *req);
/* The member whose latest send has this identity, or null. The identity is never dereferenced. */
fw_stats_req *fw_stats_lookup_identity(const void *identity);
/* Nonzero when the identity was given to a send (it may have been answered since). */
int fw_stats_identity_was_sent(const void *identity);
/* Counter-name requests in the pending set (they count towards, not against, the limit). */
uint32_t fw_stats_cname_request_count(void);
fw_stats_req *fw_stats_first(void);
fw_stats_req *fw_stats_next_entry(fw_stats_req *req);
void fw_stats_remove_entry(fw_stats_req *req);
void fw_stats_delete_entry(fw_stats_req *req);
void fw_stats_delete_all_entries(void);
void fw_stats_filter_counter_delete(fw_filter_entry *filter, fw_counter_entry *counter);
/* Teardown: frees the pending set's root when the set is empty. */
void fw_stats_release_root(void);

extern uint32_t fw_stats_queue_count;
fw_stats_req *fw_stats_queue_add(fw_stats_req *req);
fw_stats_req *fw_stats_queue_add_with_qid(fw_stats_req *req, uint32_t qid);
fw_stats_req *fw_stats_queue_lookup(uint32_t qid);
fw_stats_req *fw_stats_queue_first(void);
/* The queued record after req in id order, or null; req must be queued. */
fw_stats_req *fw_stats_queue_next_entry(fw_stats_req *req);
void fw_stats_queue_remove_entry(fw_stats_req *req);
void fw_stats_queue_delete_entry(fw_stats_req *req);
void fw_stats_queue_delete_entry_by_queue_id(uint32_t qid);
/* Teardown: frees the queue's root when the queue is empty; ids start again at 1. */
void fw_stats_queue_release_root(void);
/* Tests: the id the next fw_stats_queue_add takes is last + 1 (0 and ids in use skipped). */
void fw_stats_queue_set_last_id(uint32_t last);

#define FW_ASYNC_REQUEST_MAX 2500 /* pending requests before index requests wait queued */
#define FW_ASYNC_TIMEOUT_SEC 20   /* a pending request expires after this many seconds */
#define FW_ASYNC_INDEX_RETRIES 60 /* expiries an index request survives */
#define FW_ASYNC_DESC_MAX 512     /* request descriptions: at most 511 characters */

/* The fetch front end: get_fw_data's checks, then with a request the asynchronous read by
 * counter name (fw_stats_dispatch_cname), without one the synchronous fetch. */
int get_fw_data_internal(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req);

extern uint8_t fw_async_stats_timer_on; /* statistics timer armed */
extern evTimerID fw_async_stats_timer;
extern uint8_t fw_async_queue_timer_on; /* deferred-queue timer armed */
extern evTimerID fw_async_queue_timer;

void start_fw_async_stats_timer(evContext *ctx);
void fw_async_stat_timer_handler(evContext ctx, void *uap, struct timespec due,
                                 struct timespec inter);
int get_fw_list_async(const char *fname, uint32_t fidx, uint8_t who, uint8_t op, uint32_t start,
                      uint8_t type, ducolib_msg_list_t **list_out, const serkad_time_t *timep,
                      uint32_t retries, fw_stats_req *req);
void start_fw_async_queue_timer(evContext *ctx);
void serkad_stats_from_queue(evContext ctx, void *uap, struct timespec due, struct timespec inter);
void serkad_fwstats_async_index_timeout_cb(evContext ctx, void *req, struct timespec due,
                                           struct timespec inter);
void serkad_fwstats_async_handler_cb(ducolib_handle_t *h, void *arg, void *msg);
fw_stats_req *try_fw_stats(fw_stats_req *req);
int get_fw_data_async(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req);
/* The asynchronous branch of get_fw_data_internal, entered once its shared checks passed
 * (wanted, stale, names known; type already internal). Fills req's kind, fname, cname, fidx
 * and ctype, sends the remote read and registers a heap copy. 0 when dispatched, -1 for an
 * illegal type, else the library's code; the caller traces a nonzero result. */
int fw_stats_dispatch_cname(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req, const char *fname,
                            const char *cname, uint16_t type);
/* get_fw_list_async for a new request that carries the scan's remote-only flag: the index
 * completion enters the page's filter with this flag, also when the filter is not stored
 * yet. get_fw_list_async with no request takes the flag from the stored filter. */
int get_fw_list_async_remote_only(const char *fname, uint32_t fidx, uint8_t who, uint8_t op,
                                  uint32_t start, uint8_t type, ducolib_msg_list_t **list_out,
                                  const serkad_time_t *timep, uint32_t retries,
                                  uint8_t is_remote_only);
void serkad_fwstats_async_cname_timeout_cb(evContext ctx, void *req, struct timespec due,
                                           struct timespec inter);
/*
 * Ends the page walks of filter `name` at `index` (at any index when any_index is set): their
 * requests are deleted from the pending set and the queue, or, for the one whose answer is
 * being entered, marked to end when that is done. Counted as ended by a change, or as
 * restarted (a new walk of the same filter follows). Returns how many ended.
 */
uint32_t fw_stats_walks_end(const char *name, uint32_t index, int any_index, int restarted);
/* Nonzero while a page walk of filter `name` at `index` runs (pending or queued). */
int fw_stats_walk_running(const char *name, uint32_t index);
/* Ends every page walk (a full refresh starts them again); counted as restarted. */
void fw_stats_walks_end_all(void);
/* The index request whose answer is being entered, or null. */
fw_stats_req *fw_stats_completing_walk(void);

/*
 * What the asynchronous engine dropped, refused or did again, since start. Plain uint64_t
 * fields only, in the order of fw_engine_stats_names (exported together: the host shows
 * them by name in its status); a new counter is a field here and its name there.
 */
typedef struct fw_engine_stats_t {
    uint64_t stale_answers;      /* answers to an earlier send or to a request since freed */
    uint64_t unknown_identities; /* answers with an identity never sent, or none */
    uint64_t walks_ended;        /* page walks ended because their filter was deleted or moved */
    uint64_t walks_restarted;    /* page walks ended for a new walk of the same filter */
    uint64_t retries;            /* expired page reads sent again */
    uint64_t expiries;           /* requests expired by the statistics timer */
} fw_engine_stats_t;
extern fw_engine_stats_t fw_engine_stats;
extern const char *const fw_engine_stats_names[]; /* one per field, then null */
/* Description of a request for reports, at most FW_ASYNC_DESC_MAX - 1 characters:
 * "fname(cname)" from "get_counter_list_async" for kind 1, "tag(type,index)" from
 * "get_fw_list_async" for kind 2, empty otherwise. Returns the source. */
const char *fw_stats_req_describe(const fw_stats_req *req, char *desc, size_t size);

/* Teardown: deletes every pending and queued request, frees both roots and clears both
 * timers. fw_async_walk_release is its part in the page walk: the queued requests and the
 * queue timer. */
void fw_async_release(void);
void fw_async_walk_release(void);

#ifdef __cplusplus
}
#endif
#endif
