/*
 * fw.h: what every area of the firewall-statistics module shares: the records of the store
 * (filters, counters, legacy index entries) and the statistics request record, limits and
 * codes, assertions and allocation, and the trace handle with the helpers of its traces.
 * Plain records and free functions; every operation runs on the host's event-loop thread.
 *
 * Each area has its own header, saying what it owns, and includes only the areas below it:
 *
 *   fw_init.h                  entry point, registrations, hook tables, module teardown
 *   fw_notify.h  fw_tables.h   notifications and request 11; the three MIB tables
 *   fw_learn.h                 counter scan, refresh walk, start-up, delayed refresh
 *   fw_async.h   fw_template.h pending set, queue, timers, answers, page walk; template maps
 *   fw_cache.h                 value cache and synchronous fetch
 *   fw_reads.h                 synchronous reads
 *   fw_store.h                 filters, counters, legacy index
 *   fw_model.h                 platform model sets and the rules on them
 *   fw_read_stats.h            what the host counts of the router reads
 *
 * The calls that run the other way go through hook tables that the lower header declares and
 * fw_init.cpp fills: the store's creation and deletions (fw_store_hook) and a fetch that failed
 * for good (fw_cache_hook).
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

/* Trace handle of the module (mib_fw_init takes it from the host). */
extern trace_handle_t fw_dtf_options;

/* The synchronous routing-socket handle: the reads go through it, and the store, the cache
 * and the engine unpack and free its lists with it. The reads area owns it (fwutils.cpp,
 * closed by fw_reads_release); start-up opens it. */
extern ducolib_handle_t *fw_cookie;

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

/* ==== Store records (fw_store.h) ==== */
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

typedef struct fw_counts {
    uint64_t pkts, bytes;
} fw_counts;

enum { FW_HALF_LOCAL = 0, FW_HALF_REMOTE = 1, FW_HALF_KINDS = 3 };

/* The counts only policers have (out of profile, offered, transmitted) and the last counts of
 * their statistics kinds 1 and 2: a side record of the counter, made at the first save of any
 * of them, so that a plain counter does not carry them. */
typedef struct fw_policer_counts {
    uint64_t outspec_pkts, outspec_bytes;
    uint64_t tx_pkts, tx_bytes;
    uint64_t offered_pkts, offered_bytes;
    fw_counts halves[2][FW_HALF_KINDS - 1]; /* by source, then kind 1 and 2 */
} fw_policer_counts;

typedef struct fw_counter_entry {
    patnode node;  /* in the filter's counters; key by reference */
    uint8_t *ckey; /* owned; length byte, name, MIB type high byte, low byte */
    uint64_t pkts, bytes;
    uint32_t cached_at;    /* up-time seconds of the last save; 0 never read */
    uint32_t filter_index; /* the filter's index at creation; 0 after release */
    struct fw_counter_index_old_entry *old_entry;
    fw_policer_counts *policer; /* owned; null until policer counts are saved */
    uint16_t cntr_type;         /* internal type given with the last save */
    /* The last counts each source delivered of statistics kind 0 (the others are in the
     * policer record); the cached sums are their sums, so a half that a read missed keeps its
     * last value. */
    fw_counts halves[2];
} fw_counter_entry;

/* Slot of a legacy entry for an internal counter type (0, 1, 2 or 4; type 3 does not exist). */
static inline unsigned fw_old_slot(uint16_t int_type) {
    return int_type == DFW_TYPE_TYPE4 ? 3u : int_type;
}

typedef struct fw_counter_index_old_entry {
    patnode node; /* in fw_counter_indexes_old; key in the entry */
    fw_filter_entry *filter;
    fw_counter_entry *counters[4]; /* slot: fw_old_slot of the internal type */
    /* fkey then counter name key without type bytes; last, and allocated only to the key's
     * length (the node's) */
    uint8_t key[FW_OLD_KEY_MAX];
} fw_counter_index_old_entry;

typedef struct fw_ptrs {
    fw_filter_entry *filter;
    fw_counter_entry *counter;
} fw_ptrs;

/* ==== Statistics request record (fw_async.h) ==== */
struct fw_stats_req;
typedef void (*fw_stats_wants_fn)(struct fw_stats_req *req);

#define FW_REQ_KIND_CNAME 1
#define FW_REQ_KIND_INDEX 2
#define FW_REQ_KIND_PAGE 3 /* a page read for the stale rows of a walk (fw_async_batch.cpp) */
#define FW_REQ_STATE_NEW 0
#define FW_REQ_STATE_SENT 1
#define FW_REQ_STATE_NOWAIT 2
#define FW_REQ_STATE_EXPIRED 3
#define FW_REQ_WANT_SENT 0x80000002u /* bits 31 and 1: a read was sent */
#define FW_REQ_WANT_OUTSTANDING 0x80000000u

/* Where a registered request is in its life; the engine moves it (fw_async.h). `state` is the
 * record's own field that traces and the table handlers read; the phase is the engine's. */
enum fw_req_phase : uint8_t {
    FW_REQ_MADE = 0,     /* a template, or a record neither queued nor sent yet */
    FW_REQ_QUEUED = 1,   /* waiting in the deferred queue to be sent */
    FW_REQ_PENDING = 2,  /* sent; its answer is outstanding */
    FW_REQ_ANSWERED = 3, /* its answer is being entered */
    FW_REQ_EXPIRED = 4,  /* no answer in time; its timeout callback decides */
};

/* The engine's indexes that hold a record (bits of fw_stats_req.linked). */
#define FW_REQ_IN_PENDING 1u
#define FW_REQ_IN_QUEUE 2u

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
    uint8_t walk_step;      /* counter-name requests: the row follows one a walk was just given */
    uint32_t batch_id;      /* page reads, and the rows parked for them: their batch; 0 none */
    uint32_t page_until;    /* page reads: where the batch's next page starts; 0 not known */
    uint64_t store_gen;     /* counter-name requests: the store's generation when sent */
    fw_req_phase phase;     /* kept by the engine */
    uint8_t linked;         /* FW_REQ_IN_*: kept by the engine's indexes */
} fw_stats_req;

#ifdef __cplusplus
}
#endif
#endif
