/*
 * fw_learn.h: learning the filter set: one filter's counter scan (fw_scan.cpp), start-up, the
 * full refresh walk and the delayed refresh (fw_refresh.cpp). Above the asynchronous engine,
 * whose page walk learns remote counters. Owns fw_refresh_name and the periodic check timer;
 * fw_learn_release clears the timer. fw_refresh is what fw_cache_hook calls.
 */
#ifndef TARVO_FIREWALL_FW_LEARN_H
#define TARVO_FIREWALL_FW_LEARN_H

#include "fw_async.h"
#include "fw_template.h"

#ifdef __cplusplus
extern "C" {
#endif

extern char fw_refresh_name[FW_NAME_MAX + 1]; /* the filter the refresh walk is handling */
extern uint8_t periodic_check_timer_on;       /* true while periodic_check_timer is set */
extern evTimerID periodic_check_timer;
void fw_counter_scan(const char *filter_name, uint32_t filter_index, const serkad_time_t *now,
                     uint8_t is_remote_only);
/* fw_counter_scan after ending a page walk still running for the filter at that index (it
 * starts again from the first page): the scan of a notified change. The halves noted for the
 * index (fw_filter_index_counters_relearn) that the scan did not use are dropped once it ends. */
void fw_counter_rescan(const char *filter_name, uint32_t filter_index, const serkad_time_t *now,
                       uint8_t is_remote_only);
/* Counter objects in a local page of `entries` entries of `type`: the scan's advance of the
 * start position. Three entries per policer only when the read asked for extended statistics. */
uint32_t fw_counter_scan_advance(uint8_t type, int32_t entries);
void fw_init(void *arg);
void fw_refresh(void);
void fw_scan(const serkad_time_t *now);
uint8_t fw_filter_avail(const uint8_t *header);
void periodic_check_arm(void);
void periodic_check_to_refresh(evContext ctx, void *uap, struct timespec due,
                               struct timespec inter);

/* Teardown: clears the periodic check timer. */
void fw_learn_release(void);

#ifdef __cplusplus
}
#endif
#endif
