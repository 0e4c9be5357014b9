/*
 * ducolib.cpp: the routing-socket library's C interface over the simulated router.
 *
 * Every pointer that comes back (handle, list, array, header storage, notification, answer) is
 * looked up in the router's registry first; an unknown one is reported and the call fails or
 * does nothing, so a stale pointer from a caller never reaches memory. Synchronous reads answer
 * at once (on the virtual clock, after the engine's sync_read_ms, without running timers);
 * asynchronous ones are answered from the event loop after the engine latency, the counts taken
 * when the answer is made. Faults (sim_state.cpp) are consulted once per call. While the
 * kernel-firewall backend (nft/) is active, every call goes to it instead; rts_filter_parse and
 * trace_rtsock_tmo serve both.
 */
#include "ducolib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "nft_internal.h"
#include "serkad.h"
#include "serkad_host.h"
#include "sim_filter_expr.h"
#include "sim_internal.h"
#include "zurn.h"

using namespace ducolib_sim;
using namespace ducolib_sim::detail;

namespace {

std::string ptr_text(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Goes by the registry alone, so a handle that was closed or never opened comes back as null and
// its memory is not read. A null handle gives null without a report, because callers pass it on an
// ordinary failure path; a non-null stranger is reported under the name in `op`.
ducolib_handle *checked(const ducolib_handle *h, const char *op) {
    ducolib_handle *live = live_handle(h);
    if (live == nullptr && h != nullptr)
        report(std::string(op) + ": unknown or closed handle " + ptr_text(h));
    return live;
}

// The registration and async setup calls signal failure as -1 with the code in errno, while the
// read and decode calls return the code itself. Keep the two conventions apart when adding a call.
int fail_register(int code) {
    errno = code;
    return -1;
}

// Keeps the newest kCallRecordMax calls: a full record loses its oldest entry before the new one
// goes in. A page read has no counter name, hence the empty text in place of null.
void record_call(Op op, uint32_t fidx, uint8_t who, uint32_t start, uint8_t type, uint8_t ext,
                 const char *name, int rc) {
    Router &r = router();
    if (!r.record_calls) return;
    if (r.calls.size() >= kCallRecordMax) r.calls.pop_front();
    r.calls.push_back(Call{op, fidx, who, start, type, ext, name ? name : "", rc});
}

/* Builds the answer's list at delivery time and hands it to the statistics callback. */
void deliver_answer(const Answer &a) {
    // The answer carries the handle's id rather than its pointer, so one whose handle was closed
    // while it was under way is counted as dropped, even if a newer handle has the same address.
    Router &r = router();
    r.answers_waiting--;
    auto it = r.handles.find(a.handle_id);
    if (it == r.handles.end()) {
        r.stats.answers_dropped++;
        return;
    }
    ducolib_handle *h = it->second;
    if (h->stats_cb == nullptr) {
        r.stats.answers_unclaimed++;
        return;
    }
    auto *m = new AnswerMessage;
    m->answer = a;
    // An injected read error replaces the read altogether: no counts are taken and no list is
    // built, and ducolib_dfwsm_get_async_cb returns this code to the receiver.
    if (a.read_error != 0) {
        m->rc = a.read_error;
    } else {
        const Call &q = a.read;
        // The read made by send_async was a probe whose counts were thrown away. Reading again
        // here lets the answer show the counters as they stand now, including a counter or filter
        // that has gone since the request, which then gives an error in `rc`.
        ReadResult rr = q.op == Op::page_async
                            ? read_page(q.filter_index, q.who, q.start, q.type, q.ext)
                            : read_by_name(q.filter_index, q.counter_name, q.who, q.type, q.ext);
        m->rc = rr.rc;
        if (rr.rc == 0) {
            m->list = new_list(q.filter_index, rr.entries, 0, q.who, q.type, q.start);
            if (m->list == nullptr) m->rc = ENOMEM;
        }
    }
    // The message must be registered before the callback runs, since ducolib_dfwsm_get_async_cb
    // accepts registered messages only. The registration ends right after the callback, so a
    // receiver can't keep the message pointer and open it later.
    r.answer_messages.insert(m);
    r.stats.answers_delivered++;
    h->stats_cb(h, nullptr, m);
    // The receiver took the list with ducolib_dfwsm_get_async_cb, or it goes with the message.
    if (r.answer_messages.erase(m)) {
        // The list pointer is still set when the receiver did not open the message, or opened it
        // with a null `out`. The registry check keeps a list that was already released from being
        // freed a second time.
        if (m->list != nullptr && r.lists.count(m->list)) free_list(m->list);
        delete m;
    }
}

// Takes a copy of the answer into the queued work, so the caller's Answer may go out of scope. The
// waiting count raised here is taken back by deliver_answer, whatever becomes of the answer.
void queue_answer(const Answer &a, uint64_t delay_usec) {
    Router &r = router();
    r.stats.answers_sent++;
    r.answers_waiting++;
    enqueue(delay_usec, [a] { deliver_answer(a); });
}

/* An answer held back by the reorder fault comes right after the answer queued `delay_usec`
 * from now (same time, queued later). */
void release_held_after(uint64_t delay_usec) {
    Router &r = router();
    if (!r.reorder_held) return;
    // Copy first, then empty the slot: the answer has to outlive the slot it was held in, and an
    // empty slot is what tells the bound timer of hold_for_reorder that nothing is left to do.
    Answer held = *r.reorder_held;
    r.reorder_held.reset();
    r.answers_waiting--; /* counted again by queue_answer */
    // hold_for_reorder counted this answer as sent already. For one held answer, sent goes 0 to 1
    // on holding, back to 0 here and to 1 again in queue_answer, so it is counted once.
    r.stats.answers_sent--;
    queue_answer(held, delay_usec);
}

/* Holds `a` until the next read's answer is queued, or for `bound_usec` at most (then it comes
 * `delay_usec` later, as if sent then). An answer already held goes first. */
void hold_for_reorder(const Answer &a, uint64_t delay_usec, uint64_t bound_usec) {
    Router &r = router();
    // There is one slot, so an answer still held has to leave before the new one is stored, or it
    // would be overwritten and lost.
    release_held_after(delay_usec);
    r.stats.answers_reordered++;
    r.stats.answers_sent++;
    r.answers_waiting++;
    r.reorder_held = a;
    // The token ties the bound timer to this one answer. Say answer 1 is held and then released by
    // the next read, and answer 2 is held after it: the timer of answer 1 still fires, finds token
    // 2 in the router and leaves answer 2 alone.
    uint64_t token = ++r.reorder_token;
    enqueue(bound_usec, [token, delay_usec] {
        Router &rr = router();
        if (rr.reorder_held && rr.reorder_token == token) release_held_after(delay_usec);
    });
}

// Common path of both asynchronous reads. A return of 0 means that the request was accepted, not
// that it will be answered or that the read will succeed; `out` is set to null and stays so,
// because the list arrives with the answer. Each way out goes through `finish`, which records the
// call once with the code returned.
int send_async(Op op, ducolib_handle_t *h, uint32_t fidx, uint8_t who, uint32_t start, uint8_t type,
               uint8_t ext, const char *name, ducolib_msg_list_t **out, void *request) {
    if (out != nullptr) *out = nullptr;
    Router &r = router();
    ducolib_handle *live = checked(
        h, op == Op::page_async ? "ducolib_dfwsm_get_by_index_async" : "..._counter_name_async");
    auto finish = [&](int rc) {
        record_call(op, fidx, who, start, type, ext, name, rc);
        return rc;
    };
    // Bad handles and a missing name are turned away before the fault lookup, so such calls leave
    // the configured faults untouched.
    if (live == nullptr) return finish(EBADF);
    if (op == Op::name_async && name == nullptr) return finish(EINVAL);
    std::optional<Fault> f = fault_hit(op, fidx, who);
    if (f && f->kind == FaultKind::error_at_send) return finish(f->code);
    // What the engine would refuse at once: unknown filters and bad arguments.
    ReadResult probe = op == Op::page_async ? read_page(fidx, who, start, type, ext)
                                            : read_by_name(fidx, name, who, type, ext);
    // ENOENT is refused here only when the filter itself is unknown. A missing counter in a known
    // filter is accepted with 0, and the error comes later with the answer, from the second read
    // in deliver_answer.
    if (probe.rc == EINVAL || (probe.rc == ENOENT && !r.filters.count(fidx)))
        return finish(probe.rc);
    Answer a;
    // `request` is the caller's own pointer. It is carried along untouched and handed back by
    // ducolib_dfwsm_get_async_cb, which is how an answer is matched to its request.
    a.handle_id = live->id;
    a.request = request;
    a.read = Call{op, fidx, who, start, type, ext, name ? name : "", 0};
    uint64_t delay = static_cast<uint64_t>(r.engine.latency_ms) * 1000;
    const uint64_t fault_delay = f ? static_cast<uint64_t>(f->late_ms) * 1000 : 0;
    bool duplicate = false;
    if (f) {
        switch (f->kind) {
            case FaultKind::drop:
                // A dropped answer counts as sent and dropped but does not enter the waiting
                // count, since nothing is queued that could take it out again. The caller sees
                // success and no callback. An answer held for reordering stays held, as this
                // return skips the release at the end.
                r.stats.answers_sent++;
                r.stats.answers_dropped++;
                return finish(0);
            case FaultKind::late:
                // The fault's time replaces the engine latency and is not added to it: with
                // latency_ms 20 and late_ms 500 the answer comes after 500 ms, not 520.
                delay = fault_delay;
                break;
            case FaultKind::status:
                a.status = f->status;
                break;
            case FaultKind::error_at_read:
                // Unlike error_at_send, this lets the call succeed and puts the failure into the
                // answer.
                a.read_error = f->code;
                break;
            case FaultKind::duplicate:
                duplicate = true;
                break;
            case FaultKind::reorder:
                // Returns without queueing: the answer now sits in the reorder slot until the next
                // read's answer is queued or `fault_delay` has passed.
                hold_for_reorder(a, delay, fault_delay);
                return finish(0);
            case FaultKind::error_at_send:
                break;
        }
    }
    queue_answer(a, delay);
    if (duplicate) {
        r.stats.answers_duplicated++;
        // The second copy follows the first by the fault's time: with latency_ms 20 and late_ms 50
        // the two arrive after 20 and 70 ms. Both carry the same `request`, so the receiver sees
        // one request answered twice.
        queue_answer(a, delay + fault_delay);
    }
    // Must come after the queue_answer calls above. With equal delays the order of queueing
    // decides, and the held answer is meant to arrive behind this one.
    release_held_after(delay);
    return finish(0);
}

// Common path of both synchronous reads; the public calls check the handle and `op` first.
// `finish` ends a call refused before it reached the engine, `answered` one that did, and both
// record it once. Faults other than error_at_send and error_at_read do not change a synchronous
// read.
int sync_read(Op op, uint32_t fidx, uint8_t who, uint32_t start, uint8_t type, uint8_t ext,
              const char *name, ducolib_msg_list_t **out) {
    auto finish = [&](int rc) {
        record_call(op, fidx, who, start, type, ext, name, rc);
        return rc;
    };
    if (out == nullptr) return finish(EINVAL);
    *out = nullptr;
    if (op == Op::name && name == nullptr) return finish(EINVAL);
    // From here the read has gone to the engine: it takes the engine's read time whatever it
    // answers, and its counts are those of its start.
    auto answered = [&](int rc) {
        // On the real clock serkad_clock_skip changes nothing, so the read then takes no extra
        // time. On the virtual clock timers that fall due meanwhile stay set and run later, as
        // they would behind a blocking read.
        if (uint32_t ms = router().engine.sync_read_ms; ms != 0)
            serkad_clock_skip(static_cast<uint64_t>(ms) * 1000);
        return finish(rc);
    };
    std::optional<Fault> f = fault_hit(op, fidx, who);
    if (f && f->kind == FaultKind::error_at_send) return answered(f->code);
    ReadResult rr = op == Op::page ? read_page(fidx, who, start, type, ext)
                                   : read_by_name(fidx, name, who, type, ext);
    if (rr.rc != 0) return answered(rr.rc);
    ducolib_msg_list *list = new_list(fidx, rr.entries, 0, who, type, start);
    if (list == nullptr) return answered(ENOMEM);
    // The read itself still returns 0 with a list. The error shows when the caller unpacks that
    // list with ducolib_dfwsm_list_get_counters.
    if (f && f->kind == FaultKind::error_at_read) list->unpack_error = f->code;
    *out = list;
    return answered(0);
}

// Compares the pointer with the live lists and does not look into it, so a released list can be
// recognised without reading its memory. Null gives null without a report.
ducolib_msg_list *checked_list(ducolib_msg_list_t *list, const char *op) {
    if (list == nullptr) return nullptr;
    if (router().lists.count(list) == 0) {
        report(std::string(op) + ": unknown or released message list " + ptr_text(list));
        return nullptr;
    }
    return list;
}

}  // namespace

extern "C" {

/* ---- Handles ---- */

ducolib_handle_t *ducolib_open(int client) {
    if (ducolib_nft::active()) return ducolib_nft::api::open(client);

    // Failure is a null handle with the reason in errno: EINVAL for any client but
    // DUCOLIB_OPEN_FW, or the code of an injected fault.
    if (client != DUCOLIB_OPEN_FW) {
        errno = EINVAL;
        return nullptr;
    }
    if (auto f = fault_hit(Op::open)) {
        errno = f->code;
        return nullptr;
    }
    return open_handle(client);
}

void ducolib_close(ducolib_handle_t *h) {
    if (ducolib_nft::active()) return ducolib_nft::api::close(h);

    // A second close of the same handle finds it gone from the registry, is reported and does
    // nothing more.
    if (ducolib_handle *live = checked(h, "ducolib_close")) close_handle(live);
}

void set_rtsock_slave_mode(ducolib_handle_t *h) {
    if (ducolib_nft::active()) return ducolib_nft::api::set_slave_mode(h);

    if (ducolib_handle *live = checked(h, "set_rtsock_slave_mode")) live->slave = true;
}

void ducolib_set_used_by_stats(ducolib_handle_t *h, int on) {
    if (ducolib_nft::active()) return ducolib_nft::api::set_used_by_stats(h, on);

    if (ducolib_handle *live = checked(h, "ducolib_set_used_by_stats")) live->used_by_stats = on;
}

int ducolib_set_async_context(ducolib_handle_t *h, evContext ctx) {
    if (ducolib_nft::active()) return ducolib_nft::api::set_async_context(h, ctx);

    ducolib_handle *live = checked(h, "ducolib_set_async_context");
    if (live == nullptr) return fail_register(EBADF);
    if (auto f = fault_hit(Op::set_context)) return fail_register(f->code);
    live->context = ctx;
    // Kept beside the context so that having set one need not be worked out from the context's
    // value.
    live->has_context = true;
    return 0;
}

int ducolib_set_async_mode(ducolib_handle_t *h, int mode) {
    if (ducolib_nft::active()) return ducolib_nft::api::set_async_mode(h, mode);

    ducolib_handle *live = checked(h, "ducolib_set_async_mode");
    if (live == nullptr) return fail_register(EBADF);
    // DUCOLIB_ASYNC_MODE_IDL is the one mode accepted; another leaves the handle's mode as it was.
    if (mode != DUCOLIB_ASYNC_MODE_IDL) return fail_register(EINVAL);
    if (auto f = fault_hit(Op::set_mode)) return fail_register(f->code);
    live->async_mode = mode;
    return 0;
}

/* ---- Registration ---- */

int ducolib_dfwstatsm_async_register(ducolib_handle_t *h, int, ducolib_stats_cb_t cb) {
    if (ducolib_nft::active()) return ducolib_nft::api::register_stats(h, cb);

    ducolib_handle *live = checked(h, "ducolib_dfwstatsm_async_register");
    if (live == nullptr) return fail_register(EBADF);
    if (cb == nullptr) return fail_register(EINVAL);
    if (auto f = fault_hit(Op::register_stats)) return fail_register(f->code);
    live->stats_cb = cb;
    return 0;
}

int ducolib_dfwm_async_register(ducolib_handle_t *h, int, ducolib_idl_cb_t cb) {
    if (ducolib_nft::active()) return ducolib_nft::api::register_dfwm(h, cb);

    ducolib_handle *live = checked(h, "ducolib_dfwm_async_register");
    if (live == nullptr) return fail_register(EBADF);
    // As with the statistics callback, null is refused before the fault lookup and the handle
    // keeps the callback it had.
    if (cb == nullptr) return fail_register(EINVAL);
    if (auto f = fault_hit(Op::register_dfwm)) return fail_register(f->code);
    live->dfwm_cb = cb;
    return 0;
}

int ducolib_gencfg_async_register(ducolib_handle_t *h, int, ducolib_idl_cb_t cb) {
    if (ducolib_nft::active()) return ducolib_nft::api::register_gencfg(h, cb);

    ducolib_handle *live = checked(h, "ducolib_gencfg_async_register");
    if (live == nullptr) return fail_register(EBADF);
    if (cb == nullptr) return fail_register(EINVAL);
    if (auto f = fault_hit(Op::register_gencfg)) return fail_register(f->code);
    live->gencfg_cb = cb;
    return 0;
}

int rts_filter_parse(const char *path, uint8_t *buf, size_t size) {
    // Failures come back as errno codes, not as -1. A buffer below RTS_FILTER_BUF_SIZE is refused
    // whatever the filter's length, before the file is opened.
    if (path == nullptr || buf == nullptr) return EINVAL;
    if (size < RTS_FILTER_BUF_SIZE) return ENOBUFS;
    if (auto f = fault_hit(Op::filter_parse)) return f->code;
    // The file is a plain file of the caller's; never follow a link or read a device.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, because the trace call may change errno before it is returned.
        int e = errno;
        daemon_trace(serkad_dtf_options, 4, 0, "rts_filter_parse: cannot open %s: %s", path,
                     std::strerror(e));
        return e;
    }
    // Zeroed so that a failed fstat leaves a mode that is no regular file; the branch below then
    // gives EINVAL. A regular file of 4096 bytes is accepted, one of 4097 gives EFBIG.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) {
        int e = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
        close(fd);
        daemon_trace(serkad_dtf_options, 4, 0, "rts_filter_parse: %s: not a filter file (%s)", path,
                     std::strerror(e));
        return e;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    // One read of the size seen by fstat. If the file has shrunk since, the text is cut to what
    // was read; an empty file skips the read and goes to compile_filter as empty text.
    ssize_t got = text.empty() ? 0 : read(fd, text.data(), text.size());
    close(fd);
    if (got < 0) return errno;
    text.resize(static_cast<size_t>(got));
    std::string error;
    int rc = compile_filter(text, buf, size, error);
    if (rc != 0)
        daemon_trace(serkad_dtf_options, 4, 0, "rts_filter_parse: %s: %s", path, error.c_str());
    return rc;
}

// Returns the code itself, unlike the callback registrations above. A registration without the
// parsed flag removes the filter set before; one with it replaces that filter, but only after the
// new code has passed its check, so a failing call leaves the old filter in place.
int ducolib_async_register_filters(ducolib_handle_t *h, const uint8_t *registration) {
    if (ducolib_nft::active()) return ducolib_nft::api::register_filters(h, registration);

    ducolib_handle *live = checked(h, "ducolib_async_register_filters");
    if (live == nullptr) return EBADF;
    if (registration == nullptr) return EINVAL;
    if (auto f = fault_hit(Op::register_filters)) return f->code;
    uint32_t flags = rec_get32(registration, FILTER_REG_FLAGS_OFF);
    if ((flags & FILTER_REG_FLAG_PARSED) == 0) {
        live->message_filter.clear();
        return 0;
    }
    const auto *code =
        static_cast<const uint8_t *>(zurn_ptr(rec_get32(registration, FILTER_REG_TLV_OFF)));
    size_t len = check_compiled(code, RTS_FILTER_BUF_SIZE);
    if (len == 0) return EINVAL;
    // The code is copied into the handle, so the caller may reuse or release its buffer after the
    // call.
    live->message_filter.assign(code, code + len);
    return 0;
}

/* ---- Filter headers ---- */

int ducolib_dfw_get_fheader_by_index(ducolib_handle_t *h, uint32_t index, int op, uint8_t *header) {
    if (ducolib_nft::active()) return ducolib_nft::api::get_fheader_by_index(h, index, op, header);

    Router &r = router();
    auto finish = [&](int rc) {
        record_call(Op::fheader, index, 0, 0, 0, 0, nullptr, rc);
        return rc;
    };
    if (checked(h, "ducolib_dfw_get_fheader_by_index") == nullptr) return finish(EBADF);
    if (header == nullptr || op != DUCOLIB_FHDR_NEXT) return finish(EINVAL);
    // The fetch fills these fields with new storage, so a pointer still in them would be lost. It
    // is reported and the fetch goes on; callers are expected to run ducolib_free_dfh_var on a
    // header before using it again.
    for (size_t off : {DFW_FHDR_NAME_OFF, DFW_FHDR_PTR2_OFF, DFW_FHDR_PTR3_OFF}) {
        uint32_t p = rec_get32(header, off);
        if (p != 0)
            report("ducolib_dfw_get_fheader_by_index: header pointer at offset " +
                   std::to_string(off) + " not null before the fetch" +
                   (r.header_names.count(static_cast<uint8_t *>(zurn_ptr(p)))
                        ? " (its storage was never released)"
                        : ""));
    }
    if (auto f = fault_hit(Op::fheader, index)) return finish(f->code);
    // Looks for the next filter, not the one named. With filters 3 and 7, index 0 gives 3, index 3
    // gives 7 and index 7 gives ENOENT, which is how a walk ends. An index that has no filter,
    // such as 5, works as a starting point too.
    auto it = r.filters.upper_bound(index);
    if (it == r.filters.end()) return finish(ENOENT);
    const LiveFilter &f = it->second;
    fill_header(header, HeaderFields{f.name, f.index, f.enhanced, f.template_index}, true);
    return finish(0);
}

int ducolib_dfwfhm_decode(const uint8_t *blob, uint32_t len, uint8_t *header) {
    if (ducolib_nft::active()) return ducolib_nft::api::fhm_decode(blob, len, header);

    if (header == nullptr) return EINVAL;
    if (auto f = fault_hit(Op::fhm_decode)) return f->code;
    HeaderFields fields;
    uint8_t flags[3];
    // The blob is decoded into locals first, so a malformed one returns its error with the
    // caller's header unchanged.
    if (int rc = decode_header_blob(blob, len, fields, flags); rc != 0) return rc;
    for (size_t off : {DFW_FHDR_NAME_OFF, DFW_FHDR_PTR2_OFF, DFW_FHDR_PTR3_OFF}) {
        // Less strict than the fetch by index: a leftover value is reported only when it points to
        // header storage that is still live.
        if (router().header_names.count(static_cast<uint8_t *>(zurn_ptr(rec_get32(header, off)))))
            report(
                "ducolib_dfwfhm_decode: decoding into a header whose storage was never released");
    }
    fill_header(header, fields, true);
    header[DFW_FHDR_FLAGS_A_OFF] = flags[0];
    header[DFW_FHDR_FLAGS_B_OFF] = flags[1];
    header[DFW_FHDR_FLAGS_C_OFF] = flags[2];
    return 0;
}

void ducolib_free_dfh_var(uint8_t *header) {
    if (ducolib_nft::active()) return ducolib_nft::api::free_dfh_var(header);

    if (header == nullptr) return;
    Router &r = router();
    for (size_t off : {DFW_FHDR_NAME_OFF, DFW_FHDR_PTR2_OFF, DFW_FHDR_PTR3_OFF}) {
        auto *p = static_cast<uint8_t *>(zurn_ptr(rec_get32(header, off)));
        if (p == nullptr) continue;
        // Storage is freed only if the registry knew it; a stranger is reported and left alone.
        // Either way the field is cleared below, so a second call on the same header finds nulls
        // and does nothing, while releasing a copy of that header is reported.
        if (r.header_names.erase(p))
            zurn_free(p, 1);
        else
            report("ducolib_free_dfh_var: header storage " + ptr_text(p) +
                   " unknown or released twice");
        rec_put32(header, off, 0);
    }
}

uint8_t *ducolib_dfwfsm_decode(const uint8_t *msg) {
    if (ducolib_nft::active()) return ducolib_nft::api::fsm_decode(msg);

    if (msg == nullptr) return nullptr;
    if (fault_hit(Op::fsm_decode)) return nullptr;
    // Anything but a filter-state notification gives null, the same result as an injected fault or
    // a failed allocation; the caller can't tell them apart.
    if (msg[IDL_MSG_KIND_OFF] != IDL_KIND_GENCFG || msg[49] != 1) return nullptr;
    // The record is a separate zeroed block holding copied values, so it does not depend on the
    // notification and remains usable after ducolib_msg_idl_release.
    auto *rec =
        static_cast<uint8_t *>(zurn_malloc(kZurnFstate, 0, 1, DFW_FSTATE_SIZE, __FILE__, __LINE__));
    if (rec == nullptr) return nullptr;
    rec_put16(rec, 0, 1);
    rec_put16(rec, 2, DFW_FSTATE_SIZE);
    rec_put32(rec, DFW_FSTATE_INDEX_OFF, rec_get32(msg, 44));
    rec[DFW_FSTATE_STATE_OFF] = msg[48];
    return rec;
}

void ducolib_msg_idl_release(ducolib_handle_t *h, uint8_t *msg, void *ctx) {
    if (ducolib_nft::active()) return ducolib_nft::api::msg_idl_release(h, msg, ctx);

    Router &r = router();
    auto it = r.messages.find(msg);
    if (it == r.messages.end()) {
        report("ducolib_msg_idl_release: notification " + ptr_text(msg) +
               " released twice or never delivered");
        return;
    }
    Delivered &d = it->second;
    auto hit = r.handles.find(d.handle_id);
    // A wrong handle or context is a caller's mistake worth a report, but the notification is
    // released all the same, so that it does not leak.
    if (hit == r.handles.end() || hit->second != h)
        report("ducolib_msg_idl_release: notification " + ptr_text(msg) +
               " released on another handle than it came on");
    if (ctx != d.ctx)
        report("ducolib_msg_idl_release: notification " + ptr_text(msg) +
               " released with another context than it came with");
    // The parts go before the registry entry, because `d` refers into that entry and is gone once
    // it is erased.
    for (void *p : d.parts) zurn_free(p, 1);
    r.messages.erase(it);
    zurn_free(msg, 1);
}

/* ---- Statistics reads ---- */

int ducolib_dfwsm_get_by_index(ducolib_handle_t *h, uint32_t filter_index, uint8_t who, int op,
                               uint32_t start, uint8_t type, uint8_t ext_flag,
                               ducolib_msg_list_t **out) {
    if (ducolib_nft::active())
        return ducolib_nft::api::get_by_index(h, filter_index, who, op, start, type, ext_flag, out);

    if (out) *out = nullptr;
    // These early refusals record the call themselves, since sync_read, which records the others,
    // is not reached. They take no engine time.
    if (checked(h, "ducolib_dfwsm_get_by_index") == nullptr) {
        record_call(Op::page, filter_index, who, start, type, ext_flag, nullptr, EBADF);
        return EBADF;
    }
    if (op != DUCOLIB_DFWSM_GET) {
        record_call(Op::page, filter_index, who, start, type, ext_flag, nullptr, EINVAL);
        return EINVAL;
    }
    return sync_read(Op::page, filter_index, who, start, type, ext_flag, nullptr, out);
}

int ducolib_dfwsm_get_by_index_async(ducolib_handle_t *h, uint32_t filter_index, uint8_t who,
                                     int op, uint32_t start, uint8_t type, uint8_t ext_flag,
                                     ducolib_msg_list_t **out, void *request) {
    if (ducolib_nft::active())
        return ducolib_nft::api::get_by_index_async(h, filter_index, who, op, start, type, ext_flag,
                                                    out, request);

    // Only `op` is checked here; send_async checks the handle and records the result.
    if (op != DUCOLIB_DFWSM_GET) {
        if (out) *out = nullptr;
        record_call(Op::page_async, filter_index, who, start, type, ext_flag, nullptr, EINVAL);
        return EINVAL;
    }
    return send_async(Op::page_async, h, filter_index, who, start, type, ext_flag, nullptr, out,
                      request);
}

int ducolib_dfwsm_get_by_filter_index_counter_name(ducolib_handle_t *h, uint32_t filter_index,
                                                   const char *counter_name, uint8_t who,
                                                   uint8_t type, ducolib_msg_list_t **out, int,
                                                   uint8_t ext_flag, int) {
    if (ducolib_nft::active())
        return ducolib_nft::api::get_by_name(h, filter_index, counter_name, who, type, out,
                                             ext_flag);

    if (out) *out = nullptr;
    if (checked(h, "ducolib_dfwsm_get_by_filter_index_counter_name") == nullptr) {
        record_call(Op::name, filter_index, who, 0, type, ext_flag, counter_name, EBADF);
        return EBADF;
    }
    // A read by name has no start position, so 0 stands in the call record and in the list.
    return sync_read(Op::name, filter_index, who, 0, type, ext_flag, counter_name, out);
}

int ducolib_dfwsm_get_by_filter_index_counter_name_async(ducolib_handle_t *h, uint32_t filter_index,
                                                         const char *counter_name, uint8_t who,
                                                         uint8_t type, ducolib_msg_list_t **out,
                                                         uint8_t ext_flag, void *request) {
    if (ducolib_nft::active())
        return ducolib_nft::api::get_by_name_async(h, filter_index, counter_name, who, type, out,
                                                   ext_flag, request);

    return send_async(Op::name_async, h, filter_index, who, 0, type, ext_flag, counter_name, out,
                      request);
}

// Meant to be called from within the statistics callback, since deliver_answer withdraws the
// message as soon as that returns. A return of 0 does not speak for `status`, which the caller has
// to look at separately.
int ducolib_dfwsm_get_async_cb(ducolib_handle_t *h, void *msg, ducolib_msg_list_t **out, int,
                               uint16_t *status, void **request) {
    if (ducolib_nft::active()) return ducolib_nft::api::get_async_cb(h, msg, out, status, request);

    Router &r = router();
    if (out) *out = nullptr;
    auto *m = static_cast<AnswerMessage *>(msg);
    if (msg == nullptr || r.answer_messages.count(m) == 0) {
        report("ducolib_dfwsm_get_async_cb: unknown answer message " + ptr_text(msg));
        return EINVAL;
    }
    auto hit = r.handles.find(m->answer.handle_id);
    if (hit == r.handles.end() || hit->second != h)
        report("ducolib_dfwsm_get_async_cb: answer opened on another handle than it came on");
    // Set before the error return, so that the caller can still tell which request has failed.
    if (status) *status = m->answer.status;
    if (request) *request = m->answer.request;
    if (m->rc != 0) return m->rc;
    if (m->opened) return 0;  // the list was handed out already
    m->opened = true;
    // Taking the list makes the caller its owner, to be released with ducolib_msg_list_free. With
    // a null `out` the list stays in the message and is freed with it, and the message still
    // counts as opened.
    if (out) {
        *out = m->list;
        m->list = nullptr;
    }
    return 0;
}

/* ---- Message lists ---- */

uint8_t *ducolib_msg_list_get_by_index(ducolib_msg_list_t *list, int position) {
    if (ducolib_nft::active()) return ducolib_nft::api::list_get_by_index(list, position);

    ducolib_msg_list *l = checked_list(list, "ducolib_msg_list_get_by_index");
    if (l == nullptr || position < 0 || static_cast<uint32_t>(position) >= l->count) return nullptr;
    // Points to the list's own message, not a copy, so it must not be used after the list is
    // released.
    return l->msgs[position];
}

int ducolib_dfwsm_list_get_counters(ducolib_handle_t *, ducolib_msg_list_t *list, uint8_t **array,
                                    uint32_t *bytes) {
    if (ducolib_nft::active()) return ducolib_nft::api::list_get_counters(list, array, bytes);

    // Cleared before the checks, so that after any failure the caller holds a null array and a
    // length of 0.
    if (array) *array = nullptr;
    if (bytes) *bytes = 0;
    if (array == nullptr || bytes == nullptr) return EINVAL;
    ducolib_msg_list *l = checked_list(list, "ducolib_dfwsm_list_get_counters");
    if (l == nullptr) return EINVAL;
    // Set by a synchronous read that met an error_at_read fault; asking again for the same list
    // gives the same error.
    if (l->unpack_error != 0) return l->unpack_error;
    // The list's filter, so that a fault of one filter's reads hits the unpacking of its lists.
    std::optional<uint32_t> fidx;
    if (l->count > 0) fidx = rec_get32(l->msgs[0], DFW_STATS_MSG_FILTER_INDEX_OFF);
    if (auto f = fault_hit(Op::list_counters, fidx)) return f->code;
    // The entries of every message, copied once into the array.
    size_t size = 0;
    for (uint32_t m = 0; m < l->count; m++)
        size += size_t{rec_get32(l->msgs[m], 20)} * DFW_CNTR_STATS_SIZE;
    // A list without entries still gets a one-byte block: the array is then non-null with a length
    // of 0, and has to be released with ducolib_msg_free like any other.
    auto *a = static_cast<uint8_t *>(
        zurn_malloc(kZurnArray, 0, 1, size == 0 ? 1 : size, __FILE__, __LINE__));
    if (a == nullptr) return ENOMEM;
    size_t at = 0;
    for (uint32_t m = 0; m < l->count; m++) {
        // Each message's entries follow those of the one before without a gap. With messages of 3
        // and 2 entries, the second is copied to offset 3 * DFW_CNTR_STATS_SIZE and the total is 5
        // times that size.
        const size_t n = size_t{rec_get32(l->msgs[m], 20)} * DFW_CNTR_STATS_SIZE;
        if (n != 0) std::memcpy(a + at, l->msgs[m] + ducolib_stats_list::kStatsHead, n);
        at += n;
    }
    // Registered so that ducolib_msg_free can tell it from an unknown pointer. The array is a
    // copy, so the list may be released before it.
    router().arrays.insert(a);
    *array = a;
    *bytes = static_cast<uint32_t>(size);
    return 0;
}

void ducolib_msg_free(ducolib_handle_t *, void *array) {
    if (ducolib_nft::active()) return ducolib_nft::api::msg_free(array);

    if (array == nullptr) return;
    Router &r = router();
    // Erasing from the registry first is what catches a second release: the pointer is no longer
    // found, and the block is not freed again.
    if (r.arrays.erase(static_cast<uint8_t *>(array)) == 0) {
        report("ducolib_msg_free: counter array " + ptr_text(array) + " unknown or released twice");
        return;
    }
    zurn_free(array, 1);
}

void ducolib_msg_list_free(ducolib_handle_t *, ducolib_msg_list_t *list) {
    if (ducolib_nft::active()) return ducolib_nft::api::msg_list_free(list);

    if (list == nullptr) return;
    if (ducolib_msg_list *l = checked_list(list, "ducolib_msg_list_free")) free_list(l);
}

/* ---- Helpers ---- */

void check_rtsock_rc(const char *name, int code, const char *tag) {
    if (ducolib_nft::active()) return ducolib_nft::api::check_rc(name, code, tag);

    // May be called after each library call without testing the code first: 0 is neither counted
    // nor traced.
    if (code == 0) return;
    router().stats.check_rtsock_reports++;
    daemon_trace(serkad_dtf_options, 4, 0, "check_rtsock_rc: %s: %s: routing socket error %d (%s)",
                 name ? name : "(null)", tag ? tag : "(null)", code, std::strerror(code));
}

int wait_too_long(const serkad_time_t *start, const serkad_time_t *end, uint32_t *diff_ms) {
    if (ducolib_nft::active()) return ducolib_nft::api::wait_too_long(start, end, diff_ms);

    if (start == nullptr || end == nullptr) return 0;
    // Widened before the multiplication, as a 32-bit product of seconds and 1000000 would wrap
    // after 4294 s.
    uint64_t s = static_cast<uint64_t>(start->tv_sec) * 1000000u + start->tv_usec;
    uint64_t e = static_cast<uint64_t>(end->tv_sec) * 1000000u + end->tv_usec;
    // Whole milliseconds, rounded down, and 0 when the end is not after the start. From 10 s
    // 999000 us to 11 s 1500 us is 2500 us, which gives 2 ms; with slow_read_ms 2 that is not yet
    // too long, as the limit has to be exceeded.
    uint64_t ms = e > s ? (e - s) / 1000 : 0;
    // The reported figure is capped at what 32 bits hold, while the comparison below uses the full
    // value. With a null time the function returns earlier and leaves `diff_ms` unwritten.
    if (diff_ms) *diff_ms = ms > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(ms);
    return ms > router().engine.slow_read_ms;
}

void trace_rtsock_tmo(const char *name, uint32_t diff_ms) {
    daemon_trace(serkad_dtf_options, 4, 0, "trace_rtsock_tmo: %s: routing socket read took %u ms",
                 name ? name : "(null)", diff_ms);
}

int dfwlib_sync_counter_names_from_kernel(void) {
    // The kernel-firewall backend answers 1 whatever the simulated router's setting says.
    if (ducolib_nft::active()) return 1;

    return router().sync_names;
}

}  // extern "C"
