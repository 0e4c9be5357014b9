/*
 * host_trace.cpp: tracing (daemon_trace), the event log (logging_event) and syslog lines
 * (logging), with their captures and the trace file.
 *
 * Every line is captured whatever its level; the trace file gets trace lines up to the trace
 * level and every event-log and syslog line, one line each, prefixed with the up-time. Each
 * capture keeps its last SERKAD_CAPTURE_MAX lines.
 */
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <string>

#include "host_internal.h"
#include "serkad.h"
#include "serkad_host.h"

struct serkad_trace_options {
    const char *name;
    uint32_t flags;
};

namespace {

serkad_trace_options g_host_options{"serkad", 0};
serkad_trace_options g_module_options{"mib", 0};

struct Sinks {
    bool capture = true;
    bool to_stderr = false;
    int level = 7;
    FILE *file = nullptr;
    std::deque<serkad::TraceLine> traces;
    std::deque<serkad::EventLine> events;
    std::deque<serkad::SyslogLine> syslog;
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

// One output line: up-time, what wrote it, the text without its trailing newlines.
void emit(const char *what, const std::string &text) {
    Sinks &s = sinks();
    if (!s.file && !s.to_stderr) return;
    std::string_view body(text);
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    const uint64_t t = serkad::internal::now_usec();
    const auto sec = static_cast<unsigned long long>(t / 1000000);
    const auto usec = static_cast<unsigned>(t % 1000000);
    for (FILE *f : {s.file, s.to_stderr ? stderr : nullptr}) {
        if (!f) continue;
        std::fprintf(f, "%llu.%06u %s %.*s\n", sec, usec, what, static_cast<int>(body.size()),
                     body.data());
        std::fflush(f);
    }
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

void reset_trace() {
    Sinks &s = sinks();
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    s.capture = true;
    s.to_stderr = false;
    s.level = 7;
    s.traces.clear();
    s.events.clear();
    s.syslog.clear();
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

}  // namespace serkad

extern "C" {

trace_handle_t serkad_dtf_options = &g_host_options;

trace_handle_t serkad_get_trace_handle(void) {
    return &g_module_options;
}

void daemon_trace(trace_handle_t handle, int level, int flags, const char *fmt, ...) {
    /* A line that no sink takes is not formatted. */
    const Sinks &s = sinks();
    const bool written = level <= s.level && (s.file || s.to_stderr);
    if (!written && !s.capture) return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    if (level <= s.level) {
        const std::string what =
            std::string(handle ? handle->name : "?") + "[" + std::to_string(level) + "]";
        emit(what.c_str(), text);
    }
    keep(sinks().traces, serkad::TraceLine{handle, level, flags, std::move(text)});
}

int daemon_trace_flag_is_set(trace_handle_t handle, uint32_t flag) {
    return handle && (handle->flags & flag) != 0 ? 1 : 0;
}

void logging(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    emit(("syslog[" + std::to_string(priority) + "]").c_str(), text);
    keep(sinks().syslog, serkad::SyslogLine{priority, std::move(text)});
}

void logging_event(int priority, const char *tag, int flags, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    emit(("event[" + std::to_string(priority) + "]").c_str(), text);
    keep(sinks().events, serkad::EventLine{priority, tag ? tag : "", flags, std::move(text)});
}

int serkad_trace_set_file(const char *path) {
    Sinks &s = sinks();
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    if (!path) return 0;
    s.file = std::fopen(path, "ae");
    return s.file ? 0 : -1;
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

void serkad_log_to_stderr(int on) {
    sinks().to_stderr = on != 0;
}

void serkad_capture_set_enabled(int on) {
    sinks().capture = on != 0;
}

void serkad_capture_clear(void) {
    sinks().traces.clear();
    sinks().events.clear();
    sinks().syslog.clear();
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

}  // extern "C"
