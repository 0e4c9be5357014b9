/*
 * serkad_main.cpp: the serkad daemon.
 *
 * Start-up, in order: options; the private runtime directory (0700); host settings and
 * tracing; the simulated router from its profile (a bad one ends the start with exit code 2);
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
#include <dlfcn.h>
#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core.h"
#include "control_server.h"
#include "ducolib.h"
#include "ducolib_sim.h"
#include "evlib.h"
#include "serkad.h"
#include "serkad_host.h"
#include "service_notify.h"
#include "snmp_agent_stats.h"
#include "snmp_frontend.h"
#include "stats_view.h"
#include "tarvo_version.h"

namespace {

namespace sim = ducolib_sim;
namespace ctl = serkad::control;
namespace fs = std::filesystem;

// Joins the host's parts around one Daemon record that main owns and the callbacks reach by
// pointer or reference. parse_options fills its options, run builds the parts in the order they
// depend on one another, and each pass of the loop prepares SNMP, waits once for events, finishes
// SNMP and checks the learning. Signals and fwctl commands arrive as callbacks and end in a
// reload, a change to the simulated router or a report; a stop signal only sets quit, which the
// loop tests. The record has no lock, so all of this has to stay on the loop's thread. After run
// returns, main removes the runtime directory and closes the signal descriptor, whatever the
// result.
constexpr int kExitOk = 0, kExitFailure = 1, kExitConfig = 2;
// Counted from the end of the last reload of either sort, but only SIGHUP waits for it; a reload
// by fwctl runs at once.
constexpr uint64_t kReloadGapUsec = 1000000;

constexpr const char *kUsage =
    "usage: serkad [--router PROFILE.json] [--listen udp:127.0.0.1:16161] [--community public]\n"
    "              [--agentx SOCKET] [--snmp-conf FILE] [--trace FILE] [--trace-level N]\n"
    "              [--cache-lifetime S] [--control SOCKET] [--module PATH] [--rundir DIR]\n"
    "              [--router-limit MIB] [--log auto|stderr|journal|syslog] [--guard-time S]\n";

/* The version of this build. */
std::string build_version() {
    return TARVO_VERSION;
}

constexpr uint32_t kGuardMax = 30; /* net-snmp's AgentX subagent drops a request after 30 s */

// "auto" is settled here to one real output, so later code never sees it. An empty result means an
// unknown name, which the caller reports.
std::optional<int> log_output_named(std::string_view name) {
    if (name == "auto") return serkad_log_output_detect();
    if (name == "stderr") return SERKAD_LOG_OUT_STDERR;
    if (name == "journal") return SERKAD_LOG_OUT_JOURNAL;
    if (name == "syslog") return SERKAD_LOG_OUT_SYSLOG;
    return std::nullopt;
}

/* --help: the usage and every option; the man page serkad(8) is made from it. */
constexpr const char *kHelpText =
    "Serve a router's firewall filter and policer statistics over SNMP.\n"
    "\n"
    "serkad loads the firewall-statistics module libtarvo.so.1, runs a simulated router under\n"
    "it and serves the module's three tables (QIR-FIREWALL-MIB) as an SNMP agent or as an\n"
    "AgentX subagent of a system snmpd.\n"
    "\n"
    "Options:\n"
    "  --router PROFILE.json  router profile (default: the embedded default router)\n"
    "  --router-limit MIB     largest router profile read, 1 to 65536 MiB (default 1024)\n"
    "  --listen ADDRESS       SNMP agent address (default udp:127.0.0.1:16161)\n"
    "  --community NAME       read-only SNMPv2c community (default public)\n"
    "  --agentx SOCKET        serve as AgentX subagent of the master agent at SOCKET\n"
    "  --snmp-conf FILE       net-snmp configuration lines, e.g. SNMPv3 users\n"
    "  --trace FILE           write the module's and the daemon's traces to FILE\n"
    "  --trace-level N        highest trace level written, 0 to 7 (default 7 with --trace)\n"
    "  --cache-lifetime S     seconds a read counter value stays fresh, 1 to 86400 (default 5)\n"
    "  --guard-time S         seconds a held answer waits at most before genErr, 1 to 30\n"
    "                         (default 30)\n"
    "  --log OUTPUT           where log lines go: auto (the journal or syslog when started as\n"
    "                         a service, else standard error), stderr, journal or syslog\n"
    "  --control SOCKET       control socket for fwctl (default RUNDIR/control.sock)\n"
    "  --module PATH          the module to load (default: libtarvo.so.1 of the installation)\n"
    "  --rundir DIR           private runtime directory, mode 0700 (default\n"
    "                         $XDG_RUNTIME_DIR/serkad-PID or /tmp/serkad-UID-PID)\n"
    "  -h, --help             print this help and exit\n"
    "  --version              print the version and exit\n"
    "\n"
    "Signals: SIGHUP re-reads the router profile (a bad one is refused and the running router\n"
    "kept); SIGTERM and SIGINT end serkad cleanly with exit code 0. Exit codes: 0 done,\n"
    "1 failure, 2 bad options or profile.\n";

// The values here hold when an option is absent, except log_output, which parse_options first
// overwrites with the detected output.
struct Options {
    std::string router; /* empty: the embedded default router */
    serkad::snmp::Config snmp;
    std::string trace_file;
    int trace_level = -1; /* -1: 7 with a trace file, else 3 */
    uint32_t cache_lifetime = 5;
    uint64_t router_limit = ducolib_sim::kDefaultProfileLimit; /* bytes of a profile file */
    std::string control;
    std::string module;
    std::string rundir;
    int log_output = SERKAD_LOG_OUT_STDERR;
    uint32_t guard_seconds = 30;
};

// Addresses looked up in the loaded module. Apart from mib_fw_init the symbols are optional, so a
// reader has to test a pointer for null before using it.
struct Module {
    void *handle = nullptr;
    std::string path;
    // Kept as an address and read afresh each time, so the figure is always the module's current
    // one.
    const uint32_t *request_count = nullptr; /* fw_stats_request_count */
    uint32_t (*cname_count)(void) = nullptr; /* fw_stats_cname_request_count */
    const uint32_t *queue_count = nullptr;   /* fw_stats_queue_count */
    /* fw_engine_stats: uint64_t counters, one per name of fw_engine_stats_names (null-ended) */
    const uint64_t *engine_stats = nullptr;
    const char *const *engine_stats_names = nullptr;
};

/* Reloads asked for by SIGHUP. */
struct Reloads {
    // While true, the timer holds the address of the Daemon, so shutdown has to clear it before
    // that record goes away.
    bool pending = false; /* one is due on the timer */
    evTimerID timer{};
    // Tells "no reload yet" from a last_usec of 0; without it a SIGHUP in the first second of the
    // host clock would be put off for no reason.
    bool ever = false;
    uint64_t last_usec = 0; /* host clock at the last reload, by signal or fwctl */
    // done and refused count reloads by signal and by fwctl together; coalesced counts only
    // signals that joined a waiting reload.
    uint64_t done = 0, refused = 0, coalesced = 0;
};

/* The first learning: from the forwarding plane's start until no page walk is left. */
struct Learning {
    uint64_t started_usec = 0;
    bool complete = false;
    uint64_t took_ms = 0;
    uint64_t status_usec = 0; /* when the service manager last heard of the progress */
};

// Lives in main's frame. Its address is given to the signal handler, the reload timer and two
// lambdas, so it must not be copied or moved once run has begun.
struct Daemon {
    Options opt;
    Reloads reloads;
    std::string rundir;
    // Decides how much remove_rundir deletes: the whole directory if serkad made it, else only its
    // snmp part.
    bool rundir_created = false;
    std::string profile_source; /* file of the running profile, or empty for the default */
    Module module;
    ducolib_handle_t *gen_handle = nullptr;
    bool quit = false;
    int signal_fd = -1;
    bool serving_said = false;
    // Stays true after a disconnect. It lets run notice a connection that came while the SNMP
    // front end was still starting.
    bool agentx_seen = false; /* the master connected at least once */
    bool control_open = false;
    std::string control_path;
    // Borrowed from the Server local to run; while null, status_json leaves out its control
    // section.
    const ctl::Server *control = nullptr;
    Learning learning;
};

/* An error in the command line, before the log is set up. */
void say(const std::string &text) {
    std::fprintf(stderr, "serkad: %s\n", text.c_str());
}

void log_line(int priority, const std::string &text) {
    // The text goes in as an argument, not as the format, so a percent sign in a path or an error
    // message is printed as it is.
    serkad_log(priority, "%s", text.c_str());
}

// Reads a plain decimal number from 0 to max, and writes *out only on success. Callers that need
// at least 1 test for 0 themselves.
bool parse_number(const char *text, unsigned long max, unsigned long *out) {
    // strtoul would take "-1" and wrap it to a huge value, so a leading sign is refused before it
    // is called.
    if (!text || !*text || *text == '-' || *text == '+') return false;
    // strtoul sets errno on overflow but never clears it, so an old error would otherwise make a
    // good number fail.
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    // A character left over refuses "5s", and errno catches a number too large for unsigned long
    // itself.
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

/* Returns -1 to go on, else the exit code. */
int parse_options(int argc, char **argv, Options *o) {
    // Starting at 1000 keeps these values clear of any option letter, so 'h' cannot clash and the
    // error branch can tell a letter (below 256) from a long option.
    enum {
        kRouter = 1000,
        kListen,
        kCommunity,
        kAgentx,
        kSnmpConf,
        kTrace,
        kTraceLevel,
        kCacheLifetime,
        kControl,
        kModule,
        kRundir,
        kRouterLimit,
        kLog,
        kGuardTime,
        kHelp,
        kVersion
    };
    // getopt_long needs the closing entry of nulls to find the end; the search in the error branch
    // skips it by its null name.
    static const option longopts[] = {
        {"router", required_argument, nullptr, kRouter},
        {"listen", required_argument, nullptr, kListen},
        {"community", required_argument, nullptr, kCommunity},
        {"agentx", required_argument, nullptr, kAgentx},
        {"snmp-conf", required_argument, nullptr, kSnmpConf},
        {"trace", required_argument, nullptr, kTrace},
        {"trace-level", required_argument, nullptr, kTraceLevel},
        {"cache-lifetime", required_argument, nullptr, kCacheLifetime},
        {"control", required_argument, nullptr, kControl},
        {"module", required_argument, nullptr, kModule},
        {"rundir", required_argument, nullptr, kRundir},
        {"router-limit", required_argument, nullptr, kRouterLimit},
        {"log", required_argument, nullptr, kLog},
        {"guard-time", required_argument, nullptr, kGuardTime},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, so every error has the form that say gives it.
    opterr = 0;
    // Detected before the options are read, so that --log can still override it.
    o->log_output = serkad_log_output_detect();
    for (;;) {
        // A missing value and an unknown option both come back as '?', which the default branch
        // tells apart.
        int c = getopt_long(argc, argv, "h", longopts, nullptr);
        if (c == -1) break;
        unsigned long n = 0;
        switch (c) {
            case kRouter:
                o->router = optarg;
                break;
            case kListen:
                o->snmp.listen = optarg;
                break;
            case kCommunity:
                o->snmp.community = optarg;
                break;
            case kAgentx:
                o->snmp.agentx_socket = optarg;
                break;
            case kSnmpConf:
                o->snmp.snmp_conf = optarg;
                break;
            case kTrace:
                o->trace_file = optarg;
                break;
            case kTraceLevel:
                // Here 0 is a valid level, so unlike the other numeric options it has no extra
                // test for 0.
                if (!parse_number(optarg, 7, &n)) {
                    say(std::string("--trace-level '") + optarg + "' must be 0 to 7");
                    return kExitConfig;
                }
                o->trace_level = static_cast<int>(n);
                break;
            case kCacheLifetime:
                // parse_number bounds only the top of the range, so 0 has to be refused here.
                if (!parse_number(optarg, 86400, &n) || n == 0) {
                    say(std::string("--cache-lifetime '") + optarg + "' must be 1 to 86400 s");
                    return kExitConfig;
                }
                o->cache_lifetime = static_cast<uint32_t>(n);
                break;
            case kControl:
                o->control = optarg;
                break;
            case kModule:
                o->module = optarg;
                break;
            case kRundir:
                o->rundir = optarg;
                break;
            case kRouterLimit:
                if (!parse_number(optarg, 65536, &n) || n == 0) {
                    say(std::string("--router-limit '") + optarg + "' must be 1 to 65536 MiB");
                    return kExitConfig;
                }
                // Widened to 64 bits before the shift from MiB to bytes: the largest value, 65536,
                // becomes 68719476736, which would not fit in 32 bits.
                o->router_limit = uint64_t{n} << 20;
                break;
            case kLog:
                if (auto out = log_output_named(optarg)) {
                    o->log_output = *out;
                } else {
                    say(std::string("--log '") + optarg +
                        "' must be auto, stderr, journal or syslog");
                    return kExitConfig;
                }
                break;
            case kGuardTime:
                if (!parse_number(optarg, kGuardMax, &n) || n == 0) {
                    say(std::string("--guard-time '") + optarg + "' must be 1 to " +
                        std::to_string(kGuardMax) + " s");
                    return kExitConfig;
                }
                o->guard_seconds = static_cast<uint32_t>(n);
                break;
            case 'h':
            case kHelp:
                std::fputs("Usage: serkad [OPTION]...\n", stdout);
                std::fputs(kHelpText, stdout);
                // Returned at once, so options after --help are not looked at. Any result from 0
                // up makes main leave before run.
                return kExitOk;
            case kVersion:
                std::fputs(("serkad (tarvo) " + build_version() + "\n").c_str(), stdout);
                return kExitOk;
            default: {
                /* optopt: an option's value when its argument is missing or unwanted, the
                 * letter of an unknown short option, 0 for an unknown long option. */
                const option *known = nullptr;
                // Finds the long option behind optopt. "--listen" without a value gives 1001,
                // which wants an argument, so the message is "needs a value"; "--help=x" gives
                // 1014, which has none, so it is "takes no value".
                for (const option &lo : longopts)
                    if (lo.name && lo.val == optopt) known = &lo;
                if (known)
                    say(std::string("option '") + argv[optind - 1] +
                        (known->has_arg == no_argument ? "' takes no value" : "' needs a value"));
                else if (optopt > 0 && optopt < 256)
                    say(std::string("bad option '-") + static_cast<char>(optopt) + "'");
                else
                    say(std::string("bad option '") + argv[optind - 1] + "'");
                std::fputs(kUsage, stderr);
                return kExitConfig;
            }
        }
    }
    // getopt_long has moved plain words behind the options by now, so anything from optind on is
    // an argument serkad has no use for.
    if (optind < argc) {
        say(std::string("unexpected argument '") + argv[optind] + "'");
        std::fputs(kUsage, stderr);
        return kExitConfig;
    }
    // As an AgentX subagent serkad neither listens nor checks a community itself, so these two are
    // tested only for an agent of its own.
    if (o->snmp.agentx_socket.empty()) {
        if (std::string e = serkad::snmp::check_listen(o->snmp.listen); !e.empty()) {
            say(e);
            return kExitConfig;
        }
        if (std::string e = serkad::snmp::check_community(o->snmp.community); !e.empty()) {
            say(e);
            return kExitConfig;
        }
    }
    if (!o->snmp.snmp_conf.empty()) {
        // Read here only for the error, so a bad file ends the start with exit code 2 before a
        // directory, router or module exists.
        if (std::string e = serkad::snmp::read_conf_file(o->snmp.snmp_conf, nullptr); !e.empty()) {
            say(e);
            return kExitConfig;
        }
    }
    return -1;
}

/* ---- Runtime directory ---- */

bool private_dir_ok(const std::string &path, std::string *error) {
    // lstat looks at the name itself, so a symbolic link is refused by the directory test below
    // even when it leads to a good directory.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    // 077 picks out the group and other bits: mode 0755 leaves 055 and is refused, mode 0700
    // leaves 0 and passes.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        *error = path + ": not a directory of this user with mode 0700";
        return false;
    }
    return true;
}

// Picks the directory, creates it or takes over one that exists, and sets d.rundir only when it
// has passed private_dir_ok.
bool make_rundir(Daemon &d, std::string *error) {
    std::string path = d.opt.rundir;
    if (path.empty()) {
        const char *xdg = std::getenv("XDG_RUNTIME_DIR");
        std::string base;
        if (xdg && *xdg) {
            std::string why;
            // An XDG_RUNTIME_DIR that is not private is passed over without a message, and the
            // path falls back to /tmp.
            if (private_dir_ok(xdg, &why)) base = xdg;
        }
        // The process number in the name keeps several daemons of one user apart.
        std::string pid = std::to_string(::getpid());
        path = base.empty() ? "/tmp/serkad-" + std::to_string(::geteuid()) + "-" + pid
                            : base + "/serkad-" + pid;
    }
    // Creating first and asking afterwards leaves no gap between a test and the creation, and the
    // result tells for certain who made the directory.
    if (::mkdir(path.c_str(), 0700) == 0) {
        d.rundir_created = true;
    } else if (errno != EEXIST) {
        *error = "runtime directory " + path + ": " + std::strerror(errno);
        return false;
    }
    // Needed above all after EEXIST, where the owner, type and mode of the directory are still
    // unknown.
    if (!private_dir_ok(path, error)) {
        *error = "runtime directory " + *error;
        return false;
    }
    // Set last, so that after a failed check remove_rundir finds an empty name and deletes
    // nothing.
    d.rundir = path;
    return true;
}

// Called by main for every outcome of run, so it has to cope with a start that stopped before the
// directory was chosen.
void remove_rundir(Daemon &d) {
    if (d.rundir.empty()) return;
    std::error_code ec;
    // Removed even from a directory that was there before. The error code form keeps a failed
    // removal from throwing during the exit, and its result is ignored.
    fs::remove_all(d.rundir + "/snmp", ec);
    if (d.rundir_created) fs::remove_all(d.rundir, ec);
}

/* ---- Module ---- */

/* The module of this serkad's installation (SERKAD_MODULE_DIR_FROM_EXE, e.g.
 * ../lib/x86_64-linux-gnu/tarvo from sbin/), or of its build tree (../firewall from host/). */
std::string default_module_path() {
    // readlink adds no terminator, so one byte of the buffer is kept back for it.
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // With no path to start from, the bare name leaves the search to the dynamic loader.
    if (n <= 0) return "libtarvo.so.1";
    buf[n] = '\0';
    fs::path dir = fs::path(buf).parent_path();
    // The ".." parts are resolved in the text alone, without touching the disk, so the path reads
    // well in the log even if it does not exist.
    fs::path installed = (dir / SERKAD_MODULE_DIR_FROM_EXE / "libtarvo.so.1").lexically_normal();
    fs::path built = (dir.parent_path() / "firewall" / "libtarvo.so.1").lexically_normal();
    std::error_code ec;
    // The build tree wins only when the installed module is missing and the built one is there.
    // With neither, the installed path is returned, so the load error names the place where it was
    // expected.
    return (!fs::exists(installed, ec) && fs::exists(built, ec) ? built : installed).string();
}

// Loads the module, picks up its symbols and starts it. Needs d.module.path and d.rundir to be
// set.
bool load_module(Daemon &d, std::string *error) {
    Module &m = d.module;
    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of at some later
    // call; RTLD_LOCAL keeps the module's names from serving libraries loaded after it.
    m.handle = ::dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) {
        // dlerror may return null, which must not be added to a string.
        const char *e = ::dlerror();
        *error = "cannot load the module " + m.path + ": " + (e ? e : "unknown error");
        return false;
    }
    // The one symbol that is required; without it the module cannot be started.
    auto init = reinterpret_cast<void (*)(void)>(::dlsym(m.handle, "mib_fw_init"));
    if (!init) {
        *error = "the module " + m.path + " has no mib_fw_init";
        return false;
    }
    /* Keep the filter-tracking file inside the runtime directory when the module lets us. */
    if (auto set_dir =
            reinterpret_cast<void (*)(const char *)>(::dlsym(m.handle, "fw_set_filter_file_dir")))
        set_dir(d.rundir.c_str());
    // From here on a missing symbol is no error: its pointer stays null, and the status then shows
    // 0 or leaves the values out.
    m.request_count = static_cast<const uint32_t *>(::dlsym(m.handle, "fw_stats_request_count"));
    m.cname_count =
        reinterpret_cast<uint32_t (*)(void)>(::dlsym(m.handle, "fw_stats_cname_request_count"));
    m.queue_count = static_cast<const uint32_t *>(::dlsym(m.handle, "fw_stats_queue_count"));
    m.engine_stats = static_cast<const uint64_t *>(::dlsym(m.handle, "fw_engine_stats"));
    m.engine_stats_names =
        static_cast<const char *const *>(::dlsym(m.handle, "fw_engine_stats_names"));
    // Comes last, so the module already has its file directory when it starts.
    init();
    return true;
}

/* ---- Router changes (fwctl) ---- */

std::optional<sim::Kind> kind_of(const std::string &k) {
    // These names are the reverse of kind_text, which status uses; a new kind has to be added to
    // both.
    if (k == "counter") return sim::Kind::counter;
    if (k == "policer") return sim::Kind::policer;
    if (k == "hierarchical-policer") return sim::Kind::hpolicer;
    if (k == "type4") return sim::Kind::type4;
    return std::nullopt;
}

// Has no default label, so a compiler that checks switches can point out a kind that was
// forgotten.
const char *kind_text(sim::Kind k) {
    switch (k) {
        case sim::Kind::counter:
            return "counter";
        case sim::Kind::policer:
            return "policer";
        case sim::Kind::hpolicer:
            return "hierarchical-policer";
        case sim::Kind::type4:
            return "type4";
    }
    return "?";
}

/* Counters from fwctl's counter arguments; one the filter already has (same name and kind) keeps
 * its counts and rates. */
std::vector<sim::Counter> counters_from(const std::vector<ctl::CounterArgument> &args,
                                        const sim::Filter *existing) {
    // The result follows the arguments in order, and a counter of the filter that is not named
    // again is dropped.
    std::vector<sim::Counter> out;
    for (const ctl::CounterArgument &s : args) {
        // Relies on the kind being one of the names kind_of knows; the command must have been
        // checked for that before it gets here.
        sim::Kind kind = *kind_of(s.kind);
        const sim::Counter *old = nullptr;
        if (existing)
            for (const sim::Counter &c : existing->counters)
                if (c.name == s.name && c.kind == kind) old = &c;
        if (old) {
            // Copied whole, with its counts. If a filter has a:counter and b:policer and the
            // arguments are a:counter and b:counter, a is kept and b starts anew, because its kind
            // differs.
            out.push_back(*old);
        } else {
            sim::Counter c;
            c.name = s.name;
            c.kind = kind;
            out.push_back(std::move(c));
        }
    }
    return out;
}

// Returns a pointer into the running profile, or null. It holds only until the filters change, so
// take what is needed before changing the router.
const sim::Filter *find_filter(const std::string &name) {
    for (const sim::Filter &f : sim::current().filters)
        if (f.name == name) return &f;
    return nullptr;
}

/* ---- Learning and the service manager ---- */

void tell_manager(const std::string &state) {
    // A message that could not be sent is only logged; the daemon runs on without its service
    // manager.
    if (std::string e = serkad::service::notify(state); !e.empty()) log_line(SERKAD_LOG_WARNING, e);
}

/* Page reads of the module's walks: sent and unanswered, and waiting in its queue. */
uint32_t pages_pending(const Module &m) {
    // Without both symbols the answer is 0, so learning then counts as complete as soon as the
    // queue is empty.
    if (!m.request_count || !m.cname_count) return 0;
    // The module counts counter-name requests in its total as well, and these are not page walks:
    // 10 requests with 3 of them for names leave 7.
    return *m.request_count - m.cname_count();
}

uint32_t pages_queued(const Module &m) {
    return m.queue_count ? *m.queue_count : 0;
}

/* Called after every loop step: the first time no page walk is left, the first learning is
 * complete and the service manager hears READY=1; until then it hears the progress (STATUS=,
 * for systemctl status) at most once a second. */
void check_learning(Daemon &d) {
    constexpr uint64_t kStatusGapUsec = 1000000;
    Learning &l = d.learning;
    // Complete never goes back to false, so page walks of a later refresh do not send a second
    // READY=1 from here.
    if (l.complete) return;
    const uint32_t pending = pages_pending(d.module), queued = pages_queued(d.module);
    // Both have to be 0: a page still in the queue has not been sent and so is not among the
    // pending ones.
    if (pending != 0 || queued != 0) {
        const uint64_t now = serkad_clock_now_usec();
        // Asks first whether a manager listens, so without one no text is built while learning
        // goes on.
        if (serkad::service::notify_wanted() && now - l.status_usec >= kStatusGapUsec) {
            l.status_usec = now;
            tell_manager("STATUS=learning: page reads pending " + std::to_string(pending) +
                         ", queued " + std::to_string(queued));
        }
        return;
    }
    l.complete = true;
    // Whole milliseconds, rounded down: 2345678 µs gives 2345.
    l.took_ms = (serkad_clock_now_usec() - l.started_usec) / 1000;
    log_line(SERKAD_LOG_INFO, "learning complete after " + std::to_string(l.took_ms) +
                                  " ms: " + std::to_string(sim::filter_count()) + " filters");
    tell_manager("READY=1\nSTATUS=learning complete after " + std::to_string(l.took_ms) + " ms");
}

// Sent as MONOTONIC_USEC along with RELOADING=1; systemd expects that value from CLOCK_MONOTONIC,
// so it is read from that clock directly.
uint64_t monotonic_usec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both parts are widened before the arithmetic, so the product is formed in 64 bits whatever
    // the size of time_t.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::string profile_name(const std::string &source) {
    return source.empty() ? std::string("<default>") : source;
}

/* What a reload changed: filters added, deleted (a renamed filter is both), changed (index,
 * enhanced mode, template or counters), filters whose counts alone changed, and the platform
 * and engine settings. Names are listed up to a few per kind. */
std::string describe_change(const sim::Profile &before, const sim::Profile &after) {
    constexpr size_t kNamesShown = 5;
    // Points into `before`, so that profile must outlive the map. Filters are matched by name, not
    // by index.
    std::map<std::string, const sim::Filter *> old_filters;
    for (const sim::Filter &f : before.filters) old_filters[f.name] = &f;
    std::vector<std::string> added, deleted, changed;
    size_t counts_only = 0;
    for (const sim::Filter &f : after.filters) {
        auto it = old_filters.find(f.name);
        if (it == old_filters.end()) {
            added.push_back(f.name);
            continue;
        }
        const sim::Filter &o = *it->second;
        // A matched name is taken out, so what is left after the loop are the deleted filters. `o`
        // stays valid because it refers to the profile and not to the map entry.
        old_filters.erase(it);
        // Counters are compared place by place, so the same counters in another order count as a
        // change. The size test comes first and also keeps the index inside both lists.
        bool same_counters = o.counters.size() == f.counters.size();
        for (size_t i = 0; same_counters && i < f.counters.size(); ++i)
            same_counters = o.counters[i].name == f.counters[i].name &&
                            o.counters[i].kind == f.counters[i].kind;
        // Structure is tested before full equality, so a filter with both a new index and new
        // counts is listed once, as changed.
        if (o.index != f.index || o.enhanced != f.enhanced ||
            o.template_index != f.template_index || !same_counters)
            changed.push_back(f.name);
        else if (!(o == f))
            ++counts_only;
    }
    for (const auto &[name, f] : old_filters) deleted.push_back(name);
    std::vector<std::string> parts;
    auto list = [&](const char *what, const std::vector<std::string> &names) {
        if (names.empty()) return;
        // The number is the full count even when names are cut: seven new filters a to g give "7
        // added (a, b, c, d, e, ...)".
        std::string part = std::to_string(names.size()) + " " + what + " (";
        for (size_t i = 0; i < names.size() && i < kNamesShown; ++i)
            part += (i ? ", " : "") + names[i];
        if (names.size() > kNamesShown) part += ", ...";
        parts.push_back(part + ")");
    };
    list("added", added);
    list("deleted", deleted);
    list("changed", changed);
    if (counts_only) parts.push_back(std::to_string(counts_only) + " with new counts only");
    std::string out;
    // Only the first part gets the word "filters", as in "filters 2 added (x, y), 1 with new
    // counts only".
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "filters ") + parts[i];
    if (!(before.platform == after.platform))
        out += (out.empty() ? "" : "; ") + std::string("platform settings changed");
    if (!(before.engine == after.engine))
        out += (out.empty() ? "" : "; ") + std::string("engine settings changed");
    return out.empty() ? "nothing changed" : out;
}

/* Reloads the running profile, or `file`; logs the outcome and, once the service manager was
 * told READY=1, tells it of the reload. "" or why it was refused. */
std::string reload(Daemon &d, const std::string &file, const char *how) {
    // Settled once at the start, so each RELOADING=1 is followed by its READY=1. Before learning
    // is complete nothing is told, since the first READY=1 belongs to check_learning.
    const bool told = d.learning.complete && serkad::service::notify_wanted();
    if (told) tell_manager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonic_usec()));
    std::string source = file.empty() ? d.profile_source : file;
    // Copied before the load, which replaces the running profile; describe_change needs the old
    // one afterwards.
    const sim::Profile before = sim::current();
    std::string err = source.empty() ? sim::load_default() : sim::load_file(source);
    d.reloads.ever = true;
    // Taken after the load and also for a refused one, so a slow or broken profile is not read
    // again before the full gap has passed.
    d.reloads.last_usec = serkad_clock_now_usec();
    // The choice yields the counter itself, not a copy, so exactly one of the two goes up.
    ++(err.empty() ? d.reloads.done : d.reloads.refused);
    if (!err.empty()) {
        log_line(SERKAD_LOG_WARNING,
                 "reload refused, running router kept: " + err + " (" + how + ")");
        // READY=1 is due after a refusal too, otherwise the service manager would go on believing
        // that a reload is under way.
        if (told) tell_manager("READY=1\nSTATUS=reload refused, running router kept");
        return err;
    }
    // Changed only on success. After a reload from another file by fwctl, a later SIGHUP reads
    // that file; after a refused one it still reads the old file.
    d.profile_source = source;
    log_line(SERKAD_LOG_NOTICE, "profile reloaded from " + profile_name(source) + " (" + how +
                                    "): " + describe_change(before, sim::current()) + "; " +
                                    std::to_string(sim::filter_count()) + " filters");
    if (told) tell_manager("READY=1\nSTATUS=profile reloaded");
    return {};
}

void on_reload_due(evContext, void *arg, struct timespec, struct timespec) {
    auto *d = static_cast<Daemon *>(arg);
    // The timer has fired and its id is spent, so the flag goes down before anything else;
    // shutdown clears a timer only while the flag is up.
    d->reloads.pending = false;
    reload(*d, {}, "SIGHUP");
}

/* A SIGHUP: a reload now, or once the gap since the last one has passed; while one waits,
 * further signals join it. */
void ask_reload(Daemon &d) {
    Reloads &r = d.reloads;
    // The waiting reload has not read the profile yet, so it will also see what this signal was
    // sent for.
    if (r.pending) {
        ++r.coalesced;
        return;
    }
    const uint64_t now = serkad_clock_now_usec();
    // With the last reload at 5.0 s, a signal at 5.3 s is due at 6.0 s, and one at 7.0 s is due at
    // once.
    const uint64_t due =
        r.ever && now - r.last_usec < kReloadGapUsec ? r.last_usec + kReloadGapUsec : now;
    // The remainder is in microseconds and the time wants nanoseconds: 6250000 becomes 6 s and
    // 250000000 ns.
    struct timespec at =
        __evConsTime(static_cast<time_t>(due / 1000000), static_cast<long>(due % 1000000) * 1000);
    // Even a reload due now goes through the timer, so it runs from the loop and not inside the
    // signal handler. The zero interval makes the timer fire once.
    if (__evSetTimer(global_ctx, &on_reload_due, &d, at, __evConsTime(0, 0), &r.timer) != 0) {
        reload(d, {}, "SIGHUP"); /* no timer: reload at once rather than lose the signal */
        return;
    }
    r.pending = true;
}

// Takes 0 to 4294967295 and leaves *out alone on failure.
bool parse_u32(const std::string &s, uint32_t *out) {
    unsigned long v = 0;
    if (!parse_number(s.c_str(), 0xffffffffUL, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Expects the operation and the kind first, then KEY=NUMBER words in any order; a key given twice
// keeps its last value.
ctl::Reply fault_set(const std::vector<std::string> &w) {
    const char *usage =
        "fault set OP KIND [code=ERRNO] [every=N] [times=N] [status=N] [late=MS] "
        "[filter=INDEX] [who=1|2]";
    if (w.size() < 2) return {false, {}, std::string("usage: ") + usage};
    auto op = sim::op_from_name(w[0]);
    if (!op) return {false, {}, "unknown router operation '" + w[0] + "'"};
    auto kind = sim::fault_kind_from_name(w[1]);
    if (!kind) return {false, {}, "unknown fault kind '" + w[1] + "'"};
    // Settings that are not named keep the defaults of sim::Fault.
    sim::Fault f;
    f.op = *op;
    f.kind = *kind;
    for (size_t i = 2; i < w.size(); ++i) {
        // Without an equals sign the whole word becomes the key and the value stays empty; the
        // test below then refuses it.
        size_t eq = w[i].find('=');
        std::string key = w[i].substr(0, eq),
                    value = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        uint32_t v = 0;
        if (eq == std::string::npos || !parse_u32(value, &v))
            return {false, {}, "fault setting '" + w[i] + "' is not KEY=NUMBER; " + usage};
        // A value out of range fails its own branch and runs on to the last one, so it gets the
        // same message as an unknown key: code=5000 ends there because it is over 4095.
        if (key == "code" && v <= 4095)
            f.code = static_cast<int>(v);
        else if (key == "every" && v >= 1)
            f.every = v;
        else if (key == "times")
            f.times = v;
        else if (key == "status" && v <= 0xffff)
            f.status = static_cast<uint16_t>(v);
        else if (key == "late")
            f.late_ms = v;
        else if (key == "filter")
            f.filter_index = v;
        else if (key == "who" && (v == 1 || v == 2))
            f.who = static_cast<uint8_t>(v);
        else
            return {false, {}, "fault setting '" + w[i] + "' is unknown or out of range; " + usage};
    }
    // Reached only when every word was good, so a mistyped command leaves the faults as they were.
    int id = sim::add_fault(f);
    return {true, "fault " + std::to_string(id) + " set", {}};
}

ctl::Reply fault_clear(const std::vector<std::string> &w) {
    if (w.empty() || (w.size() == 1 && w[0] == "all")) {
        sim::clear_faults();
        return {true, "all faults cleared", {}};
    }
    uint32_t id = 0;
    // The number is read as 32 bits unsigned but the simulator takes an int, so a value above
    // INT_MAX is refused before the cast.
    if (w.size() != 1 || !parse_u32(w[0], &id) || id > INT_MAX)
        return {false, {}, "usage: fault clear [ID|all]"};
    sim::clear_fault(static_cast<int>(id));
    return {true, "fault " + w[0] + " cleared", {}};
}

// The one source for both forms of status: fwctl gets this as JSON or through status_text, which
// reads the same keys, so a key renamed here has to be renamed there.
nlohmann::json status_json(const Daemon &d) {
    nlohmann::json j;
    const sim::Profile &p = sim::current();
    size_t ncounters = 0;
    nlohmann::json filters = nlohmann::json::array();
    for (const sim::Filter &f : p.filters) {
        nlohmann::json counters = nlohmann::json::array();
        for (const sim::Counter &c : f.counters)
            counters.push_back({{"name", c.name}, {"kind", kind_text(c.kind)}});
        ncounters += f.counters.size();
        filters.push_back({{"name", f.name},
                           {"index", f.index},
                           {"enhanced", f.enhanced},
                           {"template", f.template_index},
                           {"counters", counters}});
    }
    serkad::snmp::Stats s = serkad::snmp::stats();
    j["version"] = build_version();
    j["pid"] = ::getpid();
    j["rundir"] = d.rundir;
    j["profile"] = d.profile_source.empty() ? "<default>" : d.profile_source;
    j["snmp"] = {{"role", d.opt.snmp.agentx_socket.empty() ? "master" : "agentx"},
                 {"address",
                  d.opt.snmp.agentx_socket.empty() ? d.opt.snmp.listen : d.opt.snmp.agentx_socket},
                 {"requests", s.requests},
                 {"held_rounds", s.held},
                 {"outstanding", s.outstanding},
                 {"stale_completions", s.stale},
                 {"sets_refused", s.sets_refused},
                 {"malformed", s.malformed},
                 {"bad_versions", s.bad_versions},
                 {"log_lines", s.log_lines},
                 {"log_lines_held", s.log_lines_held}};
    // The duration is null until learning is complete, so a reader cannot mistake a 0 for a very
    // quick one.
    j["learning"] = {{"complete", d.learning.complete},
                     {"took_ms", d.learning.complete ? nlohmann::json(d.learning.took_ms)
                                                     : nlohmann::json(nullptr)},
                     {"pages_pending", pages_pending(d.module)},
                     {"pages_queued", pages_queued(d.module)}};
    // A plain number; the filters themselves are under filter_list.
    j["filters"] = p.filters.size();
    j["counters"] = ncounters;
    // The module's whole count, with counter-name requests, so it can be above pages_pending,
    // which leaves them out.
    j["pending_requests"] = d.module.request_count ? *d.module.request_count : 0;
    j["queue"] = d.module.queue_count ? *d.module.queue_count : 0;
    // Made an object from the start, so a module without these counters yields {} and not null.
    nlohmann::json engine = nlohmann::json::object();
    // Names and values are two arrays matched by position, so both are needed. Only the names have
    // an end mark, and it bounds the values too.
    if (d.module.engine_stats != nullptr && d.module.engine_stats_names != nullptr) {
        for (size_t i = 0; d.module.engine_stats_names[i] != nullptr; i++)
            engine[d.module.engine_stats_names[i]] = d.module.engine_stats[i];
    }
    j["engine"] = engine;
    j["read_statistics"] = serkad_read_stats_size();
    j["resource_shortages"] = mib2_stats[MIB2_STATS_RESOURCE];
    j["held_answers"] = serkad::agent::held_count();
    j["held_expired"] = serkad::agent::held_expired();
    j["rows_passed_over"] = serkad::agent::rows_passed_over();
    j["allocation"] = {{"module_blocks", serkad_alloc_live_blocks(SERKAD_MODULE_FW)},
                       {"module_bytes", serkad_alloc_live_bytes(SERKAD_MODULE_FW)},
                       {"all_blocks", serkad_alloc_live_blocks(-1)},
                       {"zurn_blocks", serkad_zurn_live_blocks(-1)},
                       {"zurn_bytes", serkad_zurn_live_bytes(-1)}};
    j["agent_statistics"] = serkad::snmp::agent_stats_json();
    // Left out when there is no server; status_text asks whether the key exists before using it.
    if (d.control) {
        ctl::Server::Stats c = d.control->stats();
        j["control"] = {{"open", c.open},
                        {"evicted", c.evicted},
                        {"timed_out", c.timed_out},
                        {"refused_peers", c.refused_peers},
                        {"refused_busy", c.refused_busy},
                        {"buffered_bytes", c.buffered_bytes}};
    }
    j["reloads"] = {{"done", d.reloads.done},
                    {"refused", d.reloads.refused},
                    {"coalesced", d.reloads.coalesced},
                    {"pending", d.reloads.pending}};
    j["faults"] = sim::describe_faults();
    j["filter_list"] = filters;
    return j;
}

// Lays out what status_json built. Apart from control, every key used here must exist, because []
// on a constant JSON object does not allow a missing one.
std::string status_text(const nlohmann::json &j) {
    std::ostringstream o;
    // Strings are taken out with get, since a JSON string written straight to a stream would keep
    // its quotes; numbers can be written as they are.
    o << "serkad " << j["version"].get<std::string>() << ", pid " << j["pid"].get<int>()
      << ", runtime directory " << j["rundir"].get<std::string>() << "\n";
    const auto &l = j["learning"];
    if (l["complete"].get<bool>())
        o << "learning: complete after " << l["took_ms"] << " ms";
    else
        o << "learning: in progress";
    o << " (page reads pending " << l["pages_pending"] << ", queued " << l["pages_queued"] << ")\n";
    o << "snmp: " << j["snmp"]["role"].get<std::string>() << " on "
      << j["snmp"]["address"].get<std::string>() << ", " << j["snmp"]["requests"] << " requests, "
      << j["snmp"]["held_rounds"] << " deferred, " << j["snmp"]["outstanding"] << " waiting, "
      << j["snmp"]["sets_refused"] << " SETs refused, " << j["snmp"]["malformed"]
      << " malformed datagrams, " << j["snmp"]["log_lines_held"] << " log lines held back\n";
    o << "profile: " << j["profile"].get<std::string>() << "\n";
    o << "filters: " << j["filters"] << ", counters: " << j["counters"] << "\n";
    o << "read statistics: " << j["read_statistics"]
      << " records, resource shortages: " << j["resource_shortages"] << "\n";
    o << serkad::stats_view::status_lines(j["agent_statistics"]);
    o << "engine:";
    const char *esep = " ";
    // A JSON object of this library walks its keys in sorted order, so the counters appear by name
    // and not in the module's order.
    for (const auto &[name, value] : j["engine"].items()) {
        o << esep << name << " " << value;
        esep = ", ";
    }
    o << "\n";
    const auto &a = j["allocation"];
    o << "allocation: module " << a["module_blocks"] << " blocks / " << a["module_bytes"]
      << " bytes, low arena " << a["zurn_blocks"] << " blocks / " << a["zurn_bytes"] << " bytes\n";
    if (j.contains("control")) {
        const auto &c = j["control"];
        o << "control: " << c["open"] << " open, " << c["buffered_bytes"]
          << " bytes waiting for readers, closed " << c["evicted"] << " to make room and "
          << c["timed_out"] << " at the deadline\n";
    }
    o << "reloads: " << j["reloads"]["done"] << " (refused " << j["reloads"]["refused"]
      << ", signals coalesced " << j["reloads"]["coalesced"] << ")\n";
    for (const auto &f : j["faults"]) o << "fault: " << f.get<std::string>() << "\n";
    for (const auto &f : j["filter_list"]) {
        o << "  " << f["name"].get<std::string>() << " (index " << f["index"] << ")";
        // The first counter is led by a colon and the rest by commas, as in "f (index 3):
        // a:counter, b:policer". A filter without counters gets no colon at all.
        const char *sep = ": ";
        for (const auto &c : f["counters"]) {
            o << sep << c["name"].get<std::string>() << ":" << c["kind"].get<std::string>();
            sep = ", ";
        }
        o << "\n";
    }
    return o.str();
}

// Carries out one parsed command. A good Reply has true and its text in second place; a refused
// one has false and the reason in third place.
ctl::Reply handle_command(Daemon &d, const ctl::Command &c) {
    switch (c.verb) {
        case ctl::Verb::Status: {
            nlohmann::json j = status_json(d);
            // Names may hold bytes that are not valid UTF-8; they are replaced in the output,
            // where the default handling would throw.
            if (c.json)
                return {true, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), {}};
            return {true, status_text(j), {}};
        }
        case ctl::Verb::Top:
            return {false, {}, "top is fwctl's own command; ask for status --json"};
        case ctl::Verb::Reload: {
            // An empty profile in the command means the file that is running now.
            std::string err = reload(d, c.profile, "fwctl");
            if (!err.empty()) return {false, {}, "reload refused, running router kept: " + err};
            return {true,
                    "reloaded " +
                        (d.profile_source.empty() ? std::string("<default>") : d.profile_source),
                    {}};
        }
        case ctl::Verb::FilterAdd: {
            // Looked up first so that the answer can name the index of the filter already there.
            if (const sim::Filter *f = find_filter(c.filter))
                return {false,
                        {},
                        "filter " + c.filter + " exists (index " + std::to_string(f->index) + ")"};
            sim::Filter f;
            f.name = c.filter;
            f.index = c.index;
            // No existing filter is passed, so every counter of a new filter starts fresh.
            f.counters = counters_from(c.counters, nullptr);
            std::string err = sim::add_filter(f, sim::Notify::yes);
            if (!err.empty()) return {false, {}, "filter add refused: " + err};
            return {
                true, "filter " + c.filter + " added (index " + std::to_string(c.index) + ")", {}};
        }
        case ctl::Verb::FilterChange: {
            const sim::Filter *f = find_filter(c.filter);
            if (!f) return {false, {}, "no filter named " + c.filter};
            // Copied out, because f points into the profile that change_filter is about to alter;
            // the new counters are built from f before that call as well.
            uint32_t index = f->index;
            std::string err =
                sim::change_filter(index, counters_from(c.counters, f), sim::Notify::yes);
            if (!err.empty()) return {false, {}, "filter change refused: " + err};
            return {true, "filter " + c.filter + " changed", {}};
        }
        case ctl::Verb::FilterDelete: {
            const sim::Filter *f = find_filter(c.filter);
            if (!f) return {false, {}, "no filter named " + c.filter};
            std::string err = sim::delete_filter(f->index, sim::Notify::yes);
            if (!err.empty()) return {false, {}, "filter delete refused: " + err};
            return {true, "filter " + c.filter + " deleted", {}};
        }
        case ctl::Verb::FaultSet:
            return fault_set(c.fault);
        case ctl::Verb::FaultClear:
            return fault_clear(c.fault);
        case ctl::Verb::TraceLevel:
            // Takes effect from the next trace line, for the trace file and the log output alike.
            serkad_trace_set_level(c.level);
            return {true, "trace level " + std::to_string(c.level), {}};
    }
    // Reached only by a value outside the listed verbs; each case above returns.
    return {false, {}, "unknown command"};
}

/* ---- Signals ---- */

void on_signal(int fd, int, void *arg) {
    auto *d = static_cast<Daemon *>(arg);
    signalfd_siginfo si{};
    // Reads until nothing is left, so signals that arrived together are handled in one call. This
    // ends only because the descriptor does not block.
    while (::read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGHUP) {
            ask_reload(*d);
        } else {
            // Just a mark: the loop finishes its current pass and the shutdown then runs outside
            // any callback.
            d->quit = true;
        }
    }
}

// Turns the three signals into readable events of the loop, so their handling may allocate, log
// and change state like any other code.
bool setup_signals(Daemon &d, std::string *error) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Has to come first: unblocked, these signals would take their default action and end the
    // process instead of reaching the descriptor.
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        *error = std::string("sigprocmask: ") + std::strerror(errno);
        return false;
    }
    d.signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    // The handler is given the address of d, which main takes off the loop again at the end.
    if (d.signal_fd < 0 || serkad_loop_add_fd(d.signal_fd, SERKAD_FD_READ, &on_signal, &d) != 0) {
        *error = std::string("signalfd: ") + std::strerror(errno);
        return false;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

std::string serving_where(const Daemon &d) {
    return (d.opt.snmp.agentx_socket.empty()
                ? d.opt.snmp.listen
                : "as AgentX subagent on " + d.opt.snmp.agentx_socket) +
           ", router " + profile_name(d.profile_source) + ", control " + d.control_path;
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

// Returns the exit code. An early return leaves the runtime directory and the signal descriptor to
// main.
int run(Daemon &d) {
    // Captures would keep many lines in memory for no reader; with them off, a trace line that no
    // sink takes is not even formatted.
    serkad_capture_set_enabled(0);
    // Set before anything can fail, so that errors from here on reach the chosen output.
    serkad_log_set_output(d.opt.log_output);
    std::string err;
    // Signals come first: a SIGTERM during the start then waits on the descriptor until the loop
    // reads it, and a directory just made is still removed.
    if (!setup_signals(d, &err) || !make_rundir(d, &err)) {
        log_line(SERKAD_LOG_ERR, err);
        return kExitFailure;
    }

    serkad_set_cache_lifetime(d.opt.cache_lifetime);
    serkad::agent::set_guard_seconds(d.opt.guard_seconds);
    // The message uses errno from the failed open, so no other call may come between the two.
    if (!d.opt.trace_file.empty() && serkad_trace_set_file(d.opt.trace_file.c_str()) != 0) {
        log_line(SERKAD_LOG_ERR, "trace file " + d.opt.trace_file + ": " + std::strerror(errno));
        return kExitFailure;
    }
    // An explicit level wins, 0 included. Otherwise it is 7 with a trace file and 3 without.
    serkad_trace_set_level(d.opt.trace_level >= 0     ? d.opt.trace_level
                           : d.opt.trace_file.empty() ? 3
                                                      : 7);

    d.module.path = d.opt.module.empty() ? default_module_path() : d.opt.module;
    log_line(SERKAD_LOG_INFO, "serkad " + build_version() + " starting: " +
                                  (d.opt.snmp.agentx_socket.empty()
                                       ? "listen " + d.opt.snmp.listen
                                       : "AgentX subagent of " + d.opt.snmp.agentx_socket) +
                                  ", router " + profile_name(d.opt.router) + ", module " +
                                  d.module.path + ", runtime directory " + d.rundir);

    // Must precede the parse below, which is what the limit is for.
    sim::set_profile_limit(d.opt.router_limit);
    {
        // The parsed profile goes once the router holds it.
        sim::ParseResult profile =
            d.opt.router.empty() ? sim::parse_profile(sim::default_profile_text(), "<default>")
                                 : sim::parse_profile_file(d.opt.router);
        if (!profile.profile) {
            log_line(SERKAD_LOG_ERR, "bad router profile: " + profile.error);
            return kExitConfig;
        }
        d.profile_source = d.opt.router;
        // The router runs before the module is loaded, so requests the module makes while starting
        // find it there. The profile is moved, not copied, to hold it in memory once.
        sim::start(std::move(*profile.profile));
    }
    ::malloc_trim(0);  // the parse's memory goes back before learning starts

    // Needs the runtime directory from above, because the module may be told to keep its file in
    // it.
    if (!load_module(d, &err)) {
        log_line(SERKAD_LOG_ERR, err);
        return kExitFailure;
    }
    // Taken before the forwarding plane comes up, since that is what sets the first learning
    // going.
    d.learning.started_usec = serkad_clock_now_usec();
    serkad_fire_pfeup();
    d.gen_handle = ducolib_open(DUCOLIB_OPEN_FW);
    // Without a handle the start goes on, and the request below is still made, with null.
    if (d.gen_handle) {
        ducolib_set_async_context(d.gen_handle, global_ctx);
        ducolib_set_async_mode(d.gen_handle, DUCOLIB_ASYNC_MODE_IDL);
    }
    // A refusal is only a warning, because the tables can still be served.
    if (serkad_fire_gen_request(11, d.gen_handle) != 0)
        log_line(SERKAD_LOG_WARNING,
                 "the module did not take generic request 11; filter changes are learnt only by "
                 "refresh");

    // These fields have to be filled before the front end starts, as it is handed the options
    // there.
    d.opt.snmp.rundir = d.rundir;
    d.opt.snmp.sys_descr = "serkad " + build_version() + ", tarvo firewall statistics agent";
    d.control_path = d.opt.control.empty() ? d.rundir + "/control.sock" : d.opt.control;
    // May be called while the front end is still starting. The control socket is not open then, so
    // only the connection is noted and the "serving" line is left to run.
    d.opt.snmp.on_agentx = [&d](bool connected) {
        d.agentx_seen = d.agentx_seen || connected;
        if (connected && d.control_open) say_serving(d);
    };
    if (!serkad::snmp::start(d.opt.snmp, &err)) {
        log_line(SERKAD_LOG_ERR, err);
        return kExitFailure;
    }
    // The handler keeps a reference to d, and d.control points back to this local server, so that
    // pointer is reset before a normal return.
    ctl::Server control([&d](const ctl::Command &c) { return handle_command(d, c); });
    d.control = &control;
    if (!control.open(d.control_path, &err)) {
        log_line(SERKAD_LOG_ERR, err);
        // SNMP is already running at this point and has to be stopped by hand; main does not do
        // it.
        serkad::snmp::stop();
        return kExitFailure;
    }
    d.control_open = true;
    // An agent of its own serves from now on. A subagent says so here only if the master connected
    // during the start, otherwise the callback does it later.
    if (d.opt.snmp.agentx_socket.empty() || d.agentx_seen) say_serving(d);

    // Asked once before the loop, so a module that left no page walk open is reported ready
    // without waiting for an event.
    check_learning(d);
    while (!d.quit) {
        // Every pass needs all three steps in this order: prepare gives the time the loop may
        // wait, at its bound of 1000, and finish follows the wait.
        int wait = serkad::snmp::prepare(1000);
        // Leaving with break and not return lets the whole shutdown below run after a failed wait
        // as well.
        if (serkad_loop_run_once(wait) < 0) {
            log_line(SERKAD_LOG_ERR, std::string("event loop: ") + std::strerror(errno));
            break;
        }
        serkad::snmp::finish();
        check_learning(d);
    }

    tell_manager("STOPPING=1");
    log_line(SERKAD_LOG_INFO, "shutting down");
    // The waiting timer points at d, so it is taken back before any of the parts go.
    if (d.reloads.pending) __evClearTimer(global_ctx, d.reloads.timer);
    d.reloads.pending = false;
    // Comes while the SNMP front end still stands, so callbacks that let go of held answers find
    // it in place.
    serkad_fire_disconnect();
    serkad::snmp::stop();
    control.close();
    // The server is destroyed when run returns, while d lives on in main.
    d.control = nullptr;
    // Closed before the router is stopped, since the handle is a connection to it.
    if (d.gen_handle) ducolib_close(d.gen_handle);
    d.gen_handle = nullptr;
    sim::stop();
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    Daemon d;
    int rc = parse_options(argc, argv, &d.opt);
    // -1 means go on; 0 after --help or --version and 2 after an error both end here, before there
    // is anything to clean up.
    if (rc >= 0) return rc;
    rc = run(d);
    // Done after run on every path, failed starts included.
    remove_rundir(d);
    if (d.signal_fd >= 0) {
        // Taken off the loop before it is closed, so the loop never holds a number that is closed
        // or already belongs to another file.
        serkad_loop_remove_fd(d.signal_fd);
        ::close(d.signal_fd);
    }
    std::fflush(stderr);
    return rc;
}
