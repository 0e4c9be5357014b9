/*
 * sim_internal.h: the simulated router's state, shared by the library's source files.
 *
 * One Router per process. Filters are kept by index; each counter object has a clock origin
 * from which its rates run. Handles, lists, arrays, header names and notifications handed out
 * are registered here, so that every pointer coming back through the C ABI is checked against
 * the registry before it is used: a stale or foreign pointer is reported, never dereferenced.
 * Answers and notifications wait in one queue ordered by (due time, sequence), drained by one
 * evlib timer on global_ctx.
 */
#ifndef TARVO_ROUTER_SIM_INTERNAL_H
#define TARVO_ROUTER_SIM_INTERNAL_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ducolib.h"
#include "ducolib_sim.h"
#include "evlib.h"
#include "stats_list.h"

/* zurn kinds of what the library hands out (the module uses small kinds of its own). */
namespace ducolib_sim::detail {
constexpr int kZurnList = 40;
constexpr int kZurnMessage = 41;
constexpr int kZurnArray = 42;
constexpr int kZurnHeaderName = 43;
constexpr int kZurnFstate = 44;
constexpr int kZurnNotify = 45;
constexpr uint32_t kHandleMagic = 0x44554348;  // "DUCH"
constexpr uint32_t kMaxFilterName = 1024;
using ducolib_stats_list::kListMagic;
using ducolib_stats_list::kMaxCounterName;
}  // namespace ducolib_sim::detail

struct ducolib_handle {
    uint32_t magic = ducolib_sim::detail::kHandleMagic;
    uint64_t id = 0;
    int client = 0;
    bool slave = false;
    bool used_by_stats = false;
    bool has_context = false;
    int async_mode = 0;
    evContext context{};
    ducolib_stats_cb_t stats_cb = nullptr;
    ducolib_idl_cb_t dfwm_cb = nullptr;
    ducolib_idl_cb_t gencfg_cb = nullptr;
    std::vector<uint8_t> message_filter; /* compiled; empty: every message passes */
};

namespace ducolib_sim::detail {

/* A filter of the running router, compact: the counter names back to back in one string, the
 * entries each object uses (its local ones, then its remote ones) in one array of counts. */
struct LiveFilter {
    std::string name;
    uint32_t index = 0;
    uint8_t enhanced = 0;
    uint32_t template_index = 0;
    std::string names;
    std::vector<uint32_t> name_end; /* per counter object: end of its name in `names` */
    std::vector<Kind> kinds;
    std::vector<uint32_t> first; /* per counter object: its first entry in `counts` */
    std::vector<Count> counts;
    std::vector<uint64_t> origin_usec; /* per counter object: when its counts were these */

    LiveFilter() = default;
    LiveFilter(const Filter &f, std::vector<uint64_t> origins);
    size_t size() const { return kinds.size(); }
    std::string_view counter_name(size_t i) const {
        const uint32_t start = i == 0 ? 0 : name_end[i - 1];
        return std::string_view(names).substr(start, name_end[i] - start);
    }
    /* Entry `s` of object i's local or remote half. */
    const Count &entry(size_t i, bool remote, size_t s) const {
        return counts[first[i] + (remote ? kind_entries(kinds[i]) : 0) + s];
    }
    Counter counter(size_t i) const;
    Filter filter() const;
};

/* Where a profile's filters go as they are read, in place of the Profile's filters: take(f)
 * for each, restart() when the reading of the filters array starts over. */
struct FilterSink {
    std::function<void(Filter &&)> take;
    std::function<void()> restart;
};

/* Filters made the router's own while their profile is read (load_file on a stopped router),
 * so that a large profile is never held in both forms. Origins are set when they are installed
 * (each filter has one per counter object from the start). */
struct InstalledFilters {
    std::map<uint32_t, LiveFilter> filters;
    size_t objects = 0;
    std::string error; /* the first filter the router cannot run, as start() would name it */
    void add(Filter &&f);
};

/* An asynchronous answer on its way, to the read `read` as the library recorded it (rc 0: the
 * send succeeded). */
struct Answer {
    uint64_t handle_id = 0;
    void *request = nullptr;
    Call read{};
    uint16_t status = 0;
    int read_error = 0;
};

/* The answer message handed to a statistics callback (the `msg` argument). */
struct AnswerMessage {
    uint32_t magic = 0x44554341;  // "DUCA"
    Answer answer;
    ducolib_msg_list *list = nullptr; /* until the receiver takes it */
    int rc = 0;
    bool opened = false;
};

enum class Channel { dfwm, gencfg };

struct Notification {
    Channel channel = Channel::gencfg;
    std::vector<uint8_t> msg;     /* IDL_MSG_SIZE bytes; pointer fields filled at delivery */
    std::vector<uint8_t> payload; /* blob or filter program */
    bool payload_is_program = false;
    bool has_payload = false;
};

struct Delivered {
    uint64_t handle_id;
    void *ctx;
    std::vector<void *> parts; /* zurn blocks to free at release */
};

struct ActiveFault {
    int id;
    Fault fault;
    uint64_t matches = 0;
    uint64_t hits = 0;
};

struct Router {
    bool running = false;
    Engine engine;
    Platform platform;
    int sync_names = 1;
    std::map<uint32_t, LiveFilter> filters;
    size_t counter_objects = 0; /* over `filters`, kept with every change to them */

    uint64_t next_handle_id = 1;
    std::unordered_map<uint64_t, ducolib_handle *> handles;
    std::unordered_set<const ducolib_handle *> live_handles;

    std::unordered_set<ducolib_msg_list *> lists;
    std::unordered_set<uint8_t *> arrays;
    std::unordered_set<uint8_t *> header_names;
    std::unordered_set<uint8_t *> fstates;
    std::unordered_map<uint8_t *, Delivered> messages;
    std::unordered_set<AnswerMessage *> answer_messages;
    int64_t fstates_base = 0; /* zurn live blocks of kFstate at reset */

    std::multimap<std::pair<uint64_t, uint64_t>, std::function<void()>> queue;
    uint64_t next_seq = 1;
    int64_t answers_waiting = 0;
    bool timer_armed = false;
    uint64_t timer_due = 0;
    evTimerID timer{};

    std::vector<ActiveFault> faults;
    int next_fault_id = 1;
    bool record_calls = false;
    std::deque<Call> calls; /* at most kCallRecordMax */
    /* The answer the reorder fault holds back until the next read's answer is queued. */
    std::optional<Answer> reorder_held;
    uint64_t reorder_token = 0;
    std::vector<std::string> reports;
    Stats stats;
    uint64_t message_seq = 1;
};

Router &router();

/* Clock of the host, in microseconds of up-time. */
uint64_t now_usec();

/* The first fault of `op` that hits this call, if any (every matching fault counts the call). */
std::optional<Fault> fault_hit(Op op, std::optional<uint32_t> filter_index = std::nullopt,
                               std::optional<uint8_t> who = std::nullopt, bool async = false);
void report(std::string text);

/* Handles: null when `h` is not a live handle. */
ducolib_handle *live_handle(const ducolib_handle *h);
ducolib_handle *open_handle(int client);
void close_handle(ducolib_handle *h);

/* Queue: runs `fn` from the event loop `delay_usec` from now. */
void enqueue(uint64_t delay_usec, std::function<void()> fn);
void clear_queue();

/* Counts of an object's entry at `t`. */
uint64_t grown(uint64_t base, uint64_t rate, uint64_t origin, uint64_t t);

/* Lists. */
ducolib_msg_list *new_list(uint32_t filter_index, const std::vector<uint8_t> &entries,
                           uint32_t per_message, uint8_t who, uint8_t type, uint32_t start);
void free_list(ducolib_msg_list *list);
/* Decodes an encoded header blob: fields and the raw flag bytes (a, b, c). 0 or errno. */
int decode_header_blob(const uint8_t *blob, uint32_t len, HeaderFields &fields, uint8_t flags[3]);

/* Reads of the model: entries (156 bytes each) or an errno value. */
struct ReadResult {
    int rc = 0;
    std::vector<uint8_t> entries;
};
ReadResult read_page(uint32_t filter_index, uint8_t who, uint32_t start, uint8_t type, uint8_t ext);
ReadResult read_by_name(uint32_t filter_index, std::string_view name, uint8_t who, uint8_t type,
                        uint8_t ext);

/* Notifications of a change from `before` to `after` (either may be absent). */
void notify_change(const Filter *before, const Filter *after);
void post_notification(Notification n, uint64_t delay_usec);

/* One statistics entry into DFW_CNTR_STATS_SIZE zero bytes at `out`; the name is cut to 127
 * characters. */
void encode_zeroed_entry(std::string_view name, uint16_t type, uint8_t subtype, uint8_t name_flag,
                         uint64_t packets, uint64_t bytes, uint8_t *out);
/* Header fields into a 72-byte header; the name storage is registered. */
void fill_header(uint8_t *header, const HeaderFields &fields, bool with_name);
void apply_platform(const Platform &p);
/* What tells a filter's counters apart: their name and the read type that lists their kind
 * (hierarchical policers and the fourth kind share one), so that reads by name find each. */
using CounterKey = std::pair<uint8_t, std::string>;
constexpr uint8_t counter_key_type(Kind kind) {
    return kind == Kind::counter   ? DFW_TYPE_COUNTER
           : kind == Kind::policer ? DFW_TYPE_POLICER
                                   : DFW_TYPE_HPOLICER;
}
inline CounterKey counter_key(const Counter &c) {
    return {counter_key_type(c.kind), c.name};
}
/* "" when the filter can be installed, else what is wrong with it. */
std::string validate_filter(const Filter &f);
/* The first counter of `f` whose key an earlier counter of `f` has; `scratch` is reused. */
std::optional<size_t> repeated_key(const Filter &f,
                                   std::vector<std::pair<uint8_t, std::string_view>> &scratch);
/* Parses profile text, or a file as parse_profile_file does, its filters into `sink` (when not
 * null). */
ParseResult parse_profile_into(std::string_view text, std::string_view source,
                               const FilterSink *sink);
ParseResult parse_profile_file_into(const std::string &path, const FilterSink *sink);
/* Counter objects over a router's filters. */
size_t count_objects(const std::map<uint32_t, LiveFilter> &filters);
/* Origins for `next`'s counters: unchanged counters of `before` keep theirs. */
std::vector<uint64_t> carry_origins(const LiveFilter *before, const Filter &next, uint64_t now);
/* True when a change from `a` to `b` is a configuration change (not only counts). */
bool config_differs(const Filter &a, const Filter &b);
/* Timer handler of the queue. */
void run_queue();

}  // namespace ducolib_sim::detail

#endif
