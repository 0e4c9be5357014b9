/*
 * agent_internal.h: what the agent framework's units share (not a platform header).
 *
 * A request owns its varbind records for its whole life; a module's ns_varbind pointer is the
 * first member of one of them. A varbind is Ready (to be handed to a handler), InCall (a
 * handler or a continuation may answer it now), Held (its answer waits for the module) or Done.
 * Only InCall varbinds accept answers.
 */
#ifndef TARVO_HOST_AGENT_INTERNAL_H
#define TARVO_HOST_AGENT_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agent_core.h"
#include "serkad_agent.h"

namespace serkad::agent::detail {

/* Waiting: a row of a walk whose query is not known yet (the row before it is not known). */
enum class VbState : uint8_t { Waiting, Ready, InCall, Held, Done };

/* What the module said about one varbind in one handler call or continuation. */
struct Answer {
    bool has_value = false;
    VarType type = VarType::GenErr;
    int32_t integer = 0;
    uint64_t counter64 = 0;
    std::string octets;
    bool error = false;
    bool no_instance = false;  // ns_mib_nosuchins, or ns_mib_nonext
    bool has_instance = false;
    bool too_long = false;  // the framework found the row's OID over NS_OID_MAX
    Oid instance;
};

struct Object;

struct Varbind {
    ns_varbind pub;  // first member: the module's view
    uint32_t index = 0;
    VbState state = VbState::Ready;
    Oid query;   // as submitted
    Oid object;  // GET-NEXT: the object now asked (empty: not yet chosen)
    // The registered object equal to `object`, valid while the registry's generation is
    // obj_gen (null: look it up).
    const Object *obj = nullptr;
    uint64_t obj_gen = 0;
    Oid instance;  // instance handed to the handler
    Oid floor;     // GET-NEXT: an answer must be greater than this full OID
    Answer answer;
    VarResult result;
    // Walks (submit_walks): the slot whose row this one follows, or -1; and one past the last
    // slot of this one's walk. Waiting slots of a walk always form its tail.
    int32_t prev = -1;
    uint32_t walk_end = 0;
    bool filled = false;  // Done because its walk ended before it
    uint32_t gen = 0;     // bumped when the slot starts again; a hold of an older gen is stale
    // The row before was seen Done, with this gen, where this slot started: no need to check.
    bool confirmed = false;
    uint32_t confirmed_gen = 0;
    Oid held_row;  // Held: the full OID of the row whose answer is held, when known
};

}  // namespace serkad::agent::detail

/* Requests come from a pool and go back to it when they complete or are cancelled: their
 * varbinds and scratch keep their buffers, so a request of the usual size allocates nothing. */
struct ns_agent_req {
    serkad::agent::RequestId id = 0;
    serkad::agent::PduKind kind = serkad::agent::PduKind::Get;
    std::vector<serkad::agent::detail::Varbind> vbs;  // never resized after submit
    serkad::agent::Completion done;
    bool live = false;  // submitted, neither complete nor cancelled
    bool dispatching = false;
    bool rerun = false;
    bool walks = false;  // some slot follows another (submit_walks)
    // Leading varbinds Done for good (and, in walks, checked against a Done row before):
    // dispatch looks only past them.
    size_t settled = 0;
    // Scratch of one dispatch (agent_core) and of one index-value call (agent_oev).
    std::vector<serkad::agent::detail::Varbind *> group;
    std::vector<uint32_t> columns;
    serkad::agent::Oid instance;
    serkad::agent::Oid full;
    std::vector<serkad::agent::detail::Varbind *> call;
    std::vector<serkad::agent::VarResult> results;
};

namespace serkad::agent::detail {

/* ---- Registry (agent_registry.cpp) ---- */
struct Object {
    Oid oid;
    std::string name;
    uint32_t column;
    ns_mib_handler_t get;
    ns_mib_handler_t next;
};
/* Registered objects in OID order. */
const std::vector<Object> &objects();
/* Changes whenever the registered objects do (pointers into objects() stay valid until). */
uint64_t registry_generation();
void reset_registry();

/* ---- Requests (agent_core.cpp) ---- */
ns_agent_req *find_request(RequestId id);
/* The request if `req` is a live one, else null. */
ns_agent_req *checked_request(ns_agent_req *req);
/* The varbind record of `vb` if it belongs to `req` and accepts answers now, else null. */
Varbind *accepting_varbind(ns_agent_req *req, ns_varbind *vb);
/* The varbinds of a handler's list that accept answers, into `out` (false, `out` empty, when
 * none or the list is invalid). */
bool accepting_list(ns_agent_req *req, ns_varbind *vbs, std::vector<Varbind *> &out);
/* Answer cleared for a new call, its buffers kept. */
void clear_answer(Answer &a);
/* Decides a varbind's next step after its answer (InCall -> Ready or Done). */
void settle(ns_agent_req &req, Varbind &vb);
/* Dispatches what is Ready and completes the request when all is Done (may free it). */
void run(ns_agent_req &req);
/* run() later from the event loop. */
void run_later(RequestId id);
void count_passed_over();
bool is_value(VarType t);

/* ---- Held answers (agent_oev.cpp) ---- */
void reset_holds();
std::size_t hold_count();
uint64_t hold_expired_count();

/* ---- Codecs (agent_codec.cpp) ---- */
/* Largest key any valid descriptor can need. */
constexpr std::size_t kKeyMax = SNMP_OEV_COMPONENTS * SNMP_OEV_BYTES;
/* Concatenated component bytes of a context (its key); false when it does not fit. */
bool oev_key(const snmp_oev_t &oev, uint8_t *key, std::size_t key_max, std::size_t &len);

int compare_oid(std::span<const ns_oid_t> a, std::span<const ns_oid_t> b);
bool is_prefix(std::span<const ns_oid_t> prefix, std::span<const ns_oid_t> oid);

}  // namespace serkad::agent::detail

#endif
