/*
 * fw_notify.h: notifications: filter notifications (fw_notify.cpp), generic-configuration
 * notifications (fw_gencfg.cpp) and the host's generic request 11 with the choice of learning
 * mode (fw_generic.cpp). On top, beside the tables; the template maps it keeps are in
 * fw_template.h. Owns fw_gencfg_cookie and the filter file's directory; fw_notify_release
 * frees the template maps and closes the handle.
 */
#ifndef TARVO_FIREWALL_FW_NOTIFY_H
#define TARVO_FIREWALL_FW_NOTIFY_H

#include "fw_learn.h"
#include "fw_template.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Notification index test: a learnable (non-dynamic) filter index. */
int fw_notify_index_is_learnable(uint32_t index);

extern ducolib_handle_t *fw_gencfg_cookie;
void fw_async_callback_idl(ducolib_handle_t *h, void *arg, uint8_t *msg, void *ctx);
void fw_async_callback_idl_esp(ducolib_handle_t *h, void *arg, uint8_t *msg, void *ctx);
void fw_async_callback_gencfg(ducolib_handle_t *h, void *arg, uint8_t *msg, void *ctx);
void fw_instance_counter_scan(uint32_t temp_idx, uint8_t is_remote);
uint8_t fw_generic_req_impl(serkad_gen_request_t *request);
int fw_register_ifstate_cb(ducolib_handle_t *handle);
int fw_track_gencfg_filters(void);

/* A generic-configuration message as the notification callbacks decode it: the filter state
 * record and the filter header they own until fw_notify_msg_release, and what was read. */
typedef struct fw_notify_msg {
    uint8_t *state_rec;
    uint8_t header[DFW_FHDR_SIZE];
    uint8_t header_decoded;
    const char *name;
    uint32_t index;
    uint16_t major;
    uint16_t minor;
    uint8_t op;
} fw_notify_msg;
/* Empty, with the message's major and minor types and operation. */
void fw_notify_msg_init(fw_notify_msg *m, const uint8_t *msg);
/* Traces the incoming object; a firewall object's state record is decoded and its index read.
 * 1 on success, else 0 after the trace of what was wrong ("fn: ..." on th). */
int fw_notify_decode_state(trace_handle_t th, const char *fn, uint8_t *msg, fw_notify_msg *m);
/* Refuses index 0, then decodes the message's filter header. 1 on success, else 0 traced. */
int fw_notify_decode_header(trace_handle_t th, const char *fn, const uint8_t *msg,
                            fw_notify_msg *m);
/* The one cleanup path: releases the message and frees what was decoded from it. */
void fw_notify_msg_release(ducolib_handle_t *h, uint8_t *msg, void *ctx, fw_notify_msg *m);

/* Teardown: frees every template, instance and id2name record and closes fw_gencfg_cookie. */
void fw_notify_release(void);

#ifdef __cplusplus
}
#endif
#endif
