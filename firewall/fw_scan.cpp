/*
 * fw_scan.cpp: learning one filter's counters (fw_counter_scan).
 *
 * Remote learning starts one asynchronous page walk and returns; the response callback enters
 * the counters. Local learning reads pages synchronously, type by type (0, 1, 2, 4), and hands
 * each page to fw_filter_add. A page's start position counts counter objects, not entries:
 *
 *   type 0            one entry per counter
 *   type 1            one entry per policer, three when the read asked for extended statistics
 *   types 2 and 4     two entries per hierarchical policer
 *
 * One walk per filter and index: a rescan (a notification's) ends a walk still running for
 * the filter first, and the new scan learns everything again; the table lookup scans an empty
 * filter only when no walk runs for it, so polling never starves a walk.
 *
 * Invariant: a type's paging ends on a failed read, an empty page, or a page that advances
 * the start position by nothing, so the scan always ends.
 */
#include "fw_learn.h"

namespace {

constexpr uint8_t fw_scan_types[] = {DFW_TYPE_COUNTER, DFW_TYPE_POLICER, DFW_TYPE_HPOLICER,
                                     DFW_TYPE_TYPE4};

/* Pages through one counter type of a filter from the local source. */
void fw_scan_local_type(const char *filter_name, uint32_t filter_index, const serkad_time_t *now,
                        uint8_t is_remote_only, uint8_t type) {
    uint32_t start = 0;
    for (;;) {
        ducolib_msg_list_t *local_list = nullptr;
        int error_local = get_fw_list(filter_name, filter_index, RTSTATS_WHO_LOCAL,
                                      DUCOLIB_DFWSM_GET, start, type, &local_list);
        daemon_trace(fw_dtf_options, 5, 0,
                     "%s: error_local = %d for filter %s f_index %d is_remote_only %u "
                     "local_dfwsm_list %p",
                     "fw_counter_scan", error_local, filter_name, static_cast<int>(filter_index),
                     is_remote_only, static_cast<void *>(local_list));

        int32_t entries = 0;
        if (local_list != nullptr) {
            fw_filter_add(local_list, nullptr, &entries, now, filter_index, filter_name,
                          is_remote_only);
            ducolib_msg_list_free(fw_cookie, local_list);
        } else {
            // Named after fw_counter_scan, the scan this read is part of: the text is kept.
            daemon_trace(fw_dtf_options, 5, 0, "%s: remote_dfwsm_list is NULL for filter %s",
                         "fw_counter_scan", filter_name);
        }

        uint32_t advance = fw_counter_scan_advance(type, entries);
        fw_page_size_note(advance);
        if (advance == 0) return;
        start += advance;
    }
}

}  // namespace

uint32_t fw_counter_scan_advance(uint8_t type, int32_t entries) {
    if (entries <= 0) return 0;
    uint32_t n = static_cast<uint32_t>(entries);
    switch (type) {
        case DFW_TYPE_POLICER:
            return fw_ext_stats_flag(type) ? n / 3 : n;
        case DFW_TYPE_HPOLICER:
        case DFW_TYPE_TYPE4:
            return n / 2;
        default:
            return n;
    }
}

void fw_counter_scan(const char *filter_name, uint32_t filter_index, const serkad_time_t *now,
                     uint8_t is_remote_only) {
    int learn_remote_filters = dfwlib_sync_counter_names_from_kernel() == 0 ? 1 : 0;
    daemon_trace(
        fw_dtf_options, 7, 0, "%s: learn_remote_filters = %d, filter_name = %s, filter_index: %d",
        "fw_counter_scan", learn_remote_filters, filter_name, static_cast<int>(filter_index));

    if (learn_remote_filters || is_remote_only) {
        ducolib_msg_list_t *remote_list = nullptr;
        /* The request carries the flag: the completion may enter a filter not stored yet. */
        int error_remote = get_fw_list_async_remote_only(
            filter_name, filter_index, RTSTATS_WHO_REMOTE, DUCOLIB_DFWSM_GET, 0, DFW_TYPE_COUNTER,
            &remote_list, now, 0, is_remote_only);
        if (error_remote != 0) {
            daemon_trace(fw_dtf_options, 4, 0,
                         "%s: error_remote = %d for filter %s filter index %d is_remote_only %u "
                         "remote_dfwsm_list %p",
                         "fw_counter_scan", error_remote, filter_name,
                         static_cast<int>(filter_index), is_remote_only,
                         static_cast<void *>(remote_list));
        }
        return;
    }

    for (uint8_t type : fw_scan_types) {
        fw_scan_local_type(filter_name, filter_index, now, is_remote_only, type);
    }
}

void fw_counter_rescan(const char *filter_name, uint32_t filter_index, const serkad_time_t *now,
                       uint8_t is_remote_only) {
    fw_stats_walks_end(filter_name, filter_index, 0, 1);
    fw_counter_scan(filter_name, filter_index, now, is_remote_only);
    /* A local scan has learnt the index; a page walk drops the notes when it completes. */
    if (!fw_stats_walk_running(filter_name, filter_index)) fw_store_keep_drop_index(filter_index);
}
