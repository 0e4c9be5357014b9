/*
 * fw_tables.h: the three MIB tables: the legacy table (fwmthd_legacy.cpp), the counter table
 * (fwmthd_counter.cpp, with the helpers every table shares) and the policer extension table
 * (fwmthd_policer.cpp). On top, beside the notifications. Owns only the lookups' pair buffers,
 * which hold no resources.
 */
#ifndef TARVO_FIREWALL_FW_TABLES_H
#define TARVO_FIREWALL_FW_TABLES_H

#include "fw_learn.h"

#ifdef __cplusplus
extern "C" {
#endif

int qirFirewallsEntry_get(uint32_t column, uint32_t oid_len, const uint32_t *oid, ns_agent_req *req,
                          ns_varbind *vbs);
int qirFirewallsEntry_next(uint32_t column, uint32_t oid_len, const uint32_t *oid,
                           ns_agent_req *req, ns_varbind *vbs);
int qirFirewallCounterEntry_get(uint32_t column, uint32_t oid_len, const uint32_t *oid,
                                ns_agent_req *req, ns_varbind *vbs);
int qirFirewallCounterEntry_next(uint32_t column, uint32_t oid_len, const uint32_t *oid,
                                 ns_agent_req *req, ns_varbind *vbs);
int qirFWCntrXTable_get(uint32_t column, uint32_t oid_len, const uint32_t *oid, ns_agent_req *req,
                        ns_varbind *vbs);
int qirFWCntrXTable_next(uint32_t column, uint32_t oid_len, const uint32_t *oid, ns_agent_req *req,
                         ns_varbind *vbs);
/* Handlers return 0; the host's handler type carries an int result. */

/* Legacy table: sets FW_WANT_COUNTERS in *reqflag for columns 4 and 5. */
void qirFirewallsEntry_wants(uint32_t column, uint32_t *reqflag);
/* Answers one varbind from the pair's cached values: 0, or 5 (genErr). */
int qirFirewallsEntry_get_value(uint32_t column, ns_agent_req *req, ns_varbind *vb, fw_ptrs *fptrs);

/* Counter table. The lookups return the request (answer now), the context (answer held
 * until snmpEntry_continue_oev) or null. */
void qirFirewallCounterEntry_wants(fw_stats_req *req);
void *qir_fwEntry_stat_actual_lookup(fw_stats_req *req);
void *qirFirewallCounterEntry_lookup(snmp_oev_t *oev, void *req);
void *qirFirewallCounterEntry_next_lookup(snmp_oev_t *oev, int inclusive, void *req);
int fw_counter_oev_async(void *req, snmp_oev_t *oev);
int qirFirewallCounterEntry_get_value(uint32_t column, ns_agent_req *areq, ns_varbind *vb,
                                      void *req);

/* Policer extension table: the entries are module-lifetime fw_ptrs pairs. */
void *qirFWCntrXTable_lookup(snmp_oev_t *oev, void *user);
void *qirFWCntrXTable_next_lookup(snmp_oev_t *oev, int inclusive, void *user);
int qirFWCntrXTable_oev(void *fptrs, snmp_oev_t *oev);
int qirFWCntrXTable_get_value(uint32_t column, ns_agent_req *areq, ns_varbind *vb, void *fptrs);

/* The instance of a stored pair (filter key, then counter key) into oev: 0, else 1. */
int fwmthd_pair_oev(const fw_filter_entry *filter, const fw_counter_entry *counter,
                    snmp_oev_t *oev);
/* Names of a stored pair for a value callback; `fn` names the caller in the traces of what is
 * missing. 0 with all three (the counter name in the store's scratch buffer), else which name
 * could not be read. */
typedef struct fwmthd_names {
    const char *fname;
    char *cname;
    uint16_t mib_type;
} fwmthd_names;
#define FWMTHD_NO_FILTER_NAME 1
#define FWMTHD_NO_COUNTER_NAME 2
int fwmthd_row_names(const char *fn, const fw_ptrs *p, fwmthd_names *names);
/* Scans a stored filter that has no counters yet; returns the filter as the store holds it
 * afterwards, or null when the scan removed it. */
fw_filter_entry *fwmthd_filter_scan_if_empty(fw_filter_entry *filter);
/* Counter key from a decoded instance: at most `max_name` bytes of the counter component, then
 * the type component in two bytes, high byte first. Key length, 0 when over FW_CKEY_MAX. */
uint16_t fwmthd_oev_counter_key(const snmp_oev_t *oev, uint32_t max_name, uint8_t *key);
/* The counter a decoded instance names exactly (the filter scanned first when it has no
 * counters yet), with its filter in *filter; null when there is none. */
fw_counter_entry *fwmthd_oev_lookup_counter(const snmp_oev_t *oev, fw_filter_entry **filter);
/* Where a GET-NEXT starts: the decoded filter's key in fkey (the first filter's key when the
 * instance is empty) and the filter that has exactly that key, or null. */
fw_filter_entry *fwmthd_oev_start_filter(const snmp_oev_t *oev, uint8_t *fkey, uint16_t *fklen);

#ifdef __cplusplus
}
#endif
#endif
