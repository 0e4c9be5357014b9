/*
 * serkad_agent.h: the host's agent framework as a MIB module sees it.
 *
 * A module registers tables as rows {object name, get handler, get-next handler}. The host
 * passes each handler the column, the instance OID (the sub-identifiers after the column) and
 * the varbinds of one agent request that address that instance in columns of that table (the
 * column argument is the first varbind's; each varbind carries its own). Answers are given
 * per varbind. Tables indexed by strings and integers use the index-value calls: the framework
 * decodes an instance into an index-value context (oev), asks the module's lookup for the entry,
 * may hold the answer until the module continues it, and asks the value callback per varbind.
 *
 * Index descriptors are lists of triples {kind, size, 0} ended by {2, 0, 0}, at most
 * SNMP_OEV_COMPONENTS components: kind 1 a string of at most `size` key bytes (length byte
 * included, 2 <= size <= SNMP_OEV_BYTES), kind 2 an unsigned integer of `size` bytes (1 to 4),
 * most significant first. In the OID a string is its length then one sub-identifier per
 * character; an integer is one sub-identifier. Keys compare as unsigned byte strings, which is
 * the OID order of the instances they encode.
 *
 * Held answers never leak: one that is not continued within the guard time (30 s by default)
 * is answered genErr, and a later continue of it is ignored.
 */
#ifndef TARVO_PLATFORM_SERKAD_AGENT_H
#define TARVO_PLATFORM_SERKAD_AGENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ns_oid_t;
#define NS_OID_MAX 128 /* sub-identifiers in an SNMP OID */
#define NS_INSTANCE_MAX 50

/* SNMP types of ns_mib_getstring and error status of value callbacks. */
#define NS_ASN_OCTET_STRING 4
#define NS_ERR_GENERR 5

typedef struct ns_agent_req ns_agent_req; /* opaque: one agent request */

/* One varbind of a request, linked to the next of the same handler call. The framework's own
 * varbind record begins with this; a module reads `next` and `column` only. */
typedef struct ns_varbind {
    struct ns_varbind *next;
    uint32_t column;
} ns_varbind;

/* Handler: (column, instance OID length, instance OID, request, varbinds). */
typedef int (*ns_mib_handler_t)(uint32_t column, uint32_t oid_len, const ns_oid_t *oid,
                                ns_agent_req *req, ns_varbind *vbs);

typedef struct ns_mib_reg {
    const char *name;
    ns_mib_handler_t get;
    ns_mib_handler_t next;
    void *spare[3];
} ns_mib_reg;

/* Registers `count` rows; 0 on success, -1 when an object name is unknown or a handler is
 * missing (then no row is registered). Registering a name again replaces its handlers. */
int ns_mib_table_add(const ns_mib_reg *rows, int count);

/* ---- Per-varbind answers (0 on success, -1 for a varbind not being answered now) ----
 * A get handler answers each varbind with a value, ns_mib_nosuchins or ns_mib_error; a varbind
 * left without an answer is no such instance. A get-next handler answers each varbind with a
 * value and ns_mib_next_instance (the row's instance), ns_mib_nonext (no row after the instance
 * in this column: the framework goes on with the next column) or ns_mib_error. An instance
 * without a value moves on to the row after it. */
int ns_mib_group(ns_agent_req *req, ns_varbind *vbs, uint32_t oid_len, const ns_oid_t *oid);
/* `asn_type` NS_ASN_OCTET_STRING; `a` is unused (0). */
int ns_mib_getstring(ns_agent_req *req, ns_varbind *vb, size_t len, const char *text, int a,
                     int asn_type);
int ns_mib_getint32(ns_agent_req *req, ns_varbind *vb, int32_t v);
int ns_mib_getuint64_t(ns_agent_req *req, ns_varbind *vb, uint32_t high, uint32_t low);
int ns_mib_next_instance(ns_agent_req *req, ns_varbind *vb, uint32_t oid_len, const ns_oid_t *oid);
int ns_mib_nosuchins(ns_agent_req *req, ns_varbind *vb);
int ns_mib_nonext(ns_agent_req *req, ns_varbind *vb);
int ns_mib_error(ns_agent_req *req, ns_varbind *vb);

/* ---- Codecs ---- */
#define OIDC2KEY_EXACT 0xa0
#define OIDC2KEY_NEXT 0xa1
/*
 * Instance OID to key; the key length, 0 on failure. `beyond` and `inclusive` may be null.
 * OIDC2KEY_EXACT: the OID must be a complete, valid instance and nothing more.
 * OIDC2KEY_NEXT: any OID (empty, short, overlong, sub-identifiers or lengths out of range).
 * The result is the key K from which the next row is found: the rows whose instance OID is
 * greater than the OID are exactly those whose key is >= K (*inclusive 1) or > K
 * (*inclusive 0). Returns 0 with *beyond 1 when no instance can be greater. An empty OID gives
 * the key {0} with *inclusive 1 (every row). The key may end inside a component.
 */
int oidc2key(const ns_oid_t *oid, uint32_t oid_len, uint8_t *key, size_t key_max,
             const uint32_t *descriptor, int mode, int *beyond, int *inclusive);
/* Complete key to instance OID; the OID length, 0 on failure (incomplete key, bytes left over,
 * a string longer than its component allows, or more than oid_max sub-identifiers). */
int key2oidc(const uint8_t *key, size_t key_len, ns_oid_t *oid, size_t oid_max,
             const uint32_t *descriptor);

/* ---- Index-value context ---- */
#define SNMP_OEV_COMPONENTS 4
#define SNMP_OEV_BYTES 130
/* One decoded component. A string holds its key bytes, length byte included (bytes[0] is the
 * length), `len` of them; an integer holds `size` bytes, most significant first. Bytes past
 * `len` are zero. A component the instance did not reach has len 0. */
typedef struct snmp_oev_component {
    uint32_t kind; /* 1 string, 2 integer */
    uint32_t size; /* descriptor size: maximum key bytes, or integer width */
    uint32_t len;  /* bytes now held */
    uint8_t bytes[SNMP_OEV_BYTES + 2];
} snmp_oev_component;

typedef struct snmp_oev {
    const uint32_t *descriptor;
    uint32_t ncomponents;
    snmp_oev_component comp[SNMP_OEV_COMPONENTS];
    void *hold; /* framework state of a held answer */
} snmp_oev_t;

/* Value of integer component i (its `size` bytes, most significant first); 0 when i is not an
 * integer component. */
static inline uint32_t snmp_oev_uint(const snmp_oev_t *oev, uint32_t i) {
    uint32_t v = 0;
    if (oev == NULL || i >= oev->ncomponents || oev->comp[i].kind != 2) return 0;
    for (uint32_t b = 0; b < oev->comp[i].size && b < 4; ++b) v = (v << 8) | oev->comp[i].bytes[b];
    return v;
}

/* Decodes a key into the components of a context prepared by snmpEntry_init_oev. 0 on
 * success; -1 for a null or unprepared context. A key that ends early leaves the later
 * components empty. *overflow (may be null) is set when a string is longer than its component
 * allows or bytes are left after the last component, cleared otherwise. */
int key2oevalue(const uint8_t *key, size_t key_len, snmp_oev_t *oev, int *overflow);
/* Empties the context and sets its descriptor; 0, or -1 for an invalid descriptor. */
int snmpEntry_init_oev(const uint32_t *descriptor, snmp_oev_t *oev);

/* Lookups return null (no instance / no next), the oev itself (hold the answer) or an entry. */
typedef void *(*snmp_oev_lookup_t)(snmp_oev_t *oev, void *user);
typedef void *(*snmp_oev_next_lookup_t)(snmp_oev_t *oev, int inclusive, void *user);
/* Writes the entry's instance into the oev with key2oevalue. 0 = success. */
typedef int (*snmp_oev_entry_to_oev_t)(void *entry, snmp_oev_t *oev);
typedef int (*snmp_oev_value_t)(uint32_t column, ns_agent_req *req, ns_varbind *vb,
                                void *entry); /* 0, or 5 (genErr) */

/* Both return 0, or -1 for invalid arguments (the varbinds are then answered genErr). The
 * context handed to the lookup lives until the answer is given; `user` only during this call.
 * Get: an instance that does not decode or whose lookup gives null answers no such instance.
 * Get-next: the lookup gets the key decoded from the instance (oidc2key, OIDC2KEY_NEXT) and
 * returns the first row from it; null moves on to the next column; entry-to-oev failing
 * answers genErr. A value callback that returns 0 without giving a value answers no such
 * instance (get) or moves on to the row after that entry (get-next). */
int snmpEntry_get_oev(uint32_t oid_len, const ns_oid_t *oid, ns_agent_req *req, ns_varbind *vbs,
                      const uint32_t *descriptor, void *user, snmp_oev_lookup_t lookup,
                      snmp_oev_value_t value);
int snmpEntry_next_oev(uint32_t oid_len, const ns_oid_t *oid, ns_agent_req *req, ns_varbind *vbs,
                       const uint32_t *descriptor, void *user, snmp_oev_next_lookup_t next_lookup,
                       snmp_oev_entry_to_oev_t entry_to_oev, snmp_oev_value_t value);
/* Called by a next lookup that is about to hold its answer (return the oev): names the row the
 * answer will be for. The framework takes the row's instance at once (entry-to-oev on `entry`,
 * which need live only during this call), so that a walk of several rows (GETBULK) can ask for
 * the rows after it while this row's value is read. The answer itself still comes from the
 * entry given to snmpEntry_continue_oev. 0, or -1 when no next lookup of this context runs or
 * the entry gives no instance (the walk then waits for the answer). */
int snmpEntry_hold_row(snmp_oev_t *oev, void *entry);
/* Resumes a held answer with `entry` (null: no instance / no next row): entry-to-oev (get-next)
 * and the value callback run before this returns, so the entry need live only until then.
 * 0, or -1 when the oev holds no answer (never held, already continued, or given up at the
 * guard time). */
int snmpEntry_continue_oev(snmp_oev_t *oev, void *entry);

#ifdef __cplusplus
}
#endif
#endif
