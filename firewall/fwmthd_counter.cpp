/*
 * fwmthd_counter.cpp: the counter table qirFirewallCounterEntry, one row per stored counter,
 * indexed by filter name, counter name and MIB counter type.
 *
 * The only table whose answers can be held: a lookup that needs fresh counts while the cache
 * is stale dispatches an asynchronous read (try_fw_stats) and returns the instance context;
 * the framework then waits for snmpEntry_continue_oev with the registered heap copy of the
 * request, and answers from the counter's cache. Otherwise the lookup returns the request
 * template built on the handler's stack and the answer comes at once from the store.
 *
 * Rows come in store key order (filter key, then counter key), which is the OID order of
 * the instances. A failed read never hides a row: a row whose read could not be dispatched
 * (resource shortage, library error) is answered at once from the values cached before, as
 * the legacy and policer tables do and as an expired read is. So a GET answers it and a
 * GET-NEXT neither skips the rest of its filter nor ends the column there. Only a row that
 * cannot be answered at all (its counter no longer carries its filter's index) is absent:
 * noSuchInstance to a GET, passed over by a GET-NEXT, never a genErr that would end a walk.
 * The value callback still answers genErr when a held row changed before it was resumed.
 *
 * Counts of a type-5 row (the premium half of a hierarchical policer) come from the offered
 * fields only on platforms whose reads keep hierarchical statistics there; elsewhere the cache
 * holds them as plain counts, and the offered fields, never written, would answer 0.
 *
 * The lookups' pairs are module buffers, valid until the next lookup of the same kind.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "fw_tables.h"

namespace {

fw_ptrs qirFirewallCounterEntry_get_pair;
fw_ptrs qirFirewallCounterEntry_next_pair;

/* A counter the value callback can answer: it still belongs to its filter's index. */
bool row_answerable(const fw_ptrs *p) {
    return p->filter && p->counter && p->counter->ckey && p->counter->filter_index != 0 &&
           p->filter->index != 0 && p->counter->filter_index == p->filter->index;
}

/* The row is at hand: the entry is the template whose pair this handler call's lookup has
 * just filled, and no read was attempted since (one could have refreshed the store). Then the
 * pair is what the store holds, and entry-to-oev and the count columns use it without finding
 * the filter and counter again by name or index; a resumed request is checked anew. */
bool row_at_hand(const fw_stats_req *req) {
    return (req->ptrs == &qirFirewallCounterEntry_next_pair ||
            req->ptrs == &qirFirewallCounterEntry_get_pair) &&
           req->kind == 0 && row_answerable(req->ptrs);
}

/* A held row resumed while the store is as it was when its read was sent: the pair its
 * request holds is still the stored one, and needs no search by name either. */
bool row_unchanged(const fw_stats_req *req) {
    return req->kind == FW_REQ_KIND_CNAME && req->store_gen == fw_store_generation() &&
           row_answerable(req->ptrs);
}

bool row_current(const fw_stats_req *req) {
    return row_at_hand(req) || row_unchanged(req);
}

/* The counter is in the filter's tree: a step from its node. */
fw_counter_entry *counter_after(fw_filter_entry *filter, fw_counter_entry *counter) {
    return fw_counter_next_entry(&filter->counters, counter);
}

/* Rows the next lookups answered or held last: a walk asks for the row after the one it was
 * just given, found here by its key and reached by a step from it. The pointers are live while
 * the store generation is the one taken before the row's lookup (a read made for the row may
 * have changed the store, and then the generation differs). */
struct RowCursor {
    uint64_t gen = 0;
    fw_filter_entry *filter = nullptr;
    fw_counter_entry *counter = nullptr;
};
constexpr size_t kCursors = 8;  // walks interleaved in one request (GETBULK columns)
RowCursor row_cursors[kCursors];
size_t row_cursor_next = 0;

void remember_row(uint64_t gen, fw_filter_entry *filter, fw_counter_entry *counter) {
    row_cursors[row_cursor_next++ % kCursors] = {gen, filter, counter};
}

/* The cursor whose row is the instance of `oev`, or null. */
const RowCursor *cursor_at(const snmp_oev_t *oev) {
    const uint64_t gen = fw_store_generation();
    const snmp_oev_component &fc = oev->comp[0];
    uint8_t ckey[FW_CKEY_MAX];
    uint16_t cklen = 0;
    for (const RowCursor &c : row_cursors) {
        if (c.gen != gen || c.filter == nullptr || c.counter == nullptr) continue;
        const uint16_t fklen = patricia_length(&c.filter->node);
        if (fc.len != fklen || memcmp(fc.bytes, c.filter->fkey, fklen) != 0) continue;
        if (cklen == 0 && (cklen = fwmthd_oev_counter_key(oev, FW_FKEY_MAX, ckey)) == 0)
            return nullptr;
        if (cklen == patricia_length(&c.counter->node) && memcmp(ckey, c.counter->ckey, cklen) == 0)
            return &c;
    }
    return nullptr;
}

/* The row's entry for the framework: the lookup's result (the template, or the context
 * while a read is outstanding), or the template when the read failed, answered from the
 * store; null for a row that cannot be answered, before any read is made. */
void *row_entry(const char *fn, fw_ptrs *pair, fw_filter_entry *filter, fw_counter_entry *counter,
                snmp_oev_t *oev, fw_stats_req *req) {
    *pair = {filter, counter};
    req->ptrs = pair;
    req->oevs = oev;
    if (!row_answerable(pair)) {
        daemon_trace(fw_dtf_options, 7, 0, "%s: unable to get filter index from Counter record",
                     fn);
        return nullptr;
    }
    void *r = qir_fwEntry_stat_actual_lookup(req);
    if (r != nullptr) return r;
    daemon_trace(fw_dtf_options, 7, 0,
                 "%s: read failed, answering from the cache: filter name(%s) counter name(%s)", fn,
                 fw_text(req->fname), fw_text(req->cname));
    return req;
}

/* A held row is named to the framework, so that a GETBULK asks for the rows after it while
 * this row's read is outstanding. */
void *next_row(fw_filter_entry *filter, fw_counter_entry *counter, snmp_oev_t *oev,
               fw_stats_req *req) {
    const uint64_t gen = fw_store_generation();
    void *r = row_entry("qirFirewallCounterEntry_next_lookup", &qirFirewallCounterEntry_next_pair,
                        filter, counter, oev, req);
    if (r != nullptr) remember_row(gen, filter, counter);
    if (r == oev) snmpEntry_hold_row(oev, req);
    return r;
}

/* Rows of one filter from `counter` on, in key order. */
void *next_row_in_filter(fw_filter_entry *filter, fw_counter_entry *counter, snmp_oev_t *oev,
                         fw_stats_req *req) {
    for (; counter != nullptr; counter = counter_after(filter, counter)) {
        if (void *r = next_row(filter, counter, oev, req)) return r;
    }
    return nullptr;
}

/* The filters after the one of key `fkey`, each from its first counter. */
void *next_row_in_filters_after(uint8_t *fkey, uint16_t fklen, snmp_oev_t *oev, fw_stats_req *req) {
    fw_filter_entry *filter = fw_filter_next_key(fkey, fklen, 0);
    while (filter != nullptr) {
        fklen = patricia_length(&filter->node);
        memcpy(fkey, filter->fkey, fklen);
        fw_filter_entry *scanned = fwmthd_filter_scan_if_empty(filter);
        if (scanned != nullptr) {
            if (void *r =
                    next_row_in_filter(scanned, fw_counter_first(&scanned->counters), oev, req)) {
                return r;
            }
        }
        filter = fw_filter_next_key(fkey, fklen, 0);
    }
    return nullptr;
}

}  // namespace

uint16_t fwmthd_oev_counter_key(const snmp_oev_t *oev, uint32_t max_name, uint8_t *key) {
    const snmp_oev_component &cc = oev->comp[1];
    uint32_t len = std::min(cc.len, max_name);
    if (len + 2 > FW_CKEY_MAX) return 0;
    uint16_t type = static_cast<uint16_t>(snmp_oev_uint(oev, 2));
    memcpy(key, cc.bytes, len);
    key[len] = static_cast<uint8_t>(type >> 8);
    key[len + 1] = static_cast<uint8_t>(type & 0xff);
    return static_cast<uint16_t>(len + 2);
}

int fwmthd_pair_oev(const fw_filter_entry *filter, const fw_counter_entry *counter,
                    snmp_oev_t *oev) {
    uint8_t key[FW_FKEY_MAX + FW_CKEY_MAX];
    uint16_t fklen = patricia_length(&filter->node);
    uint16_t cklen = patricia_length(&counter->node);
    if (fklen > FW_FKEY_MAX || cklen > FW_CKEY_MAX) return 1;
    memcpy(key, filter->fkey, fklen);
    memcpy(key + fklen, counter->ckey, cklen);
    int overflow = 0;
    int rc = key2oevalue(key, fklen + cklen, oev, &overflow);
    return rc == 0 && overflow == 0 ? 0 : 1;
}

int fwmthd_row_names(const char *fn, const fw_ptrs *p, fwmthd_names *names) {
    names->fname = fw_filter_name_safe(p->filter);
    if (names->fname == nullptr) {
        daemon_trace(fw_dtf_options, 7, 0, "%s: unable to get filter name", fn);
        return FWMTHD_NO_FILTER_NAME;
    }
    names->cname = nullptr;
    names->mib_type = 0;
    if (fw_counter_components(p->counter, &names->cname, &names->mib_type) != 0) {
        daemon_trace(fw_dtf_options, 7, 0, "%s: unable to get counter name, filter: %s", fn,
                     names->fname);
        return FWMTHD_NO_COUNTER_NAME;
    }
    return 0;
}

fw_filter_entry *fwmthd_filter_scan_if_empty(fw_filter_entry *filter) {
    if (filter == nullptr || filter->ncounters != 0) return filter;
    uint8_t key[FW_FKEY_MAX];
    uint16_t keylen = std::min<uint16_t>(patricia_length(&filter->node), FW_FKEY_MAX);
    memcpy(key, filter->fkey, keylen);
    char name[FW_NAME_MAX + 1];
    snprintf(name, sizeof name, "%s", fw_filter_name(filter));
    /* A filter whose walk still runs fills as its pages come: no second walk. */
    if (fw_stats_walk_running(name, filter->index)) return filter;
    serkad_time_t now;
    serkad_system_time_up(&now);
    fw_counter_scan(name, filter->index, &now, filter->is_remote_only);
    /* A scan whose page could not be unpacked removes the filter. */
    return fw_filter_lookup_key(key, keylen);
}

fw_filter_entry *fwmthd_oev_start_filter(const snmp_oev_t *oev, uint8_t *fkey, uint16_t *fklen) {
    uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(oev->comp[0].len, FW_FKEY_MAX));
    memcpy(fkey, oev->comp[0].bytes, len);
    fw_filter_entry *filter = len ? fw_filter_lookup_key(fkey, len) : fw_filter_first();
    if (filter != nullptr && len == 0) {
        len = patricia_length(&filter->node);
        memcpy(fkey, filter->fkey, len);
    }
    *fklen = len;
    return filter;
}

fw_counter_entry *fwmthd_oev_lookup_counter(const snmp_oev_t *oev, fw_filter_entry **filter) {
    *filter = nullptr;
    if (oev == nullptr || oev->comp[0].len == 0) return nullptr;
    fw_filter_entry *f =
        fw_filter_lookup_key(oev->comp[0].bytes, static_cast<uint16_t>(oev->comp[0].len));
    f = fwmthd_filter_scan_if_empty(f);
    if (f == nullptr) return nullptr;
    uint8_t ckey[FW_CKEY_MAX];
    uint16_t cklen = fwmthd_oev_counter_key(oev, UINT32_MAX, ckey);
    if (cklen == 0) return nullptr;
    *filter = f;
    return fw_counter_lookup_key(&f->counters, ckey, cklen);
}

void qirFirewallCounterEntry_wants(fw_stats_req *req) {
    if (req && (req->column == 4 || req->column == 5)) req->reqflag |= FW_WANT_COUNTERS;
}

void *qir_fwEntry_stat_actual_lookup(fw_stats_req *req) {
    if (req == nullptr) return nullptr;
    req->fname = fw_filter_name(req->ptrs->filter);
    char *cname = nullptr;
    uint16_t mib_type = 0;
    fw_counter_components(req->ptrs->counter, &cname, &mib_type);
    req->cname = cname;
    req->ctype = fw_counter_ext_type_to_int_type(mib_type);
    if (req->wants_fn) req->wants_fn(req);
    fw_stats_req *result = try_fw_stats(req);
    /* A read is outstanding: the framework holds the answer until the request continues it. */
    if (req->state == FW_REQ_STATE_SENT && (req->wantsflag & FW_REQ_WANT_OUTSTANDING))
        return req->oevs;
    daemon_trace(fw_dtf_options, 7, 0,
                 "%s: sync request for filter name(%s) counter name(%s) req(%p) oevs(%p) "
                 "state(%d) wantsflag(%x)",
                 "qir_fwEntry_stat_actual_lookup", req->fname, fw_text(req->cname),
                 static_cast<void *>(req), static_cast<void *>(req->oevs), req->state,
                 req->wantsflag);
    return result;
}

void *qirFirewallCounterEntry_lookup(snmp_oev_t *oev, void *user) {
    fw_stats_req *req = static_cast<fw_stats_req *>(user);
    if (req == nullptr) return nullptr;
    fw_filter_entry *filter = nullptr;
    fw_counter_entry *counter = fwmthd_oev_lookup_counter(oev, &filter);
    if (counter == nullptr) return nullptr;
    return row_entry("qirFirewallCounterEntry_lookup", &qirFirewallCounterEntry_get_pair, filter,
                     counter, oev, req);
}

void *qirFirewallCounterEntry_next_lookup(snmp_oev_t *oev, int inclusive, void *user) {
    fw_stats_req *req = static_cast<fw_stats_req *>(user);
    if (oev == nullptr || req == nullptr) return nullptr;

    uint8_t fkey[FW_FKEY_MAX];
    uint16_t fklen = 0;
    /* The row after one just answered: a step from it. */
    if (const RowCursor *c = inclusive ? nullptr : cursor_at(oev)) {
        /* A walk: its stale rows may be read a page of their filter at a time. */
        req->walk_step = 1;
        fw_filter_entry *filter = c->filter;
        if (void *r = next_row_in_filter(filter, counter_after(filter, c->counter), oev, req))
            return r;
        fklen = patricia_length(&filter->node);
        memcpy(fkey, filter->fkey, fklen);
        return next_row_in_filters_after(fkey, fklen, oev, req);
    }
    fw_filter_entry *filter = fwmthd_oev_start_filter(oev, fkey, &fklen);
    filter = fwmthd_filter_scan_if_empty(filter);
    if (filter != nullptr) {
        uint8_t ckey[FW_CKEY_MAX];
        uint16_t cklen = oev->comp[1].len ? fwmthd_oev_counter_key(oev, FW_FKEY_MAX, ckey) : 0;
        fw_counter_entry *counter = fw_counter_next_key(&filter->counters, ckey, cklen, inclusive);
        if (void *r = next_row_in_filter(filter, counter, oev, req)) return r;
    }

    return fklen ? next_row_in_filters_after(fkey, fklen, oev, req) : nullptr;
}

int fw_counter_oev_async(void *entry, snmp_oev_t *oev) {
    fw_stats_req *req = static_cast<fw_stats_req *>(entry);
    if (req == nullptr || oev == nullptr || req->ptrs == nullptr) return 1;
    if (row_current(req)) return fwmthd_pair_oev(req->ptrs->filter, req->ptrs->counter, oev);
    fw_filter_entry *filter = fw_filter_lookup(req->fname);
    if (filter == nullptr || filter != req->ptrs->filter) {
        daemon_trace(serkad_dtf_options, 7, 0,
                     "%s: filter not matched, filter: %s, fw_entry(%p) filter(%p)",
                     "fw_counter_oev_async", fw_text(req->fname), static_cast<void *>(filter),
                     static_cast<void *>(req->ptrs->filter));
        return 1;
    }
    uint16_t mib_type = fw_counter_int_type_to_ext_type(req->ctype);
    fw_counter_entry *counter =
        req->cname ? fw_counter_lookup_name(&filter->counters, req->cname, mib_type) : nullptr;
    if (counter == nullptr || counter != req->ptrs->counter) {
        daemon_trace(serkad_dtf_options, 7, 0,
                     "%s: counter not matched, counter: %s, fw_counter(%p) counter(%p)",
                     "fw_counter_oev_async", fw_text(req->cname), static_cast<void *>(counter),
                     static_cast<void *>(req->ptrs->counter));
        return 1;
    }
    return fwmthd_pair_oev(filter, counter, oev);
}

int qirFirewallCounterEntry_get_value(uint32_t column, ns_agent_req *areq, ns_varbind *vb,
                                      void *entry) {
    static const char fn[] = "qirFirewallCounterEntry_get_value";
    fw_stats_req *req = static_cast<fw_stats_req *>(entry);
    if (req == nullptr) {
        daemon_trace(fw_dtf_options, 7, 0, "%s: unable to get request info", fn);
        return 5;
    }
    if (req->ptrs == nullptr) {
        daemon_trace(fw_dtf_options, 7, 0, "%s: unable to get ptrs info", fn);
        return 5;
    }
    if (!row_answerable(req->ptrs)) return 5;
    fw_counter_entry *counter = req->ptrs->counter;
    fwmthd_names names{};
    /* Counts of a row at hand, or resumed unchanged, need no names: its filter is the stored
     * one (so its name is there to be had) and its type is in its key. */
    const bool counts = column == 4 || column == 5;
    if (counts && row_current(req)) names.mib_type = fw_counter_key_mib_type(counter);
    if (names.mib_type == 0 && fwmthd_row_names(fn, req->ptrs, &names) != 0) return 5;
    const char *fname = names.fname;
    const char *cname = names.cname;
    const uint16_t mib_type = names.mib_type;
    /* Premium counts of a hierarchical policer: the cache keeps them in the offered fields
     * where the platform has hierarchical policer statistics, else as plain counts. */
    const bool premium = mib_type == MIB_FW_TYPE_HPOL_PREM && fw_model_in_policer_stats();
    uint64_t v;
    switch (column) {
        case 4:
            v = premium ? fw_counter_policer(counter)->offered_pkts : counter->pkts;
            break;
        case 5:
            v = premium ? fw_counter_policer(counter)->offered_bytes : counter->bytes;
            break;
        case 6:
            ns_mib_getstring(areq, vb, strlen(fname), fname, 0, 4);
            return 0;
        case 7:
            ns_mib_getstring(areq, vb, strlen(cname), cname, 0, 4);
            return 0;
        case 8:
            ns_mib_getint32(areq, vb, mib_type);
            return 0;
        default:
            return 5;
    }
    ns_mib_getuint64_t(areq, vb, static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v));
    return 0;
}

int qirFirewallCounterEntry_get(uint32_t column, uint32_t oid_len, const uint32_t *oid,
                                ns_agent_req *areq, ns_varbind *vbs) {
    fw_stats_req req = {};
    req.column = column;
    req.state = FW_REQ_STATE_NEW;
    req.wants_fn = qirFirewallCounterEntry_wants;
    return snmpEntry_get_oev(oid_len, oid, areq, vbs, fw_counter_oid(), &req,
                             qirFirewallCounterEntry_lookup, qirFirewallCounterEntry_get_value);
}

int qirFirewallCounterEntry_next(uint32_t column, uint32_t oid_len, const uint32_t *oid,
                                 ns_agent_req *areq, ns_varbind *vbs) {
    fw_stats_req req = {};
    req.column = column;
    req.state = FW_REQ_STATE_NEW;
    req.wants_fn = qirFirewallCounterEntry_wants;
    return snmpEntry_next_oev(oid_len, oid, areq, vbs, fw_counter_oid(), &req,
                              qirFirewallCounterEntry_next_lookup, fw_counter_oev_async,
                              qirFirewallCounterEntry_get_value);
}
