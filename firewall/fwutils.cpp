/*
 * fwutils.cpp: synchronous statistics reads and the fetch front end.
 *
 * get_counter_list reads one named counter from one source, get_fw_list one page of a
 * filter's counter objects; both time the read, record successful reads with the host
 * (category 5) and report failures. get_fw_data_internal makes a counter's cached values
 * current: it returns at once when no values are wanted or the cache is fresh, else reads
 * both sources synchronously, or hands a counter-name request to the asynchronous engine.
 *
 * Invariants: every message list obtained here is released here, on every path; the
 * extended-statistics rule (fw_ext_stats_flag) is the one both read kinds and the counter
 * scan's paging use, so a page is divided by three entries per policer only when it was
 * asked for them.
 */
#include <cerrno>
#include <cstring>

#include "fw.h"

namespace {

constexpr uint32_t fw_counter_type_limit = 255;
constexpr uint32_t fw_trace_flag_slow_read = 4;
constexpr uint32_t fw_list_stats_type = 5; /* whole-list reads in the read statistics */
constexpr const char *fw_local_fwd_key = "serkad.check_for_locally_fwd_pkts";

bool fw_slow_read_check_on() {
    return daemon_trace_flag_is_set(fw_dtf_options, fw_trace_flag_slow_read) != 0;
}

void fw_check_slow_read(const char *fname, const serkad_time_t *start, const serkad_time_t *end) {
    uint32_t elapsed = 0;
    if (wait_too_long(start, end, &elapsed)) trace_rtsock_tmo(fname, elapsed);
}

/*
 * The product-variable database decides on one model whether local-read failures are
 * silent. Looked up on every call; a failed lookup leaves the value 0 (failures reported).
 */
bool fw_db_says_local_fwd() {
    uint8_t value = 0;
    errno = 0;
    int rc = omvadb_get_value(fw_local_fwd_key, &value, sizeof value);
    if (rc == OMVADB_OK) return value != 0;
    if (rc == OMVADB_NOT_PRESENT) {
        logging(SERKAD_LOG_DEBUG, "OMVADB: Attribute '%s' not present in Db\n", fw_local_fwd_key);
    } else if (rc != OMVADB_MISSING) {
        logging(SERKAD_LOG_CRIT, "OMVADB: Error retrieving '%s' variable value\n",
                fw_local_fwd_key);
    }
    return false;
}

bool fw_local_failures_silent() {
    if (fw_model_in_local_fwd()) return true;
    return fw_model_is_db_configured() && fw_db_says_local_fwd();
}

void fw_list_release(ducolib_msg_list_t *list) {
    if (list != nullptr) ducolib_msg_list_free(fw_cookie, list);
}

/* The synchronous path of get_fw_data_internal: both sources, then save or recover. */
int fw_data_read_sync(fw_ptrs *fptrs, const char *fname, const char *cname, uint16_t type,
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

    if (fw_rc_is_transient(error)) {
        mib2_stats[MIB2_STATS_RESOURCE]++;
        return error;
    }
    /* The store no longer matches the router: fptrs may dangle from here on. */
    fw_refresh();
    return error;
}

}  // namespace

void snmp_save_fw_stats(const char *fname, const char *cname, uint32_t type,
                        const serkad_time_t *start, const serkad_time_t *end) {
    snmp_stats_rec_t rec = {fname, cname, type};
    snmp_save_stats(SNMP_STATS_CATEGORY_FW, &rec, start, end);
}

int get_counter_list(fw_filter_entry *filter, const char *fname, const char *cname, uint32_t fidx,
                     uint32_t who, uint32_t type, ducolib_msg_list_t **list_out) {
    bool slow_check = fw_slow_read_check_on();
    serkad_time_t start = {0, 0};
    serkad_system_time_up(&start);

    if (type > fw_counter_type_limit) {
        daemon_trace(fw_dtf_options, 5, 0, "%s: illegal counter type: %u", "get_counter_list",
                     type);
        return -1;
    }
    type = fw_read_type(type);
    uint8_t ext = fw_ext_stats_flag(type);

    int rc = ducolib_dfwsm_get_by_filter_index_counter_name(
        fw_cookie, fidx, cname, static_cast<uint8_t>(who), static_cast<uint8_t>(type & 0xff),
        list_out, 0, ext, 0);

    serkad_time_t end = {0, 0};
    serkad_system_time_up(&end);
    if (rc == 0) snmp_save_fw_stats(fname, cname, type, &start, &end);
    if (slow_check) fw_check_slow_read(fname, &start, &end);

    if (fw_local_failures_silent() && who == RTSTATS_WHO_LOCAL) return rc;

    if (rc != 0) {
        const char *name = filter != nullptr ? fw_filter_name(filter) : fname;
        check_rtsock_rc(name, rc, cname);
        if (rc == ENOENT) {
            daemon_trace(serkad_dtf_options, 4, 0,
                         "%s: failed reading counters who %u: filter %s (%u)", "get_counter_list",
                         who, name, fidx);
        }
    }
    return rc;
}

int get_fw_list(const char *fname, uint32_t fidx, uint8_t who, uint8_t op, uint32_t start,
                uint8_t type, ducolib_msg_list_t **list_out) {
    bool slow_check = fw_slow_read_check_on();
    serkad_time_t t_start = {0, 0};
    serkad_system_time_up(&t_start);

    type = static_cast<uint8_t>(fw_read_type(type));
    uint8_t ext = fw_ext_stats_flag(type);
    int rc = ducolib_dfwsm_get_by_index(fw_cookie, fidx, who, op, start, type, ext, list_out);

    serkad_time_t t_end = {0, 0};
    serkad_system_time_up(&t_end);
    if (rc == 0) snmp_save_fw_stats(fname, nullptr, fw_list_stats_type, &t_start, &t_end);
    if (slow_check) fw_check_slow_read(fname, &t_start, &t_end);
    if (rc != 0) check_rtsock_rc(fname, rc, "dfw");
    return rc;
}

int get_fw_data(fw_ptrs *fptrs, uint32_t reqflag) {
    return get_fw_data_internal(fptrs, reqflag, nullptr);
}

int get_fw_data_internal(fw_ptrs *fptrs, uint32_t reqflag, fw_stats_req *req) {
    serkad_time_t now = {0, 0};
    serkad_system_time_up(&now);

    if ((reqflag & FW_WANT_COUNTERS) == 0) return 0;
    FW_INSIST(fptrs != NULL);
    FW_INSIST(fptrs->counter != NULL);
    if (cache_valid(&now, fptrs->counter->cached_at)) return 0;
    if (req != nullptr) req->stamp = now;

    const char *fname = fptrs->filter != nullptr ? fw_filter_name_safe(fptrs->filter) : nullptr;
    if (fname == nullptr) {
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
    uint16_t type = fw_counter_ext_type_to_int_type(mib_type);

    if (req == nullptr) return fw_data_read_sync(fptrs, fname, cname, type, &now);

    int rc = fw_stats_dispatch_cname(fptrs, reqflag, req, fname, cname, type);
    if (rc == 0) return 0;
    daemon_trace(fw_dtf_options, 4, 0, "%s: re-freshing-3 firewall data ", "get_fw_data_internal");
    return rc;
}
