/*
 * fwmthd_policer.cpp: the policer extension table qirFWCntrXTable: offered, out-of-profile and
 * transmitted counts of every policer, under the counter table's index.
 *
 * Served through the index-value calls but synchronously: the lookups return a store pair
 * (a module buffer, overwritten by the next lookup of the same kind), and the value callback
 * reads the counter through get_fw_data before answering from the cache.
 *
 * Rows are plain policers only (cntr_type 1). The next lookup walks the store's policer
 * entries (types 1, 2, 4); for a hierarchical entry, or a counter whose type is no longer 1
 * when it is answered, the value callback gives no value, so the framework answers
 * noSuchInstance to a GET and steps a GET-NEXT on to the following row: GET and GET-NEXT
 * agree on the rows and a walk stays complete and in order.
 *
 * A failed read can rebuild the store; the value callback then finds its pair again by key and
 * never answers through entries the rebuild freed (a vanished row gets no value, as above).
 */
#include <algorithm>
#include <cstring>

#include "fw_tables.h"

namespace {

fw_ptrs qirFWCntrXTable_get_pair;
fw_ptrs qirFWCntrXTable_next_pair;

constexpr uint16_t kPolicer = 1; /* internal type of a plain policer */

void *pair_of(fw_filter_entry *filter, fw_counter_entry *counter) {
    qirFWCntrXTable_next_pair = {filter, counter};
    return &qirFWCntrXTable_next_pair;
}

struct entry_keys {
    uint8_t fkey[FW_FKEY_MAX];
    uint16_t fklen;
    uint8_t ckey[FW_CKEY_MAX];
    uint16_t cklen;
};

entry_keys keys_of(const fw_ptrs *p) {
    entry_keys k{};
    k.fklen = std::min<uint16_t>(patricia_length(&p->filter->node), FW_FKEY_MAX);
    memcpy(k.fkey, p->filter->fkey, k.fklen);
    k.cklen = std::min<uint16_t>(patricia_length(&p->counter->node), FW_CKEY_MAX);
    memcpy(k.ckey, p->counter->ckey, k.cklen);
    return k;
}

/* The pair as the store holds it now, refilled in place; false when it is gone. */
bool refind(fw_ptrs *p, const entry_keys &k) {
    fw_filter_entry *filter = fw_filter_lookup_key(k.fkey, k.fklen);
    fw_counter_entry *counter =
        filter ? fw_counter_lookup_key(&filter->counters, k.ckey, k.cklen) : nullptr;
    *p = {filter, counter};
    return counter != nullptr;
}

}  // namespace

void *qirFWCntrXTable_lookup(snmp_oev_t *oev, void *user) {
    (void)user;
    fw_filter_entry *filter = nullptr;
    fw_counter_entry *counter = fwmthd_oev_lookup_counter(oev, &filter);
    if (counter == nullptr) return nullptr;
    qirFWCntrXTable_get_pair = {filter, counter};
    return counter->cntr_type == kPolicer ? &qirFWCntrXTable_get_pair : nullptr;
}

void *qirFWCntrXTable_next_lookup(snmp_oev_t *oev, int inclusive, void *user) {
    (void)user;
    if (oev == nullptr) return nullptr;

    uint8_t fkey[FW_FKEY_MAX];
    uint16_t fklen = 0;
    fw_filter_entry *filter = fwmthd_oev_start_filter(oev, fkey, &fklen);
    if (filter != nullptr) {
        uint8_t ckey[FW_CKEY_MAX];
        uint16_t cklen = oev->comp[1].len ? fwmthd_oev_counter_key(oev, FW_FKEY_MAX, ckey) : 0;
        filter = fwmthd_filter_scan_if_empty(filter);
        fw_counter_entry *counter =
            filter ? fw_counter_next_policer_entry_key(&filter->counters, ckey, cklen, inclusive)
                   : nullptr;
        if (counter != nullptr) return pair_of(filter, counter);
    }

    filter = fklen ? fw_filter_next_key(fkey, fklen, 0) : nullptr;
    while (filter != nullptr) {
        fklen = patricia_length(&filter->node);
        memcpy(fkey, filter->fkey, fklen);
        fw_filter_entry *scanned = fwmthd_filter_scan_if_empty(filter);
        fw_counter_entry *counter =
            scanned ? fw_counter_first_policer_entry(&scanned->counters) : nullptr;
        if (counter != nullptr) return pair_of(scanned, counter);
        filter = fw_filter_next_key(fkey, fklen, 0);
    }
    return nullptr;
}

int qirFWCntrXTable_oev(void *entry, snmp_oev_t *oev) {
    const fw_ptrs *p = static_cast<const fw_ptrs *>(entry);
    if (p == nullptr || p->filter == nullptr || p->counter == nullptr || oev == nullptr) {
        return 1;
    }
    return fwmthd_pair_oev(p->filter, p->counter, oev);
}

int qirFWCntrXTable_get_value(uint32_t column, ns_agent_req *areq, ns_varbind *vb, void *entry) {
    static const char fn[] = "qirFWCntrXTable_get_value";
    fw_ptrs *p = static_cast<fw_ptrs *>(entry);
    if (p == nullptr) return 5;
    if (p->filter == nullptr || p->counter == nullptr) return 0; /* vanished with a refresh */
    fwmthd_names names;
    if (fwmthd_row_names(fn, p, &names) != 0) return 5;

    const entry_keys keys = keys_of(p);
    int rc = get_fw_data(p, FW_WANT_COUNTERS);
    if (rc != 0 && !fw_rc_is_transient(rc) && !refind(p, keys)) {
        daemon_trace(fw_dtf_options, 7, 0, "%s: entry gone after a refresh, filter: %.*s", fn,
                     keys.fklen ? std::min<int>(keys.fkey[0], keys.fklen - 1) : 0,
                     reinterpret_cast<const char *>(keys.fkey + 1));
        return 0; /* no value: the row vanished */
    }
    const fw_counter_entry *c = p->counter;
    if (c->cntr_type != kPolicer) return 0; /* no value: not a plain policer */
    const fw_policer_counts *pc = fw_counter_policer(c);

    uint64_t v;
    switch (column) {
        case 1:
            v = pc->offered_pkts;
            break;
        case 2:
            v = pc->offered_bytes;
            break;
        case 3:
            v = pc->outspec_pkts;
            break;
        case 4:
            v = pc->outspec_bytes;
            break;
        case 5:
            v = pc->tx_pkts;
            break;
        case 6:
            v = pc->tx_bytes;
            break;
        default:
            return 5;
    }
    ns_mib_getuint64_t(areq, vb, static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v));
    return 0;
}

int qirFWCntrXTable_get(uint32_t column, uint32_t oid_len, const uint32_t *oid, ns_agent_req *areq,
                        ns_varbind *vbs) {
    (void)column;
    return snmpEntry_get_oev(oid_len, oid, areq, vbs, fw_counter_oid(), nullptr,
                             qirFWCntrXTable_lookup, qirFWCntrXTable_get_value);
}

int qirFWCntrXTable_next(uint32_t column, uint32_t oid_len, const uint32_t *oid, ns_agent_req *areq,
                         ns_varbind *vbs) {
    (void)column;
    return snmpEntry_next_oev(oid_len, oid, areq, vbs, fw_counter_oid(), nullptr,
                              qirFWCntrXTable_next_lookup, qirFWCntrXTable_oev,
                              qirFWCntrXTable_get_value);
}
