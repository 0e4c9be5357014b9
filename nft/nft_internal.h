/*
 * nft_internal.h: the kernel-firewall backend's state, shared by its source files.
 *
 * One Backend per process, alive between start() and stop(). The snapshot holds every table
 * as a filter (by the backend's own index) with its counters in page order: named counter
 * objects first, then commented rule counters and policers, each in dump order. Counts in the
 * snapshot are the newest the backend has seen; every read that brings counts carries the
 * ordinal of the moment it was sent, and an older read never overwrites a newer one, so what
 * is handed out never goes backwards for one kernel object. Handles, lists, arrays, header
 * names, answers and notifications handed out are registered here, so a stale or foreign
 * pointer coming back is reported, never dereferenced.
 */
#ifndef TARVO_NFT_NFT_INTERNAL_H
#define TARVO_NFT_NFT_INTERNAL_H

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
#include "ducolib_nft.h"
#include "evlib.h"
#include "sim_internal.h"

struct mnl_socket;
struct nlmsghdr;

namespace ducolib_nft::detail {

constexpr int kZurnList = 50;
constexpr int kZurnMessage = 51;
constexpr int kZurnArray = 52;
constexpr int kZurnHeaderName = 53;
constexpr int kZurnNotify = 54;
using ducolib_stats_list::kMaxCounterName;
constexpr uint32_t kMaxFilterName = 127;
constexpr uint32_t kPageObjects = 16;
constexpr uint32_t kEntriesPerMessage = 8;
constexpr uint32_t kSlowReadMs = 1000;
constexpr uint32_t kLowLastIndex = 56491;
constexpr uint32_t kBlock14First = 58720256; /* 14 << 22 */
constexpr uint32_t kBlock14Last = 62914559;
constexpr size_t kRememberedNames = 4096;             /* deleted table names whose index is kept */
constexpr uint64_t kAsyncBoundUsec = 60 * 1000000ull; /* outstanding reads older are forgotten */
constexpr size_t kAsyncMax = 16384; /* outstanding kernel requests at most: fits the buffer */
constexpr int kDumpRetries = 16;
constexpr size_t kReportsKept = 256;

/* Kinds of what a table counts. */
enum class CounterKind : uint8_t { counter = DFW_TYPE_COUNTER, policer = DFW_TYPE_POLICER };

/* Where a counter's counts live in the kernel. */
struct CounterSource {
    bool object = false; /* named counter object; else a rule's inline counter */
    std::string chain;   /* rules only */
    uint64_t handle = 0; /* object or rule handle */
    bool operator==(const CounterSource &) const = default;
};

struct CounterRec {
    std::string name;
    CounterKind kind = CounterKind::counter;
    CounterSource source;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t taken = 0;    /* read ordinal the counts were asked at */
    uint32_t position = 0; /* among the table's counters of its kind */
};

/* A table of the kernel's ruleset as the backend serves it. */
struct TableRec {
    uint32_t family = 0;
    std::string table; /* the kernel's name */
    std::string name;  /* "FAMILY/TABLE" */
    uint64_t handle = 0;
    uint32_t index = 0;
    std::vector<CounterRec> counters;
    /* Per kind (counter, policer): the counters in page order, and by name. */
    std::vector<uint32_t> by_kind[2];
    std::unordered_map<std::string, uint32_t> by_name[2];
    /* Counters passed over, as "kind name chain handle reason" keys, for logging once. */
    std::set<std::string> passed_over;
};

/* One table as a dump found it (before indices and pass-over rules). */
struct DumpedTable {
    uint32_t family = 0;
    std::string table;
    uint64_t handle = 0;
    std::vector<CounterRec> objects; /* named counters */
    std::vector<CounterRec> rules;   /* commented rule counters and policers */
};

/* Netlink sockets: the blocking one for synchronous reads and dumps, the non-blocking one for
 * asynchronous reads, the monitor. */
struct Socket {
    mnl_socket *nl = nullptr;
    int fd = -1;
    uint32_t portid = 0;
};

struct AnswerMessage {
    uint32_t magic = 0x4e465441; /* "NFTA" */
    uint64_t handle_id = 0;
    void *request = nullptr;
    ducolib_msg_list *list = nullptr;
    int rc = 0;
    bool opened = false;
};

/* One entry of an asynchronous read waiting for the kernel. */
struct AsyncPart {
    uint64_t read_id = 0;
    size_t slot = 0; /* position in the read's counters */
};

/* An asynchronous read: a page (or one counter by name) whose counts come from one kernel
 * request per counter. */
struct AsyncRead {
    uint64_t id = 0;
    uint64_t handle_id = 0;
    void *request = nullptr;
    uint32_t filter_index = 0;
    uint8_t who = RTSTATS_WHO_REMOTE;
    uint8_t type = 0;
    uint8_t ext = 0;
    uint32_t start = 0;
    std::vector<CounterRec> counters; /* with their page positions */
    std::vector<uint32_t> positions;
    std::vector<bool> done;
    size_t waiting = 0;
    int rc = 0;
    uint64_t sent_usec = 0;
    uint64_t ordinal = 0;
};

struct Delivered {
    uint64_t handle_id = 0;
    std::vector<void *> parts;
};

struct Backend {
    Options options;
    Socket sync, async, monitor;

    std::map<uint32_t, TableRec> tables;
    std::unordered_map<std::string, uint32_t> index_of; /* live and remembered names */
    std::deque<std::string> forgotten_order;            /* deleted names, oldest first */
    std::set<uint32_t> free_indices;
    uint32_t next_low = 1;
    uint32_t next_block14 = kBlock14First;
    bool initial_done = false;
    std::optional<uint32_t> dumped_generation; /* of the last whole dump */
    Epochs epochs;
    std::set<std::string> overlong_tables; /* present, passed over: name beyond a filter's */

    uint64_t next_handle_id = 1;
    std::unordered_map<uint64_t, ducolib_handle *> handles;
    std::unordered_set<const ducolib_handle *> live_handles;
    std::unordered_set<ducolib_msg_list *> lists;
    std::unordered_set<uint8_t *> arrays;
    std::unordered_set<uint8_t *> header_names;
    std::unordered_map<uint8_t *, Delivered> messages;
    std::unordered_set<AnswerMessage *> answer_messages;

    uint32_t next_seq = 1;
    uint64_t ordinal = 1; /* read ordinal: grows with every request sent */
    uint64_t next_read_id = 1;
    std::map<uint64_t, AsyncRead> reads;
    uint64_t last_sweep_usec = 0;
    std::unordered_map<uint32_t, AsyncPart> parts_by_seq;

    /* Tables (by family and kernel name) the monitor saw change since the last compare. */
    std::set<std::pair<uint32_t, std::string>> dirty;
    bool resync_all = false;
    bool coalesce_armed = false;
    evTimerID coalesce_timer{};

    uint64_t message_seq = 1;
    Status status;
    std::vector<std::string> reports; /* misuse seen, at most kReportsKept */
    uint64_t reports_dropped = 0;
};

Backend *backend(); /* null when not active */
Backend &live();    /* the active backend */
uint64_t now_usec();
void report(std::string text);
void log_warning(const std::string &text);
/* Runs once at the first answer of the next dump (tests change the ruleset there). */
void set_dump_hook(std::function<void()> hook);
/* Receive buffer asked for the monitor socket at the next start (tests shrink it). */
void set_monitor_rcvbuf(int bytes);

/* ---- Netlink (nft_netlink.cpp) ---- */
/* The only path to the kernel: refuses every message but the GET requests (and never the
 * batch framing) with EPERM before it reaches the socket. 0, or an errno value. */
int send_request(int fd, const nlmsghdr *nlh);
bool request_allowed(const nlmsghdr *nlh);
/* Opens a socket (non-blocking on request), joined to the nftables group on request. */
std::string open_socket(Socket &s, bool nonblocking, bool monitor);
void close_socket(Socket &s);
const char *family_name(uint32_t family);
std::optional<uint32_t> family_from_name(std::string_view name);
std::string filter_name(uint32_t family, std::string_view table);

/* Whole ruleset, or one table (family and name); 0, ENOENT for a table that is gone, or an
 * errno value. A dump interrupted by a change is taken again. */
int dump_all(std::vector<DumpedTable> &out);
/* The ruleset's generation: it moves with every change the kernel commits. */
int read_generation(uint32_t &gen);
int dump_table(uint32_t family, const std::string &table, DumpedTable &out);
/* One synchronous round trip for one counter; 0 and the counts, or an errno value. */
int read_counter(const TableRec &t, const CounterRec &c, uint64_t &packets, uint64_t &bytes,
                 uint64_t &handle);

/* Request building for the asynchronous socket: one message for one counter. */
size_t build_counter_request(char *buf, uint32_t seq, const TableRec &t, const CounterRec &c);
/* Counts of an answer to such a request: 0, or an errno value (NLMSG_ERROR). */
int parse_counter_answer(const nlmsghdr *nlh, const CounterRec &c, uint64_t &packets,
                         uint64_t &bytes, uint64_t &handle);
/* Table and family of a monitor event on a table, chain, rule or object; false otherwise. */
bool event_table(const nlmsghdr *nlh, uint32_t &family, std::string &table);

/* ---- Snapshot (nft_snapshot.cpp) ---- */
/* Builds the served table from a dump: keeps one counter per name and kind, passes over the
 * rest (logged once) and overlong names. */
TableRec make_table(const DumpedTable &d, uint32_t index, const TableRec *before);
/* The counter of that name and kind, or null. */
CounterRec *counter_of(TableRec &t, CounterKind kind, const std::string &name);
/* Index for a table name: the one it had, else a new one. 0 when none is left. */
uint32_t index_for(const std::string &name);
/* A table gone: its name keeps the index for a while. */
void forget_table(const std::string &name);
/* Installs a freshly dumped ruleset (all of it, or one table) and tells the module of every
 * difference; counters created anew get their epoch. */
void apply_full(std::vector<DumpedTable> dumped, bool notify);
void apply_table(uint32_t family, const std::string &table, const DumpedTable *dumped);
/* Counts from the kernel for a counter of the snapshot, asked at `ordinal`: taken when newer
 * than what the snapshot holds. Returns the counts to hand out. */
void take_counts(uint32_t filter_index, const CounterRec &read, uint64_t ordinal, uint64_t handle,
                 uint64_t &packets, uint64_t &bytes);
const TableRec *table_at(uint32_t filter_index);
/* Re-dumps everything now (refresh walk start, SIGHUP). */
int resync_now(bool notify);
/* False when the snapshot is the kernel's ruleset as it is now: the generation is the last
 * whole dump's and no change is waiting to be compared. */
bool resync_needed();

/* ---- Lists (nft_lists.cpp) ---- */
/* Entries of counters (one per counter, or three for a policer read with extended
 * statistics), zero counts for the local half. */
std::vector<uint8_t> encode_entries(const TableRec &t, const std::vector<CounterRec> &counters,
                                    const std::vector<uint32_t> &positions, uint8_t who,
                                    uint8_t ext);
ducolib_msg_list *new_list(uint32_t filter_index, const std::vector<uint8_t> &entries, uint8_t who,
                           uint8_t type, uint32_t start);
void free_list(ducolib_msg_list *list);
void fill_header(uint8_t *header, const TableRec &t);
/* Counters of a page: listed ones of the type from `start`, at most a page, with positions. */
void page_of(const TableRec &t, uint8_t type, uint32_t start, std::vector<CounterRec> &out,
             std::vector<uint32_t> &positions);
const CounterRec *find_counter(const TableRec &t, const std::string &name, uint8_t type);

/* ---- Events (nft_events.cpp) ---- */
void watch_sockets();
void unwatch_sockets();
/* Filter-program message to every dynamic-firewall callback. */
void notify_filter(uint8_t op, uint32_t index, const std::string &name, uint32_t counters);
void drop_async_reads();
/* Hands a read answered without the kernel to its callback from deferred work. */
void answer_later(uint64_t read_id);
/* Reads what the monitor socket holds now (tests). */
void pump_monitor();
/* A table to compare with the kernel at the end of the coalescing time. */
void mark_dirty(uint32_t family, const std::string &table);

}  // namespace ducolib_nft::detail

/* The C interface of ducolib.h over this backend (router/ducolib.cpp forwards to these). */
namespace ducolib_nft::api {
ducolib_handle_t *open(int client);
void close(ducolib_handle_t *h);
void set_slave_mode(ducolib_handle_t *h);
void set_used_by_stats(ducolib_handle_t *h, int on);
int set_async_context(ducolib_handle_t *h, evContext ctx);
int set_async_mode(ducolib_handle_t *h, int mode);
int register_stats(ducolib_handle_t *h, ducolib_stats_cb_t cb);
int register_dfwm(ducolib_handle_t *h, ducolib_idl_cb_t cb);
int register_gencfg(ducolib_handle_t *h, ducolib_idl_cb_t cb);
int register_filters(ducolib_handle_t *h, const uint8_t *registration);
int get_fheader_by_index(ducolib_handle_t *h, uint32_t index, int op, uint8_t *header);
int fhm_decode(const uint8_t *blob, uint32_t len, uint8_t *header);
void free_dfh_var(uint8_t *header);
uint8_t *fsm_decode(const uint8_t *msg);
void msg_idl_release(ducolib_handle_t *h, uint8_t *msg, void *ctx);
int get_by_index(ducolib_handle_t *h, uint32_t filter_index, uint8_t who, int op, uint32_t start,
                 uint8_t type, uint8_t ext, ducolib_msg_list_t **out);
int get_by_index_async(ducolib_handle_t *h, uint32_t filter_index, uint8_t who, int op,
                       uint32_t start, uint8_t type, uint8_t ext, ducolib_msg_list_t **out,
                       void *request);
int get_by_name(ducolib_handle_t *h, uint32_t filter_index, const char *name, uint8_t who,
                uint8_t type, ducolib_msg_list_t **out, uint8_t ext);
int get_by_name_async(ducolib_handle_t *h, uint32_t filter_index, const char *name, uint8_t who,
                      uint8_t type, ducolib_msg_list_t **out, uint8_t ext, void *request);
int get_async_cb(ducolib_handle_t *h, void *msg, ducolib_msg_list_t **out, uint16_t *status,
                 void **request);
uint8_t *list_get_by_index(ducolib_msg_list_t *list, int position);
int list_get_counters(ducolib_msg_list_t *list, uint8_t **array, uint32_t *bytes);
void msg_free(void *array);
void msg_list_free(ducolib_msg_list_t *list);
void check_rc(const char *name, int code, const char *tag);
int wait_too_long(const serkad_time_t *start, const serkad_time_t *end, uint32_t *diff_ms);
}  // namespace ducolib_nft::api

#endif
