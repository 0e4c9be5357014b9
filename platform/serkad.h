/*
 * serkad.h: services the host daemon gives a loaded MIB module.
 *
 * Tracked allocation (per-module counts), up-time and the cache rule, tracing and the event
 * log, product information, platform hooks, the product-variable database, callback
 * registration, and read statistics. Everything runs on the daemon's one event-loop thread.
 */
#ifndef TARVO_PLATFORM_SERKAD_H
#define TARVO_PLATFORM_SERKAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module identifier of the firewall-statistics module. */
#define SERKAD_MODULE_FW 24

/* ---- Tracked allocation: live blocks and bytes are counted per module. ---- */
void *serkad_malloc(int module, size_t size, const char *file, int line);
void *serkad_calloc(int module, size_t size, const char *file, int line); /* zeroed */
char *serkad_strdup(int module, const char *text, const char *file, int line);
void serkad_free(int module, void *p); /* null is allowed */

/* ---- Time: up-time since system start, from the daemon's one clock. ---- */
typedef struct serkad_time {
    uint32_t tv_sec;
    uint32_t tv_usec;
} serkad_time_t;

/* Fills the up-time; returns 0. */
int serkad_system_time_up(serkad_time_t *now);
/* Non-zero while values saved at `stamp` (seconds of up-time) may be served at `now`. */
int cache_valid(const serkad_time_t *now, uint32_t stamp);
/* Whether a walk's stale rows are read a page of their filter at a time (default 1), or each
 * by its own read (serkad_set_batch_reads). */
int serkad_batch_reads(void);

/* ---- Tracing and logging ---- */
typedef struct serkad_trace_options serkad_trace_options; /* opaque */
typedef serkad_trace_options *trace_handle_t;

extern trace_handle_t serkad_dtf_options; /* the daemon's own trace options */

trace_handle_t serkad_get_trace_handle(void);
void daemon_trace(trace_handle_t handle, int level, int flags, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int daemon_trace_flag_is_set(trace_handle_t handle, uint32_t flag);

/* Syslog-style priorities. */
#define SERKAD_LOG_EMERG 0
#define SERKAD_LOG_ALERT 1
#define SERKAD_LOG_CRIT 2
#define SERKAD_LOG_ERR 3
#define SERKAD_LOG_WARNING 4
#define SERKAD_LOG_NOTICE 5
#define SERKAD_LOG_INFO 6
#define SERKAD_LOG_DEBUG 7

/* System log line. */
void logging(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Event log entry with a tag; the message repeats the tag. */
void logging_event(int priority, const char *tag, int flags, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* ---- Product information ---- */
typedef struct product_info {
    uint16_t model; /* product model code; first field of the record */
    uint16_t reserved;
    char name[60];
} product_info_t;

extern product_info_t *product_infop;    /* null when not yet known */
product_info_t *product_info_data(void); /* null when there is no product record */
int product_is_velseries(void);
int quro_sub_model_is_routing(void);
/* Non-zero when enhanced policers are configured on the router. */
extern uint8_t enhanced_policer_configured;

/* Calls the platform hook of that name; 0 when the hook is absent. */
int platform_hook_vcall(const char *hook, uintptr_t arg1, uintptr_t arg2);

/* Product-variable database. */
#define OMVADB_OK 0
#define OMVADB_NOT_PRESENT 3
#define OMVADB_MISSING 4
int omvadb_get_value(const char *key, void *buffer, size_t size);

/* Non-zero: the daemon runs in its configuration-check mode and modules stay idle. */
int serkad_config_check(void);
/* The directory where a module keeps the files it writes, or null: the module's own default. */
const char *serkad_runtime_dir(void);

/* ---- Callbacks a module registers ---- */
typedef void (*serkad_pfeup_cb_t)(void *arg);
typedef void (*serkad_disconnect_cb_t)(void);

/* Generic request handed to a module: a code and, for code 11, a routing-socket handle. */
typedef struct serkad_gen_request {
    uint32_t code;
    void *handle;
} serkad_gen_request_t;
typedef uint8_t (*serkad_gen_request_cb_t)(serkad_gen_request_t *request);

int serkad_register_pfeup_callback(int module, serkad_pfeup_cb_t cb);
int serkad_register_disconnect_cb(int module, serkad_disconnect_cb_t cb);
int serkad_register_gen_request_cb(int module, serkad_gen_request_cb_t cb);

/* ---- Statistics ---- */
/* Word 4 (the fifth) counts fetches refused for lack of resources. */
#define MIB2_STATS_WORDS 8
#define MIB2_STATS_RESOURCE 4
extern uint32_t mib2_stats[MIB2_STATS_WORDS];

/* Read-statistics record: three words (filter name, counter name or null, type). */
typedef struct snmp_stats_rec {
    const char *fname;
    const char *cname;
    uint32_t type;
} snmp_stats_rec_t;
#define SNMP_STATS_CATEGORY_FW 5
/* Records one read of a category: count, total and maximum duration per record. */
void snmp_save_stats(int category, const snmp_stats_rec_t *rec, const serkad_time_t *start,
                     const serkad_time_t *end);

#ifdef __cplusplus
}
#endif
#endif
