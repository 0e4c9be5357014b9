/*
 * fw_reads.h: synchronous statistics reads (fwutils.cpp): one named counter from one source,
 * one page of a filter's counter objects, and the read statistics kept with the host. Above
 * the store and the model rules. Owns fw_cookie, the synchronous routing-socket handle: opened
 * by start-up (fw_init), closed by fw_reads_release.
 */
#ifndef TARVO_FIREWALL_FW_READS_H
#define TARVO_FIREWALL_FW_READS_H

#include "fw_model.h"
#include "fw_store.h"

#ifdef __cplusplus
extern "C" {
#endif

int get_counter_list(fw_filter_entry *filter, const char *fname, const char *cname, uint32_t fidx,
                     uint32_t who, uint32_t type, ducolib_msg_list_t **list_out);
void snmp_save_fw_stats(const char *fname, const char *cname, uint32_t type,
                        const serkad_time_t *start, const serkad_time_t *end);
int get_fw_list(const char *fname, uint32_t fidx, uint8_t who, uint8_t op, uint32_t start,
                uint8_t type, ducolib_msg_list_t **list_out);

/* The most counter objects one page read has been seen to hold: the router's page size once a
 * full page has come (0 before any page). Every page read notes what it held. */
uint32_t fw_page_size_seen(void);
void fw_page_size_note(uint32_t objects);

/* Teardown: closes fw_cookie, forgets the page size. */
void fw_reads_release(void);

#ifdef __cplusplus
}
#endif
#endif
