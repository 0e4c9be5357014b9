/*
 * fw.h: the header the firewall-statistics module's source units share.
 *
 * Records of the store (filters, counters, legacy index entries), the statistics request
 * record, module-wide state, and the operations each area offers the others. Plain records
 * and free functions; every operation runs on the host's event-loop thread. Each section
 * names the source file that implements it.
 */
#ifndef TARVO_FIREWALL_FW_H
#define TARVO_FIREWALL_FW_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ducolib.h"
#include "evlib.h"
#include "patricia.h"
#include "serkad.h"
#include "serkad_agent.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Assertions: impossible states log and stop the daemon ---- */
void fw_insist_failed(const char *file, int line, const char *cond) __attribute__((noreturn));
void fw_insist_failed_fn(const char *file, const char *func, int line, const char *cond)
    __attribute__((noreturn));
#define FW_INSIST(cond) ((cond) ? (void)0 : fw_insist_failed(__FILE__, __LINE__, #cond))
#define FW_INSIST_FN(cond) \
    ((cond) ? (void)0 : fw_insist_failed_fn(__FILE__, __func__, __LINE__, #cond))

/* Tracked allocation under the module's identifier. */
#define FW_MALLOC(n) serkad_malloc(SERKAD_MODULE_FW, (n), __FILE__, __LINE__)
#define FW_CALLOC(n) serkad_calloc(SERKAD_MODULE_FW, (n), __FILE__, __LINE__)
#define FW_STRDUP(s) serkad_strdup(SERKAD_MODULE_FW, (s), __FILE__, __LINE__)
#define FW_FREE(p) serkad_free(SERKAD_MODULE_FW, (p))

/* ---- Limits and codes ---- */
#define FW_NAME_MAX 127    /* characters of a filter or counter name */
#define FW_FKEY_MAX 128    /* filter key bytes */
#define FW_CKEY_MAX 130    /* counter key bytes */
#define FW_OLD_NAME_MAX 24 /* characters of a name in the legacy view */
#define FW_OLD_KEY_MAX 50  /* legacy key bytes */
#define MIB_DFWC_TYPE_MAX 5
#define MIB_FW_TYPE_COUNTER 2
#define MIB_FW_TYPE_POLICER 3
#define MIB_FW_TYPE_HPOL_AGGR 4
#define MIB_FW_TYPE_HPOL_PREM 5
#define FW_WANT_COUNTERS 0x400000u /* reqflag: counter values wanted */

/* Transient routing-socket errors: counted, never a refresh. */
static inline int fw_rc_is_transient(int rc) {
    return rc == ENOMEM || rc == EAGAIN || rc == ENOBUFS;
}

/* Type 4 objects are read under type 2. */
static inline uint32_t fw_read_type(uint32_t type) {
    return type == DFW_TYPE_TYPE4 ? DFW_TYPE_HPOLICER : type;
}

/* A name for a trace: `absent` stands in for a missing one. */
static inline const char *fw_text(const char *s, const char *absent = "") {
    return s != nullptr ? s : absent;
}

/* The event of a tree operation that failed: "SNMP_PATRICIA_ERROR: fn: patricia op failure". */
static inline void fw_patricia_error(const char *fn, const char *op) {
    logging_event(SERKAD_LOG_EMERG, "SNMP_PATRICIA_ERROR", 0,
                  "SNMP_PATRICIA_ERROR: %s: patricia %s failure", fn, op);
}

/* ==== Store records (fw_store.cpp) ==== */
typedef struct fw_filter_entry {
    patnode node;     /* in fw_filter_root; key by reference */
    uint8_t *fkey;    /* owned; length byte then name */
    uint32_t index;   /* router's filter index; 0 only after release */
    patroot counters; /* counter tree: keys by reference, at most FW_CKEY_MAX bytes */
    uint32_t ncounters;
    uint8_t is_remote_only;
    /* Index of the store by filter index (fw_filter_lookup_index): key index, then fkey.
     * Kept by the store; `index` is fixed while the entry is in the filter tree. */
    uint32_t index_gen; /* generation of the index tree holding it; 0: in none */
    patnode index_node;
    uint8_t index_key[4 + FW_FKEY_MAX]; /* index most significant byte first, then fkey */
} fw_filter_entry;

struct fw_counter_index_old_entry;

typedef struct fw_counter_entry {
    patnode node;  /* in the filter's counters; key by reference */
    uint8_t *ckey; /* owned; length byte, name, MIB type high byte, low byte */
    uint64_t pkts, bytes;
    uint64_t outspec_pkts, outspec_bytes;
    uint64_t tx_pkts, tx_bytes;
    uint64_t offered_pkts, offered_bytes;
    uint32_t cached_at;    /* up-time seconds of the last save; 0 never read */
    uint32_t filter_index; /* the filter's index at creation; 0 after release */
    struct fw_counter_index_old_entry *old_entry;
    uint16_t cntr_type; /* internal type given with the last save */
} fw_counter_entry;

typedef struct fw_counter_index_old_entry {
    patnode node;                /* in fw_counter_indexes_old; key in the entry */
    uint8_t key[FW_OLD_KEY_MAX]; /* fkey then counter name key without type bytes */
    fw_filter_entry *filter;
    fw_counter_entry *counters[5]; /* slot = internal type; slot 3 unused */
} fw_counter_index_old_entry;

typedef struct fw_ptrs {
    fw_filter_entry *filter;
    fw_counter_entry *counter;
} fw_ptrs;

extern patroot fw_filter_root;
extern patroot *fw_counter_indexes_old;
extern int32_t fw_filter_count;
extern int32_t filter_count_max;

/* Key building: key length, or 0 when the name does not fit. */
int fw_filter_key_build(const char *name, uint8_t *buf, size_t size);
int fw_counter_key_build(const char *name, uint16_t mib_type, uint8_t *buf, size_t size);

/* Starts the filter tree and its index empty (start-up); entries still linked are not freed. */
void fw_filter_root_init(void);

fw_filter_entry *fw_filter_first(void);
fw_filter_entry *fw_filter_lookup_key(const uint8_t *key, uint16_t keylen);
fw_filter_entry *fw_filter_lookup(const char *name);
fw_filter_entry *fw_filter_next_key(const uint8_t *key, uint16_t keylen, int include_equal);
fw_filter_entry *fw_filter_next_entry(fw_filter_entry *filter);
/* The first filter in key order whose index equals `index`, or null (indexed, not linear). */
fw_filter_entry *fw_filter_lookup_index(uint32_t index);
/* Name in the module's filter-name buffer, valid until the next call. */
char *fw_filter_name(const fw_filter_entry *filter);
char *fw_filter_name_safe(const fw_filter_entry *filter);

fw_counter_entry *fw_counter_first(patroot *counters);
fw_counter_entry *fw_counter_lookup_key(patroot *counters, const uint8_t *key, uint16_t keylen);
fw_counter_entry *fw_counter_lookup_name(patroot *counters, const char *name, uint16_t mib_type);
fw_counter_entry *fw_counter_next_key(patroot *counters, const uint8_t *key, uint16_t keylen,
                                      int include_equal);
/* The counter after `counter` in key order, or null. */
fw_counter_entry *fw_counter_next_entry(patroot *counters, fw_counter_entry *counter);
fw_counter_entry *fw_counter_first_policer_entry(patroot *counters);
fw_counter_entry *fw_counter_next_policer_entry_key(patroot *counters, const uint8_t *key,
                                                    uint16_t keylen, int include_equal);
/* 0 with the name (scratch buffer, valid until the next call) and MIB type; 1 on failure. */
int fw_counter_components(const fw_counter_entry *counter, char **name, uint16_t *mib_type);

fw_counter_index_old_entry *fw_counter_index_old_first(void);
fw_counter_index_old_entry *fw_counter_index_old_lookup_key(const uint8_t *key, uint16_t keylen);
fw_counter_index_old_entry *fw_counter_index_old_next_key(const uint8_t *key, uint16_t keylen,
                                                          int include_equal);
void fw_counter_index_old_init_ptrs(fw_counter_index_old_entry *idx, fw_ptrs *fptr);
uint16_t fw_counter_ext_type_to_int_type(uint16_t mib_type);
/* MIB counter type of an internal type: 0, 1, 2, 4 give 2, 3, 4, 5; any other gives 1. */
uint16_t fw_counter_int_type_to_ext_type(uint32_t int_type);
/* Unpacks a list's counter array: 0 with the array (null when empty) and its whole entries,
 * else the library's code with the array absent. */
int fw_list_counters(ducolib_handle_t *handle, ducolib_msg_list_t *list, uint8_t **array,
                     size_t *count);

/* Creation: the filter, or null. The lists stay the caller's. */
fw_filter_entry *fw_filter_add(ducolib_msg_list_t *local_list, ducolib_msg_list_t *remote_list,
                               int32_t *ncounters_out, const serkad_time_t *now,
                               uint32_t filter_index, const char *filter_name,
                               uint8_t is_remote_only);

/* Deletion. */
void fw_counter_delete(fw_filter_entry *filter, fw_counter_entry *counter);
void fw_filter_counters_delete(fw_filter_entry *filter);
void fw_filter_delete(fw_filter_entry *filter);
void fw_filter_index_counters_delete(fw_filter_entry *filter, uint32_t index, int delete_if_empty);
void fw_filter_entry_free(fw_filter_entry *filter);
/* Teardown: frees the store's module-lifetime buffers (the scratch context of
 * fw_counter_components; the legacy root when it is empty). */
void fw_store_release_buffers(void);

/* ==== Module initialisation (fw_init.cpp) and platform model sets (fw_model.cpp) ==== */
extern trace_handle_t fw_dtf_options;
extern uint8_t mib_fw_params;
extern const uint32_t fw_counter_index_old_oid_config[9];
extern const uint32_t fw_counter_index_oid_config[12];
const uint32_t *fw_counter_old_oid(void);
const uint32_t *fw_counter_oid(void);
void mib_fw_init(void);

/* Registration rows of the three tables, in ascending column order. */
extern const ns_mib_reg qirfw_reg_table[];
extern const int qirfw_reg_table_rows;
extern const ns_mib_reg qirfwctr_reg_table[];
extern const int qirfwctr_reg_table_rows;
extern const ns_mib_reg qirFWCntrXTable_reg_table[];
extern const int qirFWCntrXTable_reg_table_rows;

/* Exported build information; the module never reads it. */
#define FW_BUILD_VERSION_BYTES 1860
extern const char fw_build_version[FW_BUILD_VERSION_BYTES];
extern const char fw_build_version_ext[FW_BUILD_VERSION_BYTES];

/* Product model code; 0 and false when there is no product record. */
int fw_product_model(uint16_t *model);
int fw_model_is_db_configured(void);
int fw_model_in_policer_stats(void);
int fw_model_in_enhanced_policer(void);
int fw_model_in_local_fwd(void);
int fw_model_in_tc_counter(void);
int fw_model_in_idl_esp(void);
int fw_model_in_gencfg(void);
/* Policer counts are kept as enhanced statistics: enhanced policers configured, and the module
 * parameter or the platform model says so. */
int fw_enhanced_policer_stats(void);
/* Non-zero when synchronous reads of this counter type ask for extended statistics. */
uint8_t fw_ext_stats_flag(uint32_t type);
/* Non-zero when asynchronous (remote) reads of this counter type ask for extended statistics;
 * only the module parameter counts, not the platform model sets. */
uint8_t fw_ext_stats_flag_remote(uint32_t type);

/* ==== Statistics request record and pending set (fw_async_request.cpp) ==== */
struct fw_stats_req;
typedef void (*fw_stats_wants_fn)(struct fw_stats_req *req);

#define FW_REQ_KIND_CNAME 1
#define FW_REQ_KIND_INDEX 2
#define FW_REQ_STATE_NEW 0
#define FW_REQ_STATE_SENT 1
#define FW_REQ_STATE_NOWAIT 2
#define FW_REQ_STATE_EXPIRED 3
#define FW_REQ_WANT_SENT 0x80000002u /* bits 31 and 1: a read was sent */
#define FW_REQ_WANT_OUTSTANDING 0x80000000u

typedef struct fw_stats_req {
    patnode pending_node;  /* pending set; key: pending_key */
    uintptr_t pending_key; /* identity of the latest send (fw_stats_new_identity); 0: none */
    patnode queue_node;    /* deferred queue; key: qid_key */
    uint8_t qid_key[4];    /* qid, most significant byte first */
    uint32_t qid;
    uint8_t kind;
    int32_t state;
    uint16_t retries;
    uint32_t wantsflag;
    uint32_t column;
    snmp_oev_t *oevs;
    char *fname;
    char *cname;
    uint32_t fidx;
    serkad_time_t started;
    evTimerFunc timeout_cb;
    uint32_t reqflag;
    fw_ptrs *ptrs;
    uint16_t ctype;
    fw_stats_wants_fn wants_fn;
    char *tag;
    uint32_t walk_fidx;
    uint8_t counter_type;
    uint32_t counter_index;
    serkad_time_t stamp;
    uint8_t is_remote_only; /* index requests: what the scan knew of the filter */
    uint8_t walk_ended;     /* index requests: ended while their answer is being entered */
} fw_stats_req;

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

/* ==== Deferred queue (fw_async_queue.cpp) ==== */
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

/* ==== Counter reads, cache, fetch front end, page reads (fwutils.cpp, fw_cache.cpp) ==== */
int get_counter_list(fw_filter_entry *filter, const char *fname, const char *cname, uint32_t fidx,
                     uint32_t who, uint32_t type, ducolib_msg_list_t **list_out);
void snmp_save_fw_stats(const char *fname, const char *cname, uint32_t type,
                        const serkad_time_t *start, const serkad_time_t *end);
void cache_counter_data(fw_counter_entry *c_entry, const char *cname, uint16_t type,
                        const uint8_t *l_cntrv, const uint8_t *r_cntrv, const serkad_time_t *now);
uint32_t save_fw_data(fw_ptrs *fptrs, const char *fname, const char *cname, uint16_t type,
                      ducolib_msg_list_t *l_list, ducolib_msg_list_t *r_list,
                      const serkad_time_t *now);
int get_fw_data(fw_ptrs *fptrs, uint32_t reqflag);
int get_fw_data_internal(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req);
int get_fw_list(const char *fname, uint32_t fidx, uint8_t who, uint8_t op, uint32_t start,
                uint8_t type, ducolib_msg_list_t **list_out);

/* ==== Counter scan, refresh and start-up (fw_scan.cpp, fw_refresh.cpp) ==== */
extern ducolib_handle_t *fw_cookie;
extern char fw_refresh_name[FW_NAME_MAX + 1]; /* the filter the refresh walk is handling */
extern uint8_t periodic_check_timer_on;       /* true while periodic_check_timer is set */
extern evTimerID periodic_check_timer;
void fw_counter_scan(const char *filter_name, uint32_t filter_index, const serkad_time_t *now,
                     uint8_t is_remote_only);
/* Counter objects in a local page of `entries` entries of `type`: the scan's advance of the
 * start position. Three entries per policer only when the read asked for extended statistics. */
uint32_t fw_counter_scan_advance(uint8_t type, int32_t entries);
void fw_init(void *arg);
/* Start-up's counterpart for teardown: deletes every filter (answering what waits on their
 * counters), pending and queued request, template and id2name record, frees the store's
 * buffers and roots, clears the module's timers and closes its handles. */
void fw_module_release(void);
void fw_refresh(void);
void fw_scan(const serkad_time_t *now);
uint8_t fw_filter_avail(const uint8_t *header);
void periodic_check_arm(void);
void periodic_check_to_refresh(evContext ctx, void *uap, struct timespec due,
                               struct timespec inter);

/* ==== Asynchronous engine (fw_async_stats.cpp, fw_async_walk.cpp) ==== */
#define FW_ASYNC_REQUEST_MAX 2500 /* pending requests before index requests wait queued */
#define FW_ASYNC_TIMEOUT_SEC 20   /* a pending request expires after this many seconds */
#define FW_ASYNC_INDEX_RETRIES 60 /* expiries an index request survives */
#define FW_ASYNC_DESC_MAX 512     /* request descriptions: at most 511 characters */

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

/* ==== Templates and instances (fw_template.cpp) ==== */
typedef struct fw_filter_temp_entry {
    patnode node;
    uint8_t temp_idx_key[4]; /* temp_idx, most significant byte first */
    uint32_t temp_idx;
    patroot instances; /* keys by pointer, at most FW_FKEY_MAX bytes */
    uint32_t n_inst;
} fw_filter_temp_entry;

typedef struct fw_filter_inst_entry {
    patnode node;
    uint8_t *fkey; /* owned: length byte then name */
    uint32_t index;
} fw_filter_inst_entry;

typedef struct fw_filter_id2name_entry {
    patnode node;
    uint8_t index_key[4]; /* index, most significant byte first */
    uint32_t index;
    char name[FW_NAME_MAX + 1];
} fw_filter_id2name_entry;

/* Empties both trees' roots (start-up); records still linked are not freed. */
void fw_filter_temp_trees_init(void);
/* Frees every template, instance and id2name record (start-up and teardown). */
void fw_filter_temp_trees_release(void);
fw_filter_temp_entry *fw_filter_temp_lookup(uint32_t temp_idx);
fw_filter_temp_entry *fw_filter_temp_first(void);
fw_filter_temp_entry *fw_filter_temp_next(fw_filter_temp_entry *temp);
fw_filter_id2name_entry *fw_filter_id2name_lookup(uint32_t index);
fw_filter_inst_entry *fw_filter_inst_lookup(patroot *instances, const char *name);
char *fw_filter_inst_name(const fw_filter_inst_entry *inst);
void fw_filter_id2name_add(uint32_t index, const char *name);
void fw_filter_id2name_delete(uint32_t index);
void fw_filter_id2name_delete_entry(fw_filter_id2name_entry *entry);
void fw_filter_instance_add(uint32_t temp_idx, const char *name, uint32_t index);
void fw_filter_instance_delete(uint32_t temp_idx, uint32_t index, const char *name);
void fw_filter_idx_delete_entry(fw_filter_temp_entry *temp);
void fw_filter_inst_free(fw_filter_inst_entry *inst);

/* Notification index test: a learnable (non-dynamic) filter index. */
int fw_notify_index_is_learnable(uint32_t index);

/* ==== Notifications and generic requests (fw_notify.cpp, fw_gencfg.cpp, fw_generic.cpp) ==== */
extern ducolib_handle_t *fw_gencfg_cookie;
void fw_async_callback_idl(ducolib_handle_t *h, void *arg, uint8_t *msg, void *ctx);
void fw_async_callback_idl_esp(ducolib_handle_t *h, void *arg, uint8_t *msg, void *ctx);
void fw_async_callback_gencfg(ducolib_handle_t *h, void *arg, uint8_t *msg, void *ctx);
void fw_instance_counter_scan(uint32_t temp_idx, uint8_t is_remote);
uint8_t fw_generic_req_impl(serkad_gen_request_t *request);
int fw_register_ifstate_cb(ducolib_handle_t *handle);
int fw_track_gencfg_filters(void);
/* Directory of the filter-tracking file; default /var/tmp. */
void fw_set_filter_file_dir(const char *dir);

/* ==== MIB tables (fwmthd_legacy.cpp, fwmthd_counter.cpp, fwmthd_policer.cpp) ==== */
int qirFirewallsEntry_get(uint32_t column, uint32_t oid_len, const uint32_t *oid, ns_agent_req *req,
                          ns_varbind *vbs);
int qirFirewallsEntry_next(uint32_t column, uint32_t oid_len, const uint32_t *oid,
                           ns_agent_req *req, ns_varbind *vbs);
int qirFirewallCounterEntry_get(uint32_t column, uint32_t oid_len, const uint32_t *oid,
                                ns_agent_req *req, ns_varbind *vbs);
int qirFirewallCounterEntry_next(uint32_t column, uint32_t oid_len, const uint32_t *oid,
                                 ns_agent_req *req, ns_varbind *vbs);
int qirFWCntrXTable_get(uint32_t column, uint32_t oid_len, const uint32_t *oid, ns_agent_req *req,
                        ns_varbind *vbs);
int qirFWCntrXTable_next(uint32_t column, uint32_t oid_len, const uint32_t *oid, ns_agent_req *req,
                         ns_varbind *vbs);
/* Handlers return 0; the host's handler type carries an int result. */

/* Legacy table: sets FW_WANT_COUNTERS in *reqflag for columns 4 and 5. */
void qirFirewallsEntry_wants(uint32_t column, uint32_t *reqflag);
/* Answers one varbind from the pair's cached values: 0, or 5 (genErr). */
int qirFirewallsEntry_get_value(uint32_t column, ns_agent_req *req, ns_varbind *vb, fw_ptrs *fptrs);

/* Counter table. The lookups return the request (answer now), the context (answer held
 * until snmpEntry_continue_oev) or null. */
void qirFirewallCounterEntry_wants(fw_stats_req *req);
fw_stats_req *qir_fwEntry_stat_actual_lookup(fw_stats_req *req);
void *qirFirewallCounterEntry_lookup(snmp_oev_t *oev, void *req);
void *qirFirewallCounterEntry_next_lookup(snmp_oev_t *oev, int inclusive, void *req);
int fw_counter_oev_async(void *req, snmp_oev_t *oev);
int qirFirewallCounterEntry_get_value(uint32_t column, ns_agent_req *areq, ns_varbind *vb,
                                      void *req);

/* Policer extension table: the entries are module-lifetime fw_ptrs pairs. */
void *qirFWCntrXTable_lookup(snmp_oev_t *oev, void *user);
void *qirFWCntrXTable_next_lookup(snmp_oev_t *oev, int inclusive, void *user);
int qirFWCntrXTable_oev(void *fptrs, snmp_oev_t *oev);
int qirFWCntrXTable_get_value(uint32_t column, ns_agent_req *areq, ns_varbind *vb, void *fptrs);

/* The instance of a stored pair (filter key, then counter key) into oev: 0, else 1. */
int fwmthd_pair_oev(const fw_filter_entry *filter, const fw_counter_entry *counter,
                    snmp_oev_t *oev);
/* Names of a stored pair for a value callback; `fn` names the caller in the traces of what is
 * missing. 0 with all three (the counter name in the store's scratch buffer), else which name
 * could not be read. */
typedef struct fwmthd_names {
    const char *fname;
    char *cname;
    uint16_t mib_type;
} fwmthd_names;
#define FWMTHD_NO_FILTER_NAME 1
#define FWMTHD_NO_COUNTER_NAME 2
int fwmthd_row_names(const char *fn, const fw_ptrs *p, fwmthd_names *names);
/* Scans a stored filter that has no counters yet; returns the filter as the store holds it
 * afterwards, or null when the scan removed it. */
fw_filter_entry *fwmthd_filter_scan_if_empty(fw_filter_entry *filter);
/* Counter key from a decoded instance: at most `max_name` bytes of the counter component, then
 * the type component in two bytes, high byte first. Key length, 0 when over FW_CKEY_MAX. */
uint16_t fwmthd_oev_counter_key(const snmp_oev_t *oev, uint32_t max_name, uint8_t *key);
/* The counter a decoded instance names exactly (the filter scanned first when it has no
 * counters yet), with its filter in *filter; null when there is none. */
fw_counter_entry *fwmthd_oev_lookup_counter(const snmp_oev_t *oev, fw_filter_entry **filter);
/* Where a GET-NEXT starts: the decoded filter's key in fkey (the first filter's key when the
 * instance is empty) and the filter that has exactly that key, or null. */
fw_filter_entry *fwmthd_oev_start_filter(const snmp_oev_t *oev, uint8_t *fkey, uint16_t *fklen);

#ifdef __cplusplus
}
#endif
#endif
