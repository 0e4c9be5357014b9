/*
 * agent_stats.h: the snapshot of the agent's own statistics (platform/serkad_stats.h) that
 * serkad serves over SNMP and in `fwctl status`, and the held-answer hooks of the agent
 * framework. Names of kinds, buckets and reasons are the ones the JSON and the docs use.
 */
#ifndef TARVO_HOST_AGENT_STATS_H
#define TARVO_HOST_AGENT_STATS_H

#include <array>
#include <cstdint>
#include <string_view>

#include "serkad_stats.h"

namespace serkad::stats {

constexpr size_t kBuckets = SERKAD_STATS_BUCKETS;
constexpr size_t kKinds = SERKAD_READ_KINDS;
constexpr size_t kCodeSlots = 8; /* distinct send-failure codes kept per kind; more: "other" */

using Histogram = std::array<uint64_t, kBuckets>;

struct CodeCount {
    int code = 0; /* 0: free slot; -1: any code beyond the slots */
    uint64_t count = 0;
};

struct ReadKind {
    uint64_t sent = 0, answered = 0, send_failed = 0, read_failed = 0, expired = 0, retried = 0;
    std::array<CodeCount, kCodeSlots + 1> send_failed_by_code{};
    Histogram latency{};
    uint64_t latency_usec_total = 0;
};

struct Snapshot {
    std::array<ReadKind, kKinds> reads{};
    std::array<uint64_t, SERKAD_CACHED_REASONS> cached{};
    uint64_t held_total = 0;        /* answers held since start */
    Histogram held_time{};          /* how long held answers waited, continued or given up */
    serkad_engine_figures engine{}; /* as the module last reported them */
    uint32_t pending_max = 0;       /* the most requests ever pending */
};

/* The counts so far (held answers now and rows passed over come from the agent framework). */
const Snapshot &current();
void reset();

/* Agent framework: an answer was held; one held for `usec` ended (continued or given up at
 * the guard time, which the framework counts itself). */
void note_held();
void note_held_end(uint64_t usec);

/* "sync_name", "sync_page", "async_name", "async_page". */
std::string_view kind_name(size_t kind);
/* "not_sent", "failed", "expired". */
std::string_view cached_name(size_t reason);
/* Upper bound of a bucket in ms; 0 for the last, which has none. */
uint32_t bucket_bound_ms(size_t bucket);
/* "le_1" ... "le_32768", "more". */
std::string bucket_name(size_t bucket);

}  // namespace serkad::stats

#endif
