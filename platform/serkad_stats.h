/*
 * serkad_stats.h: the agent's own statistics, which the host keeps for a module's router reads
 * and its held answers, and serves over SNMP and the control socket.
 *
 * Vocabulary (one name per thing, alike in fwctl, the JSON, the MIB and the docs):
 *   read            one request for counter values sent to the router, of four kinds;
 *   sent            reads handed to the routing-socket library;
 *   answered        reads whose answer came back (their latency is in the histogram);
 *   send failed     reads the library refused at once, counted by error code;
 *   read failed     reads whose answer came back unusable (decode error, status word);
 *   expired         asynchronous reads with no answer within the module's expiry;
 *   retried         asynchronous reads sent again after an expiry;
 *   cached answer   a count answered from the cache because its read could not be sent,
 *                   failed or expired;
 *   held answer     an SNMP answer the agent framework held until the module continued it
 *                   (its held time is in the second histogram);
 *   pending         asynchronous requests waiting for their answer; queued: waiting to be sent.
 *
 * Histogram buckets are fixed: bucket i (0..15) counts times of at most 2^i ms (1 ms to
 * 32.768 s), bucket 16 the longer ones. Counting is a few additions on the event-loop thread.
 */
#ifndef TARVO_PLATFORM_SERKAD_STATS_H
#define TARVO_PLATFORM_SERKAD_STATS_H

#include <stdint.h>

#include "serkad.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of router read. */
#define SERKAD_READ_SYNC_NAME 0  /* one counter by name, the loop waiting */
#define SERKAD_READ_SYNC_PAGE 1  /* one page of a filter's counters, the loop waiting */
#define SERKAD_READ_ASYNC_NAME 2 /* one counter by name, answered later */
#define SERKAD_READ_ASYNC_PAGE 3 /* one page of a filter's counters, answered later */
#define SERKAD_READ_KINDS 4

/* Why a count was answered from the cache. */
#define SERKAD_CACHED_NOT_SENT 0
#define SERKAD_CACHED_FAILED 1
#define SERKAD_CACHED_EXPIRED 2
#define SERKAD_CACHED_REASONS 3

#define SERKAD_STATS_BUCKETS 17

void serkad_read_sent(int kind);
void serkad_read_send_failed(int kind, int code);
/* An answer came back; `sent` is when its read was sent, `now` the time of the answer. */
void serkad_read_answered(int kind, const serkad_time_t *sent, const serkad_time_t *now);
void serkad_read_failed(int kind, int code);
void serkad_read_expired(int kind);
void serkad_read_retried(int kind);
void serkad_answer_cached(int reason);
/* The module's asynchronous engine as it stands: what waits now, and what it dropped, refused
 * or did again since start. The module reports them whenever one changes; the host keeps the
 * latest and the most requests ever pending. */
typedef struct serkad_engine_figures {
    uint32_t pending;            /* requests sent, their answer outstanding */
    uint32_t pending_pages;      /* of those, page reads of the walks that learn filters */
    uint32_t queued;             /* page reads waiting to be sent */
    uint64_t stale_answers;      /* answers to an earlier send or to a request since freed */
    uint64_t unknown_identities; /* answers with an identity never sent, or none */
    uint64_t walks_ended;        /* page walks ended because their filter was deleted or moved */
    uint64_t walks_restarted;    /* page walks ended for a new walk of the same filter */
    uint64_t retries;            /* expired page reads sent again */
    uint64_t expiries;           /* requests expired */
    uint64_t batch_pages;        /* page reads sent for the stale rows of walks */
    uint64_t rows_batched;       /* held rows answered by such a page read */
    uint64_t rows_read_alone;    /* held rows no page carried, then read by name */
} serkad_engine_figures;
void serkad_engine_now(const serkad_engine_figures *figures);

/* The bucket of a time in microseconds. */
int serkad_stats_bucket(uint64_t usec);

#ifdef __cplusplus
}
#endif
#endif
