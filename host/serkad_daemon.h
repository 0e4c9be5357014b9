/*
 * serkad_daemon.h: the serkad daemon's state and the units that share it.
 *
 * One Daemon lives in main() for the whole run; every unit below reads and changes it from the
 * event loop's thread only. The units: options (serkad_options.cpp), the runtime directory
 * (serkad_rundir.cpp), the module (serkad_module.cpp), fwctl's commands (serkad_commands.cpp,
 * faults in serkad_fault_commands.cpp), status and its JSON (serkad_status.cpp), signals and
 * reloads (serkad_reload.cpp), --check (serkad_check.cpp), start-up and the loop
 * (serkad_main.cpp).
 */
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control_server.h"
#include "ducolib.h"
#include "ducolib_sim.h"
#include "evlib.h"
#include "serkad_host.h"
#include "snmp_frontend.h"

namespace serkad::daemon {

constexpr int kExitOk = 0, kExitFailure = 1, kExitConfig = 2;

struct Options {
    bool nftables = false; /* --firewall nftables: the kernel's ruleset, not a simulated router */
    std::string netns;     /* nftables only: network namespace read (a name under /run/netns) */
    bool router_given = false; /* --router or --router-limit was given */
    std::string router;        /* empty: the embedded default router */
    serkad::snmp::Config snmp;
    std::string trace_file;
    int trace_level = -1; /* -1: 7 with a trace file, else 3 */
    uint32_t cache_lifetime = 5;
    bool batch_reads = true;
    uint64_t router_limit = ducolib_sim::kDefaultProfileLimit; /* bytes of a profile file */
    std::string control;
    std::string module;
    std::string rundir;
    std::string hosts_allow, hosts_deny; /* empty: the TCP wrappers' defaults */
    int log_output = SERKAD_LOG_OUT_STDERR;
    uint32_t guard_seconds = 30;
    bool show_help = false, show_version = false;
    bool check = false; /* --check: check the settings and the profile, start nothing */
};

struct Module {
    void *handle = nullptr;
    std::string path;
};

/* Reloads asked for by SIGHUP. */
struct Reloads {
    bool pending = false; /* one is due on the timer */
    evTimerID timer{};
    bool ever = false;
    uint64_t last_usec = 0; /* host clock at the last reload, by signal or fwctl */
    uint64_t done = 0, refused = 0, coalesced = 0;
};

/* The first learning: from the forwarding plane's start until no page walk is left. */
struct Learning {
    uint64_t started_usec = 0;
    bool complete = false;
    uint64_t took_ms = 0;
    uint64_t status_usec = 0; /* when the service manager last heard of the progress */
};

struct Daemon {
    Options opt;
    Reloads reloads;
    std::string rundir;
    bool rundir_created = false;
    std::string profile_source; /* file of the running profile, or empty for the default */
    Module module;
    ducolib_handle_t *gen_handle = nullptr;
    bool quit = false;
    int signal_fd = -1;
    bool serving_said = false;
    bool agentx_seen = false; /* the master connected at least once */
    bool control_open = false;
    std::string control_path;
    const serkad::control::Server *control = nullptr;
    Learning learning;
};

/* The version of this build. */
std::string build_version();
/* An error in the command line, before the log is set up: to standard error, or at error
 * priority to the journal or syslog where serkad's log goes there. */
void say(const std::string &text);
/* A line of the host's log. */
void log_line(int priority, const std::string &text);
/* The name a profile source is logged and shown under: the file, or "<default>". */
std::string profile_name(const std::string &source);
/* What serkad serves, for the log and status: "router FILE" or "nftables[ in netns NAME]". */
std::string firewall_name(const Options &o, const std::string &profile_source);
/* A decimal number 0 to max, nothing else around it. */
inline bool parse_number(const char *text, unsigned long max, unsigned long *out) {
    if (!text || !*text || *text == '-' || *text == '+') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

/* Options: -1 to go on, else the exit code (help, version, --check, or a refusal said on
 * stderr). */
int parse_options(int argc, char **argv, Options *o);
/* What is wrong with the options taken together (checked once all are read), one a line. */
std::vector<std::string> option_errors(const Options &o);
/* --check: 0 and one summary line, or kExitConfig and every error. */
int check_configuration(const Options &o);

/* The private runtime directory (mode 0700) and its removal at the end. */
bool make_rundir(Daemon &d, std::string *error);
void remove_rundir(Daemon &d);

/* The module: its default path, dlopen and mib_fw_init, and its walk figures. */
std::string default_module_path();
bool load_module(Daemon &d, std::string *error);
uint32_t pages_pending(); /* page reads sent and unanswered */
uint32_t pages_queued();  /* page reads waiting in the module's queue */

/* fwctl's commands. */
serkad::control::Reply handle_command(Daemon &d, const serkad::control::Command &c);
serkad::control::Reply fault_set(const std::vector<std::string> &words);
serkad::control::Reply fault_clear(const std::vector<std::string> &words);

/* Status: the JSON of `fwctl status --json` and the text made from it. Both cost the same
 * whatever the router's size: they list only the first kStatusListCounters counters. */
constexpr size_t kStatusListCounters = 200, kStatusListFilters = 50;
nlohmann::json status_json(const Daemon &d);
std::string status_text(const nlohmann::json &j);
const char *kind_text(ducolib_sim::Kind k);
/* A page of the filter list as JSON: {"filters": [...], "next": {"index", "at"} or null}. */
nlohmann::json listed_json(const ducolib_sim::ListPage &page);

/* Reloads and signals. reload: "" or why the profile was refused (logged either way). */
std::string reload(Daemon &d, const std::string &file, const char *how);
bool setup_signals(Daemon &d, std::string *error);
/* Tells the service manager `state`; a failure is logged. */
void tell_manager(const std::string &state);

}  // namespace serkad::daemon
