/*
 * stats_view.h: the agent statistics as `fwctl status` and `fwctl top` show them, read from the
 * "agent_statistics" object of `status --json`. Header-only: the daemon and fwctl share it.
 *
 * Percentiles come from the fixed histogram buckets: the upper bound of the bucket in which
 * the percentile falls (so "8 ms" means at most 8 ms), ">32768 ms" past the last bound.
 */
#ifndef TARVO_HOST_STATS_VIEW_H
#define TARVO_HOST_STATS_VIEW_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace serkad::stats_view {

constexpr const char *kKinds[] = {"sync_name", "sync_page", "async_name", "async_page"};

inline uint64_t num(const nlohmann::json &j, const char *key) {
    if (!j.is_object()) return 0;
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return 0;
    return it->is_number_unsigned() || it->get<int64_t>() >= 0 ? it->get<uint64_t>() : 0;
}

/* The percentile `p` (0..1) of a histogram object {"le_1": n, ..., "more": n}; "-" if empty. */
inline std::string percentile(const nlohmann::json &hist, double p) {
    uint64_t total = 0;
    for (const auto &[name, v] : hist.items()) total += v.get<uint64_t>();
    if (total == 0) return "-";
    const double want = p * static_cast<double>(total);
    uint64_t seen = 0;
    /* An object's items come in key order: walk the buckets in bound order instead. */
    for (unsigned b = 0; b <= 16; ++b) {
        const std::string key = b < 16 ? "le_" + std::to_string(1u << b) : "more";
        seen += num(hist, key.c_str());
        if (static_cast<double>(seen) >= want && seen > 0)
            return b < 16 ? std::to_string(1u << b) + " ms" : ">32768 ms";
    }
    return ">32768 ms";
}

/* The difference of two histograms (now - before), bucket by bucket. */
inline nlohmann::json hist_delta(const nlohmann::json &now, const nlohmann::json &before) {
    nlohmann::json d = nlohmann::json::object();
    for (const auto &[name, v] : now.items()) {
        const uint64_t b = before.is_object() ? num(before, name.c_str()) : 0;
        const uint64_t n = v.get<uint64_t>();
        d[name] = n >= b ? n - b : 0;
    }
    return d;
}

inline std::string kind_label(const std::string &kind) {
    std::string s = kind;
    for (char &c : s)
        if (c == '_') c = '-';
    return s;
}

/* The member `key` of `j`, or null when `j` is not an object or has no such member. */
inline nlohmann::json part(const nlohmann::json &j, const char *key) {
    if (!j.is_object()) return nlohmann::json();
    auto it = j.find(key);
    return it == j.end() ? nlohmann::json() : *it;
}

/* Appends one printf-formatted line (at most 255 bytes) to `out`. */
__attribute__((format(printf, 2, 3))) inline void appendf(std::string &out, const char *fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    out += line;
}

/* The lines of `fwctl status` about the agent itself. */
inline std::string status_lines(const nlohmann::json &a) {
    std::string out;
    appendf(out, "%-11s %10s %10s %11s %11s %8s %8s %9s %9s\n", "reads", "sent", "answered",
            "send-failed", "read-failed", "expired", "retried", "p50", "p99");
    for (const char *k : kKinds) {
        const nlohmann::json &r = a["reads"][k];
        appendf(out, "%-11s %10llu %10llu %11llu %11llu %8llu %8llu %9s %9s\n",
                kind_label(k).c_str(), (unsigned long long)num(r, "sent"),
                (unsigned long long)num(r, "answered"), (unsigned long long)num(r, "send_failed"),
                (unsigned long long)num(r, "read_failed"), (unsigned long long)num(r, "expired"),
                (unsigned long long)num(r, "retried"), percentile(r["latency_ms"], 0.5).c_str(),
                percentile(r["latency_ms"], 0.99).c_str());
        for (const auto &c : r["send_failed_by_code"]) {
            appendf(out, "  send failed with %s: %llu\n", c["name"].get<std::string>().c_str(),
                    (unsigned long long)num(c, "count"));
        }
    }
    const nlohmann::json &c = a["cached_answers"];
    appendf(out, "cached answers: %llu read not sent, %llu read failed, %llu read expired\n",
            (unsigned long long)num(c, "not_sent"), (unsigned long long)num(c, "failed"),
            (unsigned long long)num(c, "expired"));
    const nlohmann::json &h = a["held_answers"];
    appendf(out,
            "held answers: %llu now, %llu in all, %llu given up at the guard time; held "
            "p50 %s, p99 %s\n",
            (unsigned long long)num(h, "now"), (unsigned long long)num(h, "total"),
            (unsigned long long)num(h, "expired"), percentile(h["held_ms"], 0.5).c_str(),
            percentile(h["held_ms"], 0.99).c_str());
    const nlohmann::json &q = a["requests"];
    appendf(out,
            "requests: %llu pending, %llu queued, %llu pending at most; rows passed over: "
            "%llu\n",
            (unsigned long long)num(q, "pending"), (unsigned long long)num(q, "queued"),
            (unsigned long long)num(q, "pending_max"),
            (unsigned long long)num(a, "rows_passed_over"));
    return out;
}

/* One screen of `fwctl top`: per-second rates between two snapshots `seconds` apart,
 * percentiles of the reads answered meanwhile, and the current pending counts. */
inline std::string top_screen(const nlohmann::json &now, const nlohmann::json &before,
                              double seconds) {
    std::string out;
    if (seconds <= 0) seconds = 1;
    auto rate = [&](const nlohmann::json &n, const nlohmann::json &b, const char *key) {
        const uint64_t x = num(n, key), y = b.is_object() ? num(b, key) : 0;
        return static_cast<double>(x >= y ? x - y : 0) / seconds;
    };
    appendf(out, "%-11s %9s %9s %9s %9s %9s %9s %9s %9s\n", "reads/s", "sent", "answered",
            "send-fail", "read-fail", "expired", "retried", "p50", "p99");
    for (const char *k : kKinds) {
        const nlohmann::json &n = now["reads"][k];
        const nlohmann::json b = part(part(before, "reads"), k);
        const nlohmann::json d = hist_delta(n["latency_ms"], part(b, "latency_ms"));
        appendf(out, "%-11s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9s %9s\n", kind_label(k).c_str(),
                rate(n, b, "sent"), rate(n, b, "answered"), rate(n, b, "send_failed"),
                rate(n, b, "read_failed"), rate(n, b, "expired"), rate(n, b, "retried"),
                percentile(d, 0.5).c_str(), percentile(d, 0.99).c_str());
    }
    const nlohmann::json &cn = now["cached_answers"];
    const nlohmann::json cb = part(before, "cached_answers");
    appendf(out, "cached answers/s: %.1f not sent, %.1f failed, %.1f expired\n",
            rate(cn, cb, "not_sent"), rate(cn, cb, "failed"), rate(cn, cb, "expired"));
    const nlohmann::json &hn = now["held_answers"];
    const nlohmann::json hb = part(before, "held_answers");
    const nlohmann::json hd = hist_delta(hn["held_ms"], part(hb, "held_ms"));
    appendf(out, "held answers: %llu now, %.1f/s held, %.1f/s given up; held p50 %s, p99 %s\n",
            (unsigned long long)num(hn, "now"), rate(hn, hb, "total"), rate(hn, hb, "expired"),
            percentile(hd, 0.5).c_str(), percentile(hd, 0.99).c_str());
    const nlohmann::json &q = now["requests"];
    appendf(out, "requests: %llu pending, %llu queued, %llu pending at most\n",
            (unsigned long long)num(q, "pending"), (unsigned long long)num(q, "queued"),
            (unsigned long long)num(q, "pending_max"));
    return out;
}

}  // namespace serkad::stats_view

#endif
