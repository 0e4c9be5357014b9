/*
 * sim_notify.cpp: notifications of configuration changes, encoded and delivered.
 *
 * A change reaches two channels. Dynamic-firewall callbacks get a filter-program message
 * (kind 0x0e; op add, change or delete; the program holds the name at byte 11). Generic-
 * configuration callbacks get firewall configuration objects (kind 0x48, major 15): an add or
 * change is a filter object (minor 21, state 0: not yet consistent, header with the name) at
 * once, then a filter-state object (minor 23, op change, state 1: consistent, header without a
 * name) after the engine latency; a delete is a filter object with op delete.
 *
 * idl_msg bytes besides dfw_records.h's fields: 0 u32 length, 4 version, 8 u32 sequence,
 * 44 u32 filter-state index, 48 state, 49 1 when a filter state is present. Filter program:
 * 0 u32 length, 4 u32 index, 8 version, 9 u16 name length, 11 name and NUL, then u32 objects.
 * Each delivery is a fresh copy per handle, counted until ducolib_msg_idl_release.
 */
#include <cstring>

#include "sim_filter_expr.h"
#include "sim_internal.h"
#include "zurn.h"

namespace ducolib_sim::detail {
namespace {

constexpr size_t kIdlStateIndexOff = 44;
constexpr size_t kIdlStateOff = 48;
constexpr size_t kIdlHasStateOff = 49;

Notification filter_message(uint8_t op, uint32_t index, const char *name, uint32_t objects) {
    Notification n;
    n.channel = Channel::dfwm;
    n.msg.assign(IDL_MSG_SIZE, 0);
    rec_put32(n.msg.data(), 0, IDL_MSG_SIZE);
    n.msg[4] = 1;
    n.msg[IDL_MSG_KIND_OFF] = IDL_KIND_FILTER;
    n.msg[IDL_MSG_OP_OFF] = op;
    rec_put32(n.msg.data(), IDL_MSG_FILTER_INDEX_OFF, index);
    if (name != nullptr) {
        size_t len = std::strlen(name);
        n.payload.assign(IDL_PROGRAM_NAME_OFF + len + 1 + 4, 0);
        rec_put32(n.payload.data(), 0, static_cast<uint32_t>(n.payload.size()));
        rec_put32(n.payload.data(), 4, index);
        n.payload[8] = 1;
        rec_put16(n.payload.data(), 9, static_cast<uint16_t>(len));
        std::memcpy(n.payload.data() + IDL_PROGRAM_NAME_OFF, name, len);
        rec_put32(n.payload.data(), IDL_PROGRAM_NAME_OFF + len + 1, objects);
        n.has_payload = true;
        n.payload_is_program = true;
    }
    return n;
}

Notification object_message(const ObjectMessage &m) {
    Notification n;
    n.channel = Channel::gencfg;
    n.msg.assign(IDL_MSG_SIZE, 0);
    uint8_t *b = n.msg.data();
    rec_put32(b, 0, IDL_MSG_SIZE);
    b[4] = 1;
    b[IDL_MSG_KIND_OFF] = IDL_KIND_GENCFG;
    b[IDL_MSG_OP_OFF] = m.op;
    rec_put16(b, IDL_MSG_MAJOR_OFF, m.major);
    rec_put16(b, IDL_MSG_MINOR_OFF, m.minor);
    if (m.has_state) {
        rec_put32(b, kIdlStateIndexOff, m.state_index);
        b[kIdlStateOff] = m.state;
        b[kIdlHasStateOff] = 1;
    }
    rec_put32(b, IDL_MSG_FILTER_INDEX_OFF, m.msg_filter_index.value_or(m.state_index));
    if (m.header) {
        n.payload = encode_header_blob(*m.header);
        if (m.corrupt_blob) n.payload[0] ^= 0xff;
        n.has_payload = true;
    }
    return n;
}

void deliver(const Notification &n) {
    Router &r = router();
    std::vector<uint64_t> ids;
    for (const auto &[id, h] : r.handles) {
        if ((n.channel == Channel::dfwm ? h->dfwm_cb : h->gencfg_cb) != nullptr) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    MessageFields fields;
    fields.kind = n.msg[IDL_MSG_KIND_OFF];
    fields.op = n.msg[IDL_MSG_OP_OFF];
    fields.major = rec_get16(n.msg.data(), IDL_MSG_MAJOR_OFF);
    fields.minor = rec_get16(n.msg.data(), IDL_MSG_MINOR_OFF);
    fields.filter_index = rec_get32(n.msg.data(), IDL_MSG_FILTER_INDEX_OFF);
    for (uint64_t id : ids) {
        auto it = r.handles.find(id);
        if (it == r.handles.end()) continue;  // closed by an earlier callback
        ducolib_handle *h = it->second;
        ducolib_idl_cb_t cb = n.channel == Channel::dfwm ? h->dfwm_cb : h->gencfg_cb;
        if (cb == nullptr) continue;
        if (n.channel == Channel::gencfg && !eval_filter(h->message_filter, fields)) {
            r.stats.notifications_filtered++;
            continue;
        }
        auto *msg = static_cast<uint8_t *>(
            zurn_malloc(kZurnNotify, 0, 1, IDL_MSG_SIZE, __FILE__, __LINE__));
        if (msg == nullptr) {
            report("router: out of low memory for a notification");
            return;
        }
        std::memcpy(msg, n.msg.data(), IDL_MSG_SIZE);
        Delivered d{id, nullptr, {}};
        if (n.has_payload) {
            auto *p = static_cast<uint8_t *>(
                zurn_malloc(kZurnNotify, 0, 1, n.payload.size(), __FILE__, __LINE__));
            if (p == nullptr) {
                zurn_free(msg, 1);
                report("router: out of low memory for a notification");
                return;
            }
            std::memcpy(p, n.payload.data(), n.payload.size());
            d.parts.push_back(p);
            if (n.payload_is_program) {
                rec_put32(msg, IDL_MSG_PROGRAM_OFF, zurn_ptr32(p));
            } else {
                rec_put32(msg, IDL_MSG_BLOB_OFF, zurn_ptr32(p));
                rec_put32(msg, IDL_MSG_BLOB_LEN_OFF, static_cast<uint32_t>(n.payload.size()));
            }
        }
        auto [slot, _] = r.messages.emplace(msg, std::move(d));
        slot->second.ctx = &slot->second;
        void *ctx = slot->second.ctx;
        r.stats.notifications_delivered++;
        cb(h, nullptr, msg, ctx);
    }
}

}  // namespace

void post_notification(Notification n, uint64_t delay_usec) {
    router().stats.notifications_sent++;
    enqueue(delay_usec, [n = std::move(n)] { deliver(n); });
}

void notify_change(const Filter *before, const Filter *after) {
    Router &r = router();
    uint64_t latency = static_cast<uint64_t>(r.engine.latency_ms) * 1000;
    const Filter &f = after ? *after : *before;
    uint8_t op = !before ? IDL_OP_ADD : !after ? IDL_OP_DELETE : IDL_OP_CHANGE;
    post_notification(
        filter_message(op, f.index, f.name.c_str(), static_cast<uint32_t>(f.counters.size())), 0);
    ObjectMessage m;
    m.op = op;
    m.minor = IDL_MINOR_FILTER;
    m.state_index = f.index;
    m.state = 0;
    m.header = HeaderFields{f.name, f.index, f.enhanced, f.template_index};
    post_notification(object_message(m), 0);
    if (op == IDL_OP_DELETE) return;
    m.op = IDL_OP_CHANGE;
    m.minor = IDL_MINOR_FILTER_STATE;
    m.state = DFW_FSTATE_CONSISTENT;
    m.header->name.reset();
    post_notification(object_message(m), latency);
}

}  // namespace ducolib_sim::detail

namespace ducolib_sim {

using namespace detail;

void send_filter_message(uint8_t op, uint32_t filter_index, const char *name) {
    post_notification(filter_message(op, filter_index, name, 0), 0);
}

void send_object(const ObjectMessage &message) {
    post_notification(object_message(message), 0);
}

void send_raw_kind(uint8_t kind, uint8_t op) {
    ObjectMessage m;
    m.op = op;
    m.has_state = false;
    Notification n = object_message(m);
    n.msg[IDL_MSG_KIND_OFF] = kind;
    post_notification(std::move(n), 0);
}

}  // namespace ducolib_sim
