/*
 * fw_notify.cpp: filter notifications between refreshes.
 *
 * fw_async_callback_idl (dynamic-firewall mode) re-learns or forgets the notified filter's
 * counters at once; fw_async_callback_idl_esp (consistency mode) forgets deleted filters at
 * once and, for a filter whose state became consistent, arms the periodic check so that one
 * full refresh follows ten seconds after the last such notification. Both release every
 * non-null message exactly once, at their end, and free what they decoded from it.
 */
#include "fw_notify.h"

#include <cstring>

namespace {

constexpr char kIdl[] = "fw_async_callback_idl";
constexpr char kEsp[] = "fw_async_callback_idl_esp";

/* The filter name inside a filter program, or null. */
const char *program_name(const uint8_t *msg) {
    const uint8_t *program = idl_msg_program(msg);
    return program != nullptr ? reinterpret_cast<const char *>(program + IDL_PROGRAM_NAME_OFF)
                              : nullptr;
}

}  // namespace

extern "C" {

int fw_notify_index_is_learnable(uint32_t index) {
    return index <= 56491u || (index >> 22) == 14u || (index >= 65024u && index <= 65279u);
}

void fw_async_callback_idl(ducolib_handle_t *h, void *arg, uint8_t *msg, void *ctx) {
    (void)arg;
    if (msg == nullptr) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: filter: %p filter program %p", kIdl, nullptr,
                     nullptr);
        return;
    }
    const char *name = program_name(msg);
    if (name == nullptr) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: filter: %p filter program %p", kIdl,
                     static_cast<void *>(msg), nullptr);
        ducolib_msg_idl_release(h, msg, ctx);
        return;
    }
    const uint32_t index = idl_msg_filter_index(msg);
    const uint8_t op = idl_msg_op(msg);
    daemon_trace(fw_dtf_options, 4, 0, "%s: filter: %s, op: %u, filter index: %d", kIdl, name, op,
                 static_cast<int>(index));
    if (fw_notify_index_is_learnable(index)) {
        if (op == IDL_OP_ADD || op == IDL_OP_CHANGE) {
            serkad_time_t now;
            serkad_system_time_up(&now);
            if (fw_filter_entry *filter = fw_filter_lookup(name)) {
                fw_filter_index_counters_delete(filter, index, 0);
            }
            fw_counter_scan(name, index, &now, 0);
        } else if (op == IDL_OP_DELETE) {
            fw_filter_entry *filter = fw_filter_lookup(name);
            if (filter != nullptr && filter->is_remote_only == 0) {
                fw_filter_index_counters_delete(filter, index, 1);
            } else if (filter == nullptr) {
                fw_stats_walks_end(name, index, 0, 0); /* not stored yet: its first page runs */
            }
        }
    }
    ducolib_msg_idl_release(h, msg, ctx);
}

void fw_async_callback_idl_esp(ducolib_handle_t *h, void *arg, uint8_t *msg, void *ctx) {
    (void)arg;
    if (msg == nullptr) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: filter: %p filter program %p", kEsp, nullptr,
                     nullptr);
        return;
    }
    uint8_t *state_rec = nullptr;
    uint8_t header[DFW_FHDR_SIZE] = {};
    bool header_decoded = false;
    const char *name = nullptr;
    uint32_t index = 0;
    const uint8_t kind = idl_msg_kind(msg);
    const uint16_t major = idl_msg_major(msg);
    const uint16_t minor = idl_msg_minor(msg);
    const uint8_t op = idl_msg_op(msg);

    if (kind == IDL_KIND_FILTER) {
        name = program_name(msg);
        if (name == nullptr) {
            daemon_trace(fw_dtf_options, 4, 0, "%s: filter: %p filter program %p", kEsp,
                         static_cast<void *>(msg), nullptr);
            goto end;
        }
        index = idl_msg_filter_index(msg);
    } else if (kind == IDL_KIND_GENCFG) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: Incoming object with major type %d minor type %d",
                     kEsp, major, minor);
        if (major != IDL_MAJOR_FIREWALL) {
            daemon_trace(fw_dtf_options, 4, 0,
                         "%s: Ignoring object with major type %d minor type %d", kEsp, major,
                         minor);
            ducolib_msg_idl_release(h, msg, ctx);
            return;
        }
        state_rec = ducolib_dfwfsm_decode(msg);
        if (state_rec == nullptr) {
            daemon_trace(fw_dtf_options, 4, 0, "%s: decode_msg is not present", kEsp);
            goto end;
        }
        index = dfw_fstate_index(state_rec);
        if (!fw_notify_index_is_learnable(index)) {
            daemon_trace(fw_dtf_options, 4, 0, "%s: Dynamic filter with index %d", kEsp,
                         static_cast<int>(index));
            goto end;
        }
        if (index == 0) {
            daemon_trace(fw_dtf_options, 4, 0, "%s: Invalid filter index: %d", kEsp, 0);
            goto end;
        }
        if (int rc = ducolib_dfwfhm_decode(idl_msg_blob(msg), idl_msg_blob_len(msg), header);
            rc != 0) {
            daemon_trace(fw_dtf_options, 4, 0, "%s: dfwfhm decode error: %s(%d)", kEsp,
                         strerror(rc), rc);
            goto end;
        }
        header_decoded = true;
        name = dfw_fhdr_name(header);
        if (name == nullptr) name = "";
        daemon_trace(fw_dtf_options, 4, 0, "%s: Got filter name %s with filter index %d", kEsp,
                     name, static_cast<int>(index));
    } else {
        goto end;
    }

    /* Common handling: the message's own index field must pass too. */
    if (!fw_notify_index_is_learnable(idl_msg_filter_index(msg))) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: Dynamic filter with index %d", kEsp,
                     static_cast<int>(index));
        goto end;
    }
    daemon_trace(fw_dtf_options, 4, 0, "%s: filter: %s, filter index: %d, op: %u", kEsp, name,
                 static_cast<int>(index), op);
    if (op == IDL_OP_DELETE) {
        if (minor == IDL_MINOR_FILTER) {
            if (fw_filter_entry *filter = fw_filter_lookup_index(index))
                fw_filter_delete(filter);
            else
                fw_stats_walks_end(name, index, 0, 0); /* not stored yet: its first page runs */
        } else {
            daemon_trace(fw_dtf_options, 4, 0, "%s: Other object with minor type %d for filter %s",
                         kEsp, minor, name);
        }
    } else if (op == IDL_OP_ADD || op == IDL_OP_CHANGE) {
        if (minor != IDL_MINOR_FILTER_STATE) {
            daemon_trace(fw_dtf_options, 4, 0, "%s: Other object with minor type %d for filter %s",
                         kEsp, minor, name);
        } else if (state_rec == nullptr) {
            daemon_trace(fw_dtf_options, 4, 0, "%s: Flag value %d for filter %s", kEsp, 0, name);
        } else if (dfw_fstate_state(state_rec) != DFW_FSTATE_CONSISTENT) {
            daemon_trace(fw_dtf_options, 4, 0, "%s: Flag value %d for filter %s", kEsp,
                         dfw_fstate_state(state_rec), name);
        } else {
            periodic_check_arm();
        }
    }

end:
    ducolib_msg_idl_release(h, msg, ctx);
    if (state_rec != nullptr) zurn_free(state_rec, 1);
    if (header_decoded) ducolib_free_dfh_var(header);
}

}  // extern "C"
