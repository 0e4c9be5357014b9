/*
 * fw_read_stats.h: what the module tells the host about its router reads (fw_read_stats.cpp,
 * the host's serkad_stats.h). At the bottom beside the model rules: the store reports lists
 * that fail to unpack, the reads report their outcomes. Owns the memory of which kind of read
 * gave each recent list; fw_read_stats_release forgets it.
 */
#ifndef TARVO_FIREWALL_FW_READ_STATS_H
#define TARVO_FIREWALL_FW_READ_STATS_H

#include "fw.h"
#include "serkad_stats.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A synchronous read of `kind` (SERKAD_READ_*) ended with `rc`; `list` is the list it gave. */
void fw_read_sync_done(int kind, int rc, const serkad_time_t *start, const serkad_time_t *end,
                       const ducolib_msg_list_t *list);
/* A list failed to unpack with `rc`: a failed read of the kind that gave it, if known. */
void fw_read_unpack_failed(const ducolib_msg_list_t *list, int rc);
/* The read kind of an asynchronous request: SERKAD_READ_ASYNC_NAME or _ASYNC_PAGE. */
int fw_read_kind_of(const fw_stats_req *req);
/* Teardown: forgets the lists. */
void fw_read_stats_release(void);

#ifdef __cplusplus
}
#endif
#endif
