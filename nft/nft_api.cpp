/*
 * nft_api.cpp: the backend's lifecycle and the calls of ducolib.h over it.
 *
 * start() opens the three sockets (in the chosen network namespace), takes the first dump
 * (its counters have epoch 0), sets the host's product record for this backend and opens
 * conv_async_cookie. Header walks and pages come from the snapshot; the walk's first fetch
 * (index 0) dumps the ruleset again when its generation moved, so a refresh sees the kernel as
 * it is. A synchronous read by name of the remote half is one round trip on the blocking
 * socket; the local half answers from the snapshot with zero counts. Asynchronous reads send one
 * request per counter on the non-blocking socket and are answered from nft_events.cpp. Every
 * pointer coming back is looked up in the registry first.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "nft_internal.h"
#include "serkad.h"
#include "serkad_host.h"
#include "zurn.h"

namespace ducolib_nft::detail {
namespace {

// The one Backend of the process lives here, and an empty slot means the backend is not running.
// start() fills it; stop() and every failed start() empty it again.
std::unique_ptr<Backend> &slot() {
    static std::unique_ptr<Backend> b;
    return b;
}

// Kept outside Backend so that a size given through set_monitor_rcvbuf() outlives the stop() at
// the head of start(). It takes effect at the next start(); sockets already open keep their size.
// 8 << 20 is 8388608 bytes.
int monitor_rcvbuf = 8 << 20;

/* The model selects learning by dynamic-firewall notifications and keeps a policer's
 * out-of-profile counts as enhanced statistics (counter and extension tables alike). */
constexpr uint16_t kProductModel = 1100;
constexpr char kXTableHook[] = "snmp_ph_is_qirFWCntrXTable_supported";

std::string ptr_text(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Called by start() only after the first dump has succeeded, so a start that fails leaves the
// host's product record as it was.
void apply_platform() {
    serkad_set_product(kProductModel, "tarvo nftables");
    serkad_set_velseries(0);
    serkad_set_routing_sub_model(0);
    serkad_set_enhanced_policer_configured(1);
    serkad_set_platform_hook(kXTableHook, 0);
}

// Stops at the first socket that fails and leaves the earlier ones open; start() closes them when
// it sees the error text.
std::string open_sockets(Backend &b) {
    if (std::string e = open_socket(b.sync, false, false); !e.empty()) return e;
    if (std::string e = open_socket(b.async, true, false); !e.empty()) return e;
    if (std::string e = open_socket(b.monitor, true, true); !e.empty()) return e;
    // SO_RCVBUFFORCE may go past the system's rmem_max but needs CAP_NET_ADMIN. The fallback
    // SO_RCVBUF is capped at that limit, and its result is not checked: start() goes on with
    // whatever size the kernel grants.
    if (setsockopt(b.monitor.fd, SOL_SOCKET, SO_RCVBUFFORCE, &monitor_rcvbuf,
                   sizeof monitor_rcvbuf) != 0)
        setsockopt(b.monitor.fd, SOL_SOCKET, SO_RCVBUF, &monitor_rcvbuf, sizeof monitor_rcvbuf);
    /* Answers of every outstanding request fit: kAsyncMax of a few hundred bytes each. */
    constexpr int kAsyncRcvbuf = 8 << 20;
    if (setsockopt(b.async.fd, SOL_SOCKET, SO_RCVBUFFORCE, &kAsyncRcvbuf, sizeof kAsyncRcvbuf) != 0)
        setsockopt(b.async.fd, SOL_SOCKET, SO_RCVBUF, &kAsyncRcvbuf, sizeof kAsyncRcvbuf);
    return "";
}

/* Opens the sockets inside /run/netns/NAME and comes back. */
std::string open_sockets_in(Backend &b, const std::string &netns) {
    // setns() moves only the calling thread, and a socket stays in the namespace it was created
    // in. The three sockets therefore keep reading the chosen namespace after the thread has
    // returned to its own.
    if (netns.empty()) return open_sockets(b);
    // This descriptor is the way back, so it has to be in hand before the thread leaves its
    // namespace.
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (self < 0) return std::string("cannot open this network namespace: ") + strerror(errno);
    const std::string path = "/run/netns/" + netns;
    int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
        // The text is built before close(), which could change errno.
        std::string e = "network namespace " + netns + ": " + path + ": " + strerror(errno);
        ::close(self);
        return e;
    }
    std::string e;
    if (setns(target, CLONE_NEWNET) != 0) {
        e = "cannot enter network namespace " + netns + ": " + strerror(errno) +
            " (needs CAP_SYS_ADMIN)";
    } else {
        e = open_sockets(b);
        // The return is tried even when opening the sockets failed. If it fails, its error
        // replaces the earlier one, and start() gives up even though the sockets may all have
        // opened.
        if (setns(self, CLONE_NEWNET) != 0) {
            report("nftables: cannot return to the daemon's network namespace");
            e = "cannot return to the daemon's network namespace: " + std::string(strerror(errno));
        }
    }
    ::close(target);
    ::close(self);
    return e;
}

void close_sockets(Backend &b) {
    close_socket(b.sync);
    close_socket(b.async);
    close_socket(b.monitor);
}

// Looks the pointer up by value before anything reads through it, so a closed handle is refused
// without touching its memory. A null handle is refused silently, an unknown one with a report.
// Uses live(), so the backend must be running.
ducolib_handle *checked(const ducolib_handle *h, const char *op) {
    Backend &b = live();
    if (h != nullptr && b.live_handles.count(h)) return const_cast<ducolib_handle *>(h);
    if (h != nullptr) report(std::string(op) + ": unknown or closed handle " + ptr_text(h));
    return nullptr;
}

ducolib_msg_list *checked_list(ducolib_msg_list_t *list, const char *op) {
    if (list == nullptr) return nullptr;
    if (live().lists.count(list) == 0) {
        report(std::string(op) + ": unknown or released message list " + ptr_text(list));
        return nullptr;
    }
    return list;
}

// The set-up calls that return -1 with errno go through this. The read calls return the error
// number itself instead.
int fail_register(int code) {
    errno = code;
    return -1;
}

bool valid_type(uint8_t type) {
    return type == DFW_TYPE_COUNTER || type == DFW_TYPE_POLICER || type == DFW_TYPE_HPOLICER ||
           type == DFW_TYPE_TYPE4;
}

// A bad half or type gives EINVAL before the table is looked up. `t` is set only by that lookup:
// non-null when the result is 0, null with ENOENT. It points into the snapshot, so it must not be
// kept across a change of the tables.
int check_read(uint32_t filter_index, uint8_t who, uint8_t type, const TableRec *&t) {
    if (who != RTSTATS_WHO_LOCAL && who != RTSTATS_WHO_REMOTE) return EINVAL;
    if (!valid_type(type)) return EINVAL;
    t = table_at(filter_index);
    return t == nullptr ? ENOENT : 0;
}

ducolib_msg_list *list_of(const TableRec &t, const std::vector<CounterRec> &counters,
                          const std::vector<uint32_t> &positions, uint8_t who, uint8_t type,
                          uint8_t ext, uint32_t start) {
    return new_list(t.index, encode_entries(t, counters, positions, who, ext), who, type, start);
}

/* Sends one request per counter of the read; the read waits for all. */
int send_read(AsyncRead r) {
    Backend &b = live();
    const TableRec *t = table_at(r.filter_index);
    // One flag per counter of the read, all false until the answers come in.
    r.done.assign(r.counters.size(), false);
    r.sent_usec = now_usec();
    // Drawn before any request goes out, from the same sequence that get_by_name() uses, so
    // synchronous and asynchronous reads share one order of sending.
    r.ordinal = b.ordinal++;
    r.id = b.next_read_id++;
    // These reads need nothing from the kernel: the name was not found (rc is ENOENT), the page is
    // empty, the local half is asked for, or the table is gone. They are still filed and handed to
    // answer_later(), so the caller gets its result as an answer message and never from within
    // this call.
    if (r.rc != 0 || r.counters.empty() || r.who == RTSTATS_WHO_LOCAL || t == nullptr) {
        r.waiting = 0;
        // The id is copied because `r` is moved into the map before answer_later() needs it.
        const uint64_t id = r.id;
        b.reads.emplace(id, std::move(r));
        answer_later(id);
        return 0;
    }
    // The bound is on outstanding counter requests, not on reads, and it is checked for the whole
    // read before the first send. With room for 4 more, a read of 5 counters sends nothing and
    // returns EAGAIN.
    if (b.parts_by_seq.size() + r.counters.size() > kAsyncMax) return EAGAIN;
    std::vector<uint32_t> sent;
    char buf[8192];
    for (size_t i = 0; i < r.counters.size(); i++) {
        uint32_t seq = b.next_seq++;
        // Sequence number 0 is never used for a request; when the count comes round to it, the
        // next number is taken.
        if (seq == 0) seq = b.next_seq++;
        build_counter_request(buf, seq, *t, r.counters[i]);
        int rc = send_request(b.async.fd, reinterpret_cast<const nlmsghdr *>(buf));
        // A send that fails midway drops the whole read. The sequence numbers already sent are
        // forgotten, so their answers will match no read, and since the read was never filed the
        // caller has only this return code and gets no answer message.
        if (rc != 0) {
            for (uint32_t s : sent) b.parts_by_seq.erase(s);
            return rc;
        }
        sent.push_back(seq);
        // The index ties an answer back to its counter within the read, whatever order the answers
        // arrive in.
        b.parts_by_seq[seq] = AsyncPart{r.id, i};
    }
    r.waiting = r.counters.size();
    // Counts reads, not requests: a page of 30 counters adds 1. Reads answered without the kernel
    // have returned above and are not counted.
    b.status.reads_async++;
    b.reads.emplace(r.id, std::move(r));
    return 0;
}

}  // namespace

// Null while the backend is not running; callers that may run then must use this and test it.
Backend *backend() {
    return slot().get();
}

// Dereferences the slot unchecked, so it may be called only while the backend runs. The calls in
// the api namespace rely on this.
Backend &live() {
    return *slot();
}

// Up-time, not wall-clock time: 12 s and 500000 us give 12500000. The cast comes first so that the
// multiplication is done in 64 bits.
uint64_t now_usec() {
    serkad_time_t t{};
    serkad_system_time_up(&t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + t.tv_usec;
}

void report(std::string text) {
    Backend *b = backend();
    if (b == nullptr) return;
    /* Misuse is traced every time and kept for tests up to a bound, so it never grows. */
    daemon_trace(serkad_dtf_options, 4, 0, "nftables: %s", text.c_str());
    // The earliest kReportsKept texts are kept; later ones add only to the dropped count.
    if (b->reports.size() < kReportsKept)
        b->reports.push_back(std::move(text));
    else
        b->reports_dropped++;
}

void log_warning(const std::string &text) {
    serkad_log(SERKAD_LOG_WARNING, "%s", text.c_str());
}

void set_monitor_rcvbuf(int bytes) {
    monitor_rcvbuf = bytes;
}

}  // namespace ducolib_nft::detail

namespace ducolib_nft {

using namespace detail;

// The name is appended to "/run/netns/" to make the path that open_sockets_in() opens, so it must
// be a single path component.
std::string netns_name_error(const std::string &name) {
    if (name.empty()) return "--netns: the namespace name is empty";
    if (name == "." || name == "..") return "--netns '" + name + "': not a namespace name";
    if (name.find('/') != std::string::npos)
        return "--netns '" + name + "': a namespace name has no '/' (a name under /run/netns)";
    // The path is passed to open() as a C string, which a NUL would cut short: "a", NUL, "b" would
    // open the namespace "a".
    if (name.find('\0') != std::string::npos) return "--netns: the name contains a NUL";
    return "";
}

std::string start(const Options &options) {
    // A second start() begins anew. Since this precedes the check of the name, a start() with a
    // bad name also ends the backend that was running.
    stop();
    if (!options.netns.empty())
        if (std::string e = netns_name_error(options.netns); !e.empty()) return e;
    slot() = std::make_unique<Backend>();
    Backend &b = live();
    b.options = options;
    // Each failure from here on closes the sockets and empties the slot, so active() is false
    // after a failed start().
    if (std::string e = open_sockets_in(b, options.netns); !e.empty()) {
        close_sockets(b);
        slot().reset();
        return "nftables: " + e;
    }
    // Runs while initial_done is still false and conv_async_cookie has not been opened.
    if (int rc = resync_now(false); rc != 0) {
        close_sockets(b);
        slot().reset();
        if (rc == EPERM || rc == EACCES)
            return "nftables: reading the kernel's ruleset was refused (" +
                   std::string(strerror(rc)) +
                   "): serkad needs the capability CAP_NET_ADMIN in the network namespace it reads";
        return std::string("nftables: cannot read the kernel's ruleset: ") + strerror(rc);
    }
    b.initial_done = true;
    apply_platform();
    // The handle gets its context and mode before conv_async_cookie points to it, and the sockets
    // are watched last, so no socket event is handled before the handle is ready.
    ducolib_handle_t *h = api::open(DUCOLIB_OPEN_FW);
    api::set_async_context(h, global_ctx);
    api::set_async_mode(h, DUCOLIB_ASYNC_MODE_IDL);
    conv_async_cookie = h;
    watch_sockets();
    return "";
}

// Frees everything still lent to the module, released or not: handles, lists, counter arrays,
// header names, notifications and answer messages. Pointers obtained earlier are dead afterwards.
// Calling it with no backend running does nothing.
void stop() {
    Backend *bp = backend();
    if (bp == nullptr) return;
    Backend &b = *bp;
    // First of all, so that the event loop no longer calls into a backend that is being taken
    // down.
    unwatch_sockets();
    drop_async_reads();
    close_sockets(b);
    for (auto &[id, h] : b.handles) {
        if (conv_async_cookie == h) conv_async_cookie = nullptr;
        h->magic = 0;
        delete h;
    }
    b.handles.clear();
    b.live_handles.clear();
    // Walks a copy, because free_list() may take the list out of b.lists, which would invalidate
    // an iterator over the set itself.
    for (ducolib_msg_list *l : std::vector<ducolib_msg_list *>(b.lists.begin(), b.lists.end()))
        free_list(l);
    for (uint8_t *a : b.arrays) zurn_free(a, 1);
    for (uint8_t *n : b.header_names) zurn_free(n, 1);
    for (auto &[msg, d] : b.messages) {
        // The parts go before the message they belong to, as in msg_idl_release().
        for (void *p : d.parts) zurn_free(p, 1);
        zurn_free(msg, 1);
    }
    for (AnswerMessage *m : b.answer_messages) delete m;
    // Last, because `b` refers to the object that this destroys.
    slot().reset();
}

bool active() {
    return backend() != nullptr;
}

// A copy, all zeros while the backend is not running.
Status status() {
    Backend *b = backend();
    return b ? b->status : Status{};
}

// The reference is to the running backend's own map: it changes as the backend does and dangles
// after stop(), so a caller that needs it longer must copy it.
const Epochs &epochs() {
    static const Epochs none;
    Backend *b = backend();
    return b ? b->epochs : none;
}

std::string resync() {
    Backend *b = backend();
    if (b == nullptr) return "nftables: the backend is not running";
    // Unlike the header walk, this does not ask resync_needed() first and dumps even when the
    // generation has not moved.
    if (int rc = resync_now(true); rc != 0)
        return std::string("nftables: cannot read the kernel's ruleset: ") + strerror(rc);
    return "";
}

}  // namespace ducolib_nft

namespace ducolib_nft::api {

ducolib_handle_t *open(int client) {
    if (client != DUCOLIB_OPEN_FW) {
        errno = EINVAL;
        return nullptr;
    }
    Backend &b = live();
    auto *h = new ducolib_handle;
    h->id = b.next_handle_id++;
    h->client = client;
    // Filed twice: by id for reads and messages, which remember the id and so can outlive the
    // handle, and by pointer for checked().
    b.handles[h->id] = h;
    b.live_handles.insert(h);
    return h;
}

void close(ducolib_handle_t *h) {
    ducolib_handle *live_h = checked(h, "ducolib_close");
    if (live_h == nullptr) return;
    Backend &b = live();
    // Both entries go before the delete, while the id can still be read. Outstanding reads and
    // notifications are not dropped here.
    b.handles.erase(live_h->id);
    b.live_handles.erase(live_h);
    // Closing the handle that start() opened also clears the global, so the module is not left
    // with a dangling pointer.
    if (conv_async_cookie == live_h) conv_async_cookie = nullptr;
    live_h->magic = 0;
    delete live_h;
}

void set_slave_mode(ducolib_handle_t *h) {
    // Returns nothing, so a bad handle shows only in checked()'s report.
    if (ducolib_handle *l = checked(h, "set_rtsock_slave_mode")) l->slave = true;
}

void set_used_by_stats(ducolib_handle_t *h, int on) {
    if (ducolib_handle *l = checked(h, "ducolib_set_used_by_stats")) l->used_by_stats = on;
}

int set_async_context(ducolib_handle_t *h, evContext ctx) {
    ducolib_handle *l = checked(h, "ducolib_set_async_context");
    if (l == nullptr) return fail_register(EBADF);
    l->context = ctx;
    // Records that a context was set, whatever its value.
    l->has_context = true;
    return 0;
}

int set_async_mode(ducolib_handle_t *h, int mode) {
    ducolib_handle *l = checked(h, "ducolib_set_async_mode");
    if (l == nullptr) return fail_register(EBADF);
    if (mode != DUCOLIB_ASYNC_MODE_IDL) return fail_register(EINVAL);
    l->async_mode = mode;
    return 0;
}

int register_stats(ducolib_handle_t *h, ducolib_stats_cb_t cb) {
    ducolib_handle *l = checked(h, "ducolib_dfwstatsm_async_register");
    if (l == nullptr) return fail_register(EBADF);
    if (cb == nullptr) return fail_register(EINVAL);
    // One callback per handle: registering again replaces the earlier one.
    l->stats_cb = cb;
    return 0;
}

int register_dfwm(ducolib_handle_t *h, ducolib_idl_cb_t cb) {
    ducolib_handle *l = checked(h, "ducolib_dfwm_async_register");
    if (l == nullptr) return fail_register(EBADF);
    if (cb == nullptr) return fail_register(EINVAL);
    l->dfwm_cb = cb;
    return 0;
}

int register_gencfg(ducolib_handle_t *h, ducolib_idl_cb_t cb) {
    ducolib_handle *l = checked(h, "ducolib_gencfg_async_register");
    if (l == nullptr) return fail_register(EBADF);
    if (cb == nullptr) return fail_register(EINVAL);
    l->gencfg_cb = cb; /* this backend sends no configuration objects */
    return 0;
}

// Returns the error number itself, not -1 with errno. The registration is only tested for null;
// its content is neither read nor kept.
int register_filters(ducolib_handle_t *h, const uint8_t *registration) {
    if (checked(h, "ducolib_async_register_filters") == nullptr) return EBADF;
    return registration == nullptr ? EINVAL : 0;
}

int get_fheader_by_index(ducolib_handle_t *h, uint32_t index, int op, uint8_t *header) {
    Backend &b = live();
    if (checked(h, "ducolib_dfw_get_fheader_by_index") == nullptr) return EBADF;
    if (header == nullptr || op != DUCOLIB_FHDR_NEXT) return EINVAL;
    // A pointer that is not null suggests storage from an earlier fetch that was not given back
    // through free_dfh_var(). It is reported, and the fetch goes on.
    for (size_t off : {DFW_FHDR_NAME_OFF, DFW_FHDR_PTR2_OFF, DFW_FHDR_PTR3_OFF}) {
        if (rec_get32(header, off) != 0)
            report("ducolib_dfw_get_fheader_by_index: header pointer at offset " +
                   std::to_string(off) + " not null before the fetch");
    }
    if (index == 0 && resync_needed()) {
        /* A walk from the start sees the kernel as it is now. Pages never count as fresh
         * reads, so a ruleset of the same generation needs no second dump. */
        if (int rc = resync_now(true); rc != 0)
            log_warning(std::string("nftables: refresh dump failed, serving the last one: ") +
                        strerror(rc));
    }
    // The walk passes the index it saw last and gets the next higher one. With tables 1, 3 and 7,
    // index 0 gives 1, 1 gives 3 and 7 gives ENOENT. It also works when the table last seen has
    // since gone: 2 gives 3.
    auto it = b.tables.upper_bound(index);
    if (it == b.tables.end()) return ENOENT;
    fill_header(header, it->second);
    return 0;
}

int fhm_decode(const uint8_t *, uint32_t, uint8_t *) {
    /* This backend sends no configuration objects, so there is nothing to decode. */
    return EINVAL;
}

void free_dfh_var(uint8_t *header) {
    if (header == nullptr) return;
    Backend &b = live();
    for (size_t off : {DFW_FHDR_NAME_OFF, DFW_FHDR_PTR2_OFF, DFW_FHDR_PTR3_OFF}) {
        // The record holds pointers as 32-bit values, which zurn_ptr() turns back into addresses.
        auto *p = static_cast<uint8_t *>(zurn_ptr(rec_get32(header, off)));
        if (p == nullptr) continue;
        // The erase is both the lookup and the removal, so storage is freed only if it is on
        // record, and only once.
        if (b.header_names.erase(p))
            zurn_free(p, 1);
        else
            report("ducolib_free_dfh_var: header storage " + ptr_text(p) +
                   " unknown or released twice");
        // Cleared whether or not it was freed, so a second call with the same header finds nothing
        // to do.
        rec_put32(header, off, 0);
    }
}

uint8_t *fsm_decode(const uint8_t *) {
    return nullptr;
}

void msg_idl_release(ducolib_handle_t *h, uint8_t *msg, void *ctx) {
    Backend &b = live();
    auto it = b.messages.find(msg);
    // Only an unknown message ends the call. A wrong handle or context is reported, but the
    // notification is still freed, since it will not be offered for release again.
    if (it == b.messages.end()) {
        report("ducolib_msg_idl_release: notification " + ptr_text(msg) +
               " released twice or never delivered");
        return;
    }
    // Looked up by id because the handle may have been closed since the notification was
    // delivered.
    auto hit = b.handles.find(it->second.handle_id);
    if (hit == b.handles.end() || hit->second != h)
        report("ducolib_msg_idl_release: notification " + ptr_text(msg) +
               " released on another handle than it came on");
    if (ctx != msg)
        report("ducolib_msg_idl_release: notification " + ptr_text(msg) +
               " released with another context than it came with");
    // Must precede the erase, which destroys the list of parts.
    for (void *p : it->second.parts) zurn_free(p, 1);
    b.messages.erase(it);
    zurn_free(msg, 1);
}

int get_by_index(ducolib_handle_t *h, uint32_t filter_index, uint8_t who, int op, uint32_t start,
                 uint8_t type, uint8_t ext, ducolib_msg_list_t **out) {
    // Cleared before any check, so each error return leaves the caller with a null list.
    if (out) *out = nullptr;
    if (checked(h, "ducolib_dfwsm_get_by_index") == nullptr) return EBADF;
    if (out == nullptr || op != DUCOLIB_DFWSM_GET) return EINVAL;
    const TableRec *t = nullptr;
    if (int rc = check_read(filter_index, who, type, t); rc != 0) return rc;
    std::vector<CounterRec> counters;
    std::vector<uint32_t> positions;
    // An empty page is not treated as an error: the call returns 0 as long as a list could be
    // made.
    page_of(*t, type, start, counters, positions);
    *out = list_of(*t, counters, positions, who, type, ext, start);
    return *out ? 0 : ENOMEM;
}

int get_by_name(ducolib_handle_t *h, uint32_t filter_index, const char *name, uint8_t who,
                uint8_t type, ducolib_msg_list_t **out, uint8_t ext) {
    if (out) *out = nullptr;
    if (checked(h, "ducolib_dfwsm_get_by_filter_index_counter_name") == nullptr) return EBADF;
    if (out == nullptr || name == nullptr) return EINVAL;
    const TableRec *t = nullptr;
    if (int rc = check_read(filter_index, who, type, t); rc != 0) return rc;
    const CounterRec *found = find_counter(*t, name, type);
    if (found == nullptr) return ENOENT;
    // A copy, because `found` points into the snapshot and the code below both fills in fresh
    // counts and updates the snapshot.
    CounterRec c = *found;
    if (who == RTSTATS_WHO_REMOTE) {
        Backend &b = live();
        const uint64_t ordinal = b.ordinal++;
        uint64_t handle = 0;
        int rc = read_counter(*t, c, c.packets, c.bytes, handle);
        if (rc != 0) {
            // The snapshot still lists a counter that the kernel no longer has, so the table is
            // marked for another look.
            if (rc == ENOENT) mark_dirty(t->family, t->table);
            return rc;
        }
        take_counts(filter_index, c, ordinal, handle, c.packets, c.bytes);
        // Looked up afresh, since `t` points into the snapshot and is not relied on across
        // take_counts(). A table gone by now gives ENOENT.
        t = table_at(filter_index);
        if (t == nullptr) return ENOENT;
    }
    *out = list_of(*t, {c}, {c.position}, who, type, ext, 0);
    return *out ? 0 : ENOMEM;
}

int get_by_index_async(ducolib_handle_t *h, uint32_t filter_index, uint8_t who, int op,
                       uint32_t start, uint8_t type, uint8_t ext, ducolib_msg_list_t **out,
                       void *request) {
    // `out` is only ever cleared here: the list comes later through get_async_cb(). A return of 0
    // means that an answer will be prepared for this read, any other value that the read was not
    // accepted.
    if (out) *out = nullptr;
    ducolib_handle *l = checked(h, "ducolib_dfwsm_get_by_index_async");
    if (l == nullptr) return EBADF;
    if (op != DUCOLIB_DFWSM_GET) return EINVAL;
    const TableRec *t = nullptr;
    if (int rc = check_read(filter_index, who, type, t); rc != 0) return rc;
    AsyncRead r;
    r.handle_id = l->id;
    // Not looked into; get_async_cb() hands it back so that the caller can match the answer to its
    // read.
    r.request = request;
    r.filter_index = filter_index;
    r.who = who;
    r.type = type;
    r.ext = ext;
    r.start = start;
    page_of(*t, type, start, r.counters, r.positions);
    return send_read(std::move(r));
}

int get_by_name_async(ducolib_handle_t *h, uint32_t filter_index, const char *name, uint8_t who,
                      uint8_t type, ducolib_msg_list_t **out, uint8_t ext, void *request) {
    if (out) *out = nullptr;
    ducolib_handle *l = checked(h, "ducolib_dfwsm_get_by_filter_index_counter_name_async");
    if (l == nullptr) return EBADF;
    if (name == nullptr) return EINVAL;
    const TableRec *t = nullptr;
    if (int rc = check_read(filter_index, who, type, t); rc != 0) return rc;
    AsyncRead r;
    r.handle_id = l->id;
    r.request = request;
    r.filter_index = filter_index;
    r.who = who;
    r.type = type;
    r.ext = ext;
    if (const CounterRec *c = find_counter(*t, name, type)) {
        r.counters.push_back(*c);
        r.positions.push_back(c->position);
    } else {
        // An unknown name is not refused at once as in get_by_name(): the call returns 0 and
        // ENOENT arrives with the answer. An unknown filter does fail at once, in check_read().
        r.rc = ENOENT;
    }
    return send_read(std::move(r));
}

int get_async_cb(ducolib_handle_t *h, void *msg, ducolib_msg_list_t **out, uint16_t *status,
                 void **request) {
    Backend &b = live();
    if (out) *out = nullptr;
    auto *m = static_cast<AnswerMessage *>(msg);
    // The pointer is only compared with the known answer messages here; it is not read through
    // until it has been found.
    if (msg == nullptr || b.answer_messages.count(m) == 0) {
        report("ducolib_dfwsm_get_async_cb: unknown answer message " + ptr_text(msg));
        return EINVAL;
    }
    auto hit = b.handles.find(m->handle_id);
    if (hit == b.handles.end() || hit->second != h)
        report("ducolib_dfwsm_get_async_cb: answer opened on another handle than it came on");
    // Always 0: a failed read is told by the return value. The request is filled in before that
    // return, so the caller can tell which read failed.
    if (status) *status = 0;
    if (request) *request = m->request;
    if (m->rc != 0) return m->rc;
    // The list is handed out once; opening the message again gives 0 and a null list.
    if (m->opened) return 0;
    m->opened = true;
    if (out) {
        *out = m->list;
        // Ownership of the list passes to the caller, who gives it back through msg_list_free().
        // With a null `out` it stays with the message.
        m->list = nullptr;
    }
    return 0;
}

uint8_t *list_get_by_index(ducolib_msg_list_t *list, int position) {
    ducolib_msg_list *l = checked_list(list, "ducolib_msg_list_get_by_index");
    // The sign is tested before the cast, which would turn -1 into 4294967295. The message
    // returned belongs to the list and must not be used after the list is freed.
    if (l == nullptr || position < 0 || static_cast<uint32_t>(position) >= l->count) return nullptr;
    return l->msgs[position];
}

int list_get_counters(ducolib_msg_list_t *list, uint8_t **array, uint32_t *bytes) {
    if (array) *array = nullptr;
    if (bytes) *bytes = 0;
    if (array == nullptr || bytes == nullptr) return EINVAL;
    ducolib_msg_list *l = checked_list(list, "ducolib_dfwsm_list_get_counters");
    if (l == nullptr) return EINVAL;
    size_t total = 0;
    // Each message holds its entry count at offset 20 and its entries from offset 32. Messages of
    // 30 and 5 entries give one array of 35 entries, the second message's copied in after the
    // first 30.
    for (uint32_t m = 0; m < l->count; m++) total += rec_get32(l->msgs[m], 20);
    total *= DFW_CNTR_STATS_SIZE;
    // An empty list still allocates 1 byte, so a null result can only mean a failed allocation;
    // *bytes is then 0.
    auto *a = static_cast<uint8_t *>(
        zurn_malloc(kZurnArray, 0, 1, total == 0 ? 1 : total, __FILE__, __LINE__));
    if (a == nullptr) return ENOMEM;
    size_t at = 0;
    for (uint32_t m = 0; m < l->count; m++) {
        const size_t n = rec_get32(l->msgs[m], 20) * size_t{DFW_CNTR_STATS_SIZE};
        std::memcpy(a + at, l->msgs[m] + 32, n);
        at += n;
    }
    // Put on record so that msg_free() accepts the array and stop() frees it if the caller does
    // not.
    live().arrays.insert(a);
    *array = a;
    *bytes = static_cast<uint32_t>(total);
    return 0;
}

void msg_free(void *array) {
    if (array == nullptr) return;
    // Accepts only arrays from list_get_counters(). The erase doubles as the lookup, so a second
    // release is reported and nothing is freed twice.
    if (live().arrays.erase(static_cast<uint8_t *>(array)) == 0) {
        report("ducolib_msg_free: counter array " + ptr_text(array) + " unknown or released twice");
        return;
    }
    zurn_free(array, 1);
}

void msg_list_free(ducolib_msg_list_t *list) {
    if (list == nullptr) return;
    if (ducolib_msg_list *l = checked_list(list, "ducolib_msg_list_free")) free_list(l);
}

void check_rc(const char *name, int code, const char *tag) {
    // Only traces: success is silent, and a failure changes nothing for the caller.
    if (code == 0) return;
    daemon_trace(serkad_dtf_options, 4, 0, "check_rtsock_rc: %s: %s: nftables error %d (%s)",
                 name ? name : "(null)", tag ? tag : "(null)", code, std::strerror(code));
}

int wait_too_long(const serkad_time_t *start, const serkad_time_t *end, uint32_t *diff_ms) {
    if (start == nullptr || end == nullptr) return 0;
    uint64_t s = static_cast<uint64_t>(start->tv_sec) * 1000000u + start->tv_usec;
    uint64_t e = static_cast<uint64_t>(end->tv_sec) * 1000000u + end->tv_usec;
    // An end before the start counts as 0, and part milliseconds are cut off: from 10.999500 s to
    // 11.002400 s is 2900 us, so 2 ms.
    uint64_t ms = e > s ? (e - s) / 1000 : 0;
    // Capped at 4294967295 ms, the most that the 32-bit result holds. With a null start or end the
    // call has already returned and *diff_ms is untouched.
    if (diff_ms) *diff_ms = ms > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(ms);
    // Compares the uncapped value, and strictly: a wait of exactly kSlowReadMs is not too long.
    return ms > kSlowReadMs;
}

}  // namespace ducolib_nft::api
