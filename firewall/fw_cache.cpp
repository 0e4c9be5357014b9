/*
 * fw_cache.cpp: the counter value cache.
 *
 * cache_counter_data sums a local and a remote statistics entry (sums wrap at 2^64) into the
 * counter fields that the read's counter type and the entry's statistics kind select, and
 * stamps the counter: with a counter name at the save time's seconds, without
 * one (seeding at creation) at 0, so the first read of a new counter fetches. save_fw_data
 * unpacks the lists of one read, checks that they answer the request, and caches each entry;
 * it never reads past the shorter of the two arrays. The lists stay the caller's; the
 * unpacked arrays are released here.
 *
 * get_fw_data makes a counter's cached values current synchronously: it returns at once when
 * no values are wanted or the cache is fresh (fw_fetch_prepare, the checks the asynchronous
 * front end shares), else reads both sources and saves them (fw_fetch_sync). Every message
 * list a fetch obtains is released here, on every path.
 *
 * Each counter keeps the last counts of each source (its halves) per statistics kind, and the
 * cached sums are always local half plus remote half. An entry absent from a save (its read
 * failed, its list could not be unpacked, or it is missing from the shorter list) leaves its
 * half as it was, so a Counter64 never drops by a half that one read missed.
 */
#include "fw_cache.h"

#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>

namespace {

/* The entry's counts into its source's half of `kind`, when present; the sum of both halves,
 * wrapping at 2^64. */
fw_counts fw_cache_sum(fw_counter_entry *c, size_t kind, const uint8_t *l_cntrv,
                       const uint8_t *r_cntrv) {
    fw_counts *local = fw_counter_half(c, FW_HALF_LOCAL, kind);
    fw_counts *remote = fw_counter_half(c, FW_HALF_REMOTE, kind);
    if (l_cntrv != nullptr) *local = {dfw_cntr_packets(l_cntrv), dfw_cntr_bytes(l_cntrv)};
    if (r_cntrv != nullptr) *remote = {dfw_cntr_packets(r_cntrv), dfw_cntr_bytes(r_cntrv)};
    return {local->pkts + remote->pkts, local->bytes + remote->bytes};
}

unsigned long long fw_u64(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

/* SNMP counter type of page position i, chosen by the type of the page's first entry. */
uint16_t fw_cache_snmp_type(uint16_t received_type, size_t i) {
    if (received_type == DFW_TYPE_HPOLICER && i % 2 == 1) return MIB_FW_TYPE_HPOL_PREM;
    return fw_counter_int_type_to_ext_type(received_type);
}

/* The fields each statistics kind of a policer read fills: kind 0 the out-of-profile counts,
 * which are also the row's counts; kind 1 the offered counts; kind 2 the transmitted ones.
 * A hierarchical policer's two kinds are its aggregate and its premium half. */
struct fw_kind_fields {
    uint64_t fw_policer_counts::*pkts;
    uint64_t fw_policer_counts::*bytes;
    bool also_counts;              /* the row's own pkts and bytes too */
    const char *hierarchical_name; /* in the trace of a hierarchical policer's save */
};
constexpr fw_kind_fields kKindFields[] = {
    {&fw_policer_counts::outspec_pkts, &fw_policer_counts::outspec_bytes, true, "Hpol_aggr"},
    {&fw_policer_counts::offered_pkts, &fw_policer_counts::offered_bytes, false, "Hpol_pre"},
    {&fw_policer_counts::tx_pkts, &fw_policer_counts::tx_bytes, false, ""},
};
static_assert(std::size(kKindFields) == FW_HALF_KINDS, "fields for every kind that halves keep");

void fw_list_release(ducolib_msg_list_t *list) {
    if (list != nullptr) ducolib_msg_list_free(fw_cookie, list);
}

}  // namespace

int fw_fetch_sync(fw_ptrs *fptrs, const char *fname, const char *cname, uint16_t type,
                  const serkad_time_t *now) {
    fw_filter_entry *filter = fptrs->filter;
    fw_counter_entry *counter = fptrs->counter;
    ducolib_msg_list_t *local_list = nullptr;
    ducolib_msg_list_t *remote_list = nullptr;

    int local_rc = 0;
    if (!filter->is_remote_only) {
        local_rc = get_counter_list(filter, fname, cname, counter->filter_index, RTSTATS_WHO_LOCAL,
                                    type, &local_list);
    }
    int remote_rc = get_counter_list(filter, fname, cname, counter->filter_index,
                                     RTSTATS_WHO_REMOTE, type, &remote_list);

    int error = 0;
    if (filter->is_remote_only && remote_rc != 0) {
        // These traces name get_fw_data_internal, the read this fetch serves: the text is kept.
        daemon_trace(serkad_dtf_options, 4, 0, "%s: re-freshing-1 firewall data : error %d",
                     "get_fw_data_internal", remote_rc);
        error = remote_rc;
    }
    if (local_rc != 0 && remote_rc != 0) {
        daemon_trace(serkad_dtf_options, 4, 0, "%s: re-freshing-2 firewall data : error %d",
                     "get_fw_data_internal", remote_rc);
        error = remote_rc;
    }

    if (error == 0) save_fw_data(fptrs, fname, cname, type, local_list, remote_list, now);
    fw_list_release(local_list);
    fw_list_release(remote_list);
    if (error == 0) return 0;
    serkad_answer_cached(SERKAD_CACHED_NOT_SENT);

    if (fw_rc_is_transient(error)) {
        mib2_stats[MIB2_STATS_RESOURCE]++;
        return error;
    }
    /* The store no longer matches the router: fptrs may dangle from here on. */
    fw_cache_hook.refresh();
    return error;
}

int fw_fetch_prepare(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req, const serkad_time_t *now,
                     fw_fetch_names *names) {
    if ((reqflag & FW_WANT_COUNTERS) == 0) return 1;
    FW_INSIST(fptrs != NULL);
    FW_INSIST(fptrs->counter != NULL);
    /* Stamp 0: seeded by a scan, never read by name; stale however young the clock is. */
    if (fptrs->counter->cached_at != 0 && cache_valid(now, fptrs->counter->cached_at)) return 1;
    if (req != nullptr) req->stamp = *now;

    char *fname = fptrs->filter != nullptr ? fw_filter_name_safe(fptrs->filter) : nullptr;
    if (fname == nullptr) {
        // These traces name get_fw_data_internal, the read they prepare: the text is kept.
        daemon_trace(fw_dtf_options, 7, 0, "%s: unable to get filter name", "get_fw_data_internal");
        return -1;
    }
    char *cname = nullptr;
    uint16_t mib_type = 0;
    if (fw_counter_components(fptrs->counter, &cname, &mib_type) != 0 || cname == nullptr) {
        daemon_trace(fw_dtf_options, 7, 0, "%s: unable to get counter name, filter: %s",
                     "get_fw_data_internal", fname);
        return -1;
    }
    daemon_trace(fw_dtf_options, 5, 0, "%s: getting data for filter %s, counter %s",
                 "get_fw_data_internal", fname, cname);
    *names = {fname, cname, fw_counter_ext_type_to_int_type(mib_type)};
    return 0;
}

int get_fw_data(fw_ptrs *fptrs, uint32_t reqflag) {
    serkad_time_t now = {0, 0};
    serkad_system_time_up(&now);
    fw_fetch_names names;
    int rc = fw_fetch_prepare(fptrs, reqflag, nullptr, &now, &names);
    if (rc != 0) return rc > 0 ? 0 : -1;
    return fw_fetch_sync(fptrs, names.fname, names.cname, names.type, &now);
}

void cache_counter_data(fw_counter_entry *c_entry, const char *cname, uint16_t type,
                        const uint8_t *l_cntrv, const uint8_t *r_cntrv, const serkad_time_t *now) {
    if (c_entry == nullptr) return;
    FW_INSIST((l_cntrv != NULL) || (r_cntrv != NULL));
    FW_INSIST(now != NULL);
    const uint8_t *kind_entry = l_cntrv != nullptr ? l_cntrv : r_cntrv;
    uint8_t kind = dfw_cntr_subtype(kind_entry);
    c_entry->cntr_type = type;
    const char *shown = cname != nullptr ? cname : "";

    /* Kinds that a read of this type carries: a policer with enhanced statistics three, a
     * hierarchical policer (and type 4) on a policer-statistics platform two, anything else one. */
    size_t kinds = 1;
    bool hierarchical = false;
    if (type == DFW_TYPE_POLICER && fw_enhanced_policer_stats()) {
        kinds = 3;
    } else if ((type == DFW_TYPE_HPOLICER || type == DFW_TYPE_TYPE4) &&
               fw_model_in_policer_stats() != 0) {
        kinds = 2;
        hierarchical = true;
    }
    if (kinds == 1) {
        fw_counts s = fw_cache_sum(c_entry, 0, l_cntrv, r_cntrv);
        c_entry->pkts = s.pkts;
        c_entry->bytes = s.bytes;
    } else {
        if (kind >= kinds) return; /* an unknown kind changes cntr_type only */
        const fw_kind_fields &f = kKindFields[kind];
        fw_counts s = fw_cache_sum(c_entry, kind, l_cntrv, r_cntrv);
        fw_policer_counts *pc = fw_counter_policer_make(c_entry);
        pc->*f.pkts = s.pkts;
        pc->*f.bytes = s.bytes;
        if (f.also_counts) {
            c_entry->pkts = s.pkts;
            c_entry->bytes = s.bytes;
        }
        if (hierarchical) {
            daemon_trace(serkad_dtf_options, 5, 0,
                         "%s: %s saved data for counter %s, type :%u, pkts: %qu, bytes: %qu ",
                         "cache_counter_data", f.hierarchical_name, shown, type, fw_u64(s.pkts),
                         fw_u64(s.bytes));
        }
    }

    uint16_t shown_type = type;
    if (cname != nullptr) {
        c_entry->cached_at = now->tv_sec;
    } else {
        c_entry->cached_at = 0;
        char *key_name = nullptr;
        uint16_t mib_type = 0;
        fw_counter_components(c_entry, &key_name, &mib_type);
        shown = key_name != nullptr ? key_name : "";
        shown_type = mib_type;
    }
    daemon_trace(fw_dtf_options, 5, 0,
                 "%s: saved data for counter %s, type :%u, pkts: %qu, bytes: %qu ipkts: %qu "
                 "ibytes: %qu",
                 "cache_counter_data", shown, shown_type, fw_u64(c_entry->pkts),
                 fw_u64(c_entry->bytes), fw_u64(fw_counter_policer(c_entry)->offered_pkts),
                 fw_u64(fw_counter_policer(c_entry)->offered_bytes));
}

uint32_t save_fw_data(fw_ptrs *fptrs, const char *fname, const char *cname, uint16_t type,
                      ducolib_msg_list_t *l_list, ducolib_msg_list_t *r_list,
                      const serkad_time_t *now) {
    if (fptrs == nullptr || fptrs->filter == nullptr || (l_list == nullptr && r_list == nullptr)) {
        return 0;
    }
    const char *fname_shown = fname != nullptr ? fname : "";
    uint8_t *r_array = nullptr;
    uint8_t *l_array = nullptr;
    size_t n_remote = 0;
    size_t n_local = 0;
    size_t count = 0;
    char received_name[DFW_CNTR_NAME_SIZE] = {};
    uint16_t received_type = 0;
    int empty_lists = 0;

    auto take_first = [&](const uint8_t *array, size_t n) {
        const uint8_t *first = dfw_cntr_at(array, 0);
        size_t len = dfw_cntr_name_len(first);
        memcpy(received_name, dfw_cntr_name(first), len);
        received_name[len] = '\0';
        received_type = dfw_cntr_type(first);
        count = n;
    };

    if (r_list != nullptr) {
        int rc = fw_list_counters(conv_async_cookie, r_list, &r_array, &n_remote);
        if (rc != 0) {
            daemon_trace(fw_dtf_options, 4, 0,
                         "get remote firewall counter list return code for %s: %s (%d)",
                         fname_shown, strerror(rc), rc);
            return 0;
        }
        if (n_remote == 0) {
            empty_lists = 1;
        } else {
            take_first(r_array, n_remote);
        }
    }
    if (l_list != nullptr) {
        int rc = fw_list_counters(fw_cookie, l_list, &l_array, &n_local);
        if (rc != 0) {
            daemon_trace(fw_dtf_options, 4, 0,
                         "get local firewall counter list return code for %s: %s (%d)", fname_shown,
                         strerror(rc), rc);
        }
        if (n_local == 0) {
            empty_lists++;
        } else {
            take_first(l_array, n_local);
        }
    }

    if (empty_lists < 2) {
        if (count == 1) {
            if (cname != nullptr && strcmp(received_name, cname) == 0 && received_type == type) {
                cache_counter_data(fptrs->counter, cname, type,
                                   n_local > 0 ? dfw_cntr_at(l_array, 0) : nullptr,
                                   n_remote > 0 ? dfw_cntr_at(r_array, 0) : nullptr, now);
            } else {
                daemon_trace(fw_dtf_options, 7, 0,
                             "%s: mismatched data, requested filter %s, counter %s, type: %u, "
                             "received counter: %s, type: %u",
                             "save_fw_data", fname_shown, cname != nullptr ? cname : "", type,
                             received_name, received_type);
            }
        } else if (count > 1) {
            for (size_t i = 0; i < count; i++) {
                const uint8_t *l_cntrv = i < n_local ? dfw_cntr_at(l_array, i) : nullptr;
                const uint8_t *r_cntrv = i < n_remote ? dfw_cntr_at(r_array, i) : nullptr;
                const uint8_t *named = r_cntrv != nullptr ? r_cntrv : l_cntrv;
                if (named == nullptr) continue;
                char name[DFW_CNTR_NAME_SIZE];
                size_t len = dfw_cntr_name_len(named);
                memcpy(name, dfw_cntr_name(named), len);
                name[len] = '\0';
                fw_counter_entry *found = fw_counter_lookup_name(
                    &fptrs->filter->counters, name, fw_cache_snmp_type(received_type, i));
                if (found != nullptr) cache_counter_data(found, cname, type, l_cntrv, r_cntrv, now);
            }
        }
    }

    if (r_array != nullptr) ducolib_msg_free(conv_async_cookie, r_array);
    if (l_array != nullptr) ducolib_msg_free(fw_cookie, l_array);
    return static_cast<uint32_t>(count);
}

namespace {

/* An unpacked half of a page: its entries, or none when the list is absent or could not be
 * unpacked (traced under `fn`). */
struct page_half {
    uint8_t *array = nullptr;
    size_t n = 0;
    ducolib_handle_t *handle = nullptr;
    bool failed = false; /* present but could not be unpacked */
};

page_half unpack_half(ducolib_handle_t *h, ducolib_msg_list_t *list, const char *which,
                      const char *fname) {
    page_half half;
    if (list == nullptr) return half;
    int rc = fw_list_counters(h, list, &half.array, &half.n);
    if (rc != 0) {
        daemon_trace(fw_dtf_options, 4, 0,
                     "get %s firewall counter list return code for %s: %s (%d)", which, fname,
                     strerror(rc), rc);
        half.n = 0;
        half.failed = true;
    }
    half.handle = h;
    return half;
}

bool same_entry(const uint8_t *a, const uint8_t *b) {
    const size_t len = dfw_cntr_name_len(a);
    return len == dfw_cntr_name_len(b) && memcmp(dfw_cntr_name(a), dfw_cntr_name(b), len) == 0 &&
           dfw_cntr_type(a) == dfw_cntr_type(b) && dfw_cntr_subtype(a) == dfw_cntr_subtype(b);
}

void entry_name(const uint8_t *e, char (&name)[DFW_CNTR_NAME_SIZE]) {
    const size_t len = dfw_cntr_name_len(e);
    memcpy(name, dfw_cntr_name(e), len);
    name[len] = '\0';
}

}  // namespace

uint32_t fw_save_page(fw_filter_entry *filter, const char *fname, uint16_t type,
                      ducolib_msg_list_t *l_list, ducolib_msg_list_t *r_list,
                      const serkad_time_t *now, void (*saved)(fw_counter_entry *, void *),
                      void *ctx) {
    static const char fn[] = "fw_save_page";
    if (filter == nullptr || (l_list == nullptr && r_list == nullptr)) return 0;
    const char *shown = fname != nullptr ? fname : "";
    page_half remote = unpack_half(conv_async_cookie, r_list, "remote", shown);
    page_half local = unpack_half(fw_cookie, l_list, "local", shown);

    bool aligned = local.n == 0 || remote.n == 0 || local.n == remote.n;
    for (size_t i = 0; aligned && local.n != 0 && i < remote.n; i++)
        aligned = same_entry(dfw_cntr_at(local.array, i), dfw_cntr_at(remote.array, i));
    const size_t count = local.n != 0 ? local.n : remote.n;
    const uint8_t *first =
        count == 0 ? nullptr : dfw_cntr_at(local.n != 0 ? local.array : remote.array, 0);
    if (remote.failed) {
        /* As for a read by name: a remote half that cannot be unpacked saves nothing. */
    } else if (!aligned) {
        daemon_trace(fw_dtf_options, 7, 0,
                     "%s: page halves differ, filter %s, type: %u, local entries: %zu, remote "
                     "entries: %zu",
                     fn, shown, type, local.n, remote.n);
    } else if (count == 1 && dfw_cntr_type(first) != type) {
        char name[DFW_CNTR_NAME_SIZE];
        entry_name(first, name);
        daemon_trace(fw_dtf_options, 7, 0,
                     "%s: mismatched data, requested filter %s, counter %s, type: %u, received "
                     "counter: %s, type: %u",
                     fn, shown, "", type, name, dfw_cntr_type(first));
    } else if (count != 0) {
        const uint16_t received_type = dfw_cntr_type(first);
        for (size_t i = 0; i < count; i++) {
            const uint8_t *l_cntrv = i < local.n ? dfw_cntr_at(local.array, i) : nullptr;
            const uint8_t *r_cntrv = i < remote.n ? dfw_cntr_at(remote.array, i) : nullptr;
            char name[DFW_CNTR_NAME_SIZE];
            entry_name(r_cntrv != nullptr ? r_cntrv : l_cntrv, name);
            fw_counter_entry *found = fw_counter_lookup_name(&filter->counters, name,
                                                             fw_cache_snmp_type(received_type, i));
            if (found == nullptr) continue;
            cache_counter_data(found, name, type, l_cntrv, r_cntrv, now);
            if (saved != nullptr) saved(found, ctx);
        }
    }

    if (remote.array != nullptr) ducolib_msg_free(remote.handle, remote.array);
    if (local.array != nullptr) ducolib_msg_free(local.handle, local.array);
    return static_cast<uint32_t>(count);
}
