/*
 * serkad_main.cpp: the serkad daemon's start-up, event loop and end.
 *
 * Start-up, in order: options; the private runtime directory (0700); host settings and
 * tracing; the simulated router from its profile (a bad one ends the start with exit code 2),
 * or with --firewall nftables the kernel's ruleset (unreadable: exit code 1);
 * the module libtarvo.so.1 (dlopen, mib_fw_init); the forwarding plane up (the pfeup callbacks,
 * i.e. fw_init); generic request 11 with a routing-socket handle; the SNMP front end; the
 * control socket. Then one event loop serves SNMP, the router's answers and notifications,
 * timers, signals and fwctl until SIGTERM or SIGINT, which end it cleanly: the agent
 * disconnect callbacks run, held answers are dropped, the runtime directory is removed, and
 * the exit code is 0. SIGHUP re-reads the profile; a bad one is refused and the running
 * router kept. Signals are coalesced: one reload waits at most, and reloads by signal start at
 * least kReloadGapUsec apart, so a storm of SIGHUPs costs one profile read per gap.
 *
 * Log: errors in the command line go plainly to standard error; from then on every line goes
 * through the host's log (serkad_log): standard error with wall-clock timestamps, the journal
 * or syslog (--log, or detected from how serkad was started). Logged: the start (version,
 * listen address, router, module), "serving" once SNMP is served (as an AgentX subagent: once
 * the master is connected), every reload with what changed or why it was refused, the end.
 *
 * Learning: the first learning is complete once the start-up refresh has run and none of its
 * asynchronous page walks is pending or queued in the module; serkad then tells the service
 * manager READY=1 (service_notify.h; nothing without one). Reloads are told as RELOADING=1 and
 * READY=1 again, the end as STOPPING=1.
 */
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent_core.h"
#include "ducolib_nft.h"
#include "serkad_access.h"
#include "serkad_daemon.h"
#include "serkad_host.h"
#include "service_notify.h"
#include "snmp_discontinuity.h"
#include "tarvo_version.h"

namespace serkad::daemon {

namespace sim = ducolib_sim;
namespace ctl = serkad::control;

/* The version of this build. */
std::string build_version() {
    return TARVO_VERSION;
}

void log_line(int priority, const std::string &text) {
    // The text goes in as an argument, not as the format, so a percent sign in a path or an error
    // message is printed as it is.
    serkad_log(priority, "%s", text.c_str());
}

std::string firewall_name(const Options &o, const std::string &profile_source) {
    if (!o.nftables) return "router " + profile_name(profile_source);
    return o.netns.empty() ? "nftables" : "nftables in netns " + o.netns;
}

std::string profile_name(const std::string &source) {
    return source.empty() ? std::string("<default>") : source;
}

void tell_manager(const std::string &state) {
    // A message that could not be sent is only logged; the daemon runs on without its service
    // manager.
    if (std::string e = serkad::service::notify(state); !e.empty()) log_line(SERKAD_LOG_WARNING, e);
}

namespace {

/* Called after every loop step: the first time no page walk is left, the first learning is
 * complete and the service manager hears READY=1; until then it hears the progress (STATUS=,
 * for systemctl status) at most once a second. */
void check_learning(Daemon &d) {
    constexpr uint64_t kStatusGapUsec = 1000000;
    Learning &l = d.learning;
    if (l.complete) return;
    const uint32_t pending = pages_pending(), queued = pages_queued();
    if (pending != 0 || queued != 0) {
        const uint64_t now = serkad_clock_now_usec();
        if (serkad::service::notify_wanted() && now - l.status_usec >= kStatusGapUsec) {
            l.status_usec = now;
            tell_manager("STATUS=learning: page reads pending " + std::to_string(pending) +
                         ", queued " + std::to_string(queued));
        }
        return;
    }
    l.complete = true;
    l.took_ms = (serkad_clock_now_usec() - l.started_usec) / 1000;
    log_line(SERKAD_LOG_INFO, "learning complete after " + std::to_string(l.took_ms) + " ms: " +
                                  std::to_string(d.opt.nftables ? ducolib_nft::status().tables
                                                                : sim::filter_count()) +
                                  " filters");
    tell_manager("READY=1\nSTATUS=learning complete after " + std::to_string(l.took_ms) + " ms");
}

std::string serving_where(const Daemon &d) {
    return (d.opt.snmp.agentx_socket.empty()
                ? d.opt.snmp.listen
                : "as AgentX subagent on " + d.opt.snmp.agentx_socket) +
           ", " + firewall_name(d.opt, d.profile_source) + ", control " + d.control_path;
}

/* "serving" once per run: at once as an agent of its own, at the first connection to the
 * master as an AgentX subagent. */
void say_serving(Daemon &d) {
    // Both run and the AgentX callback may get here, and a master may connect again later; the
    // flag keeps it to one line.
    if (d.serving_said) return;
    d.serving_said = true;
    log_line(SERKAD_LOG_INFO, "serving " + serving_where(d));
}

/* Signals, the runtime directory, host settings and tracing; then the start is logged.
 * -1 to go on, else the exit code. */
int start_host(Daemon &d) {
    serkad_capture_set_enabled(0);
    serkad_log_set_output(d.opt.log_output);
    std::string err;
    if (!setup_signals(d, &err) || !make_rundir(d, &err)) {
        log_line(SERKAD_LOG_ERR, err);
        return kExitFailure;
    }
    serkad_set_cache_lifetime(d.opt.cache_lifetime);
    serkad_set_batch_reads(d.opt.batch_reads ? 1 : 0);
    serkad::agent::set_guard_seconds(d.opt.guard_seconds);
    if (!d.opt.trace_file.empty() && serkad_trace_set_file(d.opt.trace_file.c_str()) != 0) {
        log_line(SERKAD_LOG_ERR, "trace file " + d.opt.trace_file + ": " + std::strerror(errno));
        return kExitFailure;
    }
    serkad_trace_set_level(d.opt.trace_level >= 0     ? d.opt.trace_level
                           : d.opt.trace_file.empty() ? 3
                                                      : 7);
    d.module.path = d.opt.module.empty() ? default_module_path() : d.opt.module;
    log_line(SERKAD_LOG_INFO, "serkad " + build_version() + " starting: " +
                                  (d.opt.snmp.agentx_socket.empty()
                                       ? "listen " + d.opt.snmp.listen
                                       : "AgentX subagent of " + d.opt.snmp.agentx_socket) +
                                  ", " + firewall_name(d.opt, d.opt.router) + ", module " +
                                  d.module.path + ", runtime directory " + d.rundir);
    return -1;
}

/* The simulated router from its profile; a bad one ends the start with kExitConfig. */
int start_router(Daemon &d) {
    if (d.opt.nftables) {
        ducolib_nft::Options o;
        o.netns = d.opt.netns;
        if (std::string err = ducolib_nft::start(o); !err.empty()) {
            log_line(SERKAD_LOG_ERR, err);
            return kExitFailure;
        }
        return -1;
    }
    sim::set_profile_limit(d.opt.router_limit);
    // A file's filters become the router's as they are read.
    if (std::string err = d.opt.router.empty() ? sim::load_default() : sim::load_file(d.opt.router);
        !err.empty()) {
        log_line(SERKAD_LOG_ERR, "bad router profile: " + err);
        return kExitConfig;
    }
    d.profile_source = d.opt.router;
    ::malloc_trim(0);  // the parse's memory goes back before learning starts
    return -1;
}

/* The module, the forwarding plane up, and generic request 11 with a routing-socket handle. */
int start_module(Daemon &d) {
    std::string err;
    if (!load_module(d, &err)) {
        log_line(SERKAD_LOG_ERR, err);
        return kExitFailure;
    }
    d.learning.started_usec = serkad_clock_now_usec();
    serkad_fire_pfeup();
    d.gen_handle = ducolib_open(DUCOLIB_OPEN_FW);
    if (d.gen_handle) {
        ducolib_set_async_context(d.gen_handle, global_ctx);
        ducolib_set_async_mode(d.gen_handle, DUCOLIB_ASYNC_MODE_IDL);
    }
    if (serkad_fire_gen_request(11, d.gen_handle) != 0)
        log_line(SERKAD_LOG_WARNING,
                 "the module did not take generic request 11; filter changes are learnt only by "
                 "refresh");
    return -1;
}

/* The SNMP front end and the control socket; "serving" is said once both are up. */
int start_front_ends(Daemon &d, ctl::Server &control) {
    std::string err;
    d.opt.snmp.rundir = d.rundir;
    d.opt.snmp.sys_descr = "serkad " + build_version() + ", tarvo firewall statistics agent";
    d.control_path = d.opt.control.empty() ? d.rundir + "/control.sock" : d.opt.control;
    d.opt.snmp.on_agentx = [&d](bool connected) {
        d.agentx_seen = d.agentx_seen || connected;
        if (connected && d.control_open) say_serving(d);
    };
    if (!serkad::access::set_files(d.opt.hosts_allow, d.opt.hosts_deny)) {
        log_line(SERKAD_LOG_ERR,
                 "--hosts-allow and --hosts-deny: net-snmp here has no TCP wrappers to read them");
        return kExitFailure;
    }
    if (!serkad::snmp::start(d.opt.snmp, &err)) {
        log_line(SERKAD_LOG_ERR, err);
        return kExitFailure;
    }
    /* Only the kernel's counters start again from zero while serkad runs. */
    if (d.opt.nftables && !serkad::snmp::register_discontinuities(&err)) {
        log_line(SERKAD_LOG_ERR, err);
        serkad::snmp::stop();
        return kExitFailure;
    }
    d.control = &control;
    if (!control.open(d.control_path, &err)) {
        log_line(SERKAD_LOG_ERR, err);
        serkad::snmp::stop();
        return kExitFailure;
    }
    d.control_open = true;
    if (d.opt.snmp.agentx_socket.empty() || d.agentx_seen) say_serving(d);
    return -1;
}

/* The event loop, until a signal ends it. */
void serve(Daemon &d) {
    check_learning(d);
    while (!d.quit) {
        int wait = serkad::snmp::prepare(1000);
        if (serkad_loop_run_once(wait) < 0) {
            log_line(SERKAD_LOG_ERR, std::string("event loop: ") + std::strerror(errno));
            break;
        }
        serkad::snmp::finish();
        check_learning(d);
    }
}

/* The clean end: the agent disconnect callbacks run, the front ends close, the router stops. */
void shut_down(Daemon &d, ctl::Server &control) {
    tell_manager("STOPPING=1");
    log_line(SERKAD_LOG_INFO, "shutting down");
    if (d.reloads.pending) __evClearTimer(global_ctx, d.reloads.timer);
    d.reloads.pending = false;
    serkad_fire_disconnect();
    serkad::snmp::stop();
    control.close();
    d.control = nullptr;
    if (d.gen_handle) ducolib_close(d.gen_handle);
    d.gen_handle = nullptr;
    if (d.opt.nftables)
        ducolib_nft::stop();
    else
        sim::stop();
}

int run(Daemon &d) {
    int rc = start_host(d);
    if (rc < 0) rc = start_router(d);
    if (rc < 0) rc = start_module(d);
    if (rc >= 0) return rc;
    ctl::Server control([&d](const ctl::Command &c) { return handle_command(d, c); });
    if (int front = start_front_ends(d, control); front >= 0) {
        d.control = nullptr;
        return front;
    }
    serve(d);
    shut_down(d, control);
    return kExitOk;
}

}  // namespace
}  // namespace serkad::daemon

int main(int argc, char **argv) {
    using namespace serkad::daemon;
    Daemon d;
    int rc = parse_options(argc, argv, &d.opt);
    if (rc >= 0) return rc;
    rc = run(d);
    remove_rundir(d);
    if (d.signal_fd >= 0) {
        serkad_loop_remove_fd(d.signal_fd);
        ::close(d.signal_fd);
    }
    std::fflush(stderr);
    return rc;
}
