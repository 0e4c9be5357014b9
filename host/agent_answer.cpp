/*
 * agent_answer.cpp: the per-varbind answers a module gives from its handlers and value
 * callbacks.
 *
 * Invariants: an answer is taken only for a varbind of a live request that accepts answers now
 * (inside its handler call or continuation); anything else is refused with -1 and changes
 * nothing. The latest value given wins; an error stays.
 */
#include "agent_internal.h"
#include "serkad_agent.h"

using serkad::agent::VarType;
using serkad::agent::detail::accepting_list;
using serkad::agent::detail::accepting_varbind;
using serkad::agent::detail::Answer;
using serkad::agent::detail::Varbind;

namespace {

Answer *answer_of(ns_agent_req *req, ns_varbind *vb) {
    Varbind *v = accepting_varbind(req, vb);
    return v != nullptr ? &v->answer : nullptr;
}

void set_value(Answer &a, VarType type) {
    a.has_value = true;
    a.type = type;
    a.integer = 0;
    a.counter64 = 0;
    a.octets.clear();
}

}  // namespace

extern "C" {

int ns_mib_group(ns_agent_req *req, ns_varbind *vbs, uint32_t oid_len, const ns_oid_t *oid) {
    if (oid == nullptr && oid_len > 0) return -1;
    ns_agent_req *live = serkad::agent::detail::checked_request(req);
    return live != nullptr && accepting_list(live, vbs, live->call) ? 0 : -1;
}

int ns_mib_getstring(ns_agent_req *req, ns_varbind *vb, size_t len, const char *text, int a,
                     int asn_type) {
    (void)a;
    Answer *ans = answer_of(req, vb);
    if (ans == nullptr) return -1;
    if (asn_type != NS_ASN_OCTET_STRING || (text == nullptr && len > 0)) {
        ans->error = true;
        return -1;
    }
    set_value(*ans, VarType::OctetString);
    if (len > 0) ans->octets.assign(text, len);
    return 0;
}

int ns_mib_getint32(ns_agent_req *req, ns_varbind *vb, int32_t v) {
    Answer *ans = answer_of(req, vb);
    if (ans == nullptr) return -1;
    set_value(*ans, VarType::Integer);
    ans->integer = v;
    return 0;
}

int ns_mib_getuint64_t(ns_agent_req *req, ns_varbind *vb, uint32_t high, uint32_t low) {
    Answer *ans = answer_of(req, vb);
    if (ans == nullptr) return -1;
    set_value(*ans, VarType::Counter64);
    ans->counter64 = (static_cast<uint64_t>(high) << 32) | low;
    return 0;
}

int ns_mib_next_instance(ns_agent_req *req, ns_varbind *vb, uint32_t oid_len, const ns_oid_t *oid) {
    Answer *ans = answer_of(req, vb);
    if (ans == nullptr || (oid == nullptr && oid_len > 0)) return -1;
    ans->has_instance = true;
    ans->instance.assign(oid, oid + oid_len);
    return 0;
}

int ns_mib_nosuchins(ns_agent_req *req, ns_varbind *vb) {
    Answer *ans = answer_of(req, vb);
    if (ans == nullptr) return -1;
    ans->no_instance = true;
    return 0;
}

int ns_mib_nonext(ns_agent_req *req, ns_varbind *vb) {
    return ns_mib_nosuchins(req, vb);
}

int ns_mib_error(ns_agent_req *req, ns_varbind *vb) {
    Answer *ans = answer_of(req, vb);
    if (ans == nullptr) return -1;
    ans->error = true;
    return 0;
}

}  // extern "C"
