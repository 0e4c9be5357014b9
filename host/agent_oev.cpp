/*
 * agent_oev.cpp: the index-value calls (snmpEntry_get_oev, snmpEntry_next_oev,
 * snmpEntry_continue_oev) and held answers.
 *
 * Invariants: every handler call gets a fresh context; a context that the lookup returns is
 * held: it stays allocated and live until it is continued or its guard timer answers genErr,
 * whichever comes first, and then never answers again. A freed held context stays in a
 * quarantine for a while, so that a late continue with its pointer finds memory that is not
 * live and is refused, rather than another request's context. A resume re-checks that the
 * request still exists; answers for a cancelled request are dropped.
 */
#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "agent_internal.h"
#include "agent_stats.h"
#include "evlib.h"
#include "host_internal.h"
#include "serkad.h"
#include "serkad_agent.h"
#include "serkad_host.h"

namespace {

using serkad::agent::Oid;
using serkad::agent::RequestId;
using serkad::agent::detail::Varbind;
using serkad::agent::detail::VbState;

// One context of a handler call. Exactly one owner has it at a time: the call itself, g_holds
// while the answer is held, then g_quarantine, then g_spare. Passing it on moves only the
// unique_ptr, so the address of oev that the module got stays the same throughout.
struct Hold {
    snmp_oev_t oev;  // the module's pointer
    uint64_t id = 0;
    RequestId request = 0;
    // Index and gen rather than pointers: the request may be gone by the time the answer comes,
    // and a slot that has started again has a higher gen and must not take this answer.
    std::vector<std::pair<uint32_t, uint32_t>> vbs;  // index in the request, its gen
    Oid row;                                         // the held row's instance, when named
    bool next = false;
    snmp_oev_entry_to_oev_t entry_to_oev = nullptr;
    snmp_oev_value_t value = nullptr;
    evTimerID timer{};
    uint64_t held_at = 0;  // clock, µs
};

constexpr size_t kQuarantine = 1024;

// Keyed by the address given to the module, while g_hold_by_id serves the guard timer. The two
// maps must change together, as park, take_hold and reset_holds do.
std::unordered_map<const snmp_oev_t *, std::unique_ptr<Hold>> g_holds;
std::unordered_map<uint64_t, const snmp_oev_t *> g_hold_by_id;
std::deque<std::unique_ptr<Hold>> g_quarantine;
// Not set back by reset_holds, so an id is not used twice; 0 marks a context that was never held.
uint64_t g_next_hold = 1;
uint64_t g_expired = 0;
uint32_t g_guard_seconds = 30;
// Expired held answers are logged, at most ten lines a minute.
serkad::internal::LogLimit g_expired_limit{10, 60ull * 1000000};
Hold *g_in_next_lookup = nullptr;  // the context of the next lookup now running

// The varbinds a hold still answers: those held by it and not started again since.
std::vector<Varbind *> held_by(ns_agent_req &req, const Hold &h) {
    std::vector<Varbind *> out;
    for (auto [i, gen] : h.vbs) {
        // The index needs no check as long as the request was found by the hold's id, because a
        // request's varbinds are never resized after submit.
        Varbind &vb = req.vbs[i];
        if (vb.gen == gen && vb.state == VbState::Held) out.push_back(&vb);
    }
    return out;
}

// The instances of the rows last answered or named by next lookups, with their contexts: a
// walk asks for the row after the one it was just given, so its query is found here and is
// not decoded again. Each context is the one decoding its instance gives (the instance is
// made from the context's own key, and a complete key decodes to itself with only the rows
// after it asked for), so using it changes no answer.
struct DecodedRow {
    const uint32_t *descriptor = nullptr;
    uint32_t len = 0;
    ns_oid_t inst[NS_OID_MAX];
    snmp_oev_t oev;
};
constexpr size_t kDecodedRows = 8;  // walks interleaved in one request (GETBULK columns)
std::array<DecodedRow, kDecodedRows> g_decoded;
size_t g_decoded_next = 0;

void remember_row(const snmp_oev_t &oev, const ns_oid_t *inst, int n) {
    if (n <= 0 || n > NS_OID_MAX) return;
    DecodedRow &d = g_decoded[g_decoded_next++ % kDecodedRows];
    d.descriptor = oev.descriptor;
    d.len = static_cast<uint32_t>(n);
    std::copy(inst, inst + n, d.inst);
    d.oev = oev;
    d.oev.hold = nullptr;
}

// Newest first: a walk's query is usually the row remembered last. Rows of one table share
// long prefixes, so each one is compared from its last sub-identifier.
const DecodedRow *decoded_row(const uint32_t *descriptor, const ns_oid_t *oid, uint32_t len) {
    if (len == 0) return nullptr;
    for (size_t k = 1; k <= kDecodedRows; ++k) {
        const DecodedRow &d = g_decoded[(g_decoded_next - k) % kDecodedRows];
        if (d.descriptor == descriptor && d.len == len &&
            std::equal(std::reverse_iterator(oid + len), std::reverse_iterator(oid),
                       std::reverse_iterator(d.inst + len)))
            return &d;
    }
    return nullptr;
}

// Contexts no answer refers to any more, ready for the next handler call: a call that is
// answered at once allocates none.
constexpr size_t kSpareMax = 64;
std::vector<std::unique_ptr<Hold>> g_spare;

// When the spares are full, h still owns the context on return and frees it.
void recycle(std::unique_ptr<Hold> h) {
    if (g_spare.size() < kSpareMax) g_spare.push_back(std::move(h));
}

// Gives a context that was not held back to the spares when the call ends.
struct SpareOnExit {
    // A reference to the caller's pointer: once park has taken the context, the pointer is null
    // and the destructor does nothing. It must be declared after that pointer, so that it is
    // destroyed first.
    std::unique_ptr<Hold> &h;
    ~SpareOnExit() {
        if (h) recycle(std::move(h));
    }
};

// First in, first out: with 1024 contexts waiting, the next one makes 1025 and the oldest becomes
// a spare, open to reuse by a new call.
void retire(std::unique_ptr<Hold> h) {
    g_quarantine.push_back(std::move(h));
    if (g_quarantine.size() > kQuarantine) {
        recycle(std::move(g_quarantine.front()));
        g_quarantine.pop_front();
    }
}

// Only compares the pointer and does not read through it, so one that is no longer held just
// yields null. Continue and the guard timer both take the hold here, and whichever comes first
// removes it from both maps; that is what limits a hold to one answer.
std::unique_ptr<Hold> take_hold(const snmp_oev_t *oev) {
    auto it = g_holds.find(oev);
    if (it == g_holds.end()) return nullptr;
    std::unique_ptr<Hold> h = std::move(it->second);
    g_holds.erase(it);
    g_hold_by_id.erase(h->id);
    return h;
}

// Only sets a flag in each answer: error for a failure, otherwise no_instance. The varbind's state
// is left for settle.
void answer_all(const std::vector<Varbind *> &group, bool error) {
    for (Varbind *vb : group) (error ? vb->answer.error : vb->answer.no_instance) = true;
}

// Get: the value of each varbind from the entry.
void answer_get(ns_agent_req &req, const std::vector<Varbind *> &group, void *entry,
                snmp_oev_value_t value) {
    // Each varbind is judged alone: a query that is too long or a value callback that fails marks
    // that varbind, and the rest of the group still gets its values.
    for (Varbind *vb : group) {
        if (vb->query.size() > NS_OID_MAX) {
            vb->answer.too_long = true;
            continue;
        }
        if (value(vb->pub.column, &req, &vb->pub, entry) != 0) vb->answer.error = true;
    }
}

// Get-next: the entry's instance, then the value of each varbind.
void answer_next(ns_agent_req &req, const std::vector<Varbind *> &group, void *entry,
                 snmp_oev_t &oev, snmp_oev_entry_to_oev_t entry_to_oev, snmp_oev_value_t value) {
    uint8_t key[serkad::agent::detail::kKeyMax];
    size_t key_len = 0;
    ns_oid_t inst[serkad::agent::detail::kKeyMax];
    int n = 0;
    if (entry_to_oev(entry, &oev) == 0 &&
        serkad::agent::detail::oev_key(oev, key, sizeof key, key_len))
        n = key2oidc(key, key_len, inst, std::size(inst), oev.descriptor);
    if (n <= 0) {
        answer_all(group, true);
        return;
    }
    remember_row(oev, inst, n);
    for (Varbind *vb : group) {
        vb->answer.has_instance = true;
        vb->answer.instance.assign(inst, inst + n);
        if (vb->object.size() + static_cast<size_t>(n) > NS_OID_MAX) {
            vb->answer.too_long = true;  // passed over without asking for its value
            continue;
        }
        if (value(vb->pub.column, &req, &vb->pub, entry) != 0) vb->answer.error = true;
    }
}

// Rebuilds the public list from the varbinds still held. If slots 0, 1 and 2 were held and 1 has
// started again, the list becomes 0, 2, null, so a value callback that follows next cannot reach
// slot 1.
void relink(const std::vector<Varbind *> &group) {
    for (size_t i = 0; i < group.size(); ++i)
        group[i]->pub.next = i + 1 < group.size() ? &group[i + 1]->pub : nullptr;
}

// The timer carries the hold's id, not its address, so a firing for a hold already taken finds
// nothing and returns.
void guard_fired(evContext, void *uap, struct timespec, struct timespec) {
    auto it = g_hold_by_id.find(reinterpret_cast<uintptr_t>(uap));
    if (it == g_hold_by_id.end()) return;
    std::unique_ptr<Hold> h = take_hold(it->second);
    ++g_expired;
    serkad::stats::note_held_end(serkad_clock_now_usec() - h->held_at);
    daemon_trace(serkad_dtf_options, 4, 0,
                 "%s: held answer not continued within %u s, answering genErr", "agent_guard",
                 g_guard_seconds);
    ns_agent_req *req = serkad::agent::detail::find_request(h->request);
    uint64_t left_out = 0;
    if (g_expired_limit.allow(&left_out)) {
        const std::string first =
            req != nullptr && !h->vbs.empty() && h->vbs[0].first < req->vbs.size()
                ? serkad::agent::oid_to_string(req->vbs[h->vbs[0].first].query)
                : std::string("(request gone)");
        serkad_log(
            SERKAD_LOG_WARNING,
            "held answer expired: not continued within %u s, answered genErr (%s %s, %zu "
            "varbinds)%s",
            g_guard_seconds, h->next ? "GET-NEXT" : "GET", first.c_str(), h->vbs.size(),
            left_out ? (" (" + std::to_string(left_out) + " more expired unlogged)").c_str() : "");
    }
    if (req != nullptr) {
        for (Varbind *vb : held_by(*req, *h)) {
            // Held varbinds accept no answers and settle expects InCall, so the state changes
            // before the error is set.
            vb->state = VbState::InCall;
            serkad::agent::detail::clear_answer(vb->answer);
            vb->answer.error = true;
            serkad::agent::detail::settle(*req, *vb);
        }
        // Runs at once, since this is already a call from the event loop. It may free the request,
        // so req must not be used after it.
        serkad::agent::detail::run(*req);
    }
    retire(std::move(h));
}

// Holds the group's answer on the context; false when no guard timer could be set.
bool park(std::unique_ptr<Hold> h, ns_agent_req &req, const std::vector<Varbind *> &group) {
    // Everything that can fail comes before the varbinds change state: without a timer they are
    // still InCall, and the caller can answer them with an error.
    h->id = g_next_hold++;
    h->request = req.id;
    for (Varbind *vb : group) h->vbs.emplace_back(vb->index, vb->gen);
    h->oev.hold = h.get();
    struct timespec due =
        __evAddTime(__evNowTime(), __evConsTime(static_cast<time_t>(g_guard_seconds), 0));
    // The timer gets the id in its pointer argument, and the zero interval makes it fire once.
    if (__evSetTimer(global_ctx, guard_fired,
                     reinterpret_cast<void *>(static_cast<uintptr_t>(h->id)), due,
                     __evConsTime(0, 0), &h->timer) != 0) {
        logging_event(SERKAD_LOG_ERR, "SNMP_EVLIB_FAILURE", 0,
                      "SNMP_EVLIB_FAILURE: %s: cannot set the guard timer of a held answer",
                      "snmpEntry_oev");
        retire(std::move(h));  // the module may still hold its pointer
        return false;
    }
    for (Varbind *vb : group) {
        vb->state = VbState::Held;
        vb->held_row.clear();
        // The row is known only when the lookup named it with snmpEntry_hold_row. Otherwise, or
        // when the full OID would be too long, held_row stays empty. The size is tested per
        // varbind because each has its own object.
        if (!h->row.empty() && vb->object.size() + h->row.size() <= NS_OID_MAX) {
            vb->held_row = vb->object;
            vb->held_row.insert(vb->held_row.end(), h->row.begin(), h->row.end());
        }
    }
    h->held_at = serkad_clock_now_usec();
    serkad::stats::note_held();
    g_hold_by_id.emplace(h->id, &h->oev);
    // The address is read while h still owns the context; moving the pointer into the map does not
    // move the Hold, so the key stays valid.
    const snmp_oev_t *key = &h->oev;
    g_holds.emplace(key, std::move(h));
    return true;
}

// A context for a handler call: prepared for `descriptor`, or (prepared = false) left for the
// caller to fill whole.
std::unique_ptr<Hold> fresh_context(const uint32_t *descriptor, bool prepared = true) {
    std::unique_ptr<Hold> h;
    if (!g_spare.empty()) {
        h = std::move(g_spare.back());
        g_spare.pop_back();
        h->id = 0;
        h->request = 0;
        h->vbs.clear();
        h->row.clear();
        h->next = false;
        h->entry_to_oev = nullptr;
        h->value = nullptr;
        h->timer = {};
        h->held_at = 0;
    } else {
        h = std::make_unique<Hold>();
    }
    if (prepared && snmpEntry_init_oev(descriptor, &h->oev) != 0) {
        recycle(std::move(h));
        return nullptr;
    }
    return h;
}

}  // namespace

namespace serkad::agent {

// Applies to answers held from now on; timers already set keep their due time. A value of 0
// becomes 1.
void set_guard_seconds(uint32_t seconds) {
    g_guard_seconds = seconds < 1 ? 1 : seconds;
}
uint32_t guard_seconds() {
    return g_guard_seconds;
}

namespace detail {

std::size_t hold_count() {
    return g_holds.size();
}
uint64_t hold_expired_count() {
    return g_expired;
}

void reset_holds() {
    for (auto &[oev, h] : g_holds) __evClearTimer(global_ctx, h->timer);
    g_holds.clear();
    g_hold_by_id.clear();
    g_quarantine.clear();
    g_spare.clear();
    g_decoded = {};
    g_expired = 0;
    g_expired_limit.reset();
}

}  // namespace detail
}  // namespace serkad::agent

extern "C" {

// Returns -1 when the request, list, arguments or descriptor are unusable, and 0 once the group is
// answered or held; a missing row also gives 0. With a dead request or a list that accepts no
// answers, nothing is marked.
int snmpEntry_get_oev(uint32_t oid_len, const ns_oid_t *oid, ns_agent_req *req, ns_varbind *vbs,
                      const uint32_t *descriptor, void *user, snmp_oev_lookup_t lookup,
                      snmp_oev_value_t value) {
    ns_agent_req *live = serkad::agent::detail::checked_request(req);
    if (live == nullptr) return -1;
    std::vector<Varbind *> &group = live->call;
    if (!serkad::agent::detail::accepting_list(live, vbs, group)) return -1;
    std::unique_ptr<Hold> h = fresh_context(descriptor);
    SpareOnExit spare{h};
    if (h == nullptr || lookup == nullptr || value == nullptr || (oid == nullptr && oid_len > 0)) {
        answer_all(group, true);
        return -1;
    }
    uint8_t key[serkad::agent::detail::kKeyMax];
    // An instance that cannot be turned into a key for this descriptor, or that overflows a
    // component, cannot name a row, so it is answered as no such instance and not as an error.
    int n = oidc2key(oid, oid_len, key, sizeof key, descriptor, OIDC2KEY_EXACT, nullptr, nullptr);
    int overflow = 0;
    if (n <= 0 || key2oevalue(key, static_cast<size_t>(n), &h->oev, &overflow) != 0 ||
        overflow != 0) {
        answer_all(group, false);
        return 0;
    }
    // The lookup has three outcomes: null for no row, the context's own address to hold the
    // answer, and any other pointer as the entry to read now.
    void *entry = lookup(&h->oev, user);
    if (entry == nullptr) {
        answer_all(group, false);
    } else if (entry == &h->oev) {
        h->value = value;
        // park takes the context in either case, so h is null afterwards and the spare guard
        // leaves it alone. On failure the context is already in quarantine.
        if (!park(std::move(h), *req, group)) answer_all(group, true);
    } else {
        answer_get(*req, group, entry, value);
    }
    return 0;
}

int snmpEntry_next_oev(uint32_t oid_len, const ns_oid_t *oid, ns_agent_req *req, ns_varbind *vbs,
                       const uint32_t *descriptor, void *user, snmp_oev_next_lookup_t next_lookup,
                       snmp_oev_entry_to_oev_t entry_to_oev, snmp_oev_value_t value) {
    ns_agent_req *live = serkad::agent::detail::checked_request(req);
    if (live == nullptr) return -1;
    std::vector<Varbind *> &group = live->call;
    if (!serkad::agent::detail::accepting_list(live, vbs, group)) return -1;
    // A row just answered or named: its context is the one decoding it gives, whole.
    const DecodedRow *d = oid != nullptr ? decoded_row(descriptor, oid, oid_len) : nullptr;
    std::unique_ptr<Hold> h = fresh_context(descriptor, d == nullptr);
    SpareOnExit spare{h};
    if (h == nullptr || next_lookup == nullptr || entry_to_oev == nullptr || value == nullptr ||
        (oid == nullptr && oid_len > 0)) {
        answer_all(group, true);
        return -1;
    }
    int inclusive = 0;
    if (d != nullptr) {
        h->oev = d->oev;
    } else {
        uint8_t key[serkad::agent::detail::kKeyMax];
        int beyond = 0;
        int n =
            oidc2key(oid, oid_len, key, sizeof key, descriptor, OIDC2KEY_NEXT, &beyond, &inclusive);
        if (n <= 0) {
            answer_all(group, beyond == 0);  // past every row: no next; else a failure
            return beyond != 0 ? 0 : -1;
        }
        if (key2oevalue(key, static_cast<size_t>(n), &h->oev, nullptr) != 0) {
            answer_all(group, true);
            return -1;
        }
    }
    h->entry_to_oev = entry_to_oev;
    Hold *outer = g_in_next_lookup;
    g_in_next_lookup = h.get();
    void *entry = next_lookup(&h->oev, inclusive, user);
    g_in_next_lookup = outer;
    if (entry == nullptr) {
        answer_all(group, false);
    } else if (entry == &h->oev) {
        h->next = true;
        h->entry_to_oev = entry_to_oev;
        h->value = value;
        if (!park(std::move(h), *req, group)) answer_all(group, true);
    } else {
        answer_next(*req, group, entry, h->oev, entry_to_oev, value);
    }
    return 0;
}

int snmpEntry_hold_row(snmp_oev_t *oev, void *entry) {
    Hold *h = g_in_next_lookup;
    if (h == nullptr || oev != &h->oev || entry == nullptr || h->entry_to_oev == nullptr) return -1;
    snmp_oev_t row{};
    uint8_t key[serkad::agent::detail::kKeyMax];
    size_t key_len = 0;
    ns_oid_t inst[serkad::agent::detail::kKeyMax];
    int n = 0;
    if (snmpEntry_init_oev(h->oev.descriptor, &row) == 0 && h->entry_to_oev(entry, &row) == 0 &&
        serkad::agent::detail::oev_key(row, key, sizeof key, key_len))
        n = key2oidc(key, key_len, inst, std::size(inst), row.descriptor);
    if (n <= 0) return -1;
    remember_row(row, inst, n);
    h->row.assign(inst, inst + n);
    return 0;
}

int snmpEntry_continue_oev(snmp_oev_t *oev, void *entry) {
    // Taken before any callback runs, so a second continue on the same pointer from within one is
    // refused.
    std::unique_ptr<Hold> h = take_hold(oev);
    if (h == nullptr) {
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: no answer is held on this context (continued already, given up at "
                     "the guard time, or never held)",
                     "snmpEntry_continue_oev");
        return -1;
    }
    __evClearTimer(global_ctx, h->timer);
    serkad::stats::note_held_end(serkad_clock_now_usec() - h->held_at);
    ns_agent_req *req = serkad::agent::detail::find_request(h->request);
    // For a cancelled request the entry is not looked at, yet the call still returns 0, because
    // the hold did exist.
    if (req != nullptr) {
        std::vector<Varbind *> group = held_by(*req, *h);
        for (Varbind *vb : group) {
            vb->state = VbState::InCall;
            serkad::agent::detail::clear_answer(vb->answer);
        }
        relink(group);
        if (entry == nullptr)
            answer_all(group, false);
        else if (h->next)
            answer_next(*req, group, entry, h->oev, h->entry_to_oev, h->value);
        else
            answer_get(*req, group, entry, h->value);
        // The request may have been cancelled by a value callback's doing.
        if (serkad::agent::detail::find_request(h->request) == req) {
            // Settles only varbinds still InCall, as a value callback may have led to a change of
            // state in the meantime.
            for (Varbind *vb : group)
                if (vb->state == VbState::InCall) serkad::agent::detail::settle(*req, *vb);
            // Deferred because this is still inside the module's call, where the completion
            // callback must not fire.
            serkad::agent::detail::run_later(h->request);
        }
    }
    retire(std::move(h));
    return 0;
}

}  // extern "C"
