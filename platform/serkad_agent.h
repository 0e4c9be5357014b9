/*
 * serkad_agent.h: the host's agent framework as a MIB module sees it.
 *
 * A module registers tables as rows {object name, get handler, get-next handler}. The host
 * passes each handler the column, the instance OID and the varbinds of one agent request that
 * address that column. Answers are given per varbind. Tables indexed by strings and integers
 * use the index-value calls: the framework decodes an instance into an index-value context
 * (oev), asks the module's lookup for the entry, may hold the answer until the module
 * continues it, and asks the value callback per varbind.
 *
 * Index descriptors are lists of triples {kind, size, 0} ended by {2, 0, 0}: kind 1 a string
 * of at most `size` key bytes (length byte included), kind 2 an unsigned integer of `size`
 * bytes, most significant first. Strings are a length then characters in the OID.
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

typedef struct ns_agent_req ns_agent_req; /* opaque: one agent request */

/* One varbind of a request, linked to the next of the same handler call. */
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

/* Registers `count` rows; 0 on success, -1 when an object name is unknown. */
int ns_mib_table_add(const ns_mib_reg *rows, int count);

/* ---- Per-varbind answers (0 on success) ---- */
int ns_mib_group(ns_agent_req *req, ns_varbind *vbs, uint32_t oid_len, const ns_oid_t *oid);
int ns_mib_getstring(ns_agent_req *req, ns_varbind *vb, size_t len, const char *text, int a,
                     int asn_type);
int ns_mib_getint32(ns_agent_req *req, ns_varbind *vb, int32_t v);
int ns_mib_getuint64_t(ns_agent_req *req, ns_varbind *vb, uint32_t high, uint32_t low);
int ns_mib_next_instance(ns_agent_req *req, ns_varbind *vb, uint32_t oid_len,
                         const ns_oid_t *oid);
int ns_mib_nosuchins(ns_agent_req *req, ns_varbind *vb);
int ns_mib_nonext(ns_agent_req *req, ns_varbind *vb);
int ns_mib_error(ns_agent_req *req, ns_varbind *vb);

/* ---- Codecs ---- */
#define OIDC2KEY_EXACT 0xa0
#define OIDC2KEY_NEXT 0xa1
/* Key length, 0 on failure. For OIDC2KEY_NEXT sets *beyond and *inclusive. */
int oidc2key(const ns_oid_t *oid, uint32_t oid_len, uint8_t *key, size_t key_max,
             const uint32_t *descriptor, int mode, int *beyond, int *inclusive);
/* OID length, 0 on failure. */
int key2oidc(const uint8_t *key, size_t key_len, ns_oid_t *oid, size_t oid_max,
             const uint32_t *descriptor);

/* ---- Index-value context ---- */
#define SNMP_OEV_COMPONENTS 4
#define SNMP_OEV_BYTES 130
typedef struct snmp_oev_component {
    uint32_t kind;  /* 1 string, 2 integer */
    uint32_t size;  /* descriptor size: maximum key bytes, or integer width */
    uint32_t len;   /* bytes now held */
    uint8_t bytes[SNMP_OEV_BYTES + 2];
} snmp_oev_component;

typedef struct snmp_oev {
    const uint32_t *descriptor;
    uint32_t ncomponents;
    snmp_oev_component comp[SNMP_OEV_COMPONENTS];
    void *hold; /* framework state of a held answer */
} snmp_oev_t;

/* 0 on success; *overflow is cleared on success. */
int key2oevalue(const uint8_t *key, size_t key_len, snmp_oev_t *oev, int *overflow);
int snmpEntry_init_oev(const uint32_t *descriptor, snmp_oev_t *oev);

/* Lookups return null (no instance / no next), the oev itself (hold the answer) or an entry. */
typedef void *(*snmp_oev_lookup_t)(snmp_oev_t *oev, void *user);
typedef void *(*snmp_oev_next_lookup_t)(snmp_oev_t *oev, int inclusive, void *user);
typedef int (*snmp_oev_entry_to_oev_t)(void *entry, snmp_oev_t *oev); /* 0 = success */
typedef int (*snmp_oev_value_t)(uint32_t column, ns_agent_req *req, ns_varbind *vb,
                                void *entry); /* 0, or 5 (genErr) */

int snmpEntry_get_oev(uint32_t oid_len, const ns_oid_t *oid, ns_agent_req *req, ns_varbind *vbs,
                      const uint32_t *descriptor, void *user, snmp_oev_lookup_t lookup,
                      snmp_oev_value_t value);
int snmpEntry_next_oev(uint32_t oid_len, const ns_oid_t *oid, ns_agent_req *req,
                       ns_varbind *vbs, const uint32_t *descriptor, void *user,
                       snmp_oev_next_lookup_t next_lookup, snmp_oev_entry_to_oev_t entry_to_oev,
                       snmp_oev_value_t value);
/* Resumes a held answer with `entry`. */
int snmpEntry_continue_oev(snmp_oev_t *oev, void *entry);

#ifdef __cplusplus
}
#endif
#endif
