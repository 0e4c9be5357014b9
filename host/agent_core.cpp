/*
 * agent_core.cpp: requests and their dispatch to the registered handlers.
 *
 * Invariants: a request completes exactly once, after every varbind is Done, and is forgotten
 * before its completion callback runs. A GET-NEXT varbind only ever moves forward: to a later
 * object, or within an object past a row greater than every row it passed, so a dispatch
 * always ends. Handlers are never called from inside a handler call or a continuation: work
 * that a continuation creates runs from the event loop.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent_internal.h"
#include "host_internal.h"
#include "serkad.h"
#include "serkad_agent.h"
#include "serkad_host.h"

namespace {

using serkad::agent::Oid;
using serkad::agent::PduKind;
using serkad::agent::RequestId;
using serkad::agent::VarType;
using serkad::agent::detail::compare_oid;
using serkad::agent::detail::is_prefix;
using serkad::agent::detail::Object;
using serkad::agent::detail::objects;
using serkad::agent::detail::registry_generation;
using serkad::agent::detail::Varbind;
using serkad::agent::detail::VbState;

// Every request record ever made (pooled, freed only by reset), the free ones, and the live
// ones by id. The maps' nodes come from a pool too. A record cancelled while a handler of its
// runs goes back to the pool when that dispatch unwinds.
std::pmr::unsynchronized_pool_resource g_node_pool;
std::vector<std::unique_ptr<ns_agent_req>> g_records;
std::pmr::unordered_set<const ns_agent_req *> g_known{&g_node_pool};
// The record last found in g_known: records are freed only by reset(), which forgets it.
const ns_agent_req *g_known_last = nullptr;
std::vector<ns_agent_req *> g_free;
std::pmr::unordered_map<RequestId, ns_agent_req *> g_requests{&g_node_pool};
RequestId g_next_id = 1;
uint64_t g_passed_over = 0;

// Rows passed over are logged once per row (up to kLoggedRowsMax rows remembered), at most
// ten lines a minute.
constexpr size_t kLoggedRowsMax = 1024;
constexpr size_t kLoggedInstanceSubids = 32;
std::set<Oid> g_logged_rows;
serkad::internal::LogLimit g_passed_over_limit{10, 60ull * 1000000};

// Registered objects are in OID order and none is a prefix of another (every one is a column,
// table.1.column), so lookups bisect: the object holding an OID, if any, is the last one at or
// before it.
std::vector<Object>::const_iterator first_after(const Oid &oid) {
    const std::vector<Object> &all = objects();
    return std::upper_bound(all.begin(), all.end(), oid, [](const Oid &key, const Object &o) {
        return compare_oid(key, o.oid) < 0;
    });
}

// The registered object whose subtree holds `oid`, or null.
const Object *object_holding(const Oid &oid) {
    auto at = first_after(oid);
    if (at == objects().begin()) return nullptr;
    --at;
    return is_prefix(at->oid, oid) ? &*at : nullptr;
}

// The first object with an OID above `oid` that is not a prefix of it, or null.
const Object *object_after(const Oid &oid) {
    for (const Object &o : objects())
        if (compare_oid(o.oid, oid) > 0 && !is_prefix(oid, o.oid)) return &o;
    return nullptr;
}

// Objects are kept in OID order, so the one at `oid` is found by bisection.
const Object *object_at(const Oid &oid) {
    const std::vector<Object> &all = objects();
    auto at = std::lower_bound(all.begin(), all.end(), oid, [](const Object &o, const Oid &key) {
        return compare_oid(o.oid, key) < 0;
    });
    return at != all.end() && at->oid == oid ? &*at : nullptr;
}

// The varbind's object now asked, and its registered object.
void set_object(Varbind &vb, const Object &o) {
    vb.object.assign(o.oid.begin(), o.oid.end());
    vb.obj = &o;
    vb.obj_gen = registry_generation();
}

void clear_object(Varbind &vb) {
    vb.object.clear();
    vb.obj = nullptr;
    vb.obj_gen = 0;
}

// The registered object equal to the varbind's object, or null; looked up once per registry
// generation.
const Object *object_of(Varbind &vb) {
    const uint64_t gen = registry_generation();
    if (vb.obj_gen != gen) {
        vb.obj = vb.object.empty() ? nullptr : object_at(vb.object);
        vb.obj_gen = gen;
    }
    return vb.obj;
}

// Columns of one table: the same entry OID and the same handlers.
bool same_table(const Object &a, const Object &b) {
    return a.get == b.get && a.next == b.next && a.oid.size() == b.oid.size() &&
           std::equal(a.oid.begin(), a.oid.end() - 1, b.oid.begin());
}

// The varbind's result; its buffers are kept for the next request of the record.
void finish(Varbind &vb, VarType type, const Oid &oid) {
    vb.result.oid.assign(oid.begin(), oid.end());
    vb.result.type = type;
    vb.result.integer = 0;
    vb.result.counter64 = 0;
    vb.result.octets.clear();
    vb.state = VbState::Done;
}

void finish_value(Varbind &vb, const Oid &oid) {
    finish(vb, vb.answer.type, oid);
    vb.result.integer = vb.answer.integer;
    vb.result.counter64 = vb.answer.counter64;
    vb.result.octets.swap(vb.answer.octets);
}

// The same with the row's OID taken from `oid`, which gets the old result's buffer.
void finish_value_taking(Varbind &vb, Oid &oid) {
    finish_value(vb, {});
    vb.result.oid.swap(oid);
}

// A record from the pool with `n` varbinds made new (their buffers kept).
ns_agent_req *acquire(size_t n) {
    ns_agent_req *req;
    if (!g_free.empty()) {
        req = g_free.back();
        g_free.pop_back();
    } else {
        g_records.push_back(std::make_unique<ns_agent_req>());
        req = g_records.back().get();
        g_known.insert(req);
    }
    req->vbs.resize(n);
    for (size_t i = 0; i < n; ++i) {
        Varbind &vb = req->vbs[i];
        vb.pub = {};
        vb.index = static_cast<uint32_t>(i);
        vb.state = VbState::Ready;
        vb.query.clear();
        clear_object(vb);
        vb.instance.clear();
        vb.floor.clear();
        serkad::agent::detail::clear_answer(vb.answer);
        vb.prev = -1;
        vb.walk_end = static_cast<uint32_t>(i + 1);
        vb.filled = false;
        vb.confirmed = false;
        ++vb.gen;  // holds of an earlier request of this record answer nothing
        vb.held_row.clear();
    }
    req->id = g_next_id++;
    req->kind = PduKind::Get;
    req->live = true;
    req->dispatching = false;
    req->rerun = false;
    req->walks = false;
    req->settled = 0;
    return req;
}

void release(ns_agent_req *req) {
    req->live = false;
    req->done = nullptr;
    g_free.push_back(req);
}

// Takes a live request out of the set of live ones.
void retire_live(ns_agent_req &req) {
    g_requests.erase(req.id);
    req.live = false;
}

// GET-NEXT: the object a query with no object chosen yet starts in (the one holding it, or
// the first after it), or null.
const Object *first_target(const Oid &query) {
    if (const Object *o = object_holding(query)) return o;
    auto at = first_after(query);
    return at != objects().end() ? &*at : nullptr;
}

// GET-NEXT: chooses the object and instance to ask for a Ready varbind. false when the
// varbind was finished instead (nothing registered after its OID).
bool choose_next_target(Varbind &vb) {
    if (!vb.object.empty() && object_of(vb) != nullptr) return true;
    if (!vb.object.empty()) {  // the object went away: go on after it
        const Object *o = object_after(vb.object);
        if (o == nullptr) {
            finish(vb, VarType::EndOfTable, vb.query);
            return false;
        }
        set_object(vb, *o);
        vb.instance.clear();
        return true;
    }
    const Object *o = first_target(vb.query);
    if (o == nullptr) {
        finish(vb, VarType::EndOfTable, vb.query);
        return false;
    }
    set_object(vb, *o);
    if (is_prefix(o->oid, vb.query))
        vb.instance.assign(vb.query.begin() + static_cast<std::ptrdiff_t>(o->oid.size()),
                           vb.query.end());
    else
        vb.instance.clear();
    return true;
}

// Moves a GET-NEXT varbind to the start of the object after its current one.
void next_object(Varbind &vb) {
    const Object *o = object_after(vb.object);
    if (o == nullptr) {
        finish(vb, VarType::EndOfTable, vb.query);
        return;
    }
    set_object(vb, *o);
    vb.instance.clear();
    vb.state = VbState::Ready;
}

// The results are swapped out of the varbinds into the record's result list, so both keep
// their buffers unless the completion takes the list.
void complete(ns_agent_req &req) {
    if (!req.live) return;
    retire_live(req);
    req.results.resize(req.vbs.size());
    for (size_t i = 0; i < req.vbs.size(); ++i) std::swap(req.results[i], req.vbs[i].result);
    serkad::agent::Completion done = std::move(req.done);
    req.done = nullptr;
    if (done) done(req.id, std::move(req.results));
    release(&req);
}

// Done is final for a varbind of a plain request, and for a slot of a walk whose row before is
// Done and was checked (link_walks runs first): such a prefix is never looked at again.
void advance_settled(ns_agent_req &req) {
    while (req.settled < req.vbs.size() && req.vbs[req.settled].state == VbState::Done)
        ++req.settled;
}

// Walks: a slot's start is valid while the row before it is held at the slot's query, or
// answered there with a value; a filled slot's while the row before it ended the walk.
bool walk_start_valid(const Varbind &s, const Varbind &p) {
    if (s.filled)
        return p.state == VbState::Done && !serkad::agent::detail::is_value(p.result.type);
    if (p.state == VbState::Held) return !p.held_row.empty() && p.held_row == s.query;
    return p.state == VbState::Done && serkad::agent::detail::is_value(p.result.type) &&
           p.result.oid == s.query;
}

void restart_slot(Varbind &s) {
    ++s.gen;  // its hold, if any, no longer answers it
    s.state = VbState::Waiting;
    s.filled = false;
    s.confirmed = false;
    s.query.clear();
    clear_object(s);
    s.instance.clear();
    s.floor.clear();
    s.held_row.clear();
    s.answer = {};
    s.result = {};
}

// Starts the rows of walks whose row before is known, and starts again those whose row before
// was answered elsewhere than where they started. Slots follow their predecessors in order.
void link_walks(ns_agent_req &req) {
    for (size_t i = req.settled; i < req.vbs.size(); ++i) {
        Varbind &s = req.vbs[i];
        if (s.prev < 0) continue;
        Varbind &p = req.vbs[static_cast<size_t>(s.prev)];
        // A Done row stays Done until it starts again, which bumps its gen.
        if (s.confirmed && s.confirmed_gen == p.gen && p.state == VbState::Done) continue;
        s.confirmed = false;
        const bool was_waiting = s.state == VbState::Waiting;
        if (!was_waiting && !walk_start_valid(s, p)) restart_slot(s);
        if (s.state != VbState::Waiting) {
            s.confirmed = p.state == VbState::Done;
            s.confirmed_gen = p.gen;
            continue;
        }
        if (p.state == VbState::Done) {
            if (serkad::agent::detail::is_value(p.result.type)) {
                s.query.assign(p.result.oid.begin(), p.result.oid.end());
                // The row before was answered in its object: this row asks there, after it.
                if (const Object *o = object_of(p); o != nullptr && is_prefix(o->oid, s.query)) {
                    set_object(s, *o);
                    s.instance.assign(s.query.begin() + static_cast<std::ptrdiff_t>(o->oid.size()),
                                      s.query.end());
                }
                s.state = VbState::Ready;
            } else {
                finish(s, VarType::EndOfTable, p.result.oid);
                s.filled = true;
            }
            s.confirmed = true;
            s.confirmed_gen = p.gen;
        } else if (p.state == VbState::Held && !p.held_row.empty()) {
            s.query.assign(p.held_row.begin(), p.held_row.end());
            s.state = VbState::Ready;
        } else if (was_waiting) {
            // The rest of this walk waits behind this slot.
            i = std::max<size_t>(i, s.walk_end - 1);
        }
    }
}

void run_deferred(void *arg) {
    RequestId id = reinterpret_cast<uintptr_t>(arg);
    if (ns_agent_req *req = serkad::agent::detail::find_request(id))
        serkad::agent::detail::run(*req);
}

// The slot to look at after slot i when looking for Ready ones: a Waiting slot of a walk is
// followed only by Waiting ones of that walk.
size_t next_slot(const ns_agent_req &req, size_t i) {
    const Varbind &vb = req.vbs[i];
    return vb.state == VbState::Waiting && vb.prev >= 0 ? std::max<size_t>(vb.walk_end, i + 1)
                                                        : i + 1;
}

bool any_ready(const ns_agent_req &req) {
    for (size_t i = req.settled; i < req.vbs.size(); i = next_slot(req, i))
        if (req.vbs[i].state == VbState::Ready) return true;
    return false;
}

// One handler call for the Ready varbinds that share the first one's object and instance.
void dispatch_group(ns_agent_req &req) {
    Varbind *first = nullptr;
    const Object *obj = nullptr;
    for (size_t i = req.settled; i < req.vbs.size(); i = next_slot(req, i)) {
        Varbind &vb = req.vbs[i];
        if (vb.state != VbState::Ready) continue;
        if (req.kind == PduKind::Get) {
            obj = object_holding(vb.query);
            if (obj == nullptr) {
                finish(vb, VarType::NoSuchObject, vb.query);
                continue;
            }
            set_object(vb, *obj);
            vb.instance.assign(vb.query.begin() + static_cast<std::ptrdiff_t>(obj->oid.size()),
                               vb.query.end());
        } else {
            if (!choose_next_target(vb)) continue;
            obj = object_of(vb);
        }
        first = &vb;
        break;
    }
    if (first == nullptr) return;

    // Link behind the first every Ready varbind for the same instance in a column of the same
    // table: one handler call (one lookup) answers a row's columns together.
    std::vector<Varbind *> &group = req.group;
    std::vector<uint32_t> &columns = req.columns;
    group.assign(1, first);
    columns.assign(1, obj->column);
    for (size_t i = req.settled; i < req.vbs.size(); i = next_slot(req, i)) {
        Varbind &vb = req.vbs[i];
        if (&vb == first || vb.state != VbState::Ready) continue;
        // Its object and instance, found without changing it (decided in its own turn).
        const Object *other = nullptr;
        std::span<const ns_oid_t> instance;
        if (req.kind == PduKind::Get || vb.object.empty()) {
            other = req.kind == PduKind::Get ? object_holding(vb.query) : first_target(vb.query);
            if (other != nullptr && is_prefix(other->oid, vb.query))
                instance = std::span<const ns_oid_t>(vb.query).subspan(other->oid.size());
        } else {
            other = object_of(vb);
            instance = vb.instance;
        }
        if (other == nullptr || !same_table(*obj, *other) ||
            !std::equal(instance.begin(), instance.end(), first->instance.begin(),
                        first->instance.end()))
            continue;
        if (vb.obj != other || vb.obj_gen != registry_generation()) set_object(vb, *other);
        vb.instance.assign(instance.begin(), instance.end());
        group.push_back(&vb);
        columns.push_back(other->column);
    }
    for (size_t i = 0; i < group.size(); ++i) {
        Varbind &vb = *group[i];
        vb.state = VbState::InCall;
        serkad::agent::detail::clear_answer(vb.answer);
        vb.pub.column = columns[i];
        vb.pub.next = i + 1 < group.size() ? &group[i + 1]->pub : nullptr;
    }

    Oid &instance = req.instance;  // the handler may not see the varbind change it
    instance.assign(first->instance.begin(), first->instance.end());
    ns_mib_handler_t handler = req.kind == PduKind::Get ? obj->get : obj->next;
    handler(obj->column, static_cast<uint32_t>(instance.size()), instance.data(), &req,
            &first->pub);
    if (!req.live) return;
    for (Varbind *vb : group)
        if (vb->state == VbState::InCall) serkad::agent::detail::settle(req, *vb);
}

}  // namespace

namespace serkad::agent::detail {

ns_agent_req *find_request(RequestId id) {
    auto it = g_requests.find(id);
    return it != g_requests.end() ? it->second : nullptr;
}

ns_agent_req *checked_request(ns_agent_req *req) {
    if (req == nullptr) return nullptr;
    if (req != g_known_last) {
        if (!g_known.contains(req)) return nullptr;
        g_known_last = req;
    }
    return req->live ? req : nullptr;
}

void clear_answer(Answer &a) {
    a.has_value = false;
    a.type = VarType::GenErr;
    a.integer = 0;
    a.counter64 = 0;
    a.octets.clear();
    a.error = false;
    a.no_instance = false;
    a.has_instance = false;
    a.too_long = false;
    a.instance.clear();
}

Varbind *accepting_varbind(ns_agent_req *req, ns_varbind *vb) {
    if (checked_request(req) == nullptr || vb == nullptr || req->vbs.empty()) return nullptr;
    const Varbind *lo = req->vbs.data();
    const Varbind *hi = lo + req->vbs.size();
    auto *v = reinterpret_cast<Varbind *>(vb);
    if (v < lo || v >= hi || &v->pub != vb) return nullptr;
    return v->state == VbState::InCall ? v : nullptr;
}

bool accepting_list(ns_agent_req *req, ns_varbind *vbs, std::vector<Varbind *> &out) {
    out.clear();
    for (ns_varbind *p = vbs; p != nullptr; p = p->next) {
        Varbind *v = accepting_varbind(req, p);
        if (v == nullptr || out.size() >= req->vbs.size()) {  // not answering now, or a cycle
            out.clear();
            return false;
        }
        out.push_back(v);
    }
    return !out.empty();
}

// Counts a row passed over for its OID length and logs it the first time: `object` is the
// column, `full` the row's OID in it.
void count_passed_over(const Oid &object, const Oid &full) {
    ++g_passed_over;
    if (object.empty() || !is_prefix(object, full)) return;
    Oid row(object.begin(), object.end() - 1);  // the row without its column
    row.insert(row.end(), full.begin() + static_cast<std::ptrdiff_t>(object.size()), full.end());
    if (g_logged_rows.count(row)) return;
    uint64_t left_out = 0;
    if (!g_passed_over_limit.allow(&left_out)) return;
    if (g_logged_rows.size() < kLoggedRowsMax) g_logged_rows.insert(row);
    const size_t shown = std::min(row.size(), object.size() - 1 + kLoggedInstanceSubids);
    std::string text = serkad::agent::oid_to_string(std::span(row.data(), shown));
    if (shown < row.size()) text += "...";
    serkad_log(SERKAD_LOG_WARNING,
               "row %s passed over: its OID has %zu sub-identifiers, more than SNMP's %d%s",
               text.c_str(), full.size(), NS_OID_MAX,
               left_out
                   ? (" (" + std::to_string(left_out) + " more rows passed over unlogged)").c_str()
                   : "");
}

bool is_value(VarType t) {
    return t == VarType::Integer || t == VarType::OctetString || t == VarType::Counter64;
}

void settle(ns_agent_req &req, Varbind &vb) {
    Answer &a = vb.answer;
    if (req.kind == PduKind::Get) {
        if (a.error) {
            finish(vb, VarType::GenErr, vb.query);
        } else if (a.too_long || (a.has_value && vb.query.size() > NS_OID_MAX)) {
            daemon_trace(serkad_dtf_options, 6, 0,
                         "%s: row of %s passed over: its OID has %zu sub-identifiers", "agent_get",
                         serkad::agent::oid_to_string(vb.object).c_str(), vb.query.size());
            count_passed_over(vb.object, vb.query);
            finish(vb, VarType::NoSuchInstance, vb.query);
        } else if (a.has_value) {
            finish_value(vb, vb.query);
        } else {
            finish(vb, VarType::NoSuchInstance, vb.query);
        }
        return;
    }
    if (a.error) {
        finish(vb, VarType::GenErr, vb.query);
        return;
    }
    if (a.has_instance) {
        Oid &full = req.full;
        full.assign(vb.object.begin(), vb.object.end());
        full.insert(full.end(), a.instance.begin(), a.instance.end());
        const Oid &floor = vb.floor.empty() ? vb.query : vb.floor;
        if (!is_prefix(vb.object, full) || compare_oid(full, floor) <= 0) {
            // Out of order: the table answered a row that does not follow the query.
            daemon_trace(serkad_dtf_options, 3, 0,
                         "%s: %s answered %s, not after %s, answering genErr", "agent_next",
                         serkad::agent::oid_to_string(vb.object).c_str(),
                         serkad::agent::oid_to_string(full).c_str(),
                         serkad::agent::oid_to_string(floor).c_str());
            finish(vb, VarType::GenErr, vb.query);
        } else if (a.too_long || full.size() > NS_OID_MAX) {
            daemon_trace(serkad_dtf_options, 6, 0,
                         "%s: row of %s passed over: its OID has %zu sub-identifiers", "agent_next",
                         serkad::agent::oid_to_string(vb.object).c_str(), full.size());
            count_passed_over(vb.object, full);
            vb.floor.assign(full.begin(), full.end());
            vb.instance.assign(a.instance.begin(), a.instance.end());
            vb.state = VbState::Ready;
        } else if (a.has_value) {
            finish_value_taking(vb, full);
        } else {  // a row without a value: the row after it
            vb.floor.assign(full.begin(), full.end());
            vb.instance.assign(a.instance.begin(), a.instance.end());
            vb.state = VbState::Ready;
        }
        return;
    }
    if (a.no_instance) {
        next_object(vb);
        return;
    }
    daemon_trace(serkad_dtf_options, 3, 0, "%s: %s gave %s for %s, answering genErr", "agent_next",
                 serkad::agent::oid_to_string(vb.object).c_str(),
                 a.has_value ? "a value without its instance" : "no answer",
                 serkad::agent::oid_to_string(vb.query).c_str());
    finish(vb, VarType::GenErr, vb.query);
}

void run(ns_agent_req &req) {
    if (req.dispatching) {
        req.rerun = true;
        return;
    }
    req.dispatching = true;
    for (;;) {
        req.rerun = false;
        if (req.walks) link_walks(req);
        advance_settled(req);
        if (!any_ready(req)) break;
        dispatch_group(req);
        if (!req.live) {  // cancelled meanwhile
            req.dispatching = false;
            release(&req);
            return;
        }
    }
    req.dispatching = false;
    if (req.settled < req.vbs.size()) return;
    complete(req);
}

void run_later(RequestId id) {
    if (serkad_loop_defer(run_deferred, reinterpret_cast<void *>(static_cast<uintptr_t>(id))) !=
        0) {
        // No deferred work available: the event loop will not call back, so run now.
        if (ns_agent_req *req = find_request(id)) run(*req);
    }
}

}  // namespace serkad::agent::detail

namespace serkad::agent {

const char *var_type_name(VarType t) {
    switch (t) {
        case VarType::Integer:
            return "INTEGER";
        case VarType::OctetString:
            return "OCTET STRING";
        case VarType::Counter64:
            return "Counter64";
        case VarType::NoSuchObject:
            return "noSuchObject";
        case VarType::NoSuchInstance:
            return "noSuchInstance";
        case VarType::EndOfTable:
            return "endOfTable";
        case VarType::GenErr:
            return "genErr";
    }
    return "?";
}

namespace {

RequestId start_request(ns_agent_req *req) {
    const RequestId id = req->id;
    g_requests.emplace(id, req);
    detail::run(*req);
    return id;
}

}  // namespace

RequestId submit(PduKind kind, std::span<const Oid> oids, Completion done) {
    ns_agent_req *req = acquire(oids.size());
    req->kind = kind;
    req->done = std::move(done);
    for (size_t i = 0; i < oids.size(); ++i)
        req->vbs[i].query.assign(oids[i].begin(), oids[i].end());
    return start_request(req);
}

RequestId submit_walks(std::span<const Oid> oids, std::span<const uint32_t> counts,
                       Completion done) {
    size_t total = 0;
    for (size_t i = 0; i < oids.size(); ++i)
        total += i < counts.size() && counts[i] > 1 ? counts[i] : 1;
    ns_agent_req *req = acquire(total);
    req->kind = PduKind::GetNext;
    req->done = std::move(done);
    size_t at = 0;
    for (size_t i = 0; i < oids.size(); ++i) {
        const uint32_t rows = i < counts.size() && counts[i] > 1 ? counts[i] : 1;
        const auto end = static_cast<uint32_t>(at + rows);
        for (uint32_t k = 0; k < rows; ++k, ++at) {
            detail::Varbind &vb = req->vbs[at];
            vb.walk_end = end;
            if (k == 0) {
                vb.query.assign(oids[i].begin(), oids[i].end());
            } else {
                vb.prev = static_cast<int32_t>(at - 1);
                vb.state = VbState::Waiting;
                req->walks = true;
            }
        }
    }
    return start_request(req);
}

bool cancel(RequestId id) {
    ns_agent_req *req = detail::find_request(id);
    if (req == nullptr) return false;
    retire_live(*req);
    req->done = nullptr;
    if (!req->dispatching) release(req);  // else when the dispatch unwinds
    return true;
}
bool is_outstanding(RequestId id) {
    return g_requests.count(id) > 0;
}
std::size_t outstanding_requests() {
    return g_requests.size();
}
uint64_t rows_passed_over() {
    return g_passed_over;
}
std::size_t held_count() {
    return detail::hold_count();
}
uint64_t held_expired() {
    return detail::hold_expired_count();
}

void reset() {
    g_requests.clear();
    g_free.clear();
    g_known.clear();
    g_known_last = nullptr;
    g_records.clear();
    g_passed_over = 0;
    g_logged_rows.clear();
    g_passed_over_limit.reset();
    detail::reset_holds();
    detail::reset_registry();
    set_guard_seconds(30);
}

bool parse_oid(std::string_view text, Oid &out) {
    out.clear();
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
    if (text.empty()) return true;
    for (;;) {
        size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        uint32_t v = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) {
            out.clear();
            return false;
        }
        out.push_back(v);
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

std::string oid_to_string(std::span<const ns_oid_t> oid) {
    std::string s;
    for (size_t i = 0; i < oid.size(); ++i) {
        if (i > 0) s += '.';
        s += std::to_string(oid[i]);
    }
    return s;
}

}  // namespace serkad::agent

extern "C" {
size_t serkad_agent_held_count(void) {
    return serkad::agent::held_count();
}
uint64_t serkad_agent_rows_passed_over(void) {
    return serkad::agent::rows_passed_over();
}
uint64_t serkad_agent_held_expired(void) {
    return serkad::agent::held_expired();
}
void serkad_agent_set_guard_seconds(uint32_t seconds) {
    serkad::agent::set_guard_seconds(seconds);
}
void serkad_agent_reset(void) {
    serkad::agent::reset();
}
}
