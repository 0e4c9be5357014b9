/*
 * fwctl.cpp: command-line control of a running serkad over its control socket.
 *
 *   fwctl [--control SOCKET] COMMAND ...
 *
 * The command is checked here first (a bad one prints the usage and sends nothing), then sent
 * to the daemon, which checks it again. Without --control the socket is $SERKAD_CONTROL, or
 * the only live serkad control socket of this user in $XDG_RUNTIME_DIR/serkad-* or
 * /tmp/serkad-UID-*, or of the system service (/run/serkad, for root and the service's user).
 * A socket that exists but that this user may not use is said as such, with who may.
 * Exit codes: 0 done, 1 the daemon refused or failed, 2 usage, 3 no daemon.
 *
 * Names are given and shown in the escaped form of text_escape.h, the form of the daemon's log
 * and trace file. The daemon's texts come escaped already; any control byte in them but the
 * line ends is escaped here too, so that nothing the daemon relays reaches the terminal raw.
 * `filter list` asks for one bounded page after another and prints each as it comes.
 */
#include <glob.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control_protocol.h"
#include "stats_view.h"
#include "tarvo_version.h"
#include "text_escape.h"

namespace {

namespace ctl = serkad::control;

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNoDaemon = 3;
constexpr int kReplyTimeoutMs = 60000;

/* --help: the man page fwctl(8) is made from it. */
constexpr const char *kHelpHead =
    "Usage: fwctl [--control SOCKET] COMMAND [ARGUMENT]...\n"
    "Control a running serkad over its control socket.\n\n";
constexpr std::string_view kCommandsHelp = ctl::kUsage.substr(ctl::kUsage.find("commands:"));
constexpr const char *kHelpTail =
    "\n"
    "Options:\n"
    "  --control SOCKET  the daemon's control socket; without it $SERKAD_CONTROL, else the\n"
    "                    only one running: this user's serkad or the system service's\n"
    "                    (/run/serkad/control.sock, for root)\n"
    "  -h, --help        print this help and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "Exit codes: 0 done, 1 the daemon refused or failed, 2 usage, 3 no daemon reached.\n";

/* The command's own line of the usage ("filter add NAME INDEX ..."), or "" for none. */
std::string usage_line_of(const std::vector<std::string> &words) {
    std::string_view rest = ctl::kUsage.substr(ctl::kUsage.find("commands:\n") + 10);
    std::string best;
    size_t best_words = 0, ties = 0;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
        std::string_view syntax = line.substr(2, line.find("   ") - 2);
        /* The line whose leading words (the verb, and a sub-verb) match the most. */
        size_t matched = 0, pos = 0;
        for (const std::string &w : words) {
            const size_t end = std::min(syntax.find(' ', pos), syntax.size());
            if (syntax.substr(pos, end - pos) != w) break;
            ++matched;
            pos = end + 1;
            if (pos >= syntax.size()) break;
        }
        if (matched > best_words) {
            best_words = matched;
            best = std::string(syntax);
            ties = 0;
        } else if (matched != 0 && matched == best_words) {
            ++ties;
        }
    }
    return ties == 0 ? best : std::string(); /* "filter frobnicate": no one line fits */
}

/* A usage error: the reason and one hint line (the command's usage, or where the commands are
 * listed); with no command at all, the whole usage. */
int usage(const std::string &why, const std::vector<std::string> &words = {}) {
    if (why.empty() || words.empty()) {
        std::fputs(std::string(ctl::kUsage).c_str(), stderr);
        return kExitUsage;
    }
    std::fprintf(stderr, "fwctl: %s\n", why.c_str());
    const std::string line = usage_line_of(words);
    if (!line.empty())
        std::fprintf(stderr, "usage: fwctl [--control SOCKET] %s\n", line.c_str());
    else
        std::fputs("fwctl --help lists the commands\n", stderr);
    return kExitUsage;
}

/* Who may use a socket this user may not: its owner (or its folder's) and root. */
std::string denied_hint(const std::string &path) {
    struct stat st {};
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    std::string owner;
    if (::stat(path.c_str(), &st) == 0 || ::stat(dir.empty() ? "." : dir.c_str(), &st) == 0) {
        const passwd *pw = ::getpwuid(st.st_uid);
        owner = pw ? std::string(pw->pw_name) : "uid " + std::to_string(st.st_uid);
    }
    if (owner == "root") owner.clear();
    return "serkad answers only its own user" + (owner.empty() ? "" : " (" + owner + ")") +
           " and root: run fwctl as root (sudo fwctl ...)" +
           (owner.empty() ? "" : " or as " + owner);
}

int connect_to(const std::string &path, std::string *error) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        *error = "socket path too long: " + path;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int saved = errno;
        *error = path + ": " + std::strerror(saved);
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

/* Control sockets of this user's running daemons; `denied` gets those that exist but that
 * this user may not use (the system service's, for another user). */
std::vector<std::string> find_sockets(std::vector<std::string> *denied) {
    std::vector<std::string> patterns;
    if (const char *xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        patterns.push_back(std::string(xdg) + "/serkad-*/control.sock");
    patterns.push_back("/tmp/serkad-" + std::to_string(::geteuid()) + "-*/control.sock");
    patterns.push_back(ctl::kServiceSocket);
    std::vector<std::string> live;
    for (const std::string &pat : patterns) {
        /* The service's socket belongs to its own user, whom the daemon serves with root. */
        const bool service = pat == ctl::kServiceSocket;
        const bool any_owner = service && ::geteuid() == 0;
        if (service) {
            struct stat st {};
            if (::lstat(pat.c_str(), &st) != 0 && errno == EACCES) {
                denied->push_back(pat); /* its folder is the service user's alone */
                continue;
            }
        }
        glob_t g{};
        if (::glob(pat.c_str(), 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                struct stat st {};
                if (::lstat(g.gl_pathv[i], &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
                if (st.st_uid != ::geteuid() && !any_owner) {
                    if (service) denied->push_back(g.gl_pathv[i]);
                    continue;
                }
                std::string err;
                int fd = connect_to(g.gl_pathv[i], &err);
                if (fd >= 0) {
                    ::close(fd); /* the daemon sees an empty connection and drops it */
                    live.push_back(g.gl_pathv[i]);
                } else if (errno == EACCES) {
                    denied->push_back(g.gl_pathv[i]);
                }
            }
        }
        ::globfree(&g);
    }
    return live;
}

/* Reads the daemon's one-line answer to the end of the connection. A reset after a whole line
 * (the daemon closed with our request unread, as it does when it refuses one) keeps the line. */
bool read_reply(int fd, std::string *line, std::string *error) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, kReplyTimeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            *error = "no answer from serkad within 60 s";
            return false;
        }
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && !line->empty() && line->back() == '\n') break;
        if (r < 0) {
            *error = std::strerror(errno);
            return false;
        }
        if (r == 0) break;
        line->append(buf, static_cast<size_t>(r));
        if (line->size() > 64 * 1024 * 1024) {
            *error = "answer too long";
            return false;
        }
    }
    if (line->empty()) {
        *error = "serkad closed the connection without an answer";
        return false;
    }
    return true;
}

/* Sends one command and reads the daemon's answer object. 0, or the exit code of the failure
 * (its reason already printed). */
int ask(const std::string &socket_path, const std::vector<std::string> &words,
        nlohmann::json *rep) {
    std::string error;
    int fd = connect_to(socket_path, &error);
    if (fd < 0) {
        const bool denied = errno == EACCES;
        std::fprintf(stderr, "fwctl: cannot reach serkad at %s\n", error.c_str());
        if (denied) std::fprintf(stderr, "fwctl: %s\n", denied_hint(socket_path).c_str());
        return kExitNoDaemon;
    }
    nlohmann::json req;
    req["args"] = words;
    std::string line = req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    size_t off = 0;
    std::string send_error;
    while (off < line.size()) {
        ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { /* the daemon may have closed with its reason written: read it */
            send_error = std::string("send: ") + std::strerror(errno);
            break;
        }
        off += static_cast<size_t>(n);
    }
    std::string answer;
    bool got = read_reply(fd, &answer, &error);
    ::close(fd);
    if (!got) {
        std::fprintf(stderr, "fwctl: %s\n",
                     send_error.empty() ? error.c_str() : send_error.c_str());
        return send_error.empty() ? kExitFailed : kExitNoDaemon;
    }
    *rep = nlohmann::json::parse(answer, nullptr, false);
    if (!rep->is_object() || !rep->contains("ok") || !(*rep)["ok"].is_boolean()) {
        std::fprintf(stderr, "fwctl: malformed answer from serkad\n");
        return kExitFailed;
    }
    return kExitOk;
}

/* Writes the daemon's text: its lines as they are, any other byte outside printable ASCII
 * escaped (the backslashes of the daemon's own escapes stay as they are). */
void put_text(FILE *out, const std::string &text) {
    std::string safe;
    safe.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n' || c == '\\' || serkad::text::plain_byte(u))
            safe += c;
        else
            serkad::text::append_escaped(safe, std::string_view(&c, 1));
    }
    std::fputs(safe.c_str(), out);
    if (!safe.empty() && safe.back() != '\n') std::fputc('\n', out);
}

/* `fwctl filter list`: the daemon's pages, one request each, printed as they come: a line per
 * filter, then one per counter as CNAME:KIND, names escaped. */
int run_list(const std::string &socket_path, const ctl::Command &c) {
    using serkad::text::escaped;
    uint32_t from = c.index, at = 0;
    for (;;) {
        nlohmann::json rep;
        if (int rc =
                ask(socket_path,
                    {"filter", "list", "--from", std::to_string(from), "--at", std::to_string(at)},
                    &rep);
            rc != kExitOk)
            return rc;
        if (!rep["ok"].get<bool>()) {
            put_text(stderr, "fwctl: " + rep.value("error", std::string("failed")));
            return kExitFailed;
        }
        nlohmann::json page =
            nlohmann::json::parse(rep.value("text", std::string()), nullptr, false);
        if (!page.is_object() || !page.contains("filters") || !page["filters"].is_array()) {
            std::fprintf(stderr, "fwctl: malformed filter list from serkad\n");
            return kExitFailed;
        }
        std::string out;
        for (const auto &f : page["filters"]) {
            const uint64_t total = serkad::stats_view::num(f, "counters_total");
            if (serkad::stats_view::num(f, "first") == 0)
                out += escaped(f.value("name", std::string())) + " (index " +
                       std::to_string(serkad::stats_view::num(f, "index")) + ", " +
                       std::to_string(total) + (total == 1 ? " counter)\n" : " counters)\n");
            for (const auto &k : f.value("counters", nlohmann::json::array()))
                out += "  " + escaped(k.value("name", std::string())) + ":" +
                       escaped(k.value("kind", std::string())) + "\n";
        }
        std::fputs(out.c_str(), stdout);
        const nlohmann::json &next = page["next"];
        if (!next.is_object()) break;
        const uint64_t nfrom = serkad::stats_view::num(next, "index"),
                       nat = serkad::stats_view::num(next, "at");
        if (nfrom < from || (nfrom == from && nat <= at) || nfrom > UINT32_MAX ||
            nat > UINT32_MAX) {
            std::fprintf(stderr, "fwctl: serkad's filter list went back\n");
            return kExitFailed;
        }
        from = static_cast<uint32_t>(nfrom);
        at = static_cast<uint32_t>(nat);
    }
    std::fflush(stdout);
    return kExitOk;
}

/* `fwctl top`: the agent statistics every interval, as per-second rates; in a terminal each
 * screen replaces the one before. */
int run_top(const std::string &socket_path, const ctl::Command &c) {
    const bool tty = ::isatty(STDOUT_FILENO) != 0;
    nlohmann::json before;
    struct timespec t_before {};
    for (uint32_t shown = 0; c.count == 0 || shown < c.count;) {
        nlohmann::json rep;
        if (int rc = ask(socket_path, {"status", "--json"}, &rep); rc != kExitOk) return rc;
        nlohmann::json status =
            nlohmann::json::parse(rep.value("text", std::string()), nullptr, false);
        if (!rep["ok"].get<bool>() || !status.is_object() || !status.contains("agent_statistics")) {
            std::fprintf(stderr, "fwctl: serkad gave no agent statistics\n");
            return kExitFailed;
        }
        struct timespec t_now {};
        ::clock_gettime(CLOCK_MONOTONIC, &t_now);
        const nlohmann::json &now = status["agent_statistics"];
        if (before.is_object()) {
            const double dt = static_cast<double>(t_now.tv_sec - t_before.tv_sec) +
                              static_cast<double>(t_now.tv_nsec - t_before.tv_nsec) / 1e9;
            if (tty) std::fputs("\033[H\033[2J", stdout);
            std::printf("serkad %d, every %u s\n%s", status.value("pid", 0), c.interval,
                        serkad::stats_view::top_screen(now, before, dt).c_str());
            if (!tty) std::fputc('\n', stdout);
            std::fflush(stdout);
            ++shown;
        }
        before = now;
        t_before = t_now;
        if (c.count != 0 && shown >= c.count) break;
        ::sleep(c.interval);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    std::string socket_path;
    std::vector<std::string> words;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelpHead, stdout);
            std::fputs(std::string(kCommandsHelp).c_str(), stdout);
            std::fputs(kHelpTail, stdout);
            return kExitOk;
        }
        if (a == "--version") {
            std::fputs("fwctl (tarvo) " TARVO_VERSION "\n", stdout);
            return kExitOk;
        }
        if (a == "--control") {
            if (i + 1 >= argc) return usage("--control needs a SOCKET");
            socket_path = argv[++i];
        } else if (a.rfind("--control=", 0) == 0) {
            socket_path = a.substr(10);
        } else if (a == "--") {
            ++i;
            break;
        } else {
            break;
        }
    }
    for (; i < argc; ++i) words.emplace_back(argv[i]);

    ctl::ParseResult parsed = ctl::parse_command(words);
    if (!parsed.command) return usage(parsed.error, words);
    /* The daemon reads the profile with its own working directory: send an absolute path. */
    if (parsed.command->verb == ctl::Verb::Reload && !parsed.command->profile.empty()) {
        char resolved[PATH_MAX];
        if (!::realpath(parsed.command->profile.c_str(), resolved)) {
            std::fprintf(stderr, "fwctl: profile %s: %s\n", parsed.command->profile.c_str(),
                         std::strerror(errno));
            return kExitFailed;
        }
        words[1] = resolved; /* words: reload PROFILE */
    }

    if (socket_path.empty()) {
        if (const char *env = std::getenv("SERKAD_CONTROL"); env && *env) socket_path = env;
    }
    if (socket_path.empty()) {
        std::vector<std::string> denied;
        std::vector<std::string> live = find_sockets(&denied);
        if (live.empty() && !denied.empty()) {
            std::fprintf(stderr, "fwctl: %s: permission denied\nfwctl: %s\n",
                         denied.front().c_str(), denied_hint(denied.front()).c_str());
            return kExitNoDaemon;
        }
        if (live.empty()) {
            std::fprintf(stderr, "fwctl: no running serkad found; give --control SOCKET\n");
            return kExitNoDaemon;
        }
        if (live.size() > 1) {
            std::fprintf(stderr,
                         "fwctl: several serkad daemons run; give --control with one of:\n");
            for (const auto &p : live) std::fprintf(stderr, "  %s\n", p.c_str());
            return kExitUsage;
        }
        socket_path = live.front();
    }

    if (parsed.command->verb == ctl::Verb::Top) return run_top(socket_path, *parsed.command);
    if (parsed.command->verb == ctl::Verb::FilterList)
        return run_list(socket_path, *parsed.command);
    nlohmann::json rep;
    if (int rc = ask(socket_path, words, &rep); rc != kExitOk) return rc;
    if (rep.contains("text") && rep["text"].is_string()) {
        std::string text = rep["text"].get<std::string>();
        if (!text.empty()) put_text(stdout, text);
    }
    if (!rep["ok"].get<bool>()) {
        std::string e = rep.contains("error") && rep["error"].is_string()
                            ? rep["error"].get<std::string>()
                            : "failed";
        put_text(stderr, "fwctl: " + e);
        return kExitFailed;
    }
    return kExitOk;
}
