/*
 * fwutils.cpp: synchronous statistics reads.
 *
 * get_counter_list reads one named counter from one source, get_fw_list one page of a
 * filter's counter objects; both time the read, record successful reads with the host
 * (category 5) and report failures. fw_cookie, the handle they read through, is this area's.
 *
 * Invariant: the extended-statistics rule (fw_ext_stats_flag) is the one both read kinds and
 * the counter scan's paging use, so a page is divided by three entries per policer only when
 * it was asked for them.
 */
#include <cerrno>
#include <cstring>

#include "fw_reads.h"

ducolib_handle_t *fw_cookie = nullptr;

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
    fw_read_sync_done(SERKAD_READ_SYNC_NAME, rc, &start, &end, rc == 0 ? *list_out : nullptr);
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
    fw_read_sync_done(SERKAD_READ_SYNC_PAGE, rc, &t_start, &t_end, rc == 0 ? *list_out : nullptr);
    if (rc == 0) snmp_save_fw_stats(fname, nullptr, fw_list_stats_type, &t_start, &t_end);
    if (slow_check) fw_check_slow_read(fname, &t_start, &t_end);
    if (rc != 0) check_rtsock_rc(fname, rc, "dfw");
    return rc;
}

namespace {
uint32_t page_size_seen;
}  // namespace

uint32_t fw_page_size_seen(void) {
    return page_size_seen;
}

void fw_page_size_note(uint32_t objects) {
    if (objects > page_size_seen) page_size_seen = objects;
}

void fw_reads_release(void) {
    if (fw_cookie != nullptr) ducolib_close(fw_cookie);
    fw_cookie = nullptr;
    page_size_seen = 0;
}
