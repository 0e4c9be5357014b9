/*
 * snmp_handler.cpp: the SNMP front end's handler of the module's subtree.
 *
 * One handler is registered at the module's subtree root with HANDLER_CAN_GETBULK. Each
 * handler call becomes one agent_core request over the varbinds of the call: GET, GET-NEXT, or
 * for GETBULK one walk per varbind of as many rows as it has repetitions left (agent_core asks
 * for the rows of all walks together, so held reads of a GETBULK overlap).
 *
 * Held answers: the varbinds of the call are marked delegated and a delegated cache is kept
 * with the agent_core request id. On completion the cache is checked (the agent may have
 * dropped the PDU) and the varbinds filled, a GETBULK's repetition slots one after another.
 * A walk that ends in this subtree leaves its next slot named after its last answer and
 * ASN_NULL, so net-snmp hands it to the next subtree. The front end's finish() then runs
 * netsnmp_check_outstanding_agent_requests, without which a completed delegated answer is
 * never sent.
 *
 * Invariants: every pending entry owns one delegated cache and one outstanding agent_core
 * request; answers given to net-snmp are strictly greater than the query for GET-NEXT and lie
 * inside the subtree.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "agent_core.h"
#include "snmp_frontend_parts.h"

namespace serkad::snmp::detail {
namespace {

namespace agent = serkad::agent;

struct Pending {
    agent::RequestId id = 0;
    netsnmp_delegated_cache *cache = nullptr;
    std::vector<netsnmp_request_info *> reqs; /* in the order of the agent_core varbinds */
    std::vector<uint32_t> rows;               /* GETBULK: rows of each request's walk */
    bool bulk = false;
    bool get = false;
};

/* Shared between a submit() and its completion, which may run inside submit(): inside it the
 * results answer the call's varbinds at once, after it those of its Pending. Rounds are
 * pooled (the completion holds a plain pointer), so an answer at once allocates none. */
struct Round {
    bool in_submit = true;
    bool done = false;
    bool get = false;
    bool bulk = false;
    netsnmp_agent_request_info *reqinfo = nullptr;             /* in submit */
    const std::vector<netsnmp_request_info *> *reqs = nullptr; /* in submit */
    const std::vector<uint32_t> *rows = nullptr;               /* in submit */
    Pending *pending = nullptr;                                /* set once the round is held */
};

struct HandlerState {
    std::map<agent::RequestId, std::unique_ptr<Pending>> pending;
    std::vector<std::unique_ptr<Round>> rounds; /* every round made; free ones below */
    std::vector<Round *> free_rounds;
    /* Scratch of one handler call (net-snmp never calls the handler from inside it). */
    std::vector<netsnmp_request_info *> call_reqs;
    std::vector<agent::Oid> call_oids;
    std::vector<uint32_t> call_rows;
};

HandlerState g;

/* ---- OIDs ---- */

void to_agent_oid(const oid *name, size_t len, agent::Oid &out) {
    out.resize(len);
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<ns_oid_t>(name[i]);
}

bool inside_root(const agent::Oid &o) {
    auto root = agent::root_oid();
    return o.size() > root.size() && std::equal(root.begin(), root.end(), o.begin());
}

/* ---- Answers ---- */

void set_value(netsnmp_variable_list *vb, const agent::VarResult &r) {
    switch (r.type) {
        case agent::VarType::Integer: {
            long v = r.integer;
            snmp_set_var_typed_value(vb, ASN_INTEGER, &v, sizeof v);
            break;
        }
        case agent::VarType::OctetString:
            snmp_set_var_typed_value(vb, ASN_OCTET_STR, r.octets.data(), r.octets.size());
            break;
        case agent::VarType::Counter64: {
            counter64 c{};
            c.high = static_cast<u_long>(r.counter64 >> 32);
            c.low = static_cast<u_long>(r.counter64 & 0xffffffffu);
            snmp_set_var_typed_value(vb, ASN_COUNTER64, &c, sizeof c);
            break;
        }
        default:
            break;
    }
}

bool is_value(agent::VarType t) {
    return t == agent::VarType::Integer || t == agent::VarType::OctetString ||
           t == agent::VarType::Counter64;
}

/* Leaves the varbind for the next subtree: net-snmp hands an ASN_NULL GET-NEXT varbind on. */
void pass_on(netsnmp_variable_list *vb) {
    snmp_set_var_typed_value(vb, ASN_NULL, nullptr, 0);
}

/* Puts a GET-NEXT answer into `vb` when it is a value inside the subtree and greater than
 * `after`'s name; false (vb untouched) otherwise. */
bool answer_into(netsnmp_variable_list *vb, const netsnmp_variable_list *after,
                 const agent::VarResult &res) {
    if (!is_value(res.type)) return false;
    oid name[MAX_OID_LEN];
    const size_t len = std::min<size_t>(res.oid.size(), MAX_OID_LEN);
    std::copy_n(res.oid.begin(), len, name);
    bool increasing =
        len == res.oid.size() && snmp_oid_compare(name, len, after->name, after->name_length) > 0;
    if (!inside_root(res.oid) || !increasing) return false;
    snmp_set_var_objid(vb, name, len);
    set_value(vb, res);
    return true;
}

/* A GET-NEXT varbind without an answer: genErr, or left for the next subtree. */
void no_answer(netsnmp_agent_request_info *reqinfo, netsnmp_request_info *r,
               const agent::VarResult &res) {
    if (res.type == agent::VarType::GenErr)
        netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
    else
        pass_on(r->requestvb);
}

/* Fills a GET-NEXT varbind with its answer: true when it got a value; otherwise it is left
 * for the next subtree (or carries genErr). */
bool apply_next(netsnmp_agent_request_info *reqinfo, netsnmp_request_info *r,
                const agent::VarResult &res) {
    if (answer_into(r->requestvb, r->requestvb, res)) return true;
    no_answer(reqinfo, r, res);
    return false;
}

/* A repetition slot named after the answer before it and left for the next subtree. */
void name_after(netsnmp_variable_list *slot, const netsnmp_variable_list *before) {
    snmp_set_var_objid(slot, before->name, before->name_length);
    pass_on(slot);
}

}  // namespace

/* Fills the repetition slots of each GETBULK request from its walk's rows (rows[i] results
 * each, in turn). After each answer the request moves to its next slot; a slot that gets no
 * answer of its own is named after the answer before it and left to the next subtree (genErr
 * aside). A slot is named only then: the next answer names it otherwise. */
void apply_walks(netsnmp_agent_request_info *reqinfo,
                 const std::vector<netsnmp_request_info *> &reqs, const std::vector<uint32_t> &rows,
                 const std::vector<agent::VarResult> &results) {
    size_t at = 0;
    for (size_t i = 0; i < reqs.size(); ++i) {
        netsnmp_request_info *r = reqs[i];
        r->delegated = 0;
        const size_t end = at + rows[i];
        // Set while r's slot is not named yet: the slot whose answer it follows.
        const netsnmp_variable_list *before = nullptr;
        for (size_t k = at; k < end; ++k) {
            netsnmp_variable_list *vb = r->requestvb;
            if (k >= results.size()) {
                if (before) name_after(vb, before);
                before = nullptr;
                netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
                break;
            }
            if (!answer_into(vb, before ? before : vb, results[k])) {
                if (before) name_after(vb, before);
                before = nullptr;
                no_answer(reqinfo, r, results[k]);
                break;
            }
            before = nullptr;
            if (r->repeat <= 0 || !vb->next_variable) break;
            before = vb;
            r->requestvb = vb->next_variable;
            r->repeat--;
        }
        if (before) name_after(r->requestvb, before);
        at = end;
    }
}

/* Fills the varbinds of a GET or GET-NEXT. */
void apply(netsnmp_agent_request_info *reqinfo, const std::vector<netsnmp_request_info *> &reqs,
           std::vector<agent::VarResult> &results, bool get) {
    for (size_t i = 0; i < reqs.size(); ++i) {
        netsnmp_request_info *r = reqs[i];
        netsnmp_variable_list *vb = r->requestvb;
        r->delegated = 0;
        if (i >= results.size()) {
            netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
            continue;
        }
        agent::VarResult &res = results[i];
        if (get) {
            if (is_value(res.type))
                set_value(vb, res);
            else if (res.type == agent::VarType::NoSuchInstance)
                netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
            else if (res.type == agent::VarType::GenErr)
                netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
            else
                netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHOBJECT);
            continue;
        }
        apply_next(reqinfo, r, res);
    }
}

namespace {

Round *take_round() {
    if (g.free_rounds.empty()) {
        g.rounds.push_back(std::make_unique<Round>());
        return g.rounds.back().get();
    }
    Round *r = g.free_rounds.back();
    g.free_rounds.pop_back();
    *r = Round{};
    return r;
}

void give_round(Round *r) {
    g.free_rounds.push_back(r);
}

void answer_call(netsnmp_agent_request_info *reqinfo,
                 const std::vector<netsnmp_request_info *> &reqs, const std::vector<uint32_t> &rows,
                 std::vector<agent::VarResult> &results, bool get, bool bulk) {
    if (bulk)
        apply_walks(reqinfo, reqs, rows, results);
    else
        apply(reqinfo, reqs, results, get);
}

void on_complete(Round &round, std::vector<agent::VarResult> &results) {
    Pending *p = round.pending;
    give_round(&round);
    if (!p) return;
    auto it = g.pending.find(p->id);
    if (it == g.pending.end()) return;
    std::unique_ptr<Pending> own = std::move(it->second);
    g.pending.erase(it);
    g_stats.outstanding = g.pending.size();
    netsnmp_delegated_cache *c = netsnmp_handler_check_cache(own->cache);
    if (!c) { /* net-snmp no longer knows the PDU: nothing to fill */
        ++g_stats.stale;
        netsnmp_free_delegated_cache(own->cache);
        return;
    }
    answer_call(c->reqinfo, own->reqs, own->rows, results, own->get, own->bulk);
    netsnmp_free_delegated_cache(c);
}

/* Submits the call's varbinds as one request; answers them at once, or holds them until it
 * completes. */
void run(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
         netsnmp_agent_request_info *reqinfo, netsnmp_request_info *head,
         const std::vector<netsnmp_request_info *> &reqs, bool get, bool bulk) {
    if (reqs.empty()) return;
    std::vector<agent::Oid> &oids = g.call_oids;
    std::vector<uint32_t> &rows = g.call_rows;
    if (oids.size() < reqs.size()) oids.resize(reqs.size());
    rows.clear();
    for (size_t i = 0; i < reqs.size(); ++i) {
        netsnmp_request_info *r = reqs[i];
        to_agent_oid(r->requestvb->name, r->requestvb->name_length, oids[i]);
        if (bulk) rows.push_back(r->repeat > 0 ? static_cast<uint32_t>(r->repeat) + 1 : 1);
    }
    std::span<const agent::Oid> asked(oids.data(), reqs.size());
    Round *round = take_round();
    *round = Round{true, false, get, bulk, reqinfo, &reqs, &rows, nullptr};
    auto done = [round](agent::RequestId, std::vector<agent::VarResult> &&results) {
        round->done = true;
        if (round->in_submit)
            answer_call(round->reqinfo, *round->reqs, *round->rows, results, round->get,
                        round->bulk);
        else
            on_complete(*round, results);
    };
    agent::RequestId id =
        bulk ? agent::submit_walks(asked, rows, done)
             : agent::submit(get ? agent::PduKind::Get : agent::PduKind::GetNext, asked, done);
    round->in_submit = false;
    if (round->done) {
        give_round(round);
        return;
    }
    ++g_stats.held;
    auto p = std::make_unique<Pending>();
    p->id = id;
    p->reqs = reqs;
    p->rows = rows;
    p->bulk = bulk;
    p->get = get;
    for (netsnmp_request_info *r : p->reqs) r->delegated = REQUEST_IS_DELEGATED;
    p->cache = netsnmp_create_delegated_cache(handler, reginfo, reqinfo, head, nullptr);
    round->pending = p.get();
    g.pending[id] = std::move(p);
    g_stats.outstanding = g.pending.size();
}

}  // namespace

int handle(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
           netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    ++g_stats.requests;
    std::vector<netsnmp_request_info *> &reqs = g.call_reqs;
    reqs.clear();
    for (netsnmp_request_info *r = requests; r; r = r->next)
        if (!r->processed) reqs.push_back(r);
    switch (reqinfo->mode) {
        case MODE_GET:
            /* A subagent's inclusive pre-pass of an AgentX GetNext arrives as MODE_GET; a
             * hold here would end the request as a GET. Leave it for the GET-NEXT pass. */
            if (reqinfo->asp && reqinfo->asp->pdu && reqinfo->asp->pdu->command != SNMP_MSG_GET)
                return SNMP_ERR_NOERROR;
            run(handler, reginfo, reqinfo, requests, reqs, true, false);
            break;
        case MODE_GETNEXT:
            run(handler, reginfo, reqinfo, requests, reqs, false, false);
            break;
        case MODE_GETBULK:
            run(handler, reginfo, reqinfo, requests, reqs, false, true);
            break;
        default:
            for (netsnmp_request_info *r : reqs)
                netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOTWRITABLE);
            break;
    }
    return SNMP_ERR_NOERROR;
}

void cancel_held() {
    for (auto &[id, p] : g.pending) {
        agent::cancel(id);
        netsnmp_free_delegated_cache(p->cache);
    }
    g.pending.clear();
    g.free_rounds.clear();
    g.rounds.clear();
    g_stats.outstanding = 0;
}

}  // namespace serkad::snmp::detail
