/*
 * fw_notify.cpp: filter notifications between refreshes.
 *
 * fw_async_callback_idl (dynamic-firewall mode) re-learns or forgets the notified filter's
 * counters at once; fw_async_callback_idl_esp (consistency mode) forgets deleted filters at
 * once and, for a filter whose state became consistent, arms the periodic check so that one
 * full refresh follows ten seconds after the last such notification. The consistency and
 * generic-configuration callbacks run in three steps, decode, classify and act, and release
 * through one path (fw_notify_msg_release); every non-null message is released exactly once,
 * at the end, with what was decoded from it.
 */
#include "fw_notify.h"

#include <cstring>

namespace {

constexpr char kIdl[] = "fw_async_callback_idl";
constexpr char kEsp[] = "fw_async_callback_idl_esp";

/* The filter name inside a filter program, or null. */
const char *program_name(const uint8_t *msg) {
    // The result points into the program, not at a copy, so callers must finish with it before
    // they release the message.
    const uint8_t *program = idl_msg_program(msg);
    return program != nullptr ? reinterpret_cast<const char *>(program + IDL_PROGRAM_NAME_OFF)
                              : nullptr;
}

enum class esp_action { none, delete_filter, arm_check };

/* Decodes a filter program or a generic-configuration message into m; false when it carries
 * nothing to act on (each such case traced). */
bool esp_decode(uint8_t *msg, fw_notify_msg *m) {
    const uint8_t kind = idl_msg_kind(msg);
    if (kind == IDL_KIND_FILTER) {
        m->name = program_name(msg);
        if (m->name == nullptr) {
            daemon_trace(fw_dtf_options, 4, 0, "%s: filter: %p filter program %p", kEsp,
                         static_cast<void *>(msg), nullptr);
            return false;
        }
        // This branch leaves state_rec null and header_decoded 0. A filter program can therefore
        // lead to a delete, but never to arm_check, which needs a consistent state record.
        m->index = idl_msg_filter_index(msg);
        return true;
    }
    if (kind != IDL_KIND_GENCFG) return false;
    // The order matters: the state record supplies m->index, which the index test and the header
    // decode both read. Stopping at a later step leaves the record in m, and fw_notify_msg_release
    // frees it.
    if (!fw_notify_decode_state(fw_dtf_options, kEsp, msg, m)) return false;
    if (!fw_notify_index_is_learnable(m->index)) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: Dynamic filter with index %d", kEsp,
                     static_cast<int>(m->index));
        return false;
    }
    if (!fw_notify_decode_header(fw_dtf_options, kEsp, msg, m)) return false;
    m->name = fw_text(dfw_fhdr_name(m->header));
    daemon_trace(fw_dtf_options, 4, 0, "%s: Got filter name %s with filter index %d", kEsp, m->name,
                 static_cast<int>(m->index));
    return true;
}

/* What a decoded message asks for; the message's own index field must pass too. */
esp_action esp_classify(const uint8_t *msg, const fw_notify_msg &m) {
    // For a generic-configuration message this field is a second source of the index: m.index came
    // from the state record and was tested in esp_decode. Both must pass before anything is done.
    if (!fw_notify_index_is_learnable(idl_msg_filter_index(msg))) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: Dynamic filter with index %d", kEsp,
                     static_cast<int>(m.index));
        return esp_action::none;
    }
    daemon_trace(fw_dtf_options, 4, 0, "%s: filter: %s, filter index: %d, op: %u", kEsp, m.name,
                 static_cast<int>(m.index), m.op);
    if (m.op == IDL_OP_DELETE) {
        if (m.minor == IDL_MINOR_FILTER) return esp_action::delete_filter;
        daemon_trace(fw_dtf_options, 4, 0, "%s: Other object with minor type %d for filter %s",
                     kEsp, m.minor, m.name);
        return esp_action::none;
    }
    // From here on only a filter state record that says consistent leads to an action. Other minor
    // types, a missing record and other states are just traced, and the null test must come before
    // the state is read.
    if (m.op != IDL_OP_ADD && m.op != IDL_OP_CHANGE) return esp_action::none;
    if (m.minor != IDL_MINOR_FILTER_STATE) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: Other object with minor type %d for filter %s",
                     kEsp, m.minor, m.name);
    } else if (m.state_rec == nullptr) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: Flag value %d for filter %s", kEsp, 0, m.name);
    } else if (dfw_fstate_state(m.state_rec) != DFW_FSTATE_CONSISTENT) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: Flag value %d for filter %s", kEsp,
                     dfw_fstate_state(m.state_rec), m.name);
    } else {
        return esp_action::arm_check;
    }
    return esp_action::none;
}

void esp_act(esp_action action, const fw_notify_msg &m) {
    switch (action) {
        case esp_action::delete_filter:
            // Done before the lookup, so it happens whether or not the filter is stored.
            fw_store_keep_drop_index(m.index);
            // Looked up by index, and the whole entry goes. fw_async_callback_idl instead finds
            // the filter by name and removes the counters of one index.
            if (fw_filter_entry *filter = fw_filter_lookup_index(m.index))
                fw_filter_delete(filter);
            else
                fw_stats_walks_end(m.name, m.index, 0, 0); /* not stored yet: its first page runs */
            break;
        case esp_action::arm_check:
            // Each arming replaces the pending timer: notifications at 0, 4 and 9 seconds give a
            // single refresh at 19 seconds.
            periodic_check_arm();
            break;
        case esp_action::none:
            break;
    }
}

}  // namespace

extern "C" {

int fw_notify_index_is_learnable(uint32_t index) {
    // The shift selects 58720256..62914559: 58720256 >> 22 is 14 and passes, 62914560 >> 22 is 15
    // and does not. Index 0 passes too, which is why fw_notify_decode_header refuses it
    // separately. Block 35, which the refresh walk learns, is not accepted here.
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
    // A notification for any other index changes nothing in the store, but its message is still
    // released below.
    if (fw_notify_index_is_learnable(index)) {
        if (op == IDL_OP_ADD || op == IDL_OP_CHANGE) {
            serkad_time_t now;
            serkad_system_time_up(&now);
            // A filter already stored has its counters of this index prepared for relearning
            // before the rescan. An unknown name goes straight to the rescan.
            if (fw_filter_entry *filter = fw_filter_lookup(name))
                fw_filter_index_counters_relearn(filter, index);
            fw_counter_rescan(name, index, &now, 0);
        } else if (op == IDL_OP_DELETE) {
            // Three cases: a stored filter loses the counters of this index, a stored filter
            // marked remote-only is left alone, and for an unknown name only the running walks are
            // ended.
            fw_filter_entry *filter = fw_filter_lookup(name);
            if (filter != nullptr && filter->is_remote_only == 0) {
                fw_store_keep_drop_index(index);
                fw_filter_index_counters_delete(filter, index, 1);
            } else if (filter == nullptr) {
                fw_stats_walks_end(name, index, 0, 0); /* not stored yet: its first page runs */
            }
        }
    }
    // Must stay last, since name points into the message and is used by every branch above.
    ducolib_msg_idl_release(h, msg, ctx);
}

void fw_async_callback_idl_esp(ducolib_handle_t *h, void *arg, uint8_t *msg, void *ctx) {
    (void)arg;
    if (msg == nullptr) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: filter: %p filter program %p", kEsp, nullptr,
                     nullptr);
        return;
    }
    fw_notify_msg m;
    // Must precede decoding: the release below reads state_rec and header_decoded even when
    // esp_decode gives up at its first test.
    fw_notify_msg_init(&m, msg);
    if (esp_decode(msg, &m)) esp_act(esp_classify(msg, m), m);
    fw_notify_msg_release(h, msg, ctx, &m);
}

void fw_notify_msg_init(fw_notify_msg *m, const uint8_t *msg) {
    *m = {};
    m->major = idl_msg_major(msg);
    m->minor = idl_msg_minor(msg);
    m->op = idl_msg_op(msg);
}

int fw_notify_decode_state(trace_handle_t th, const char *fn, uint8_t *msg, fw_notify_msg *m) {
    daemon_trace(th, 4, 0, "%s: Incoming object with major type %d minor type %d", fn, m->major,
                 m->minor);
    if (m->major != IDL_MAJOR_FIREWALL) {
        daemon_trace(th, 4, 0, "%s: Ignoring object with major type %d minor type %d", fn, m->major,
                     m->minor);
        return 0;
    }
    // From here m owns the record. The returns above leave state_rec null, so the release has
    // nothing to free for them.
    m->state_rec = ducolib_dfwfsm_decode(msg);
    if (m->state_rec == nullptr) {
        daemon_trace(th, 4, 0, "%s: decode_msg is not present", fn);
        return 0;
    }
    m->index = dfw_fstate_index(m->state_rec);
    return 1;
}

int fw_notify_decode_header(trace_handle_t th, const char *fn, const uint8_t *msg,
                            fw_notify_msg *m) {
    // Relies on fw_notify_decode_state having filled in m->index; after fw_notify_msg_init alone
    // it is still 0 and would be refused.
    if (m->index == 0) {
        daemon_trace(th, 4, 0, "%s: Invalid filter index: %d", fn, 0);
        return 0;
    }
    if (int rc = ducolib_dfwfhm_decode(idl_msg_blob(msg), idl_msg_blob_len(msg), m->header);
        rc != 0) {
        daemon_trace(th, 4, 0, "%s: dfwfhm decode error: %s(%d)", fn, strerror(rc), rc);
        return 0;
    }
    // Set only after a successful decode, so the release never frees the variable parts of a
    // header that was not filled in.
    m->header_decoded = 1;
    return 1;
}

void fw_notify_msg_release(ducolib_handle_t *h, uint8_t *msg, void *ctx, fw_notify_msg *m) {
    // Once this has run, m->name must not be used: it refers to the message or to the decoded
    // header.
    ducolib_msg_idl_release(h, msg, ctx);
    if (m->state_rec != nullptr) zurn_free(m->state_rec, 1);
    if (m->header_decoded) ducolib_free_dfh_var(m->header);
    // Clearing both marks keeps the decoded parts from being freed twice through the same m. The
    // message itself has no such mark, so the function must still be called once per message.
    m->state_rec = nullptr;
    m->header_decoded = 0;
}

}  // extern "C"
