/*
 * ducolib.h: the routing-socket library, the module's only path to the router's firewall.
 *
 * Handles are opaque. Message lists are opaque lists of statistics messages; their counter
 * arrays are contiguous dfw_cntr_stats entries (dfw_records.h). Whoever obtains a list, an
 * array, a decoded header's storage or a filter-state record releases it. Results are 0 for
 * success, otherwise an errno value of this machine (ENOENT, ENOMEM, EAGAIN, ENOBUFS ...),
 * unless stated. Asynchronous answers and notifications arrive on the daemon's event loop.
 */
#ifndef TARVO_PLATFORM_DUCOLIB_H
#define TARVO_PLATFORM_DUCOLIB_H

#include <stddef.h>
#include <stdint.h>

#include "dfw_records.h"
#include "evlib.h"
#include "serkad.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ducolib_handle ducolib_handle_t;
typedef struct ducolib_msg_list ducolib_msg_list_t;

#define RTSTATS_WHO_LOCAL 1
#define RTSTATS_WHO_REMOTE 2

#define DUCOLIB_OPEN_FW 7         /* ducolib_open: firewall-statistics client */
#define DUCOLIB_FHDR_NEXT 5       /* header fetch: next greater index */
#define DUCOLIB_DFWSM_GET 4       /* statistics request constant */
#define DUCOLIB_ASYNC_MODE_IDL 9  /* asynchronous mode of notification handles */

/* The host's asynchronous handle; non-null once the daemon has started. */
extern ducolib_handle_t *conv_async_cookie;

/* Statistics answers: (library handle, registration argument, answer message). */
typedef void (*ducolib_stats_cb_t)(ducolib_handle_t *h, void *arg, void *msg);
/* Notifications: (handle, registration argument, message, message context). */
typedef void (*ducolib_idl_cb_t)(ducolib_handle_t *h, void *arg, uint8_t *msg, void *ctx);

/* ---- Handles ---- */
ducolib_handle_t *ducolib_open(int client); /* null on failure */
void ducolib_close(ducolib_handle_t *h);
void set_rtsock_slave_mode(ducolib_handle_t *h);
void ducolib_set_used_by_stats(ducolib_handle_t *h, int on);
int ducolib_set_async_context(ducolib_handle_t *h, evContext ctx); /* negative = failure */
int ducolib_set_async_mode(ducolib_handle_t *h, int mode);         /* negative = failure */

/* ---- Callback and message-filter registration (negative = failure) ---- */
int ducolib_dfwstatsm_async_register(ducolib_handle_t *h, int flags, ducolib_stats_cb_t cb);
int ducolib_dfwm_async_register(ducolib_handle_t *h, int flags, ducolib_idl_cb_t cb);
int ducolib_gencfg_async_register(ducolib_handle_t *h, int flags, ducolib_idl_cb_t cb);
/* Parses the filter file's expression into `buf` (RTS_FILTER_BUF_SIZE); 0 on success. */
int rts_filter_parse(const char *path, uint8_t *buf, size_t size);
/* Registers a filter_registration block (FILTER_REG_SIZE bytes). */
int ducolib_async_register_filters(ducolib_handle_t *h, const uint8_t *registration);

/* ---- Filter headers ---- */
/* Fills `header` (DFW_FHDR_SIZE) with the filter of the next greater index; 0 on success. */
int ducolib_dfw_get_fheader_by_index(ducolib_handle_t *h, uint32_t index, int op,
                                     uint8_t *header);
/* Decodes an encoded header blob into `header`; 0, else an errno value. */
int ducolib_dfwfhm_decode(const uint8_t *blob, uint32_t len, uint8_t *header);
/* Releases the storage a header's pointer fields refer to; null pointers are allowed. */
void ducolib_free_dfh_var(uint8_t *header);
/* Filter-state record of a configuration object (release with zurn_free(p, 1)), or null. */
uint8_t *ducolib_dfwfsm_decode(const uint8_t *msg);
/* Releases a notification message; once per message. */
void ducolib_msg_idl_release(ducolib_handle_t *h, uint8_t *msg, void *ctx);

/* ---- Statistics reads ---- */
int ducolib_dfwsm_get_by_index(ducolib_handle_t *h, uint32_t filter_index, uint8_t who, int op,
                               uint32_t start, uint8_t type, uint8_t ext_flag,
                               ducolib_msg_list_t **out);
/* 0 sent; ENOBUFS, ENOMEM, EAGAIN: not sent now, keep the request pending. */
int ducolib_dfwsm_get_by_index_async(ducolib_handle_t *h, uint32_t filter_index, uint8_t who,
                                     int op, uint32_t start, uint8_t type, uint8_t ext_flag,
                                     ducolib_msg_list_t **out, void *request);
int ducolib_dfwsm_get_by_filter_index_counter_name(ducolib_handle_t *h, uint32_t filter_index,
                                                   const char *counter_name, uint8_t who,
                                                   uint8_t type, ducolib_msg_list_t **out,
                                                   int zero1, uint8_t ext_flag, int zero2);
int ducolib_dfwsm_get_by_filter_index_counter_name_async(ducolib_handle_t *h,
                                                         uint32_t filter_index,
                                                         const char *counter_name, uint8_t who,
                                                         uint8_t type, ducolib_msg_list_t **out,
                                                         uint8_t ext_flag, void *request);
/* Opens an answer message: its list (the receiver's), status word and request identity. */
int ducolib_dfwsm_get_async_cb(ducolib_handle_t *h, void *msg, ducolib_msg_list_t **out,
                               int zero, uint16_t *status, void **request);

/* ---- Message lists ---- */
uint8_t *ducolib_msg_list_get_by_index(ducolib_msg_list_t *list, int position);
/* One array of dfw_cntr_stats over the whole list, with its length in bytes. */
int ducolib_dfwsm_list_get_counters(ducolib_handle_t *h, ducolib_msg_list_t *list,
                                    uint8_t **array, uint32_t *bytes);
void ducolib_msg_free(ducolib_handle_t *h, void *array);
void ducolib_msg_list_free(ducolib_handle_t *h, ducolib_msg_list_t *list);

/* ---- Helpers ---- */
void check_rtsock_rc(const char *name, int code, const char *tag);
/* Non-zero when end - start is too long; the difference in milliseconds goes to *diff_ms. */
int wait_too_long(const serkad_time_t *start, const serkad_time_t *end, uint32_t *diff_ms);
void trace_rtsock_tmo(const char *name, uint32_t diff_ms);
/* 0: counter names cannot be taken from the kernel, learn every filter remotely. */
int dfwlib_sync_counter_names_from_kernel(void);

#ifdef __cplusplus
}
#endif
#endif
