/*
 * serkad_reload.cpp: signals and profile reloads.
 *
 * SIGTERM and SIGINT end the loop; SIGHUP re-reads the profile. Signals arrive through a
 * signalfd in the event loop and are coalesced: one reload waits at most, and reloads by
 * signal start at least kReloadGapUsec apart, so a storm of SIGHUPs costs one profile read per
 * gap. A refused profile leaves the running router as it was; every reload is logged with what
 * it changed or why it was refused.
 */
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "ducolib_nft.h"
#include "serkad_daemon.h"
#include "serkad_host.h"
#include "service_notify.h"

namespace serkad::daemon {
namespace {

namespace sim = ducolib_sim;

constexpr uint64_t kReloadGapUsec = 1000000;

uint64_t monotonic_usec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

/* Filters of `after` added, deleted (a renamed filter is both) or changed (index, enhanced
 * mode, template or counters) against `before`, and the count whose counts alone changed. */
struct FilterChanges {
    std::vector<std::string> added, deleted, changed;
    size_t counts_only = 0;
};

FilterChanges filter_changes(const sim::Profile &before, const sim::Profile &after) {
    FilterChanges out;
    std::map<std::string, const sim::Filter *> old_filters;
    for (const sim::Filter &f : before.filters) old_filters[f.name] = &f;
    for (const sim::Filter &f : after.filters) {
        auto it = old_filters.find(f.name);
        if (it == old_filters.end()) {
            out.added.push_back(f.name);
            continue;
        }
        const sim::Filter &o = *it->second;
        old_filters.erase(it);
        bool same_counters = o.counters.size() == f.counters.size();
        for (size_t i = 0; same_counters && i < f.counters.size(); ++i)
            same_counters = o.counters[i].name == f.counters[i].name &&
                            o.counters[i].kind == f.counters[i].kind;
        if (o.index != f.index || o.enhanced != f.enhanced ||
            o.template_index != f.template_index || !same_counters)
            out.changed.push_back(f.name);
        else if (!(o == f))
            ++out.counts_only;
    }
    for (const auto &[name, f] : old_filters) out.deleted.push_back(name);
    return out;
}

/* What a reload changed: the filter changes, names listed up to a few per kind, and the
 * platform and engine settings. */
std::string describe_change(const sim::Profile &before, const sim::Profile &after) {
    constexpr size_t kNamesShown = 5;
    const FilterChanges fc = filter_changes(before, after);
    std::vector<std::string> parts;
    auto list = [&](const char *what, const std::vector<std::string> &names) {
        if (names.empty()) return;
        std::string part = std::to_string(names.size()) + " " + what + " (";
        for (size_t i = 0; i < names.size() && i < kNamesShown; ++i)
            part += (i ? ", " : "") + names[i];
        if (names.size() > kNamesShown) part += ", ...";
        parts.push_back(part + ")");
    };
    list("added", fc.added);
    list("deleted", fc.deleted);
    list("changed", fc.changed);
    if (fc.counts_only) parts.push_back(std::to_string(fc.counts_only) + " with new counts only");
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "filters ") + parts[i];
    if (!(before.platform == after.platform))
        out += (out.empty() ? "" : "; ") + std::string("platform settings changed");
    if (!(before.engine == after.engine))
        out += (out.empty() ? "" : "; ") + std::string("engine settings changed");
    return out.empty() ? "nothing changed" : out;
}

void on_reload_due(evContext, void *arg, struct timespec, struct timespec) {
    auto *d = static_cast<Daemon *>(arg);
    d->reloads.pending = false;
    reload(*d, {}, "SIGHUP");
}

/* A SIGHUP: a reload now, or once the gap since the last one has passed; while one waits,
 * further signals join it. */
void ask_reload(Daemon &d) {
    Reloads &r = d.reloads;
    if (r.pending) {
        ++r.coalesced;
        return;
    }
    const uint64_t now = serkad_clock_now_usec();
    const uint64_t due =
        r.ever && now - r.last_usec < kReloadGapUsec ? r.last_usec + kReloadGapUsec : now;
    struct timespec at =
        __evConsTime(static_cast<time_t>(due / 1000000), static_cast<long>(due % 1000000) * 1000);
    if (__evSetTimer(global_ctx, &on_reload_due, &d, at, __evConsTime(0, 0), &r.timer) != 0) {
        reload(d, {}, "SIGHUP"); /* no timer: reload at once rather than lose the signal */
        return;
    }
    r.pending = true;
}

void on_signal(int fd, int, void *arg) {
    auto *d = static_cast<Daemon *>(arg);
    signalfd_siginfo si{};
    while (::read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGHUP) {
            ask_reload(*d);
        } else {
            d->quit = true;
        }
    }
}

}  // namespace

/* Reloads the running profile, or `file`; logs the outcome and, once the service manager was
 * told READY=1, tells it of the reload. */
std::string reload(Daemon &d, const std::string &file, const char *how) {
    const bool told = d.learning.complete && serkad::service::notify_wanted();
    if (told) tell_manager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonic_usec()));
    if (d.opt.nftables) {
        /* The kernel's ruleset read again; what changed reaches the module as notifications. */
        std::string err = ducolib_nft::resync();
        d.reloads.ever = true;
        d.reloads.last_usec = serkad_clock_now_usec();
        ++(err.empty() ? d.reloads.done : d.reloads.refused);
        if (!err.empty()) {
            log_line(SERKAD_LOG_WARNING,
                     "reload failed, last ruleset kept: " + err + " (" + how + ")");
            if (told) tell_manager("READY=1\nSTATUS=reload failed, last ruleset kept");
            return err;
        }
        log_line(SERKAD_LOG_NOTICE, std::string("ruleset read again (") + how + "): " +
                                        std::to_string(ducolib_nft::status().tables) + " tables");
        if (told) tell_manager("READY=1\nSTATUS=ruleset read again");
        return {};
    }
    std::string source = file.empty() ? d.profile_source : file;
    const sim::Profile before = sim::current();
    std::string err = source.empty() ? sim::load_default() : sim::load_file(source);
    d.reloads.ever = true;
    d.reloads.last_usec = serkad_clock_now_usec();
    ++(err.empty() ? d.reloads.done : d.reloads.refused);
    if (!err.empty()) {
        log_line(SERKAD_LOG_WARNING,
                 "reload refused, running router kept: " + err + " (" + how + ")");
        if (told) tell_manager("READY=1\nSTATUS=reload refused, running router kept");
        return err;
    }
    d.profile_source = source;
    log_line(SERKAD_LOG_NOTICE, "profile reloaded from " + profile_name(source) + " (" + how +
                                    "): " + describe_change(before, sim::current()) + "; " +
                                    std::to_string(sim::filter_count()) + " filters");
    if (told) tell_manager("READY=1\nSTATUS=profile reloaded");
    return {};
}

bool setup_signals(Daemon &d, std::string *error) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        *error = std::string("sigprocmask: ") + std::strerror(errno);
        return false;
    }
    d.signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (d.signal_fd < 0 || serkad_loop_add_fd(d.signal_fd, SERKAD_FD_READ, &on_signal, &d) != 0) {
        *error = std::string("signalfd: ") + std::strerror(errno);
        return false;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

}  // namespace serkad::daemon
