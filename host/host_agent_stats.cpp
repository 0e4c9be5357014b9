/*
 * host_agent_stats.cpp: the counts behind platform/serkad_stats.h and host/agent_stats.h.
 *
 * Fixed-size records only: nothing here grows with the requests served. A send-failure code
 * takes one of a kind's slots the first time it is seen; codes beyond the slots count together.
 */
#include <string>

#include "agent_stats.h"
#include "host_internal.h"

namespace serkad::stats {

namespace {

// The one set of counts that every function here updates. current() hands out a reference to it,
// so a caller that needs figures from a single moment must copy them.
Snapshot g;

// Null for a negative or too large kind; the serkad_read_* functions then drop the event without
// counting it.
ReadKind *kind_of(int kind) {
    if (kind < 0 || static_cast<size_t>(kind) >= kKinds) return nullptr;
    return &g.reads[static_cast<size_t>(kind)];
}

// Widening before the multiplication matters: 5000 s is already 5000000000 usec, more than 32 bits
// hold.
uint64_t usec_of(const serkad_time_t &t) {
    return uint64_t{t.tv_sec} * 1000000 + t.tv_usec;
}

// Slots fill from the front and are emptied only by reset(), so the first one with a zero count
// proves the code has no slot yet. The count marks a slot as taken, not the code, so code 0 can be
// recorded like any other.
void count_code(ReadKind &k, int code) {
    for (size_t i = 0; i < kCodeSlots; ++i) {
        CodeCount &slot = k.send_failed_by_code[i];
        if (slot.count != 0 && slot.code == code) {
            ++slot.count;
            return;
        }
        if (slot.count == 0) {
            slot = {code, 1};
            return;
        }
    }
    // The shared entry sits just past the kCodeSlots ordinary ones, so the array needs kCodeSlots
    // + 1 elements.
    CodeCount &other = k.send_failed_by_code[kCodeSlots];
    other.code = -1;
    ++other.count;
}

}  // namespace

const Snapshot &current() {
    return g;
}

void reset() {
    g = Snapshot{};
}

void note_held() {
    ++g.held_total;
}

void note_held_end(uint64_t usec) {
    ++g.held_time[static_cast<size_t>(serkad_stats_bucket(usec))];
}

std::string_view kind_name(size_t kind) {
    constexpr std::string_view names[kKinds] = {"sync_name", "sync_page", "async_name",
                                                "async_page"};
    return kind < kKinds ? names[kind] : std::string_view("unknown");
}

std::string_view cached_name(size_t reason) {
    constexpr std::string_view names[SERKAD_CACHED_REASONS] = {"not_sent", "failed", "expired"};
    return reason < SERKAD_CACHED_REASONS ? names[reason] : std::string_view("unknown");
}

uint32_t bucket_bound_ms(size_t bucket) {
    // 0 stands for "no upper bound" and is returned for the last bucket and beyond. These bounds
    // must stay in step with serkad_stats_bucket().
    return bucket + 1 < kBuckets ? uint32_t{1} << bucket : 0;
}

std::string bucket_name(size_t bucket) {
    if (bucket + 1 >= kBuckets) return "more";
    return "le_" + std::to_string(bucket_bound_ms(bucket));
}

}  // namespace serkad::stats

namespace serkad::internal {

void reset_agent_stats() {
    serkad::stats::reset();
}

}  // namespace serkad::internal

extern "C" {

// Bucket i takes times up to and including 1000 << i usec, and the last takes the rest: 1000 usec
// falls in bucket 0, 1001 in the next.
int serkad_stats_bucket(uint64_t usec) {
    for (size_t i = 0; i + 1 < serkad::stats::kBuckets; ++i)
        if (usec <= uint64_t{1000} << i) return static_cast<int>(i);
    return static_cast<int>(serkad::stats::kBuckets - 1);
}

void serkad_read_sent(int kind) {
    if (auto *k = serkad::stats::kind_of(kind)) ++k->sent;
}

void serkad_read_send_failed(int kind, int code) {
    if (auto *k = serkad::stats::kind_of(kind)) {
        ++k->send_failed;
        serkad::stats::count_code(*k, code);
    }
}

void serkad_read_answered(int kind, const serkad_time_t *sent, const serkad_time_t *now) {
    auto *k = serkad::stats::kind_of(kind);
    if (k == nullptr) return;
    ++k->answered;
    uint64_t d = 0;
    // A missing time, or an end before the start, counts as zero latency; the unsigned subtraction
    // would otherwise wrap to a huge value. The answer still enters a bucket, so the buckets add
    // up to answered.
    if (sent != nullptr && now != nullptr) {
        const uint64_t s = serkad::stats::usec_of(*sent), e = serkad::stats::usec_of(*now);
        d = e > s ? e - s : 0;
    }
    ++k->latency[static_cast<size_t>(serkad_stats_bucket(d))];
    k->latency_usec_total += d;
}

void serkad_read_failed(int kind, int) {
    if (auto *k = serkad::stats::kind_of(kind)) ++k->read_failed;
}

void serkad_read_expired(int kind) {
    if (auto *k = serkad::stats::kind_of(kind)) ++k->expired;
}

void serkad_read_retried(int kind) {
    if (auto *k = serkad::stats::kind_of(kind)) ++k->retried;
}

void serkad_answer_cached(int reason) {
    if (reason >= 0 && reason < SERKAD_CACHED_REASONS)
        ++serkad::stats::g.cached[static_cast<size_t>(reason)];
}

void serkad_engine_now(const serkad_engine_figures *figures) {
    if (figures == nullptr) return;
    auto &g = serkad::stats::g;
    g.engine = *figures;
    // The figures above are overwritten on each call, while this peak lasts until reset().
    if (figures->pending > g.pending_max) g.pending_max = figures->pending;
}

}  // extern "C"
