/*
 * serkad_access.cpp: the source-address check of every SNMP packet (hosts.allow and
 * hosts.deny), decided once per source and decided again when either file changes.
 *
 * net-snmp's agent, where it is built with TCP wrappers, asks hosts_ctl for every packet, and
 * hosts_ctl opens and reads both files each time. serkad defines hosts_ctl itself (the
 * executable's definition comes first for the agent library) and hands a question it has not
 * seen to the wrappers' own hosts_ctl, keeping the answer. Answers are dropped when either file
 * changes (its inode, size, modification or change time, or whether it exists), which is looked
 * at no more than every 200 ms, so an edit takes effect within that. A file that the rules
 * include by name is not watched. Options of a rule that act (spawn, twist) run when an address
 * is decided, not for every packet.
 *
 * The paths are the wrappers' own variables, set from --hosts-allow and --hosts-deny. Without
 * the wrappers in the process (net-snmp built without them), nothing calls hosts_ctl and the
 * paths are left alone. Called from the event loop only. At most 4096 answers are kept; then
 * they are dropped and decided again.
 */
#include "serkad_access.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

namespace {

using HostsCtl = int (*)(char *, char *, char *, char *);

constexpr size_t kAnswersMax = 4096;
constexpr uint64_t kRecheckNsec = 200ull * 1000 * 1000;

/* What is known of one file: a change of any of it is a change of the rules. */
struct FileState {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileState &o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

struct Access {
    HostsCtl real = nullptr;
    bool looked_up = false;
    char **allow_table = nullptr; /* the wrappers' hosts_allow_table, hosts_deny_table */
    char **deny_table = nullptr;
    std::string allow_path, deny_path; /* what they are set to; empty: the wrappers' default */
    std::array<FileState, 2> files{};
    uint64_t checked_nsec = 0;
    bool checked_once = false;
    std::unordered_map<std::string, bool> answers;
    std::string key;
    serkad::access::Stats stats;
};

Access &access_state() {
    static Access a;
    return a;
}

void look_up(Access &a) {
    if (a.looked_up) return;
    a.looked_up = true;
    a.real = reinterpret_cast<HostsCtl>(dlsym(RTLD_NEXT, "hosts_ctl"));
    a.allow_table = static_cast<char **>(dlsym(RTLD_DEFAULT, "hosts_allow_table"));
    a.deny_table = static_cast<char **>(dlsym(RTLD_DEFAULT, "hosts_deny_table"));
}

FileState state_of(const char *path) {
    FileState s;
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

uint64_t now_nsec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

/* Drops every answer when either file changed since the last look. */
void check_files(Access &a) {
    const uint64_t now = now_nsec();
    if (a.checked_once && now - a.checked_nsec < kRecheckNsec) return;
    a.checked_nsec = now;
    const std::array<FileState, 2> files = {state_of(a.allow_table ? *a.allow_table : nullptr),
                                            state_of(a.deny_table ? *a.deny_table : nullptr)};
    if (a.checked_once && files == a.files) return;
    if (a.checked_once) ++a.stats.file_changes;
    a.checked_once = true;
    a.files = files;
    a.answers.clear();
}

/* The question as one string, in a buffer kept from call to call. */
const std::string &key_of(Access &a, const char *daemon, const char *name, const char *addr,
                          const char *user) {
    a.key.clear();
    for (const char *p : {daemon, name, addr, user}) {
        a.key += p != nullptr ? p : "";
        a.key += '\0';
    }
    return a.key;
}

}  // namespace

namespace serkad::access {

bool set_files(const std::string &allow, const std::string &deny) {
    Access &a = access_state();
    look_up(a);
    if (a.allow_table == nullptr || a.deny_table == nullptr) return allow.empty() && deny.empty();
    a.allow_path = allow;
    a.deny_path = deny;
    if (!a.allow_path.empty()) *a.allow_table = a.allow_path.data();
    if (!a.deny_path.empty()) *a.deny_table = a.deny_path.data();
    a.answers.clear();
    a.checked_once = false;
    return true;
}

Stats stats() {
    return access_state().stats;
}

}  // namespace serkad::access

extern "C" __attribute__((visibility("default"))) int hosts_ctl(char *daemon, char *client_name,
                                                                char *client_addr,
                                                                char *client_user) {
    Access &a = access_state();
    look_up(a);
    if (a.real == nullptr) return 1; /* no wrappers in the process: nothing to check against */
    check_files(a);
    const std::string &key = key_of(a, daemon, client_name, client_addr, client_user);
    if (auto it = a.answers.find(key); it != a.answers.end()) {
        ++a.stats.cached;
        return it->second ? 1 : 0;
    }
    ++a.stats.decided;
    const bool allowed = a.real(daemon, client_name, client_addr, client_user) != 0;
    if (a.answers.size() >= kAnswersMax) a.answers.clear();
    a.answers.emplace(key, allowed);
    return allowed ? 1 : 0;
}
