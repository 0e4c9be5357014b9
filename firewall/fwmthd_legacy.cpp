/*
 * fwmthd_legacy.cpp: the legacy table qirFirewallsEntry, one row per pair of filter name and
 * counter name (names of at most 24 characters), served synchronously.
 *
 * Rows are the legacy index entries of the store, in their key order
 *   [Lf][filter name][Lc][counter name]                  at most 50 bytes
 * which is the OID order of the instances. An entry stands for the counters of every type
 * under that pair; the row answers from the first present slot (plain counter first).
 *
 * Each request reads the row's counter once through get_fw_data and answers from the cache
 * whatever the read gave: 0 and 2 are silent, the resource codes are counted in mib2_stats (by
 * get_fw_data, once per refused fetch), anything else is logged as "SNMP_GET_ERROR2". A failed read
 * can rebuild the store, so after such a read the row is looked up again by its key and never
 * answered through entries the rebuild freed: a row that vanished answers noSuchInstance (GET) or
 * yields to the next row (GET-NEXT). A row that cannot be answered (its counter no longer carries
 * its filter's index) is treated the same.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fw_tables.h"

namespace {

struct legacy_key {
    uint8_t bytes[FW_OLD_KEY_MAX];
    uint16_t len;
};

legacy_key key_of(const fw_counter_index_old_entry *idx) {
    legacy_key k{};
    k.len = std::min<uint16_t>(patricia_length(&idx->node), FW_OLD_KEY_MAX);
    memcpy(k.bytes, idx->key, k.len);
    return k;
}

/* The two names a legacy key carries, NUL-terminated. */
void names_of(const legacy_key &k, char (&fname)[FW_OLD_NAME_MAX + 1],
              char (&cname)[FW_OLD_NAME_MAX + 1]) {
    fname[0] = cname[0] = '\0';
    if (k.len == 0) return;
    size_t lf = std::min<size_t>({k.bytes[0], FW_OLD_NAME_MAX, k.len - 1u});
    memcpy(fname, k.bytes + 1, lf);
    fname[lf] = '\0';
    size_t at = 1 + lf;
    if (at >= k.len) return;
    size_t lc = std::min<size_t>({k.bytes[at], FW_OLD_NAME_MAX, k.len - at - 1u});
    memcpy(cname, k.bytes + at + 1, lc);
    cname[lc] = '\0';
}

void answer_all(ns_agent_req *req, ns_varbind *vbs, int (*answer)(ns_agent_req *, ns_varbind *)) {
    for (ns_varbind *vb = vbs; vb != nullptr; vb = vb->next) answer(req, vb);
}

/* The counter still carries its filter's index (a stored filter's name can always be had). */
bool row_answerable(const fw_ptrs *p) {
    return p->counter->filter_index != 0 && p->filter->index != 0 &&
           p->counter->filter_index == p->filter->index;
}

/* Reads the pair's counter for the varbinds' columns and reports a failure. Returns the row's
 * entry as the store holds it after the read (the pair refilled from it), or null when the
 * read's refresh removed it. */
fw_counter_index_old_entry *fetch_and_report(fw_counter_index_old_entry *idx, fw_ptrs *p,
                                             ns_varbind *vbs, const char *op) {
    uint32_t reqflag = 0;
    for (ns_varbind *vb = vbs; vb != nullptr; vb = vb->next) {
        qirFirewallsEntry_wants(vb->column, &reqflag);
    }
    const legacy_key key = key_of(idx);
    int rc = get_fw_data(p, reqflag);
    /* A fetch refused for lack of resources is counted once, by get_fw_data itself. */
    if (rc == 0 || fw_rc_is_transient(rc)) return idx;
    /* Any other failure may have rebuilt the store. */
    idx = fw_counter_index_old_lookup_key(key.bytes, key.len);
    if (idx != nullptr) fw_counter_index_old_init_ptrs(idx, p);
    if (rc == ENOENT) return idx;

    char fname[FW_NAME_MAX + 1] = "";
    char cname[FW_NAME_MAX + 1] = "";
    if (idx != nullptr) {
        if (const char *f = fw_filter_name_safe(p->filter)) snprintf(fname, sizeof fname, "%s", f);
        char *c = nullptr;
        uint16_t mib_type = 0;
        if (fw_counter_components(p->counter, &c, &mib_type) == 0 && c != nullptr) {
            snprintf(cname, sizeof cname, "%s", c);
        }
    } else {
        char f[FW_OLD_NAME_MAX + 1], c[FW_OLD_NAME_MAX + 1];
        names_of(key, f, c);
        snprintf(fname, sizeof fname, "%s", f);
        snprintf(cname, sizeof cname, "%s", c);
    }
    logging_event(SERKAD_LOG_ERR, "SNMP_GET_ERROR2", 0,
                  "SNMP_GET_ERROR2: %s %s failed for %s: index1 %s index2 %s (%s)",
                  "qirFirewallsEntry", op, "firewall filter/counter", fname, cname, strerror(rc));
    return idx;
}

/* Answers every varbind from the pair; get-next answers also carry the row's instance. */
void answer_row(ns_agent_req *req, ns_varbind *vbs, fw_ptrs *p, uint32_t oid_len,
                const ns_oid_t *oid) {
    for (ns_varbind *vb = vbs; vb != nullptr; vb = vb->next) {
        if (qirFirewallsEntry_get_value(vb->column, req, vb, p) != 0) {
            ns_mib_error(req, vb);
        } else if (oid != nullptr) {
            ns_mib_next_instance(req, vb, oid_len, oid);
        }
    }
}

}  // namespace

void qirFirewallsEntry_wants(uint32_t column, uint32_t *reqflag) {
    FW_INSIST(reqflag != NULL);
    if (column == 4 || column == 5) *reqflag |= FW_WANT_COUNTERS;
}

int qirFirewallsEntry_get_value(uint32_t column, ns_agent_req *req, ns_varbind *vb,
                                fw_ptrs *fptrs) {
    static const char fn[] = "qirFirewallsEntry_get_value";
    fw_filter_entry *filter = fptrs->filter;
    fw_counter_entry *counter = fptrs->counter;
    if (counter->filter_index == 0 || filter->index == 0 ||
        counter->filter_index != filter->index) {
        daemon_trace(fw_dtf_options, 7, 0, "%s: unable to get filter index from Counter record",
                     fn);
        return 0;
    }
    fwmthd_names names;
    switch (fwmthd_row_names(fn, fptrs, &names)) {
        case FWMTHD_NO_FILTER_NAME:
            return 0;
        case FWMTHD_NO_COUNTER_NAME:
            return 5;
        default:
            break;
    }
    const char *fname = names.fname;
    const char *cname = names.cname;
    const uint16_t mib_type = names.mib_type;
    switch (column) {
        case 1:
            ns_mib_getstring(req, vb, strlen(fname), fname, 0, 4);
            return 0;
        case 2:
            ns_mib_getstring(req, vb, strlen(cname), cname, 0, 4);
            return 0;
        case 3:
            ns_mib_getint32(req, vb, mib_type);
            return 0;
        case 4:
            ns_mib_getuint64_t(req, vb, static_cast<uint32_t>(counter->pkts >> 32),
                               static_cast<uint32_t>(counter->pkts));
            return 0;
        case 5:
            ns_mib_getuint64_t(req, vb, static_cast<uint32_t>(counter->bytes >> 32),
                               static_cast<uint32_t>(counter->bytes));
            return 0;
        default:
            return 5;
    }
}

int qirFirewallsEntry_get(uint32_t column, uint32_t oid_len, const uint32_t *oid, ns_agent_req *req,
                          ns_varbind *vbs) {
    (void)column;
    ns_mib_group(req, vbs, oid_len, oid);
    uint8_t key[FW_OLD_KEY_MAX];
    int beyond = 0, inclusive = 0;
    int keylen = oidc2key(oid, oid_len, key, sizeof key, fw_counter_old_oid(), OIDC2KEY_EXACT,
                          &beyond, &inclusive);
    fw_counter_index_old_entry *idx =
        keylen > 0 ? fw_counter_index_old_lookup_key(key, static_cast<uint16_t>(keylen)) : nullptr;
    fw_ptrs p = {};
    if (idx != nullptr) {
        fw_counter_index_old_init_ptrs(idx, &p);
        idx = fetch_and_report(idx, &p, vbs, "get");
    }
    if (idx == nullptr || !row_answerable(&p)) {
        answer_all(req, vbs, ns_mib_nosuchins);
        return 0;
    }
    answer_row(req, vbs, &p, 0, nullptr);
    return 0;
}

int qirFirewallsEntry_next(uint32_t column, uint32_t oid_len, const uint32_t *oid,
                           ns_agent_req *req, ns_varbind *vbs) {
    (void)column;
    oid_len = std::min<uint32_t>(oid_len, NS_INSTANCE_MAX);
    ns_mib_group(req, vbs, oid_len, oid);

    fw_counter_index_old_entry *idx = nullptr;
    if (oid_len == 0 || oid[0] == 0) {
        idx = fw_counter_index_old_first();
    } else {
        uint8_t key[FW_OLD_KEY_MAX];
        int beyond = 0, inclusive = 0;
        int keylen = oidc2key(oid, oid_len, key, sizeof key, fw_counter_old_oid(), OIDC2KEY_NEXT,
                              &beyond, &inclusive);
        if (keylen > 0 && !beyond) {
            idx = fw_counter_index_old_next_key(key, static_cast<uint16_t>(keylen), inclusive);
        }
    }

    while (idx != nullptr) {
        fw_ptrs p = {};
        fw_counter_index_old_init_ptrs(idx, &p);
        ns_oid_t next_oid[NS_INSTANCE_MAX];
        int next_len = key2oidc(idx->key, patricia_length(&idx->node), next_oid, NS_INSTANCE_MAX,
                                fw_counter_old_oid());
        if (next_len == 0) break;
        const legacy_key key = key_of(idx);
        fw_counter_index_old_entry *now = fetch_and_report(idx, &p, vbs, "get-next");
        if (now != nullptr && row_answerable(&p)) {
            answer_row(req, vbs, &p, static_cast<uint32_t>(next_len), next_oid);
            return 0;
        }
        /* The row vanished with a refresh or cannot be answered: the next one. */
        idx = fw_counter_index_old_next_key(key.bytes, key.len, 0);
    }
    answer_all(req, vbs, ns_mib_nonext);
    return 0;
}
