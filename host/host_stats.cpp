/*
 * host_stats.cpp: the agent statistics words (mib2_stats) and read statistics recorded by
 * snmp_save_stats: per (category, filter name, counter name or none, type) the number of
 * reads and their total and longest duration. An end before its start counts as 0 µs.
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
std::map<StatsKey, serkad_read_stats_t> &read_stats() {
    static auto *m = new std::map<StatsKey, serkad_read_stats_t>();
    return *m;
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
    serkad_read_stats_t &st = read_stats()[key_of(category, rec->fname, rec->cname, rec->type)];
    ++st.count;
    st.total_usec += d;
    if (d > st.max_usec) st.max_usec = d;
}

int serkad_read_stats_get(int category, const char *fname, const char *cname, uint32_t type,
                          serkad_read_stats_t *out) {
    auto it = read_stats().find(key_of(category, fname, cname, type));
    if (it == read_stats().end()) return -1;
    if (out) *out = it->second;
    return 0;
}

size_t serkad_read_stats_size(void) {
    return read_stats().size();
}

void serkad_read_stats_clear(void) {
    read_stats().clear();
}

}  // extern "C"
