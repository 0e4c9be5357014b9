/*
 * host_stats.cpp: the agent statistics words (mib2_stats) and read statistics recorded by
 * snmp_save_stats: per (category, filter name, counter name or none, type) the number of
 * reads and their total and longest duration. An end before its start counts as 0 µs.
 *
 * Read statistics are bounded: at most the limit's records are kept (serkad_read_stats_set_limit,
 * default SERKAD_READ_STATS_LIMIT); a read of a new record when the table is full drops the
 * record recorded least recently. Names that come and go therefore cost no memory once gone,
 * however many there were. Invariant: every record is on the recency list exactly once, the
 * most recent at its head; the list's entries point at their own map keys.
 */
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "host_internal.h"
#include "serkad.h"
#include "serkad_host.h"

namespace {

using StatsKey = std::tuple<int, std::string, std::optional<std::string>, uint32_t>;

struct Record {
    serkad_read_stats_t stats{};
    const StatsKey *key = nullptr; /* its own key in the map */
    Record *newer = nullptr, *older = nullptr;
};

struct ReadStats {
    std::map<StatsKey, Record> records;
    Record *newest = nullptr, *oldest = nullptr;
    size_t limit = SERKAD_READ_STATS_LIMIT;
    uint64_t dropped = 0;

    void unlink(Record &r) {
        (r.newer ? r.newer->older : newest) = r.older;
        (r.older ? r.older->newer : oldest) = r.newer;
        r.newer = r.older = nullptr;
    }
    void push_newest(Record &r) {
        r.older = newest;
        r.newer = nullptr;
        (newest ? newest->newer : oldest) = &r;
        newest = &r;
    }
    void drop_oldest() {
        Record *r = oldest;
        unlink(*r);
        records.erase(*r->key);
        ++dropped;
    }
    void clear() {
        records.clear();
        newest = oldest = nullptr;
        dropped = 0;
    }
    /* The record of `key`, made (and the oldest dropped when full) if it is new, now the most
     * recent. */
    Record &touch(StatsKey &&key) {
        auto it = records.find(key);
        if (it != records.end()) {
            if (newest != &it->second) {
                unlink(it->second);
                push_newest(it->second);
            }
            return it->second;
        }
        while (!records.empty() && records.size() >= limit) drop_oldest();
        it = records.emplace(std::move(key), Record{}).first;
        it->second.key = &it->first;
        push_newest(it->second);
        return it->second;
    }
};

ReadStats &read_stats() {
    static auto *s = new ReadStats();
    return *s;
}

StatsKey key_of(int category, const char *fname, const char *cname, uint32_t type) {
    return {category, fname ? fname : "", cname ? std::optional<std::string>(cname) : std::nullopt,
            type};
}

uint64_t usec_of(const serkad_time_t &t) {
    return uint64_t{t.tv_sec} * 1000000 + t.tv_usec;
}

}  // namespace

namespace serkad::internal {

void reset_stats() {
    read_stats().clear();
    read_stats().limit = SERKAD_READ_STATS_LIMIT;
    std::memset(mib2_stats, 0, sizeof mib2_stats);
}

}  // namespace serkad::internal

extern "C" {

uint32_t mib2_stats[MIB2_STATS_WORDS];

void snmp_save_stats(int category, const snmp_stats_rec_t *rec, const serkad_time_t *start,
                     const serkad_time_t *end) {
    if (!rec || !start || !end) {
        logging(SERKAD_LOG_ERR, "snmp_save_stats: missing record or time\n");
        return;
    }
    const uint64_t s = usec_of(*start), e = usec_of(*end);
    const uint64_t d = e > s ? e - s : 0;
    serkad_read_stats_t &st =
        read_stats().touch(key_of(category, rec->fname, rec->cname, rec->type)).stats;
    ++st.count;
    st.total_usec += d;
    if (d > st.max_usec) st.max_usec = d;
}

int serkad_read_stats_get(int category, const char *fname, const char *cname, uint32_t type,
                          serkad_read_stats_t *out) {
    const auto &records = read_stats().records;
    auto it = records.find(key_of(category, fname, cname, type));
    if (it == records.end()) return -1;
    if (out) *out = it->second.stats;
    return 0;
}

size_t serkad_read_stats_size(void) {
    return read_stats().records.size();
}

void serkad_read_stats_clear(void) {
    read_stats().clear();
}

void serkad_read_stats_set_limit(size_t records) {
    ReadStats &s = read_stats();
    s.limit = records ? records : 1;
    while (s.records.size() > s.limit) s.drop_oldest();
}

size_t serkad_read_stats_limit(void) {
    return read_stats().limit;
}

uint64_t serkad_read_stats_dropped(void) {
    return read_stats().dropped;
}

}  // extern "C"
