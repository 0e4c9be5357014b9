/*
 * agent_core.h: the agent framework's dispatch core, for the SNMP front end and the in-process
 * driver.
 *
 * A request is a GET or GET-NEXT of N varbinds (full OIDs) over the registered objects. Its
 * completion callback fires exactly once, when every varbind is answered: inside submit()
 * when no answer was held, else later from the event loop (never from inside a module's call
 * of snmpEntry_continue_oev). A cancelled request never completes; answers the module gives
 * it later are dropped.
 *
 * GET-NEXT runs over every registered object in OID order: a column without a row after the
 * query goes on with the next registered column from its start; past the last one the varbind
 * is EndOfTable (this module has nothing after the OID; the front end moves on). Rows whose
 * full OID would exceed NS_OID_MAX sub-identifiers are passed over by GET-NEXT and answered
 * NoSuchInstance by GET; both are counted in rows_passed_over().
 *
 * Walks (GETBULK): submit_walks asks for N rows after an OID, each the row after the one
 * before. A row is asked for as soon as the row before it is known, also while that row's
 * answer is held, when the table named the held row (snmpEntry_hold_row): so the reads of all
 * rows of a GETBULK run together and it waits about one read, not one read per row. A row
 * started after a held one is kept only if the held answer comes back at that row; otherwise
 * it starts again after the row actually answered, so the answers are those of asking row by
 * row.
 *
 * Everything runs on the daemon's one event-loop thread.
 */
#ifndef TARVO_HOST_AGENT_CORE_H
#define TARVO_HOST_AGENT_CORE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "serkad_agent.h"

namespace serkad::agent {

using Oid = std::vector<ns_oid_t>;

/* The module's subtree: 1.3.6.1.4.1.32473.7. */
std::span<const ns_oid_t> root_oid();

enum class VarType : uint8_t {
    Integer,         // value.integer
    OctetString,     // value.octets
    Counter64,       // value.counter64
    NoSuchObject,    // GET: no registered object at this OID
    NoSuchInstance,  // GET: the object has no such row
    EndOfTable,      // GET-NEXT: nothing registered after the OID in this module
    GenErr,          // the module failed, or a held answer was given up
};
const char *var_type_name(VarType t);

struct VarResult {
    Oid oid;  // GET: the queried OID; GET-NEXT: the row's OID, or the query for EndOfTable/GenErr
    VarType type = VarType::GenErr;
    int32_t integer = 0;
    uint64_t counter64 = 0;
    std::string octets;
};

enum class PduKind : uint8_t { Get, GetNext };

using RequestId = uint64_t;  // never 0
using Completion = std::function<void(RequestId id, std::vector<VarResult> &&results)>;

/* Submits a request; `done` gets the results in varbind order. Returns its id. */
RequestId submit(PduKind kind, std::span<const Oid> oids, Completion done);
/* Walks of counts[i] rows from oids[i] (a count of 0 counts as 1). `done` gets each walk's rows in
 * turn: counts[0] results for oids[0], then those of oids[1] ...; a walk that ends (EndOfTable
 * or GenErr) fills its remaining rows with EndOfTable at the OID where it ended. */
RequestId submit_walks(std::span<const Oid> oids, std::span<const uint32_t> counts,
                       Completion done);
/* Drops an outstanding request: it will not complete. false when unknown or complete. */
bool cancel(RequestId id);
bool is_outstanding(RequestId id);
std::size_t outstanding_requests();

/* Held answers now waiting for the module (requests cancelled meanwhile included). */
std::size_t held_count();
/* Rows passed over (GET-NEXT) or refused (GET) for exceeding NS_OID_MAX sub-identifiers. */
uint64_t rows_passed_over();
/* Held answers given up at the guard time. */
uint64_t held_expired();

/* Guard time of held answers in seconds (default 30, at least 1). */
void set_guard_seconds(uint32_t seconds);
uint32_t guard_seconds();

/* A registered object: its name, full OID and column. */
struct ObjectInfo {
    std::string name;
    Oid oid;
    uint32_t column;
};
std::vector<ObjectInfo> registered_objects();
/* The OID of a known object name (registered or not); empty when unknown. */
Oid object_oid(std::string_view name);

/* Forgets registrations, requests, held answers and counters; guard time back to 30 s. */
void reset();

/* OID text "1.3.6..." (leading dot allowed); false on malformed text. */
bool parse_oid(std::string_view text, Oid &out);
std::string oid_to_string(std::span<const ns_oid_t> oid);

}  // namespace serkad::agent

/* The same figures with C linkage, for the host's status and control. */
extern "C" {
size_t serkad_agent_held_count(void);
uint64_t serkad_agent_rows_passed_over(void);
uint64_t serkad_agent_held_expired(void);
void serkad_agent_set_guard_seconds(uint32_t seconds);
void serkad_agent_reset(void);
}

#endif
