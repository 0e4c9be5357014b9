/*
 * fw_gencfg.cpp: generic-configuration notifications (firewall objects, minor types 21 and 23).
 *
 * Each filter lives in two stages: a not-yet-consistent add enters it without counters,
 * records its index-to-name entry and, when its header names a template, its instance; the
 * consistent notification learns its counters. A consistent notification about a template
 * refreshes all its instances. Deletes remove counters of the index, the id2name entry and the
 * instance or the whole template. Every message is released exactly once, at the end, and
 * what was decoded from it is freed.
 */
#include <cstdio>
#include <cstring>

#include "fw_notify.h"

namespace {

constexpr char kGencfg[] = "fw_async_callback_gencfg";
constexpr char kInstScan[] = "fw_instance_counter_scan";

/* is_remote as fw_filter_avail decides it, without its trace. */
uint8_t header_is_remote(const uint8_t *header) {
    return dfw_fhdr_is_enhanced(header) ? 1 : 0;
}

/* Learns a stored filter's counters under `index` after the trace of the message that
 * prompted it: "CONSISTENT message received" for the filter, or "ISF instance message
 * received" with the template of an instance (template_index non-zero). */
void scan_stored(fw_filter_entry *filter, uint32_t index, uint16_t minor, uint32_t template_index,
                 const char *name) {
    serkad_time_t now;
    serkad_system_time_up(&now);
    char stored[FW_NAME_MAX + 1];
    snprintf(stored, sizeof stored, "%s", fw_filter_name(filter));
    char of_template[32] = "";
    if (template_index != 0) {
        snprintf(of_template, sizeof of_template, "Template %d ", static_cast<int>(template_index));
    }
    daemon_trace(serkad_dtf_options, 4, 0,
                 "%s: %s message received for type %d for %sfilter: %s filter_index %d "
                 "is_remote_only %d fname %s",
                 kGencfg, template_index != 0 ? "ISF instance" : "CONSISTENT", minor, of_template,
                 stored, static_cast<int>(index), filter->is_remote_only, name);
    fw_counter_scan(stored, index, &now, filter->is_remote_only);
}

}  // namespace

extern "C" {

void fw_instance_counter_scan(uint32_t temp_idx, uint8_t is_remote) {
    fw_filter_temp_entry *temp = fw_filter_temp_lookup(temp_idx);
    if (temp == nullptr || patricia_isempty(&temp->instances)) return;

    /* A deletion waits until the walk has moved past the instance. */
    struct Pending {
        bool set = false;
        uint32_t index = 0;
        char name[FW_NAME_MAX + 1] = {};
    } pending;
    auto flush = [&] {
        if (!pending.set) return;
        pending.set = false;
        fw_filter_instance_delete(temp_idx, pending.index, pending.name);
    };

    patnode *node = patricia_find_next(&temp->instances, nullptr);
    while (node != nullptr) {
        auto *inst = reinterpret_cast<fw_filter_inst_entry *>(node);
        patnode *succ = patricia_find_next(&temp->instances, node);
        if (pending.set) {
            /* Deleting the last instance deletes the template: only when others remain. */
            flush();
        }
        const char *name = fw_filter_inst_name(inst);
        serkad_time_t now;
        serkad_system_time_up(&now);
        if (fw_filter_entry *filter = fw_filter_lookup(name)) {
            char scan_name[FW_NAME_MAX + 1];
            snprintf(scan_name, sizeof scan_name, "%s", name);
            fw_filter_index_counters_delete(filter, inst->index, 0);
            if (inst->index != 0 && scan_name[0] != '\0') {
                daemon_trace(serkad_dtf_options, 4, 0,
                             "%s: Refresh Instance Filter %s for filter_index %d", kInstScan,
                             scan_name, static_cast<int>(inst->index));
                fw_counter_scan(scan_name, inst->index, &now, is_remote);
            }
        } else {
            daemon_trace(serkad_dtf_options, 4, 0,
                         "%s: Identified to Del Instance Filter %s for filter_index %d", kInstScan,
                         name, static_cast<int>(inst->index));
            pending.set = true;
            pending.index = inst->index;
            snprintf(pending.name, sizeof pending.name, "%s", name);
        }
        node = succ;
    }
    flush();
}

void fw_async_callback_gencfg(ducolib_handle_t *h, void *arg, uint8_t *msg, void *ctx) {
    (void)arg;
    if (msg == nullptr) return;
    uint8_t *state_rec = nullptr;
    uint8_t header[DFW_FHDR_SIZE] = {};
    bool header_decoded = false;
    const char *name = nullptr;
    uint32_t index = 0;
    uint32_t template_index = 0;
    uint8_t is_remote = 0;
    bool is_template = false;
    const uint16_t major = idl_msg_major(msg);
    const uint16_t minor = idl_msg_minor(msg);
    const uint8_t op = idl_msg_op(msg);

    if (idl_msg_kind(msg) != IDL_KIND_GENCFG) goto end;
    daemon_trace(serkad_dtf_options, 4, 0, "%s: Incoming object with major type %d minor type %d",
                 kGencfg, major, minor);
    if (major != IDL_MAJOR_FIREWALL) {
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: Ignoring object with major type %d minor type %d", kGencfg, major, minor);
        ducolib_msg_idl_release(h, msg, ctx);
        return;
    }
    state_rec = ducolib_dfwfsm_decode(msg);
    if (state_rec == nullptr) {
        daemon_trace(serkad_dtf_options, 4, 0, "%s: decode_msg is not present", kGencfg);
        goto end;
    }
    index = dfw_fstate_index(state_rec);
    if (!fw_notify_index_is_learnable(index)) {
        if (op == IDL_OP_ADD || fw_filter_temp_lookup(index) == nullptr) {
            daemon_trace(serkad_dtf_options, 4, 0, "%s: Dynamic filter with index %d", kGencfg,
                         static_cast<int>(index));
            goto end;
        }
        is_template = true;
    }
    if (index == 0) {
        daemon_trace(serkad_dtf_options, 4, 0, "%s: Invalid filter index: %d", kGencfg, 0);
        goto end;
    }
    if (int rc = ducolib_dfwfhm_decode(idl_msg_blob(msg), idl_msg_blob_len(msg), header); rc != 0) {
        daemon_trace(serkad_dtf_options, 4, 0, "%s: dfwfhm decode error: %s(%d)", kGencfg,
                     strerror(rc), rc);
        goto end;
    }
    header_decoded = true;
    name = dfw_fhdr_name(header);
    template_index = dfw_fhdr_template_index(header);
    is_remote = header_is_remote(header);
    daemon_trace(serkad_dtf_options, 4, 0,
                 "%s: Got filter name %s with filter index %d, is_remote=%d", kGencfg,
                 fw_text(name, "(none)"), static_cast<int>(index), is_remote);
    daemon_trace(serkad_dtf_options, 4, 0,
                 "%s: filter: %s, filter index: %d, template_index %d, op: %u", kGencfg,
                 fw_text(name, "(none)"), static_cast<int>(index), static_cast<int>(template_index),
                 op);

    if (op == IDL_OP_ADD || op == IDL_OP_CHANGE) {
        if (minor != IDL_MINOR_FILTER && minor != IDL_MINOR_FILTER_STATE) {
            daemon_trace(serkad_dtf_options, 4, 0,
                         "%s: Other object with minor type %d for filter %s", kGencfg, minor,
                         fw_text(name, "(none)"));
            goto end;
        }
        serkad_time_t now;
        if (dfw_fstate_state(state_rec) == DFW_FSTATE_CONSISTENT) {
            daemon_trace(serkad_dtf_options, 4, 0,
                         "%s: CONSISTENT message received for type %d for filter: %s "
                         "filter_index %d",
                         kGencfg, minor, fw_text(name, "(none)"), static_cast<int>(index));
            if (is_template) {
                fw_instance_counter_scan(index, is_remote);
                goto end;
            }
            fw_filter_entry *filter = nullptr;
            if (name != nullptr && name[0] != '\0') {
                filter = fw_filter_lookup(name);
            } else if (fw_filter_id2name_entry *map = fw_filter_id2name_lookup(index)) {
                filter = fw_filter_lookup(map->name);
            }
            if (filter == nullptr) goto end;
            scan_stored(filter, index, minor, 0, fw_text(name, "(none)"));
            goto end;
        }
        /* Not yet consistent. */
        if (is_template) goto end;
        serkad_system_time_up(&now);
        if (fw_filter_entry *filter = fw_filter_lookup(name)) {
            fw_filter_index_counters_delete(filter, index, 0);
        }
        if (name == nullptr || name[0] == '\0') goto end;
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: Add KESTA-only/is_remote_only %d zero-counter filter entry for type %d "
                     "for filter: %s filter_index %d",
                     kGencfg, is_remote, minor, name, static_cast<int>(index));
        {
            int32_t ncounters = 0;
            fw_filter_add(nullptr, nullptr, &ncounters, &now, index, name, is_remote);
        }
        fw_filter_id2name_delete(index);
        fw_filter_id2name_add(index, name);
        if (template_index == 0) goto end;
        fw_filter_instance_add(template_index, name, index);
        if (fw_filter_entry *filter = fw_filter_lookup(name)) {
            scan_stored(filter, index, minor, template_index, name);
        }
    } else if (op == IDL_OP_DELETE) {
        if (minor != IDL_MINOR_FILTER) {
            daemon_trace(serkad_dtf_options, 4, 0,
                         "%s: Other object with minor type %d for filter %s", kGencfg, minor,
                         fw_text(name, "(none)"));
            goto end;
        }
        if (fw_filter_entry *filter = fw_filter_lookup(name)) {
            daemon_trace(serkad_dtf_options, 4, 0,
                         "%s: delete a filter for type %d for filter: %s filter_index %d "
                         "is_remote_only %d",
                         kGencfg, minor, name, static_cast<int>(index), filter->is_remote_only);
            fw_filter_index_counters_delete(filter, index, 1);
            fw_filter_id2name_delete(index);
        } else if (name != nullptr) {
            fw_stats_walks_end(name, index, 0, 0); /* not stored yet: its first page runs */
        }
        if (fw_filter_temp_lookup(index) != nullptr) {
            fw_filter_instance_delete(index, 0, nullptr);
        } else if (name != nullptr) {
            fw_filter_instance_delete(0, index, name);
        }
    }

end:
    ducolib_msg_idl_release(h, msg, ctx);
    if (state_rec != nullptr) zurn_free(state_rec, 1);
    if (header_decoded) ducolib_free_dfh_var(header);
}

}  // extern "C"
