/*
 * fw_async.h: the asynchronous engine, above the store, reads and cache. Its units, each using
 * only those listed before it:
 *
 *   fw_async_engine.cpp   the engine's one record: both indexes of the requests (pending set and
 *                         deferred queue) with their roots and counts, identities and queue ids,
 *                         both timers, the statistics; the requests' constructor and release;
 *                         the figures it reports to the host
 *   fw_async_request.cpp  the pending set's operations
 *   fw_async_queue.cpp    the deferred queue's operations
 *   fw_async_stats.cpp    the statistics timer and expiry; descriptions of requests
 *   fw_async_walk.cpp     the page walk: index requests, the queue timer, retries, completion
 *   fw_async_cname.cpp    reads by counter name: dispatch, completion, expiry
 *   fw_async_batch.cpp    a walk's stale rows read a page of their filter at a time: rows
 *                         parked by the counter-name dispatch, pages, rows read alone after
 *   fw_async_answer.cpp   the response callback, which hands each answer to its kind; teardown
 *
 * Two calls go against that order: the counter-name dispatch parks a walk's rows on a batch
 * (fw_batch_park), and the release tells the batch unit of its members freed.
 *
 * A request is made by fw_stats_req_new and freed by fw_stats_req_release, nowhere else. Its
 * phase says where it is in its life (fw_req_phase); the indexes keep `linked`. A record is in
 * both indexes only inside one move. fw_store_hook calls the cancellations.
 */
#ifndef TARVO_FIREWALL_FW_ASYNC_H
#define TARVO_FIREWALL_FW_ASYNC_H

#include "fw_cache.h"
#include "serkad_stats.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FW_ASYNC_REQUEST_MAX 2500 /* pending requests before index requests wait queued */
#define FW_ASYNC_TIMEOUT_SEC 20   /* a pending request expires after this many seconds */
#define FW_ASYNC_INDEX_RETRIES 60 /* expiries an index request survives */
#define FW_ASYNC_DESC_MAX 512     /* request descriptions: at most 511 characters */
#define FW_BATCH_WINDOW 8         /* page reads of one batch outstanding at once */
#define FW_BATCH_READ_AHEAD 64    /* counters of the filters after a walk's read ahead */

/* ==== The engine (fw_async_engine.cpp) ==== */

/* Members of the pending set and of the deferred queue: the engine's counts, exported; and
 * the counter-name requests and batch page reads among the pending. Only the engine's indexes
 * change them. */
extern uint32_t fw_stats_request_count;
extern uint32_t fw_stats_queue_count;
extern uint32_t fw_stats_cname_count;
extern uint32_t fw_stats_batch_page_count;

/* A heap request made from `fields`: its values, its own copy of the pair that fields->ptrs
 * points at, and its own copies of the texts given (each may be null; the template's text
 * fields are not read). Links, identity, queue id and phase start clear. The only
 * constructor. */
fw_stats_req *fw_stats_req_new(const fw_stats_req *fields, const char *fname, const char *cname,
                               const char *tag);
/* Takes req out of both indexes and frees it with everything it owns. The only release. */
void fw_stats_req_release(fw_stats_req *req);

typedef enum fw_engine_index { FW_INDEX_PENDING = 0, FW_INDEX_QUEUE = 1 } fw_engine_index;
/* The index operations under the pending set and the queue. Link makes the root on first use
 * and counts the member; both return 1 when the tree took the change, 0 when it refused (unlink:
 * also for a record it does not hold); unlink returns -1 while the index has no root yet. */
int fw_engine_link(fw_engine_index index, fw_stats_req *req);
int fw_engine_unlink(fw_engine_index index, fw_stats_req *req);
/* The member under `key` (an identity, or a queue id most significant byte first), or null. */
fw_stats_req *fw_engine_find(fw_engine_index index, const void *key);
fw_stats_req *fw_engine_first(fw_engine_index index);
fw_stats_req *fw_engine_next(fw_engine_index index, fw_stats_req *req);

/* A new identity for the next send of req, never given before and never 0; req must not be a
 * member of the pending set (its key changes). Returns it; the library echoes it back. */
uintptr_t fw_stats_new_identity(fw_stats_req *req);
/* Nonzero when the identity was given to a send (it may have been answered since). */
int fw_stats_identity_was_sent(const void *identity);
/* Counter-name requests in the pending set (they count towards, not against, the limit). */
static inline uint32_t fw_stats_cname_request_count(void) {
    return fw_stats_cname_count;
}
/* The next queue id: the last plus 1, passing over 0 and ids still queued. */
uint32_t fw_engine_next_qid(void);
/* Tests: the id the next fw_stats_queue_add takes is last + 1 (0 and ids in use skipped). */
void fw_stats_queue_set_last_id(uint32_t last);

/* The engine's two one-shot timers. */
typedef enum fw_engine_timer { FW_TIMER_STATS = 0, FW_TIMER_QUEUE = 1 } fw_engine_timer;
int fw_engine_timer_on(fw_engine_timer timer);
/* Sets the timer `seconds` after the event library's now: 0, or -1 with errno set, the timer
 * then left off. */
int fw_engine_timer_set(fw_engine_timer timer, evContext ctx, evTimerFunc handler, time_t seconds);
/* The timer fired: it is off. */
void fw_engine_timer_fired(fw_engine_timer timer);
/* Clears the timer when it is set; 0 when it was cleared. */
int fw_engine_timer_clear(fw_engine_timer timer, evContext ctx);

/*
 * What the engine dropped, refused or did again, since start: plain uint64_t fields, reported
 * to the host by name in serkad_engine_figures; a new counter is a field here and there.
 */
typedef struct fw_engine_stats_t {
    uint64_t stale_answers;      /* answers to an earlier send or to a request since freed */
    uint64_t unknown_identities; /* answers with an identity never sent, or none */
    uint64_t walks_ended;        /* page walks ended because their filter was deleted or moved */
    uint64_t walks_restarted;    /* page walks ended for a new walk of the same filter */
    uint64_t retries;            /* expired page reads sent again */
    uint64_t expiries;           /* requests expired by the statistics timer */
    uint64_t batch_pages;        /* page reads sent for the stale rows of walks */
    uint64_t rows_batched;       /* held rows answered by such a page read */
    uint64_t rows_read_alone;    /* held rows no page carried, then read by name */
} fw_engine_stats_t;
/* The engine's figures as the host receives them: counts now and the statistics. */
serkad_engine_figures fw_engine_figures(void);
/* Teardown of the record: frees both roots (the indexes must be empty), clears both timers and
 * the statistics; queue ids start again at 1. */
void fw_engine_release(void);

/* ==== Pending set (fw_async_request.cpp) ==== */

/* Inserts req under its identity (a new one when it has none). */
fw_stats_req *fw_stats_add(fw_stats_req *req);
/* The member with req's identity, or null: req itself when req is a member. req must be a live
 * record (its identity is read from it); for an identity alone use fw_stats_lookup_identity. */
fw_stats_req *fw_stats_lookup(fw_stats_req *req);
/* The member whose latest send has this identity, or null. The identity is never dereferenced. */
fw_stats_req *fw_stats_lookup_identity(const void *identity);
fw_stats_req *fw_stats_first(void);
fw_stats_req *fw_stats_next_entry(fw_stats_req *req);
void fw_stats_remove_entry(fw_stats_req *req);
void fw_stats_delete_entry(fw_stats_req *req);
void fw_stats_delete_all_entries(void);
void fw_stats_filter_counter_delete(fw_filter_entry *filter, fw_counter_entry *counter);

/* ==== Deferred queue (fw_async_queue.cpp) ==== */

fw_stats_req *fw_stats_queue_add(fw_stats_req *req);
fw_stats_req *fw_stats_queue_add_with_qid(fw_stats_req *req, uint32_t qid);
fw_stats_req *fw_stats_queue_lookup(uint32_t qid);
fw_stats_req *fw_stats_queue_first(void);
/* The queued record after req in id order, or null; req must be queued. */
fw_stats_req *fw_stats_queue_next_entry(fw_stats_req *req);
void fw_stats_queue_remove_entry(fw_stats_req *req);
void fw_stats_queue_delete_entry(fw_stats_req *req);
void fw_stats_queue_delete_entry_by_queue_id(uint32_t qid);

/* ==== Statistics timer and expiry (fw_async_stats.cpp) ==== */

void start_fw_async_stats_timer(evContext *ctx);
void fw_async_stat_timer_handler(evContext ctx, void *uap, struct timespec due,
                                 struct timespec inter);
/* Description of a request for reports, at most FW_ASYNC_DESC_MAX - 1 characters:
 * "fname(cname)" from "get_counter_list_async" for kind 1, "tag(type,index)" from
 * "get_fw_list_async" for kind 2, empty otherwise. Returns the source. */
const char *fw_stats_req_describe(const fw_stats_req *req, char *desc, size_t size);
/* Nonzero when trace flag 4 asks for slow-read checks; the check of one read from start to
 * end, traced under `name` when it took too long. */
int fw_async_slow_traced(void);
void fw_async_check_slow(int traced, const serkad_time_t *start, const serkad_time_t *end,
                         const char *name);

/* ==== Page walk (fw_async_walk.cpp) ==== */

/* Counter objects a page of `count` entries held: a policer read with extended statistics
 * gives three entries, a hierarchical policer (and type 4) two, anything else one; local_read
 * says a local page was read beside the remote one. */
uint32_t fw_page_objects(uint32_t type, uint32_t count, int local_read);

int get_fw_list_async(const char *fname, uint32_t fidx, uint8_t who, uint8_t op, uint32_t start,
                      uint8_t type, ducolib_msg_list_t **list_out, const serkad_time_t *timep,
                      uint32_t retries, fw_stats_req *req);
/* get_fw_list_async for a new request that carries the scan's remote-only flag: the index
 * completion enters the page's filter with this flag, also when the filter is not stored
 * yet. get_fw_list_async with no request takes the flag from the stored filter. */
int get_fw_list_async_remote_only(const char *fname, uint32_t fidx, uint8_t who, uint8_t op,
                                  uint32_t start, uint8_t type, ducolib_msg_list_t **list_out,
                                  const serkad_time_t *timep, uint32_t retries,
                                  uint8_t is_remote_only);
void start_fw_async_queue_timer(evContext *ctx);
void serkad_stats_from_queue(evContext ctx, void *uap, struct timespec due, struct timespec inter);
void serkad_fwstats_async_index_timeout_cb(evContext ctx, void *req, struct timespec due,
                                           struct timespec inter);
/* The answer to an index request (phase answered): enters the page and queues the request for
 * the next page or type, or deletes it when the walk is complete or ended meanwhile. */
void fw_async_index_answered(fw_stats_req *req, ducolib_msg_list_t *remote_list);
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

/* ==== Reads by counter name (fw_async_cname.cpp) ==== */

/* The fetch front end: get_fw_data's checks, then with a request the asynchronous read by
 * counter name (fw_stats_dispatch_cname), without one the synchronous fetch. */
int get_fw_data_internal(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req);
fw_stats_req *try_fw_stats(fw_stats_req *req);
int get_fw_data_async(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req);
/* The asynchronous branch of get_fw_data_internal, entered once its shared checks passed
 * (wanted, stale, names known; type already internal). Fills req's kind, fname, cname, fidx
 * and ctype, sends the remote read and registers a heap copy. 0 when dispatched, -1 for an
 * illegal type, else the library's code; the caller traces a nonzero result. */
int fw_stats_dispatch_cname(fw_ptrs *fptrs, fw_stats_req *req, const fw_fetch_names *names);
void serkad_fwstats_async_cname_timeout_cb(evContext ctx, void *req, struct timespec due,
                                           struct timespec inter);
/* The answer to a counter-name request (phase answered): saves both halves and resumes the
 * held SNMP answer, then deletes the request. */
void fw_async_cname_answered(fw_stats_req *req, ducolib_msg_list_t *remote_list);
/* A counter-name read answered with error `rc`: the held answer resumes from the cache. */
void fw_async_cname_failed(fw_stats_req *req, int rc);

/* The row of a batch that ended without carrying it: read by name now, its expiry still
 * counted from when it was parked (one that is due is left to the statistics timer). A row
 * whose filter or counter changed meanwhile is deleted without resuming; one whose read cannot
 * be sent is answered from the cache. */
void fw_async_cname_read_alone(fw_stats_req *req);

/* ==== Batched page reads (fw_async_batch.cpp) ==== */

/* Parks the heap copy of a walk's counter-name request on the batch of its filter, index and
 * type, starting one (its first page sent) when none can carry it. 1 when parked: the caller
 * registers the row as sent without sending it; 0 when the row must be read by name (batches
 * off, no room, the first page not sent). */
int fw_batch_park(fw_stats_req *row);
/* The answer to a page (phase answered): reads the local page, saves both, resumes the rows
 * the page saved, sends the next pages, and ends the batch when nothing is left. */
void fw_batch_page_answered(fw_stats_req *page, ducolib_msg_list_t *remote_list);
/* A page answered with error `rc`: no more pages; the batch ends once none is outstanding. */
void fw_batch_page_failed(fw_stats_req *page, int rc);
void serkad_fwstats_async_page_timeout_cb(evContext ctx, void *req, struct timespec due,
                                          struct timespec inter);
/* After the statistics timer's walk: ends the batches whose pages expired. */
void fw_batch_end_lost(void);
/* Keeps a batch's counts when one of its pages or parked rows is freed (fw_stats_req_release). */
void fw_batch_member_released(const fw_stats_req *req);
/* Teardown: forgets every batch (their pages and rows are freed already). */
void fw_batch_release(void);

/* ==== Responses and teardown (fw_async_answer.cpp) ==== */

void serkad_fwstats_async_handler_cb(ducolib_handle_t *h, void *arg, void *msg);
/* Teardown: deletes every pending and queued request, then releases the engine's record. */
void fw_async_release(void);

#ifdef __cplusplus
}

/* Adds n to one of the engine's statistics and reports the figures. */
void fw_engine_count(uint64_t fw_engine_stats_t::*counter, uint64_t n = 1);
#endif
#endif
