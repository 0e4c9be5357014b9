/*
 * fw_gencfg.cpp: generic-configuration notifications (firewall objects, minor types 21 and 23).
 *
 * Each filter lives in two stages: a not-yet-consistent add enters it without counters,
 * records its index-to-name entry and, when its header names a template, its instance; the
 * consistent notification learns its counters. A consistent notification about a template
 * refreshes all its instances. Deletes remove counters of the index, the id2name entry and the
 * instance or the whole template. The callback decodes, classifies and acts in three steps;
 * every message is released exactly once, at the end, through fw_notify_msg_release, and what
 * was decoded from it is freed.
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
    fw_counter_rescan(stored, index, &now, filter->is_remote_only);
}

/* A decoded generic-configuration message with the header's template fields. */
struct gencfg_msg {
    fw_notify_msg msg;
    uint32_t template_index = 0;
    uint8_t is_remote = 0;
    bool is_template = false; /* a consistent or deleted template, not a filter */
};

enum class gencfg_action { none, scan_template, scan_filter, enter_filter, delete_filter };

/* Decodes the message into m; false when it carries nothing to act on (each such case
 * traced). A dynamic index passes only as a known template that is not being added. */
bool gencfg_decode(uint8_t *raw, gencfg_msg *m) {
    fw_notify_msg &msg = m->msg;
    if (idl_msg_kind(raw) != IDL_KIND_GENCFG) return false;
    if (!fw_notify_decode_state(serkad_dtf_options, kGencfg, raw, &msg)) return false;
    if (!fw_notify_index_is_learnable(msg.index)) {
        if (msg.op == IDL_OP_ADD || fw_filter_temp_lookup(msg.index) == nullptr) {
            daemon_trace(serkad_dtf_options, 4, 0, "%s: Dynamic filter with index %d", kGencfg,
                         static_cast<int>(msg.index));
            return false;
        }
        m->is_template = true;
    }
    if (!fw_notify_decode_header(serkad_dtf_options, kGencfg, raw, &msg)) return false;
    msg.name = dfw_fhdr_name(msg.header);
    m->template_index = dfw_fhdr_template_index(msg.header);
    m->is_remote = header_is_remote(msg.header);
    daemon_trace(serkad_dtf_options, 4, 0,
                 "%s: Got filter name %s with filter index %d, is_remote=%d", kGencfg,
                 fw_text(msg.name, "(none)"), static_cast<int>(msg.index), m->is_remote);
    daemon_trace(serkad_dtf_options, 4, 0,
                 "%s: filter: %s, filter index: %d, template_index %d, op: %u", kGencfg,
                 fw_text(msg.name, "(none)"), static_cast<int>(msg.index),
                 static_cast<int>(m->template_index), msg.op);
    return true;
}

/* What a decoded message asks for. */
gencfg_action gencfg_classify(const gencfg_msg &m) {
    const fw_notify_msg &msg = m.msg;
    const bool add = msg.op == IDL_OP_ADD || msg.op == IDL_OP_CHANGE;
    if (!add && msg.op != IDL_OP_DELETE) return gencfg_action::none;
    if (msg.minor != IDL_MINOR_FILTER && (!add || msg.minor != IDL_MINOR_FILTER_STATE)) {
        daemon_trace(serkad_dtf_options, 4, 0, "%s: Other object with minor type %d for filter %s",
                     kGencfg, msg.minor, fw_text(msg.name, "(none)"));
        return gencfg_action::none;
    }
    if (!add) return gencfg_action::delete_filter;
    if (dfw_fstate_state(msg.state_rec) == DFW_FSTATE_CONSISTENT) {
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: CONSISTENT message received for type %d for filter: %s "
                     "filter_index %d",
                     kGencfg, msg.minor, fw_text(msg.name, "(none)"), static_cast<int>(msg.index));
        return m.is_template ? gencfg_action::scan_template : gencfg_action::scan_filter;
    }
    /* Not yet consistent: a template waits for its consistent state. */
    return m.is_template ? gencfg_action::none : gencfg_action::enter_filter;
}

/* A filter not yet consistent: entered without counters, with its index-to-name entry and,
 * when its header names a template, its instance, whose counters are then learnt. */
void enter_filter(const gencfg_msg &m) {
    const fw_notify_msg &msg = m.msg;
    const char *name = msg.name;
    serkad_time_t now;
    serkad_system_time_up(&now);
    if (fw_filter_entry *filter = fw_filter_lookup(name)) {
        /* Learnt again by the instance's scan below or the consistent notification's. */
        if (name[0] != '\0')
            fw_filter_index_counters_relearn(filter, msg.index);
        else
            fw_filter_index_counters_delete(filter, msg.index, 0);
    }
    if (name == nullptr || name[0] == '\0') return;
    daemon_trace(serkad_dtf_options, 4, 0,
                 "%s: Add KESTA-only/is_remote_only %d zero-counter filter entry for type %d "
                 "for filter: %s filter_index %d",
                 kGencfg, m.is_remote, msg.minor, name, static_cast<int>(msg.index));
    int32_t ncounters = 0;
    fw_filter_add(nullptr, nullptr, &ncounters, &now, msg.index, name, m.is_remote);
    fw_filter_id2name_delete(msg.index);
    fw_filter_id2name_add(msg.index, name);
    if (m.template_index == 0) return;
    fw_filter_instance_add(m.template_index, name, msg.index);
    if (fw_filter_entry *filter = fw_filter_lookup(name)) {
        scan_stored(filter, msg.index, msg.minor, m.template_index, name);
    } else {
        fw_store_keep_drop_index(msg.index);
    }
}

/* A deleted filter: its counters of the index, its index-to-name entry and its instance, or
 * the whole template. */
void delete_filter(const gencfg_msg &m) {
    const fw_notify_msg &msg = m.msg;
    const char *name = msg.name;
    fw_store_keep_drop_index(msg.index);
    if (fw_filter_entry *filter = fw_filter_lookup(name)) {
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: delete a filter for type %d for filter: %s filter_index %d "
                     "is_remote_only %d",
                     kGencfg, msg.minor, name, static_cast<int>(msg.index), filter->is_remote_only);
        fw_filter_index_counters_delete(filter, msg.index, 1);
        fw_filter_id2name_delete(msg.index);
    } else if (name != nullptr) {
        fw_stats_walks_end(name, msg.index, 0, 0); /* not stored yet: its first page runs */
    }
    if (fw_filter_temp_lookup(msg.index) != nullptr) {
        fw_filter_instance_delete(msg.index, 0, nullptr);
    } else if (name != nullptr) {
        fw_filter_instance_delete(0, msg.index, name);
    }
}

void gencfg_act(gencfg_action action, const gencfg_msg &m) {
    const fw_notify_msg &msg = m.msg;
    switch (action) {
        case gencfg_action::scan_template:
            fw_instance_counter_scan(msg.index, m.is_remote);
            break;
        case gencfg_action::scan_filter: {
            fw_filter_entry *filter = nullptr;
            if (msg.name != nullptr && msg.name[0] != '\0') {
                filter = fw_filter_lookup(msg.name);
            } else if (fw_filter_id2name_entry *map = fw_filter_id2name_lookup(msg.index)) {
                filter = fw_filter_lookup(map->name);
            }
            if (filter != nullptr)
                scan_stored(filter, msg.index, msg.minor, 0, fw_text(msg.name, "(none)"));
            break;
        }
        case gencfg_action::enter_filter:
            enter_filter(m);
            break;
        case gencfg_action::delete_filter:
            delete_filter(m);
            break;
        case gencfg_action::none:
            break;
    }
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
            const bool relearn = inst->index != 0 && scan_name[0] != '\0';
            if (relearn)
                fw_filter_index_counters_relearn(filter, inst->index);
            else
                fw_filter_index_counters_delete(filter, inst->index, 0);
            if (relearn) {
                daemon_trace(serkad_dtf_options, 4, 0,
                             "%s: Refresh Instance Filter %s for filter_index %d", kInstScan,
                             scan_name, static_cast<int>(inst->index));
                fw_counter_rescan(scan_name, inst->index, &now, is_remote);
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
    gencfg_msg m;
    fw_notify_msg_init(&m.msg, msg);
    if (gencfg_decode(msg, &m)) gencfg_act(gencfg_classify(m), m);
    fw_notify_msg_release(h, msg, ctx, &m.msg);
}

}  // extern "C"
