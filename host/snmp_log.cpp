/*
 * snmp_log.cpp: net-snmp's log lines in the daemon's log.
 *
 * net-snmp logs some faults of a single datagram (a bad PDU type, a bad version), so anyone who
 * can send a packet could flood the log. Its lines pass at most kLogBurst per kLogWindowUsec
 * (the daemon's one log limiter); the others are counted, and their number is said once the
 * window ends. net-snmp may write a line in parts: text before its newline waits for the rest.
 */
#include <string>

#include "host_internal.h"
#include "serkad_host.h"
#include "snmp_frontend_parts.h"

namespace serkad::snmp::detail {
namespace {

constexpr uint32_t kLogBurst = 20;
constexpr uint64_t kLogWindowUsec = 60 * 1000000ull;

struct LogState {
    std::string partial; /* net-snmp log text before its newline */
    serkad::internal::LogLimit limit{kLogBurst, kLogWindowUsec};
};

LogState g;

}  // namespace

void reset_log() {
    g.limit.reset();
    g.limit.roll(); /* the first window starts now */
}

void roll_log_window() {
    if (uint64_t held = g.limit.roll())
        serkad_log(SERKAD_LOG_WARNING, "net-snmp: %llu log lines in the last %llu s not shown",
                   static_cast<unsigned long long>(held),
                   static_cast<unsigned long long>(kLogWindowUsec / 1000000));
}

int on_netsnmp_log(int, int, void *serverarg, void *) {
    auto *m = static_cast<snmp_log_message *>(serverarg);
    if (!m || !m->msg) return 0;
    g.partial += m->msg;
    for (size_t nl; (nl = g.partial.find('\n')) != std::string::npos;) {
        std::string line = g.partial.substr(0, nl);
        g.partial.erase(0, nl + 1);
        if (line.empty()) continue;
        ++g_stats.log_lines;
        /* A subagent's failed connection, without its reason: said with it, once. */
        if (line.rfind("Warning: Failed to connect to the agentx master agent", 0) == 0) {
            agentx_unreachable();
            continue;
        }
        roll_log_window();
        uint64_t left_out = 0; /* always 0: the window's count is said when it ends */
        if (g.limit.allow(&left_out))
            serkad_log(m->priority, "net-snmp: %s", line.c_str());
        else
            ++g_stats.log_lines_held;
    }
    return 0;
}

void flush_netsnmp_log() {
    if (!g.partial.empty()) serkad_log(SERKAD_LOG_INFO, "net-snmp: %s", g.partial.c_str());
    g.partial.clear();
}

}  // namespace serkad::snmp::detail
