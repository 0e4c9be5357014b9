/*
 * serkad_options.cpp: serkad's command line.
 *
 * One table holds every option: its name, its value's placeholder, its help text and how it
 * sets its field of Options. getopt's table, the usage line and --help (from which the man page
 * serkad(8) is made) are all drawn from it, so an option is added by one entry and its field.
 * Errors in the command line go plainly to standard error: the log is not set up yet.
 */
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ducolib_nft.h"
#include "serkad_daemon.h"
#include "serkad_host.h"
#include "snmp_frontend.h"

namespace serkad::daemon {
namespace {

// The help text of guard-time and its default spell this number out too, so they must change
// together with it.
constexpr uint32_t kGuardMax = 30; /* net-snmp's AgentX subagent drops a request after 30 s */

/* How an option sets its field: "" or why the value is refused, said after "--NAME 'VALUE' ". */
using SetOption = std::string (*)(Options &o, const char *value);

// One row of the option table. parse_options calls set as soon as getopt yields the option, so
// when an option is repeated the last value stands. A row whose metavar is nullptr gets a null
// value: its set must not read it and must return "", because the refusal message is built from
// that value.
struct OptionEntry {
    const char *name;
    char short_name;       /* 0: none */
    const char *metavar;   /* placeholder of the value in --help; nullptr: takes no value */
    const char *usage_arg; /* placeholder in the usage line; nullptr: the metavar */
    const char *help;      /* lines after the first are indented under it */
    SetOption set;
};

// "auto" is resolved here at once, so Options holds a concrete output and not the word. The match
// is exact and case-sensitive; nullopt lets the setter word the refusal.
std::optional<int> log_output_named(std::string_view name) {
    if (name == "auto") return serkad_log_output_detect();
    if (name == "stderr") return SERKAD_LOG_OUT_STDERR;
    if (name == "journal") return SERKAD_LOG_OUT_JOURNAL;
    if (name == "syslog") return SERKAD_LOG_OUT_SYSLOG;
    return std::nullopt;
}

/* A number lo to hi (lo is 0 or 1), or the refusal naming the range and unit. */
std::string number_in(const char *value, unsigned long lo, unsigned long hi, const char *unit,
                      unsigned long *out) {
    // parse_number enforces the upper bound and the syntax, the second test the lower bound. With
    // lo 1 and hi 86400, "0" parses but is below lo, and the answer is "must be 1 to 86400 s".
    if (parse_number(value, hi, out) && *out >= lo) return {};
    // The unit is appended as it stands, so callers pass it with its leading space, or "" for
    // none.
    return "must be " + std::to_string(lo) + " to " + std::to_string(hi) + unit;
}

// The order of the rows is the order of the usage line and of --help, and a row's index makes its
// getopt value. Setters judge only their own value; conflicts between options are left to
// option_errors, so the order of words on the command line does not matter there.
const OptionEntry kOptions[] = {
    {"firewall", 0, "KIND", "simulated|nftables",
     "the firewall served: simulated (a router profile, the default) or\n"
     "nftables (the kernel's ruleset; needs CAP_NET_ADMIN)",
     [](Options &o, const char *v) {
         // The view makes the comparisons below compare characters; on the bare pointer they would
         // compare addresses.
         const std::string_view kind = v;
         if (kind != "simulated" && kind != "nftables")
             return std::string("must be simulated or nftables");
         o.nftables = kind == "nftables";
         return std::string();
     }},
    {"netns", 0, "NAME", nullptr,
     "with --firewall nftables: read the ruleset of the network\n"
     "namespace NAME (/run/netns/NAME); SNMP stays in serkad's own",
     [](Options &o, const char *v) {
         std::string e = ducolib_nft::netns_name_error(v);
         if (!e.empty()) return std::string("is no namespace name (a name under /run/netns)");
         o.netns = v;
         return std::string();
     }},
    {"router", 0, "PROFILE.json", nullptr, "router profile (default: the embedded default router)",
     [](Options &o, const char *v) {
         o.router = v;
         // Kept apart from the path so that option_errors can tell that the option was used, even
         // with an empty value, which start_router takes as the default router.
         o.router_given = true;
         return std::string();
     }},
    {"router-limit", 0, "MIB", nullptr,
     "largest router profile read, 1 to 65536 MiB (default 1024)",
     [](Options &o, const char *v) {
         unsigned long n = 0;
         std::string e = number_in(v, 1, 65536, " MiB", &n);
         // MiB to bytes: 1024 becomes 1073741824. The widening comes before the shift because
         // 65536 MiB is 2^36, which does not fit 32 bits.
         if (e.empty()) o.router_limit = uint64_t{n} << 20;
         // The limit counts as a router option as well, so giving it alone with --firewall
         // nftables is refused.
         o.router_given = true;
         return e;
     }},
    {"listen", 0, "ADDRESS", "udp:127.0.0.1:16161",
     "SNMP agent address (default udp:127.0.0.1:16161)",
     [](Options &o, const char *v) {
         o.snmp.listen = v;
         return std::string();
     }},
    {"community", 0, "NAME", "public", "read-only SNMPv2c community (default public)",
     [](Options &o, const char *v) {
         o.snmp.community = v;
         return std::string();
     }},
    {"agentx", 0, "SOCKET", nullptr, "serve as AgentX subagent of the master agent at SOCKET",
     [](Options &o, const char *v) {
         // A non-empty socket selects subagent mode; option_errors then leaves the listen address
         // and community unchecked.
         o.snmp.agentx_socket = v;
         return std::string();
     }},
    {"snmp-conf", 0, "FILE", nullptr, "net-snmp configuration lines, e.g. SNMPv3 users",
     [](Options &o, const char *v) {
         o.snmp.snmp_conf = v;
         return std::string();
     }},
    {"hosts-allow", 0, "FILE", nullptr,
     "the TCP wrappers' allow file for SNMP sources (default\n/etc/hosts.allow)",
     [](Options &o, const char *v) {
         o.hosts_allow = v;
         return std::string();
     }},
    {"hosts-deny", 0, "FILE", nullptr,
     "the TCP wrappers' deny file for SNMP sources (default\n/etc/hosts.deny)",
     [](Options &o, const char *v) {
         o.hosts_deny = v;
         return std::string();
     }},
    {"trace", 0, "FILE", nullptr, "write the module's and the daemon's traces to FILE",
     [](Options &o, const char *v) {
         o.trace_file = v;
         return std::string();
     }},
    {"trace-level", 0, "N", nullptr, "highest trace level written, 0 to 7 (default 7 with --trace)",
     [](Options &o, const char *v) {
         unsigned long n = 0;
         std::string e = number_in(v, 0, 7, "", &n);
         // 0 is a real level, so start_host takes any value from 0 up as given; for a negative one
         // it picks 7 with a trace file and 3 without.
         if (e.empty()) o.trace_level = static_cast<int>(n);
         return e;
     }},
    {"cache-lifetime", 0, "S", nullptr,
     "seconds a read counter value stays fresh, 1 to 86400 (default 5)",
     [](Options &o, const char *v) {
         unsigned long n = 0;
         std::string e = number_in(v, 1, 86400, " s", &n);
         if (e.empty()) o.cache_lifetime = static_cast<uint32_t>(n);
         return e;
     }},
    {"batch-reads", 0, "MODE", "on|off",
     "read a walk's stale rows a page of their filter at a time (on,\n"
     "the default) or each row by its own read (off)",
     [](Options &o, const char *v) {
         const std::string_view s = v;
         if (s != "on" && s != "off") return std::string("must be on or off");
         o.batch_reads = s == "on";
         return std::string();
     }},
    {"guard-time", 0, "S", nullptr,
     "seconds a held answer waits at most before genErr, 1 to 30\n(default 30)",
     [](Options &o, const char *v) {
         unsigned long n = 0;
         std::string e = number_in(v, 1, kGuardMax, " s", &n);
         if (e.empty()) o.guard_seconds = static_cast<uint32_t>(n);
         return e;
     }},
    {"log", 0, "OUTPUT", "auto|stderr|journal|syslog",
     "where log lines go: auto (the journal or syslog when started as\n"
     "a service, else standard error), stderr, journal or syslog",
     [](Options &o, const char *v) {
         std::optional<int> out = log_output_named(v);
         if (!out) return std::string("must be auto, stderr, journal or syslog");
         o.log_output = *out;
         return std::string();
     }},
    {"control", 0, "SOCKET", nullptr, "control socket for fwctl (default RUNDIR/control.sock)",
     [](Options &o, const char *v) {
         o.control = v;
         return std::string();
     }},
    {"module", 0, "PATH", nullptr,
     "the module to load (default: libtarvo.so.1 of the installation)",
     [](Options &o, const char *v) {
         o.module = v;
         return std::string();
     }},
    {"rundir", 0, "DIR", nullptr,
     "private runtime directory, mode 0700 (default\n$XDG_RUNTIME_DIR/serkad-PID or "
     "/tmp/serkad-UID-PID)",
     [](Options &o, const char *v) {
         o.rundir = v;
         return std::string();
     }},
    {"check", 0, nullptr, nullptr,
     "check the options and the router profile without starting: one\n"
     "summary line and exit code 0, or every error and exit code 2",
     [](Options &o, const char *) {
         // Only noted here. parse_options acts on it after the whole line is read, so options that
         // follow --check are taken into account too.
         o.check = true;
         return std::string();
     }},
    {"help", 'h', nullptr, nullptr, "print this help and exit",
     [](Options &o, const char *) {
         // Acted on right after this setter returns: words after --help are not looked at, while a
         // bad option before it is still refused first.
         o.show_help = true;
         return std::string();
     }},
    {"version", 0, nullptr, nullptr, "print the version and exit",
     [](Options &o, const char *) {
         o.show_version = true;
         return std::string();
     }},
};

// The base lies above every character code, so a long option cannot be mistaken for a short letter
// or for getopt's '?'. For example --netns, at index 1, comes back as 1001, whereas -h comes back
// as the letter itself.
constexpr int kFirstLongVal = 1000; /* getopt's value of kOptions[i] is kFirstLongVal + i */

constexpr const char *kHelpHead =
    "Serve a router's firewall filter and policer statistics over SNMP.\n"
    "\n"
    "serkad loads the firewall-statistics module libtarvo.so.1, runs a simulated router under\n"
    "it (or reads the kernel's nftables ruleset, --firewall nftables) and serves the module's\n"
    "three tables (QIR-FIREWALL-MIB) as an SNMP agent or as an AgentX subagent of a system\n"
    "snmpd.\n"
    "\n"
    "Options:\n";

constexpr const char *kHelpTail =
    "\n"
    "Signals: SIGHUP re-reads the router profile (a bad one is refused and the running router\n"
    "kept), or with --firewall nftables the whole ruleset; SIGTERM and SIGINT end serkad\n"
    "cleanly with exit code 0. Exit codes: 0 done, 1 failure (with nftables: no CAP_NET_ADMIN),\n"
    "2 bad options or profile.\n";

/* The usage line: every option that takes a value, wrapped under "usage: serkad ". */
std::string usage_text() {
    constexpr size_t kWidth = 100;
    // The indent is as long as the head, 14 characters, so a line longer than the head holds at
    // least one item, whether it is the first line or a later one.
    const std::string head = "usage: serkad ", indent(head.size(), ' ');
    std::string out, line = head;
    for (const OptionEntry &s : kOptions) {
        // Options without a value, such as --check, appear only in --help.
        if (!s.metavar) continue;
        std::string item =
            std::string("[--") + s.name + " " + (s.usage_arg ? s.usage_arg : s.metavar) + "]";
        // The 1 is the joining space. The first test keeps an item too wide for any line from
        // leaving an empty line before it. The first three items bring the line to 45, 60 and 84
        // characters; "[--router-limit MIB]" would make it 105, so it starts the next line.
        if (line.size() > head.size() && line.size() + 1 + item.size() > kWidth) {
            out += line + "\n";
            line = indent;
        }
        line += (line.size() > head.size() ? " " : "") + item;
    }
    // The loop writes a line out only when the next item does not fit, so the last one is still
    // held here.
    return out + line + "\n";
}

/* --help: each option as "  -h, --NAME VALUE  text", the text's further lines under it. */
std::string help_text() {
    // Width of the option column. "--router PROFILE.json" fills it exactly; a longer entry is not
    // cut but pushes its first text line to the right.
    constexpr size_t kColumn = 21;
    std::string out = std::string("Usage: serkad [OPTION]...\n") + kHelpHead;
    for (const OptionEntry &s : kOptions) {
        std::string left = s.short_name ? std::string("-") + s.short_name + ", " : "";
        left += std::string("--") + s.name + (s.metavar ? std::string(" ") + s.metavar : "");
        if (left.size() < kColumn) left.resize(kColumn, ' ');
        std::string_view help = s.help;
        // One pass per line of help text. A row with an empty help text would not be printed at
        // all, not even its name.
        for (bool first = true; !help.empty(); first = false) {
            size_t nl = help.find('\n');
            // Further lines are indented by the column plus the two spaces on either side of it,
            // 25 in all.
            out += first ? "  " + left + "  " : std::string(kColumn + 4, ' ');
            out += std::string(help.substr(0, nl)) + "\n";
            // The last line has no newline and must end the loop here: npos + 1 wraps to 0, which
            // would start the same text again without end.
            help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
        }
    }
    return out + kHelpTail;
}

/* getopt_long's refusal: an option's value is missing or unwanted, or the option is unknown. */
void say_refused_option(const char *word) {
    /* optopt: an option's value when its argument is missing or unwanted, the letter of an
     * unknown short option, 0 for an unknown long option. */
    const OptionEntry *known = nullptr;
    // Looks optopt up by the same index rule that parse_options used to build getopt's table.
    for (size_t i = 0; i < std::size(kOptions); ++i)
        if (optopt == kFirstLongVal + static_cast<int>(i) ||
            (kOptions[i].short_name && optopt == kOptions[i].short_name))
            known = &kOptions[i];
    // For a known option the metavar alone tells the two refusals apart: one that takes a value
    // can only lack it, as a final "--netns" does, and one that takes none can only have been
    // given one, as in "--check=yes".
    if (known)
        say(std::string("option '") + word +
            (known->metavar ? "' needs a value" : "' takes no value"));
    else if (optopt > 0 && optopt < 256)
        say(std::string("bad option '-") + static_cast<char>(optopt) + "'");
    else
        say(std::string("bad option '") + word + "'");
    std::fputs(usage_text().c_str(), stderr);
}

}  // namespace

// Checks that need more than one option or another component. It collects every error instead of
// stopping at the first; an empty list means the options fit together.
std::vector<std::string> option_errors(const Options &o) {
    std::vector<std::string> errors;
    auto add = [&errors](std::string e) {
        // The checkers answer "" for a good value, so their results can be passed in
        // unconditionally.
        if (!e.empty()) errors.push_back(std::move(e));
    };
    if (o.nftables && o.router_given)
        add("--router and --router-limit are for the simulated firewall; --firewall nftables "
            "serves the kernel's ruleset");
    else if (!o.nftables && !o.netns.empty())
        add("--netns needs --firewall nftables");
    // Only an agent of its own opens a listen address and answers to a community.
    if (o.snmp.agentx_socket.empty()) {
        add(serkad::snmp::check_listen(o.snmp.listen));
        add(serkad::snmp::check_community(o.snmp.community));
    }
    if (!o.snmp.snmp_conf.empty()) add(serkad::snmp::read_conf_file(o.snmp.snmp_conf, nullptr));
    return errors;
}

// Reports one start-up error. The output is detected afresh instead of taken from --log, so an
// error reads the same whether it comes before or after that option. A detected journal or syslog
// gets the text through the host's log, anything on standard error the plain line.
void say(const std::string &text) {
    const int output = serkad_log_output_detect();
    if (output == SERKAD_LOG_OUT_STDERR) {
        std::fprintf(stderr, "serkad: %s\n", text.c_str());
        return;
    }
    // The log's output must be set first, since start_host, which sets it for the run, has not
    // been reached yet.
    serkad_log_set_output(output);
    serkad_log(SERKAD_LOG_ERR, "%s", text.c_str());
}

// Returns -1 to go on with the start, else the exit code with which main ends at once. Fields are
// written while parsing, so after a refusal the earlier options remain set in o.
int parse_options(int argc, char **argv, Options *o) {
    std::vector<option> longopts;
    std::string shortopts;
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        const OptionEntry &s = kOptions[i];
        // With a null flag pointer getopt_long returns the value itself instead of storing it.
        longopts.push_back({s.name, s.metavar ? required_argument : no_argument, nullptr,
                            kFirstLongVal + static_cast<int>(i)});
        if (s.short_name) shortopts += std::string(1, s.short_name) + (s.metavar ? ":" : "");
    }
    // getopt_long finds the end of the table by this zero entry.
    longopts.push_back({nullptr, 0, nullptr, 0});
    // Silences getopt's own messages; say_refused_option words them instead.
    opterr = 0;
    // Set before the loop so that --log can override it.
    o->log_output = serkad_log_output_detect();
    for (int c; (c = getopt_long(argc, argv, shortopts.c_str(), longopts.data(), nullptr)) != -1;) {
        const OptionEntry *option = nullptr;
        for (size_t i = 0; i < std::size(kOptions); ++i)
            if (c == kFirstLongVal + static_cast<int>(i) ||
                (kOptions[i].short_name && c == kOptions[i].short_name))
                option = &kOptions[i];
        // A refused word comes back as '?', which matches no row.
        if (!option) {
            say_refused_option(argv[optind - 1]);
            return kExitConfig;
        }
        if (std::string e = option->set(*o, optarg); !e.empty()) {
            // optarg is not null here, because the setters of options without a value never
            // refuse.
            say(std::string("--") + option->name + " '" + optarg + "' " + e);
            return kExitConfig;
        }
        if (o->show_help) {
            std::fputs(help_text().c_str(), stdout);
            return kExitOk;
        }
        if (o->show_version) {
            std::fputs(("serkad (tarvo) " + build_version() + "\n").c_str(), stdout);
            return kExitOk;
        }
    }
    if (optind < argc) {
        say(std::string("unexpected argument '") + argv[optind] + "'");
        std::fputs(usage_text().c_str(), stderr);
        return kExitConfig;
    }
    // Its result is returned as it is; main starts the daemon on any negative value, so a finished
    // check has to yield an exit code.
    if (o->check) return check_configuration(*o);
    const std::vector<std::string> errors = option_errors(*o);
    for (const std::string &e : errors) say(e);
    return errors.empty() ? -1 : kExitConfig;
}

}  // namespace serkad::daemon
