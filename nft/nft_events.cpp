/*
 * nft_events.cpp: what arrives from the kernel on the event loop: answers to asynchronous
 * reads and monitor events.
 *
 * Answers are matched by sequence number to the part of the read that asked; an answer whose
 * number matches nothing outstanding (late, repeated, or for a read already forgotten) is
 * dropped and counted. A read whose parts have all answered goes to the statistics callback of
 * its handle. Monitor events mark their table dirty; the end of a kernel transaction (NEWGEN)
 * arms one coalescing timer, at whose end each dirty table is dumped once and compared with
 * the snapshot. An overrun of the monitor socket (ENOBUFS) means events were lost: the whole
 * ruleset is dumped and compared instead. Notifications and answers made without the kernel
 * are handed over from deferred work, never from inside the call that made them.
 */
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "nft_internal.h"
#include "serkad_host.h"
#include "zurn.h"

namespace ducolib_nft::detail {
namespace {

// Connects two netlink sockets, one timer and one deferred callback to the state in Backend.
// on_async fills the counters of a pending read one by one and calls answer() when the last is in,
// while on_monitor only collects dirty tables for coalesce_fired to dump and apply. Handover sits
// outside Backend and queues work that run_handover delivers later. Module callbacks can stop the
// backend, so the code that calls them asks backend() again before it touches shared state.
// watch_sockets needs the async and monitor sockets already open, and unwatch_sockets needs the
// backend still active.
constexpr size_t kRecvBuffer = 1 << 16;
// Least time between two sweeps, one second. sweep_reads runs after each drain of the async
// socket, so under load nearly all calls return at this check.
constexpr uint64_t kSweepGapUsec = 1000000;

struct PendingNote {
    uint8_t op;
    uint32_t index;
    std::string name;
    // A number of counters, written as the last word of the program, not a list of them.
    uint32_t counters;
};

/* Work handed over from deferred callbacks: notifications, then answers made locally. */
struct Handover {
    std::vector<PendingNote> notes;
    std::vector<uint64_t> reads; /* AsyncRead ids ready to answer */
    bool posted = false;
};

// The static outlives any one Backend, which is why unwatch_sockets has to empty it by hand.
Handover &handover() {
    static Handover h;
    return h;
}

// The size covers the fixed part, the name, its terminating zero and a 4-byte count. A 6-byte name
// such as "ip/nat" gives IDL_PROGRAM_NAME_OFF + 11 bytes with the count at IDL_PROGRAM_NAME_OFF +
// 7. The zero comes from the initial fill, so it is not written separately.
std::vector<uint8_t> filter_program(uint32_t index, const std::string &name, uint32_t objects) {
    std::vector<uint8_t> p(IDL_PROGRAM_NAME_OFF + name.size() + 1 + 4, 0);
    rec_put32(p.data(), 0, static_cast<uint32_t>(p.size()));
    rec_put32(p.data(), 4, index);
    p[8] = 1;
    rec_put16(p.data(), 9, static_cast<uint16_t>(name.size()));
    std::memcpy(p.data() + IDL_PROGRAM_NAME_OFF, name.data(), name.size());
    rec_put32(p.data(), IDL_PROGRAM_NAME_OFF + name.size() + 1, objects);
    return p;
}

void deliver_note(const PendingNote &n) {
    Backend *bp = backend();
    if (bp == nullptr) return;
    Backend &b = *bp;
    // Ids are copied out first because a callback may open or close handles, which would
    // invalidate an iterator over b.handles. Sorting gives delivery in order of handle id instead
    // of hash order.
    std::vector<uint64_t> ids;
    for (const auto &[id, h] : b.handles)
        if (h->dfwm_cb != nullptr) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    const std::vector<uint8_t> program = filter_program(n.index, n.name, n.counters);
    for (uint64_t id : ids) {
        if (backend() == nullptr) return; /* stopped by a callback */
        // Looked up again for each id: an earlier callback may have closed this handle or removed
        // its callback.
        auto it = b.handles.find(id);
        if (it == b.handles.end() || it->second->dfwm_cb == nullptr) continue;
        ducolib_handle *h = it->second;
        // Every handle gets its own message and program, since each pair is registered to one
        // handle. If either allocation fails, the handles still to come miss this note too.
        auto *msg = static_cast<uint8_t *>(
            zurn_malloc(kZurnNotify, 0, 1, IDL_MSG_SIZE, __FILE__, __LINE__));
        auto *p = static_cast<uint8_t *>(
            zurn_malloc(kZurnNotify, 0, 1, program.size(), __FILE__, __LINE__));
        if (msg == nullptr || p == nullptr) {
            zurn_free(msg, 1);
            zurn_free(p, 1);
            report("nftables: out of low memory for a notification");
            return;
        }
        rec_put32(msg, 0, IDL_MSG_SIZE);
        msg[4] = 1;
        rec_put32(msg, 8, static_cast<uint32_t>(b.message_seq++));
        msg[IDL_MSG_KIND_OFF] = IDL_KIND_FILTER;
        msg[IDL_MSG_OP_OFF] = n.op;
        rec_put32(msg, IDL_MSG_FILTER_INDEX_OFF, n.index);
        std::memcpy(p, program.data(), program.size());
        rec_put32(msg, IDL_MSG_PROGRAM_OFF, zurn_ptr32(p));
        // Registered before the callback runs, so a message given back from inside the callback is
        // already known. The program is listed as a part because the message holds only its 32-bit
        // address.
        b.messages.emplace(msg, Delivered{id, {p}});
        b.status.notifications++;
        h->dfwm_cb(h, nullptr, msg, msg);
    }
}

/* Builds the answer of a read and hands it to its handle's statistics callback. */
void answer(uint64_t read_id) {
    Backend &b = live();
    auto rit = b.reads.find(read_id);
    if (rit == b.reads.end()) return;
    // The read is moved out and erased before the callback, which may start new reads or stop the
    // backend. It also means a second call with the same id finds nothing and returns.
    AsyncRead r = std::move(rit->second);
    b.reads.erase(rit);
    auto hit = b.handles.find(r.handle_id);
    if (hit == b.handles.end() || hit->second->stats_cb == nullptr) return;
    ducolib_handle *h = hit->second;
    auto *m = new AnswerMessage;
    m->handle_id = r.handle_id;
    m->request = r.request;
    m->rc = r.rc;
    if (r.rc == 0) {
        // The table may have gone since the read was sent. An empty record carrying the index then
        // stands in, and the counters kept in the read itself are still encoded.
        const TableRec *t = table_at(r.filter_index);
        TableRec none;
        none.index = r.filter_index;
        const std::vector<uint8_t> entries =
            encode_entries(t ? *t : none, r.counters, r.positions, r.who, r.ext);
        m->list = new_list(r.filter_index, entries, r.who, r.type, r.start);
        if (m->list == nullptr) m->rc = ENOMEM;
    }
    b.answer_messages.insert(m);
    h->stats_cb(h, nullptr, m);
    Backend *after = backend();
    // Only what the callback left registered is freed here. If it already released the message,
    // erase returns 0 and m must not be touched; the list is checked in the same way.
    if (after != nullptr && after->answer_messages.erase(m)) {
        if (m->list != nullptr && after->lists.count(m->list)) free_list(m->list);
        delete m;
    }
}

void run_handover(void *) {
    Handover &ho = handover();
    // The flag is reset and the queues are emptied before any callback runs. Work queued by a
    // callback then posts a new deferred call, and does not grow the vectors being walked here.
    ho.posted = false;
    std::vector<PendingNote> notes = std::move(ho.notes);
    std::vector<uint64_t> reads = std::move(ho.reads);
    ho.notes.clear();
    ho.reads.clear();
    for (const PendingNote &n : notes) deliver_note(n);
    for (uint64_t id : reads) {
        // answer() uses live(), so the backend must still be active; the callback of the previous
        // read may have stopped it.
        if (backend() == nullptr) return;
        answer(id);
    }
}

void post_handover() {
    Handover &ho = handover();
    if (ho.posted) return;
    // When deferring fails, posted stays false and the queued items remain, so the next
    // notification or local answer tries again.
    if (serkad_loop_defer(run_handover, nullptr) == 0) ho.posted = true;
}

/* Forgets reads outstanding longer than the bound; their late answers count as stale. */
void sweep_reads() {
    Backend &b = live();
    const uint64_t now = now_usec();
    if (now - b.last_sweep_usec < kSweepGapUsec) return;
    b.last_sweep_usec = now;
    for (auto it = b.reads.begin(); it != b.reads.end();) {
        // Reads with nothing waiting are kept whatever their age, because they may be queued in
        // the handover. With a bound of 60 s, a read sent at 100 s survives a sweep at exactly 160
        // s and is dropped by a later one, without a callback.
        if (it->second.waiting > 0 && now - it->second.sent_usec > kAsyncBoundUsec) {
            b.status.reads_forgotten++;
            it = b.reads.erase(it);
        } else {
            ++it;
        }
    }
    // Removes sequence numbers whose read is gone, so that parts_by_seq does not keep entries no
    // answer can complete.
    for (auto it = b.parts_by_seq.begin(); it != b.parts_by_seq.end();) {
        if (!b.reads.count(it->second.read_id))
            it = b.parts_by_seq.erase(it);
        else
            ++it;
    }
}

/* Answers were lost (the socket overran): no outstanding read can be trusted to complete, so
 * each is answered now with ENOBUFS and its later answers count as stale. */
void fail_outstanding_reads() {
    Backend &b = live();
    std::vector<uint64_t> ids;
    for (auto &[id, r] : b.reads) {
        // Nothing waiting means the read is already due to be answered; taking it again would
        // replace its result and queue it twice. Setting waiting to 0 below also shields the read
        // from the sweep until it is delivered.
        if (r.waiting == 0) continue;
        r.waiting = 0;
        r.rc = ENOBUFS;
        ids.push_back(id);
    }
    b.parts_by_seq.clear();
    // Counts reads, not parts: a page with 16 counters outstanding adds 1.
    b.status.answers_lost += ids.size();
    for (uint64_t id : ids) answer_later(id);
}

void on_answer(const nlmsghdr *nlh) {
    Backend &b = live();
    auto pit = b.parts_by_seq.find(nlh->nlmsg_seq);
    if (pit == b.parts_by_seq.end()) {
        b.status.answers_stale++;
        return;
    }
    const AsyncPart part = pit->second;
    // Erased at once, so a repeated answer with the same number counts as stale.
    b.parts_by_seq.erase(pit);
    auto rit = b.reads.find(part.read_id);
    if (rit == b.reads.end() || part.slot >= rit->second.counters.size() ||
        rit->second.done[part.slot]) {
        b.status.answers_stale++;
        return;
    }
    AsyncRead &r = rit->second;
    CounterRec &c = r.counters[part.slot];
    uint64_t packets = 0, bytes = 0, handle = 0;
    int rc = parse_counter_answer(nlh, c, packets, bytes, handle);
    r.done[part.slot] = true;
    r.waiting--;
    if (rc == 0) {
        // packets and bytes are passed by reference and may come back as the newer counts of the
        // snapshot, so they are copied into c only afterwards.
        take_counts(r.filter_index, c, r.ordinal, handle, packets, bytes);
        c.packets = packets;
        // The first error is kept and fails the whole read, but the remaining parts are still
        // awaited. The table is marked dirty because a failed counter read can mean the snapshot
        // no longer matches the kernel.
        c.bytes = bytes;
    } else if (r.rc == 0) {
        r.rc = rc;
        if (const TableRec *t = table_at(r.filter_index)) mark_dirty(t->family, t->table);
    }
    // Must stay last: answer() erases the read that r and c refer to, and its callback may stop
    // the backend.
    if (r.waiting == 0) answer(part.read_id);
}

void on_async(int fd, int, void *) {
    Backend *bp = backend();
    if (bp == nullptr) return;
    std::vector<char> buf(kRecvBuffer);
    // The round limit keeps a busy socket from holding the event loop; on_monitor has a limit for
    // the same reason.
    for (int round = 0; round < 64 && backend() != nullptr; round++) {
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == ENOBUFS) {
                fail_outstanding_reads();
                continue;
            }
            break;
        }
        int len = static_cast<int>(n);
        for (auto *nlh = reinterpret_cast<const nlmsghdr *>(buf.data()); mnl_nlmsg_ok(nlh, len);
             nlh = mnl_nlmsg_next(nlh, &len)) {
            if (backend() == nullptr) return;
            on_answer(nlh);
        }
    }
    if (backend() != nullptr) sweep_reads();
}

void coalesce_fired(evContext, void *, struct timespec, struct timespec) {
    Backend *bp = backend();
    if (bp == nullptr) return;
    Backend &b = *bp;
    // Cleared first, because the timer has fired and mark_dirty below must be able to arm a new
    // one.
    b.coalesce_armed = false;
    if (b.resync_all) {
        if (int rc = resync_now(true); rc != 0) {
            log_warning(std::string("nftables: full resync failed: ") + std::strerror(rc));
            // Set again so that the retry, one coalescing time later, is again a full resync.
            b.resync_all = true;
            mark_dirty(0, "");
        }
        return;
    }
    auto dirty = std::move(b.dirty);
    b.dirty.clear();
    for (const auto &[family, table] : dirty) {
        DumpedTable d;
        // Taken before the dump is sent. If the ordinal is 41, the dumped counts carry 41 and the
        // next request gets 42, so reads sent earlier cannot overwrite these counts and later ones
        // can.
        const uint64_t ordinal = b.ordinal++;
        int rc = dump_table(family, table, d);
        if (rc == ENOENT) {
            // A null dump tells apply_table that the table is gone.
            apply_table(family, table, nullptr);
        } else if (rc == 0) {
            for (CounterRec &c : d.objects) c.taken = ordinal;
            for (CounterRec &c : d.rules) c.taken = ordinal;
            apply_table(family, table, &d);
        } else {
            log_warning("nftables: table " + filter_name(family, table) +
                        ": dump failed: " + std::strerror(rc) + "; resyncing everything");
            // This table has already left the dirty set, so the full resync is what brings it back
            // into the comparison. The loop still handles the other tables.
            b.resync_all = true;
        }
    }
    if (b.resync_all) mark_dirty(0, "");
}

void arm_coalesce() {
    Backend &b = live();
    // An armed timer is not pushed back, so a steady stream of changes cannot postpone the
    // comparison for ever.
    if (b.coalesce_armed) return;
    const uint64_t ms = b.options.coalesce_ms;
    // 1500 ms becomes 1 s and 500 * 1000000 = 500000000 ns. The zero interval passed to
    // __evSetTimer makes the timer fire once.
    struct timespec when = __evAddTime(
        __evNowTime(),
        __evConsTime(static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000));
    if (__evSetTimer(global_ctx, coalesce_fired, nullptr, when, __evConsTime(0, 0),
                     &b.coalesce_timer) < 0) {
        report("nftables: cannot set the coalescing timer");
        return;
    }
    b.coalesce_armed = true;
}

void on_monitor(int fd, int, void *) {
    std::vector<char> buf(kRecvBuffer);
    for (int round = 0; round < 256; round++) {
        Backend *bp = backend();
        if (bp == nullptr) return;
        Backend &b = *bp;
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == ENOBUFS) {
                b.status.overruns++;
                b.resync_all = true;
                log_warning("nftables: monitor overrun, events lost: resyncing everything");
                arm_coalesce();
                continue;
            }
            return;
        }
        int len = static_cast<int>(n);
        for (auto *nlh = reinterpret_cast<const nlmsghdr *>(buf.data()); mnl_nlmsg_ok(nlh, len);
             nlh = mnl_nlmsg_next(nlh, &len)) {
            b.status.monitor_events++;
            // The subsystem is the high byte and the message the low byte: 10 << 8 | 15 is 2575. A
            // transaction that left no table dirty arms nothing.
            if (nlh->nlmsg_type == (NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWGEN)) {
                if (!b.dirty.empty() || b.resync_all) arm_coalesce();
                continue;
            }
            uint32_t family = 0;
            std::string table;
            // dirty is a set, so a hundred rule events in one table still lead to one dump.
            if (event_table(nlh, family, table)) b.dirty.insert({family, std::move(table)});
        }
    }
}

}  // namespace

void notify_filter(uint8_t op, uint32_t index, const std::string &name, uint32_t counters) {
    handover().notes.push_back(PendingNote{op, index, name, counters});
    post_handover();
}

void answer_later(uint64_t read_id) {
    handover().reads.push_back(read_id);
    post_handover();
}

// An empty name adds no table and only arms the timer, which is how a full resync gets scheduled.
void mark_dirty(uint32_t family, const std::string &table) {
    Backend &b = live();
    if (!table.empty()) b.dirty.insert({family, table});
    arm_coalesce();
}

void watch_sockets() {
    Backend &b = live();
    serkad_loop_add_fd(b.async.fd, SERKAD_FD_READ, on_async, nullptr);
    serkad_loop_add_fd(b.monitor.fd, SERKAD_FD_READ, on_monitor, nullptr);
}

void unwatch_sockets() {
    Backend &b = live();
    if (b.async.fd >= 0) serkad_loop_remove_fd(b.async.fd);
    if (b.monitor.fd >= 0) serkad_loop_remove_fd(b.monitor.fd);
    // The timer is cleared only while armed, since coalesce_timer is not a live timer otherwise.
    if (b.coalesce_armed) __evClearTimer(global_ctx, b.coalesce_timer);
    b.coalesce_armed = false;
    Handover &ho = handover();
    // Queued notes and read ids belong to the backend being stopped and must not reach a later
    // one. A deferred call already posted then finds empty queues.
    ho.notes.clear();
    ho.reads.clear();
    ho.posted = false;
}

// Both maps go together: a part left behind would point to a read that no longer exists.
void drop_async_reads() {
    Backend &b = live();
    b.reads.clear();
    b.parts_by_seq.clear();
}

void pump_monitor() {
    Backend *b = backend();
    if (b != nullptr && b->monitor.fd >= 0) on_monitor(b->monitor.fd, SERKAD_FD_READ, nullptr);
}

}  // namespace ducolib_nft::detail
