/*
 * host_trace.cpp: tracing (daemon_trace), the event log (logging_event), syslog lines
 * (logging) and the daemon's own log lines (serkad_log), with their captures and two sinks.
 *
 * Sinks, each independent of the other:
 *  - the trace file: trace lines up to the trace level and every other line, prefixed with
 *    the up-time (the clock the module's own times are in);
 *  - the log output (standard error with wall-clock timestamps, the journal through standard
 *    error with "<N>" priority prefixes, or syslog(3)): every event-log, syslog and daemon
 *    line at its priority, and trace lines up to the trace level, or up to level 3 while a
 *    trace file takes the detail.
 * Both sinks write a line's text in the escaped form of text_escape.h (a trailing newline
 * dropped), so that no name or text can end a line early, forge one, or reach a terminal as
 * control bytes. Every line is captured as given, whatever its level; each capture keeps its
 * last SERKAD_CAPTURE_MAX lines.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>

#include "host_internal.h"
#include "serkad.h"
#include "serkad_host.h"
#include "text_escape.h"

struct serkad_trace_options {
    const char *name;
    uint32_t flags;
};

namespace {

serkad_trace_options g_host_options{"serkad", 0};
serkad_trace_options g_module_options{"mib", 0};

/* Trace lines the log output keeps while a trace file takes the rest. */
constexpr int kLogTraceLevelWithFile = 3;

struct Sinks {
    bool capture = true;
    int output = SERKAD_LOG_OUT_NONE;
    bool syslog_open = false;
    int level = 7;
    FILE *file = nullptr;
    std::deque<serkad::TraceLine> traces;
    std::deque<serkad::EventLine> events;
    std::deque<serkad::SyslogLine> syslog;
    std::deque<serkad::SyslogLine> log;
};
Sinks &sinks() {
    static auto *s = new Sinks();
    return *s;
}

template <typename Line>
void keep(std::deque<Line> &lines, Line &&line) {
    if (!sinks().capture) return;
    if (lines.size() >= SERKAD_CAPTURE_MAX) lines.pop_front();
    lines.push_back(std::move(line));
}

std::string vformat(const char *fmt, va_list ap) {
    if (!fmt) return {};
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

int log_trace_level(const Sinks &s) {
    return s.file ? std::min(s.level, kLogTraceLevelWithFile) : s.level;
}

constexpr const char *kPriorityNames[] = {"emerg",   "alert",  "crit", "err",
                                          "warning", "notice", "info", "debug"};

int clamp_priority(int priority) {
    return std::clamp(priority, SERKAD_LOG_EMERG, SERKAD_LOG_DEBUG);
}

/* Local wall-clock time with milliseconds and the UTC offset: 2026-12-24T19:40:01.123+01:00. */
std::string wall_clock() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    char date[32], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03ld%.3s:%.2s", date, ts.tv_nsec / 1000000, zone, zone + 3);
    return out;
}

/* The text as the sinks write it: trailing newlines dropped, the rest escaped. */
std::string_view sink_body(const std::string &text, std::string &storage) {
    std::string_view body(text);
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    return serkad::text::escaped_view(body, storage);
}

/* One line to the trace file: up-time, what wrote it, the text. */
void to_file(const Sinks &s, const char *what, std::string_view body) {
    if (!s.file) return;
    const uint64_t t = serkad::internal::now_usec();
    std::fprintf(s.file, "%llu.%06u %s %.*s\n", static_cast<unsigned long long>(t / 1000000),
                 static_cast<unsigned>(t % 1000000), what, static_cast<int>(body.size()),
                 body.data());
    std::fflush(s.file);
}

/* One line to the log output. `source` names what wrote it ("serkad" for the daemon's own
 * lines, "event", "syslog", a trace handle); the journal and syslog stamp time and name the
 * daemon themselves, so only a source other than the daemon is written there. */
void to_log(Sinks &s, int priority, const char *source, std::string_view body) {
    priority = clamp_priority(priority);
    const bool own = std::string_view(source) == "serkad";
    switch (s.output) {
        case SERKAD_LOG_OUT_STDERR:
            std::fprintf(stderr, "%s %s %s: %.*s\n", wall_clock().c_str(), kPriorityNames[priority],
                         source, static_cast<int>(body.size()), body.data());
            std::fflush(stderr);
            break;
        case SERKAD_LOG_OUT_JOURNAL:
            std::fprintf(stderr, "<%d>%s%s%.*s\n", priority, own ? "" : source, own ? "" : ": ",
                         static_cast<int>(body.size()), body.data());
            std::fflush(stderr);
            break;
        case SERKAD_LOG_OUT_SYSLOG:
            if (!s.syslog_open) {
                ::openlog("serkad", LOG_PID | LOG_NDELAY, LOG_DAEMON);
                s.syslog_open = true;
            }
            ::syslog(priority, "%s%s%.*s", own ? "" : source, own ? "" : ": ",
                     static_cast<int>(body.size()), body.data());
            break;
        default:
            break;
    }
}

/* An event-log, syslog or daemon line to both sinks. */
void emit(int priority, const char *source, const std::string &text) {
    Sinks &s = sinks();
    if (!s.file && s.output == SERKAD_LOG_OUT_NONE) return;
    std::string storage;
    const std::string_view body = sink_body(text, storage);
    const std::string what = std::string(source) + "[" + std::to_string(priority) + "]";
    to_file(s, what.c_str(), body);
    to_log(s, priority, source, body);
}

/* A syslog or daemon line: formatted, to both sinks, captured in `capture`. */
void log_to(std::deque<serkad::SyslogLine> &capture, int priority, const char *source,
            const char *fmt, va_list ap) {
    std::string text = vformat(fmt, ap);
    emit(priority, source, text);
    keep(capture, serkad::SyslogLine{priority, std::move(text)});
}

template <typename Line>
std::vector<Line> copy_of(const std::deque<Line> &lines) {
    return std::vector<Line>(lines.begin(), lines.end());
}

template <typename Line>
size_t containing(const std::deque<Line> &lines, std::string_view part) {
    size_t n = 0;
    for (const auto &l : lines)
        if (l.text.find(part) != std::string::npos) ++n;
    return n;
}

template <typename Line>
const char *text_at(const std::deque<Line> &lines, size_t i) {
    return i < lines.size() ? lines[i].text.c_str() : nullptr;
}

}  // namespace

namespace serkad::internal {

bool LogLimit::window_ended(uint64_t now) {
    if (started && now - window_start < period_usec) return false;
    started = true;
    window_start = now;
    in_window = 0;
    return true;
}

uint64_t LogLimit::roll() {
    if (!window_ended(now_usec())) return 0;
    const uint64_t n = held_back;
    held_back = 0;
    return n;
}

bool LogLimit::allow(uint64_t *left_out) {
    window_ended(now_usec());
    if (in_window >= burst) {
        ++held_back;
        return false;
    }
    ++in_window;
    *left_out = held_back;
    held_back = 0;
    return true;
}

void reset_trace() {
    Sinks &s = sinks();
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    s.capture = true;
    s.output = SERKAD_LOG_OUT_NONE;
    s.level = 7;
    s.traces.clear();
    s.events.clear();
    s.syslog.clear();
    s.log.clear();
    g_host_options.flags = 0;
    g_module_options.flags = 0;
}

}  // namespace serkad::internal

namespace serkad {

std::vector<TraceLine> captured_traces() {
    return copy_of(sinks().traces);
}
std::vector<EventLine> captured_events() {
    return copy_of(sinks().events);
}
std::vector<SyslogLine> captured_syslog() {
    return copy_of(sinks().syslog);
}
size_t traces_containing(std::string_view part) {
    return containing(sinks().traces, part);
}
size_t events_containing(std::string_view part) {
    return containing(sinks().events, part);
}
size_t syslog_containing(std::string_view part) {
    return containing(sinks().syslog, part);
}
std::vector<SyslogLine> captured_log() {
    return copy_of(sinks().log);
}
size_t log_containing(std::string_view part) {
    return containing(sinks().log, part);
}

}  // namespace serkad

extern "C" {

trace_handle_t serkad_dtf_options = &g_host_options;

trace_handle_t serkad_get_trace_handle(void) {
    return &g_module_options;
}

void daemon_trace(trace_handle_t handle, int level, int flags, const char *fmt, ...) {
    /* A line that no sink takes is not formatted. */
    Sinks &s = sinks();
    const bool to_trace_file = s.file && level <= s.level;
    const bool to_log_output = s.output != SERKAD_LOG_OUT_NONE && level <= log_trace_level(s);
    if (!to_trace_file && !to_log_output && !s.capture) return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    const char *name = handle ? handle->name : "?";
    std::string storage;
    const std::string_view body = sink_body(text, storage);
    if (to_trace_file) {
        const std::string what = std::string(name) + "[" + std::to_string(level) + "]";
        to_file(s, what.c_str(), body);
    }
    /* Trace levels follow the syslog scale from 3 on: failures (3) are errors, detail (7)
     * is debug. */
    if (to_log_output)
        to_log(s, std::max(level, SERKAD_LOG_ERR),
               (std::string(name) + "[" + std::to_string(level) + "]").c_str(), body);
    keep(s.traces, serkad::TraceLine{handle, level, flags, std::move(text)});
}

int daemon_trace_flag_is_set(trace_handle_t handle, uint32_t flag) {
    return handle && (handle->flags & flag) != 0 ? 1 : 0;
}

void logging(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_to(sinks().syslog, priority, "syslog", fmt, ap);
    va_end(ap);
}

void logging_event(int priority, const char *tag, int flags, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    emit(priority, "event", text);
    keep(sinks().events, serkad::EventLine{priority, tag ? tag : "", flags, std::move(text)});
}

int serkad_trace_set_file(const char *path) {
    Sinks &s = sinks();
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    if (!path) return 0;
    /* Names and activity: readable by the daemon's user alone, like the runtime directory. */
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    s.file = ::fdopen(fd, "a");
    if (!s.file) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return 0;
}

void serkad_trace_set_level(int level) {
    sinks().level = level;
}

void serkad_trace_set_flags(trace_handle_t handle, uint32_t flags) {
    if (handle) handle->flags = flags;
}

uint32_t serkad_trace_flags(trace_handle_t handle) {
    return handle ? handle->flags : 0;
}

void serkad_log(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_to(sinks().log, priority, "serkad", fmt, ap);
    va_end(ap);
}

void serkad_log_to_stderr(int on) {
    serkad_log_set_output(on ? SERKAD_LOG_OUT_STDERR : SERKAD_LOG_OUT_NONE);
}

void serkad_log_set_output(int output) {
    Sinks &s = sinks();
    if (s.syslog_open && output != SERKAD_LOG_OUT_SYSLOG) {
        ::closelog();
        s.syslog_open = false;
    }
    s.output = output >= SERKAD_LOG_OUT_NONE && output <= SERKAD_LOG_OUT_SYSLOG
                   ? output
                   : SERKAD_LOG_OUT_NONE;
}

int serkad_log_output(void) {
    return sinks().output;
}

int serkad_log_output_detect(void) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return SERKAD_LOG_OUT_SYSLOG;
    /* systemd names the stream it connected to standard error as DEVICE:INODE. */
    if (const char *stream = std::getenv("JOURNAL_STREAM")) {
        unsigned long long dev = 0, ino = 0;
        if (std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 &&
            dev == static_cast<unsigned long long>(st.st_dev) &&
            ino == static_cast<unsigned long long>(st.st_ino))
            return SERKAD_LOG_OUT_JOURNAL;
    }
    struct stat null {};
    if (S_ISCHR(st.st_mode) && !::isatty(STDERR_FILENO) && ::stat("/dev/null", &null) == 0 &&
        null.st_rdev == st.st_rdev)
        return SERKAD_LOG_OUT_SYSLOG;
    return SERKAD_LOG_OUT_STDERR;
}

void serkad_capture_set_enabled(int on) {
    sinks().capture = on != 0;
}

void serkad_capture_clear(void) {
    sinks().traces.clear();
    sinks().events.clear();
    sinks().syslog.clear();
    sinks().log.clear();
}

size_t serkad_capture_trace_count(void) {
    return sinks().traces.size();
}
const char *serkad_capture_trace_text(size_t i) {
    return text_at(sinks().traces, i);
}
size_t serkad_capture_event_count(void) {
    return sinks().events.size();
}
const char *serkad_capture_event_text(size_t i) {
    return text_at(sinks().events, i);
}
size_t serkad_capture_syslog_count(void) {
    return sinks().syslog.size();
}
const char *serkad_capture_syslog_text(size_t i) {
    return text_at(sinks().syslog, i);
}
size_t serkad_capture_log_count(void) {
    return sinks().log.size();
}
const char *serkad_capture_log_text(size_t i) {
    return text_at(sinks().log, i);
}

}  // extern "C"
