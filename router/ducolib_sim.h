/*
 * ducolib_sim.h: control of the simulated router behind libducolib.so, for tests, the daemon
 * and fwctl.
 *
 * The router is a firewall model (filters with counter objects, each with a local and a remote
 * half that grow at configured rates with the host's clock) and a set of routing-socket
 * handles. It starts from a profile (JSON text, a file, the embedded default, or a Profile built
 * in code); a reload or a single change computes the difference to the running router and sends
 * the notifications that the registered callbacks would get. Faults can be set per operation.
 * Everything handed out (lists, arrays, header names, filter-state records, notifications) is
 * counted; misuse (unknown or double releases, a fetch into a header that still holds storage) is
 * recorded as a report rather than acted on. Single-threaded, like the rest of the daemon.
 */
#ifndef TARVO_ROUTER_DUCOLIB_SIM_H
#define TARVO_ROUTER_DUCOLIB_SIM_H

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ducolib.h"

namespace ducolib_sim {

/* ---- The firewall model ---- */

enum class Kind : uint8_t { counter = 0, policer = 1, hpolicer = 2, type4 = 4 };

/* Statistics entries per object half: counter 1; policer 3 (out-of-profile, offered, transmitted);
 * hierarchical policer 2 (aggregate, premium); type 4 two (first, second). */
constexpr size_t kind_entries(Kind k) {
    return k == Kind::counter ? 1 : k == Kind::policer ? 3 : 2;
}

/* One count pair and its growth per second. */
struct Count {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t pps = 0;
    uint64_t bps = 0;
    bool operator==(const Count &) const = default;
};

struct Counter {
    std::string name; /* 1 to 127 characters */
    Kind kind = Kind::counter;
    std::array<Count, 3> local{}; /* by subtype; entries past kind_entries are unused */
    std::array<Count, 3> remote{};
    bool operator==(const Counter &) const = default;
};

/* Enhanced-mode bits of a filter; any of them makes the filter remote-only. */
enum EnhancedBits : uint8_t {
    kEnhancedA20 = 1, /* flags_a 0x20 */
    kEnhancedB02 = 2, /* flags_b 0x02 */
    kEnhancedB20 = 4, /* flags_b 0x20 */
    kEnhancedC08 = 8, /* flags_c 0x08 */
};

struct Filter {
    std::string name;     /* 1 to 1024 characters */
    uint32_t index = 0;   /* unique, not 0 */
    uint8_t enhanced = 0; /* EnhancedBits */
    uint32_t template_index = 0;
    std::vector<Counter> counters; /* in object order */
    bool operator==(const Filter &) const = default;
};

/* A product-variable database value: bytes, or a result code other than 0 (4: missing). */
struct DbValue {
    std::vector<uint8_t> bytes;
    int result = 0;
    bool operator==(const DbValue &) const = default;
};

struct Platform {
    std::optional<uint16_t> model = 1000; /* nullopt: no product record */
    bool velseries = false;
    bool routing_sub_model = false;
    bool enhanced_policer_configured = false;
    int sync_counter_names_from_kernel = 1; /* 0: counter names must be learnt remotely */
    std::map<std::string, int> hooks;
    std::map<std::string, DbValue> db;
    bool operator==(const Platform &) const = default;
};

struct Engine {
    uint32_t latency_ms = 5;          /* forwarding-engine answer delay */
    uint32_t page_objects = 16;       /* counter objects per page */
    uint32_t entries_per_message = 8; /* statistics entries per message of a list */
    uint32_t slow_read_ms = 1000;     /* wait_too_long threshold */
    /* Duration of a synchronous statistics read (page or by name, failing ones too): the
     * host's virtual clock moves on by it before the read returns, running no timer; the
     * answer holds the counts of the read's start. Nothing on the real clock (never sleeps). */
    uint32_t sync_read_ms = 0;
    bool operator==(const Engine &) const = default;
};

/* ---- Faults (the kinds; setting them: below) ---- */

enum class Op : uint8_t {
    open,             /* ducolib_open: null */
    fheader,          /* ducolib_dfw_get_fheader_by_index */
    page,             /* ducolib_dfwsm_get_by_index */
    page_async,       /* ducolib_dfwsm_get_by_index_async */
    name,             /* ducolib_dfwsm_get_by_filter_index_counter_name */
    name_async,       /* ..._counter_name_async */
    list_counters,    /* ducolib_dfwsm_list_get_counters */
    fhm_decode,       /* ducolib_dfwfhm_decode */
    fsm_decode,       /* ducolib_dfwfsm_decode: null */
    register_stats,   /* ducolib_dfwstatsm_async_register: -1 */
    register_dfwm,    /* ducolib_dfwm_async_register */
    register_gencfg,  /* ducolib_gencfg_async_register */
    register_filters, /* ducolib_async_register_filters */
    set_context,      /* ducolib_set_async_context */
    set_mode,         /* ducolib_set_async_mode */
    filter_parse,     /* rts_filter_parse */
    count_
};
constexpr size_t kOpCount = static_cast<size_t>(Op::count_);
std::string_view op_name(Op op);
std::optional<Op> op_from_name(std::string_view name);

enum class FaultKind : uint8_t {
    error_at_send, /* the call itself fails with `code` */
    error_at_read, /* sync reads: the list's unpacking fails; async: the answer's decode fails */
    drop,          /* async: no answer ever comes */
    late,          /* async: the answer comes after `late_ms` */
    status,        /* async: the answer carries status word `status` */
    duplicate,     /* async: the answer comes twice, the copy `late_ms` after the first */
    reorder,       /* async: the answer is held back and comes right after the answer of the
                      next read sent, or after `late_ms` when none is sent before that */
};
std::string_view fault_kind_name(FaultKind kind);
std::optional<FaultKind> fault_kind_from_name(std::string_view name);

struct Fault {
    Op op = Op::page;
    FaultKind kind = FaultKind::error_at_send;
    int code = 12;            /* errno value (ENOMEM); at send for open/register: errno */
    uint32_t every = 1;       /* hits the every-th matching call: 1 each, 3 every third */
    uint32_t times = 0;       /* hits at most this often; 0: no limit */
    uint16_t status = 1;      /* FaultKind::status */
    uint32_t late_ms = 25000; /* late: the delay; duplicate: the copy's; reorder: the bound */
    std::optional<uint32_t> filter_index{}; /* only reads of this filter */
    std::optional<uint8_t> who{};           /* only reads of this source */
};

struct Profile {
    bool apply_platform = true; /* false: leave the host's product settings alone */
    Platform platform;
    Engine engine;
    std::vector<Filter> filters; /* any order; the router keeps them by index */
    /* Set: start and reload replace the active faults by these; unset: they stay. */
    std::optional<std::vector<Fault>> faults;
};

/* Builders for tests. Entries not given count 0. */
Counter counter(std::string name, Count local, Count remote = {});
Counter policer(std::string name, std::array<Count, 3> local, std::array<Count, 3> remote = {});
Counter hpolicer(std::string name, std::array<Count, 2> local, std::array<Count, 2> remote = {});
Counter type4(std::string name, std::array<Count, 2> local, std::array<Count, 2> remote = {});

/* ---- Profiles ---- */

struct ParseResult {
    std::optional<Profile> profile;
    std::string error; /* "SOURCE:LINE: PATH: what is wrong" when refused */
};
/* Parses profile text; `source` names it in errors (a file name, "<default>" ...). */
ParseResult parse_profile(std::string_view text, std::string_view source);
/* A file must be a regular file of at most profile_limit() bytes (default 1 GiB). */
ParseResult parse_profile_file(const std::string &path);
constexpr uint64_t kDefaultProfileLimit = uint64_t{1} << 30;
void set_profile_limit(uint64_t bytes);
uint64_t profile_limit();
/* The embedded default router (examples/default-router.json). */
std::string_view default_profile_text();

/* ---- Lifecycle ---- */

/* Starts the router afresh from a profile: applies the platform section to the host, opens
 * conv_async_cookie on global_ctx, and sets the clock origin of traffic. A running router is
 * stopped first (without notifications). */
std::string start(const Profile &profile); /* "" or why the profile cannot run */
std::string start(Profile &&profile);      /* the same, taking the profile's filters */
/* Starts with no filters and default engine settings, leaving the host's settings alone. */
void start_empty();
bool running();
/* Closes every handle (conv_async_cookie becomes null) and drops undelivered answers and
 * notifications. Counts of outstanding objects and reports are kept. */
void stop();
/* stop(), frees every list, array, header name and notification still handed out, and clears
 * faults, calls, reports and statistics. Call it after checking what was released. */
void reset();

/* Parse and start, or, when running, parse and reload. "" on success, else the error; a refused
 * text leaves the running router as it was. */
std::string load_text(std::string_view text, std::string_view source = "<text>");
std::string load_file(const std::string &path);
std::string load_default();
/* Replaces the running router's configuration by `profile`, keeping the counts of unchanged
 * counters, applying the platform section, and sending the notifications of the difference:
 * deleted, changed and added filters (a rename is a delete and an add). */
std::string reload(const Profile &profile);
/* The running configuration: a copy, the caller's own (the router keeps none). */
Profile current();
/* Filters and counter objects of the running router, without copying the configuration. */
size_t filter_count();
size_t counter_count();
/* One filter of the running router, copied. */
std::optional<Filter> filter_at(uint32_t filter_index);

/* A bounded slice of the running router's filters and counter names, in index order, for
 * listings that must not copy the whole router: from filter index `from`, counter position `at`
 * of that filter on, at most `max_counters` counter objects over at most `max_filters`
 * filters (a filter without counters counts as one). */
struct ListedCounter {
    std::string name;
    Kind kind = Kind::counter;
};
struct ListedFilter {
    std::string name;
    uint32_t index = 0;
    uint8_t enhanced = 0;
    uint32_t template_index = 0;
    size_t counters_total = 0; /* of the whole filter */
    size_t first = 0;          /* position of counters[0] in the filter */
    std::vector<ListedCounter> counters;
};
struct ListPage {
    std::vector<ListedFilter> filters;
    /* Where the next page starts; unset when this one reached the end. */
    std::optional<std::pair<uint32_t, uint32_t>> next;
};
ListPage list_filters(uint32_t from, uint32_t at, size_t max_counters, size_t max_filters);

/* ---- Changes to the running router (Notify::yes sends their notifications) ---- */

enum class Notify { no, yes };
/* "" on success; refused: duplicate index, index 0, bad names. */
std::string add_filter(const Filter &filter, Notify notify = Notify::no);
/* Appends a counter object to a filter. */
std::string add_counter(uint32_t filter_index, const Counter &counter, Notify notify = Notify::no);
/* Replaces a filter's counters (a change). */
std::string change_filter(uint32_t filter_index, const std::vector<Counter> &counters,
                          Notify notify = Notify::yes);
/* Replaces a whole filter of the same index (name, flags and template too). */
std::string replace_filter(const Filter &filter, Notify notify = Notify::yes);
std::string delete_filter(uint32_t filter_index, Notify notify = Notify::yes);
/* Index of the first filter of that name, if any. */
std::optional<uint32_t> filter_index_of(std::string_view name);
/* Current counts of one entry (subtype) of a counter object's half, at the clock's time. */
std::optional<Count> counts(uint32_t filter_index, std::string_view counter_name, bool remote,
                            uint8_t subtype = 0);

void set_latency_ms(uint32_t ms);
void set_page_objects(uint32_t objects);
void set_entries_per_message(uint32_t entries);
void set_slow_read_ms(uint32_t ms);
void set_sync_read_ms(uint32_t ms);
/* Overrides the platform section's value (dfwlib_sync_counter_names_from_kernel). */
void set_sync_counter_names_from_kernel(int value);

/* ---- Notifications sent by hand (delivered on the event loop, like the router's own) ---- */

/* Filter-program message (kind 0x0e) to every dynamic-firewall callback. A null name sends a
 * message without a program. */
void send_filter_message(uint8_t op, uint32_t filter_index, const char *name);

struct HeaderFields {
    std::optional<std::string> name; /* nullopt: the header carries no name */
    uint32_t index = 0;
    uint8_t enhanced = 0;
    uint32_t template_index = 0;
};
/* Configuration object (kind 0x48) to every generic-configuration callback whose message filter
 * lets it through. */
struct ObjectMessage {
    uint8_t op = IDL_OP_ADD;
    uint16_t major = IDL_MAJOR_FIREWALL;
    uint16_t minor = IDL_MINOR_FILTER;
    std::optional<uint32_t> msg_filter_index; /* idl_msg filter_index field; default: state index */
    bool has_state = true;
    uint32_t state_index = 0;
    uint8_t state = 0;
    std::optional<HeaderFields> header; /* nullopt: no blob */
    bool corrupt_blob = false;          /* a blob that does not decode */
};
void send_object(const ObjectMessage &message);
/* Any kind byte, for foreign messages: to generic-configuration callbacks. */
void send_raw_kind(uint8_t kind, uint8_t op);

/* ---- Faults ---- */

/* The rule of what a fault may be, for profiles, fwctl and add_fault alike.
 * set_fault_setting sets one numeric setting by its profile key (code, every, times, status,
 * late_ms, filter, who): "" or why the value is refused ("must be at most 4095").
 * check_fault: "" or why the whole fault is refused, *key (when given) naming the setting. */
std::string set_fault_setting(Fault &fault, std::string_view key, uint64_t value);
std::string check_fault(const Fault &fault, std::string *key = nullptr);

/* Returns the fault's id, or -1 (and adds nothing) when check_fault refuses it. */
int add_fault(const Fault &fault);
void clear_fault(int id);
void clear_faults();
/* How often the fault has hit. */
uint64_t fault_hits(int id);
/* "op kind code every times ..." lines of the active faults. */
std::vector<std::string> describe_faults();

/* ---- Accounting ---- */

struct Outstanding {
    int64_t lists = 0;
    int64_t arrays = 0;
    int64_t headers = 0;  /* header name storage from fetches and decodes */
    int64_t fstates = 0;  /* filter-state records (released with zurn_free) */
    int64_t messages = 0; /* notifications not yet released */
    int64_t answers = 0;  /* asynchronous answers not yet delivered */
    bool operator==(const Outstanding &) const = default;
};
Outstanding outstanding();
/* "" when every list, array, header and notification handed out since the last reset was
 * released and nothing was misused; otherwise what is wrong. Undelivered answers do not count. */
std::string check_released();
/* Misuse seen: unknown or double releases, releases on the wrong handle, fetches into headers
 * that still hold storage, calls on closed handles. */
std::vector<std::string> reports();
void clear_reports();

/* One read request as the library saw it. */
struct Call {
    Op op;
    uint32_t filter_index = 0;
    uint8_t who = 0;
    uint32_t start = 0;
    uint8_t type = 0;
    uint8_t ext = 0;
    std::string counter_name;
    int rc = 0;
};
/* The call record, for tests: off until turned on, since a daemon would keep one entry per
 * read it served; when on, it keeps the last kCallRecordMax calls. reset() leaves it as set. */
constexpr size_t kCallRecordMax = 65536;
void record_calls(bool on);
const std::deque<Call> &calls();
void clear_calls();

struct Stats {
    uint64_t answers_sent = 0;
    uint64_t answers_delivered = 0;
    uint64_t answers_dropped = 0;   /* by fault, or closed handle */
    uint64_t answers_unclaimed = 0; /* no statistics callback registered */
    uint64_t notifications_sent = 0;
    uint64_t notifications_delivered = 0;
    uint64_t notifications_filtered = 0; /* refused by a handle's message filter */
    uint64_t check_rtsock_reports = 0;
    uint64_t answers_duplicated = 0; /* second copies sent by the duplicate fault */
    uint64_t answers_reordered = 0;  /* answers held back by the reorder fault */
};
Stats stats();

/* ---- Message lists built directly, for tests of the module's store ---- */

struct Entry {
    std::string name; /* copied into the 128-byte field, cut to 127 characters */
    uint16_t type = DFW_TYPE_COUNTER;
    uint8_t subtype = 0;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint8_t name_flag = 1;
};
/* A list for filter `filter_index` holding these entries, `per_message` entries per message
 * (0: the engine's setting); counted and released like the library's own. */
ducolib_msg_list_t *make_list(uint32_t filter_index, std::span<const Entry> entries,
                              uint32_t per_message = 0);
/* The same from raw entry bytes (whole 156-byte entries; a tail is ignored). */
ducolib_msg_list_t *make_list_raw(uint32_t filter_index, std::span<const uint8_t> bytes,
                                  uint32_t per_message = 0);
/* A list whose unpacking (ducolib_dfwsm_list_get_counters) fails with `code`. */
ducolib_msg_list_t *make_failing_list(uint32_t filter_index, int code);
/* Encodes one statistics entry into 156 bytes. */
void encode_entry(const Entry &entry, uint8_t *out);

/* Encoded filter header blob, as configuration objects carry it. */
std::vector<uint8_t> encode_header_blob(const HeaderFields &fields);

}  // namespace ducolib_sim

#endif
