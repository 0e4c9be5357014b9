/*
 * snmp_agentx.cpp: why a subagent cannot reach its AgentX master, said once per reason.
 *
 * net-snmp tells only that a connection to the master failed, with an empty reason, at every
 * retry. Each failure is looked into here: a connect of our own to the master's socket gives
 * the errno, and for a refused permission the first folder on the way that this user may not
 * pass, or the socket itself, with its mode and owner. A reason is logged when it is new and
 * again at most every kRepeatUsec, with the number of failed attempts between; a connection
 * starts afresh.
 */
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host_internal.h"
#include "serkad_host.h"
#include "snmp_frontend_parts.h"

namespace serkad::snmp::detail {
namespace {

constexpr uint64_t kRepeatUsec = 10 * 60 * 1000000ull;

struct Watch {
    std::string socket;
    int retry_seconds = 5;
    std::string reason; /* the last reason logged; empty: none since the last connect */
    uint64_t logged_usec = 0;
    uint64_t attempts = 0; /* failed attempts since that line */
};

Watch g;

std::string user_name(uid_t uid) {
    const passwd *pw = ::getpwuid(uid);
    return pw ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

std::string mode_and_owner(const struct stat &st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("mode ") + mode + ", owner " + user_name(st.st_uid);
}

/* Where a refused permission comes from: the first folder this user may not pass, else the
 * socket. */
std::string denied_where(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        struct stat st {};
        if (::access(dir.c_str(), X_OK) != 0 && ::stat(dir.c_str(), &st) == 0)
            return "the folder " + dir + " (" + mode_and_owner(st) + ") does not let " +
                   user_name(::geteuid()) + " through";
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return "the socket (" + mode_and_owner(st) + ") does not let " + user_name(::geteuid()) +
               " write";
    return "serkad's user " + user_name(::geteuid()) + " may not reach it";
}

/* Why a connection to the master's socket fails, with what to do; "" when it connects. */
std::string probe(const std::string &where) {
    std::string path = where.rfind("unix:", 0) == 0 ? where.substr(5) : where;
    if (path.empty() || path[0] != '/')
        return "the master did not answer"; /* a network address: net-snmp says no more */
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return "socket path too long";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    if (rc == 0) return "the master took the connection but opened no session";
    const std::string text = std::strerror(err);
    switch (err) {
        case ENOENT:
            return text + " (is snmpd running with 'master agentx' and this agentXSocket?)";
        case ECONNREFUSED:
            return text + " (nothing accepts there: snmpd stopped?)";
        case EACCES:
        case EPERM:
            return text + ": " + denied_where(path) +
                   "; snmpd's agentXPerms and the folder's mode decide (operator guide, "
                   "section 5)";
        default:
            return text;
    }
}

}  // namespace

void agentx_watch(const std::string &socket, int retry_seconds) {
    g = Watch{};
    g.socket = socket;
    g.retry_seconds = retry_seconds;
}

void agentx_unreachable() {
    if (g.socket.empty()) return;
    const std::string reason = probe(g.socket);
    const uint64_t now = serkad::internal::now_usec();
    ++g.attempts;
    if (reason == g.reason && now - g.logged_usec < kRepeatUsec) return;
    const bool repeat = reason == g.reason;
    serkad_log(SERKAD_LOG_WARNING, "AgentX: %s at %s: %s; retrying every %d s%s",
               repeat ? "still cannot reach the master" : "cannot reach the master",
               g.socket.c_str(), reason.c_str(), g.retry_seconds,
               repeat
                   ? (" (" + std::to_string(g.attempts) + " attempts since the last line)").c_str()
                   : "");
    g.reason = reason;
    g.logged_usec = now;
    g.attempts = 0;
}

void agentx_reached() {
    g.reason.clear();
    g.attempts = 0;
}

}  // namespace serkad::snmp::detail
