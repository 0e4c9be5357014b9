/*
 * fw_cache.h: the counter value cache and the synchronous fetch that keeps it current
 * (fw_cache.cpp). Above the reads. A fetch that fails for good means the store no longer
 * matches the router: the refresh it then needs belongs to learning, above, and is called
 * through fw_cache_hook. Owns no state; the halves kept across re-learning are the store's.
 */
#ifndef TARVO_FIREWALL_FW_CACHE_H
#define TARVO_FIREWALL_FW_CACHE_H

#include "fw_reads.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sums a local and a remote entry into the fields that type and kind select; an absent entry
 * counts the last values its source gave for that kind (0 before any). */
void cache_counter_data(fw_counter_entry *c_entry, const char *cname, uint16_t type,
                        const uint8_t *l_cntrv, const uint8_t *r_cntrv, const serkad_time_t *now);
uint32_t save_fw_data(fw_ptrs *fptrs, const char *fname, const char *cname, uint16_t type,
                      ducolib_msg_list_t *l_list, ducolib_msg_list_t *r_list,
                      const serkad_time_t *now);
/*
 * Saves one page of a filter's counters of internal `type`, read from both sources at one
 * start position, by the rules save_fw_data applies to a read of several entries: each entry
 * is saved into the filter's counter of its name and SNMP type, summed with the entry at the
 * same position of the other half. The halves must list the same entries in the same order
 * (name, type and kind at each position) when both have any, else nothing is saved. A page of
 * one entry is saved only when its type is `type`, as a read by name requires. Each counter
 * saved is handed to `saved` (may be null) with `ctx`. Returns the entries the page held (of
 * the local half when it has any, as save_fw_data counts), saved or not.
 */
uint32_t fw_save_page(fw_filter_entry *filter, const char *fname, uint16_t type,
                      ducolib_msg_list_t *l_list, ducolib_msg_list_t *r_list,
                      const serkad_time_t *now, void (*saved)(fw_counter_entry *, void *),
                      void *ctx);

/* What a fetch reads: the counter's filter name, counter name and internal type. */
typedef struct fw_fetch_names {
    char *fname;
    char *cname;
    uint16_t type;
} fw_fetch_names;
/* The checks every fetch makes first, traced under "get_fw_data_internal": 1 when no read is
 * needed (no values wanted, or the cache is fresh), 0 with the names when one is, -1 when the
 * names cannot be read. Stamps a request with the time of the check. */
int fw_fetch_prepare(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req, const serkad_time_t *now,
                     fw_fetch_names *names);
/* The synchronous read of both sources, then the save, or the recovery from a failure: a
 * transient one is counted, any other refreshes the store (fptrs may dangle afterwards). */
int fw_fetch_sync(fw_ptrs *fptrs, const char *fname, const char *cname, uint16_t type,
                  const serkad_time_t *now);
/* Makes the counter's cached values current synchronously: 0, or the read's error. */
int get_fw_data(fw_ptrs *fptrs, uint32_t reqflag);

/* The seam to learning: the full refresh (fw_refresh) after a fetch that failed for good.
 * Filled by the module's top (fw_init.cpp). */
typedef struct fw_cache_hooks {
    void (*refresh)(void);
} fw_cache_hooks;
extern const fw_cache_hooks fw_cache_hook;

#ifdef __cplusplus
}
#endif
#endif
