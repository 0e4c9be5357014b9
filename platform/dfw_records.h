/*
 * dfw_records.h: the routing-socket records as byte layouts.
 *
 * Records are byte arrays with fixed offsets and widths; multi-byte numbers are big-endian and
 * may sit at any alignment. They are read and written only through the accessors below; no C
 * struct is ever overlaid on them. Pointer fields are 32 bits wide and refer to storage below
 * 4 GiB (zurn.h).
 */
#ifndef TARVO_PLATFORM_DFW_RECORDS_H
#define TARVO_PLATFORM_DFW_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "zurn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Unaligned big-endian access ---- */
static inline uint8_t rec_get8(const uint8_t *r, size_t off) { return r[off]; }
static inline uint16_t rec_get16(const uint8_t *r, size_t off) {
    return (uint16_t)((uint16_t)r[off] << 8 | r[off + 1]);
}
static inline uint32_t rec_get32(const uint8_t *r, size_t off) {
    return (uint32_t)r[off] << 24 | (uint32_t)r[off + 1] << 16 | (uint32_t)r[off + 2] << 8 |
           (uint32_t)r[off + 3];
}
static inline uint64_t rec_get64(const uint8_t *r, size_t off) {
    return (uint64_t)rec_get32(r, off) << 32 | rec_get32(r, off + 4);
}
static inline void rec_put8(uint8_t *r, size_t off, uint8_t v) { r[off] = v; }
static inline void rec_put16(uint8_t *r, size_t off, uint16_t v) {
    r[off] = (uint8_t)(v >> 8);
    r[off + 1] = (uint8_t)v;
}
static inline void rec_put32(uint8_t *r, size_t off, uint32_t v) {
    r[off] = (uint8_t)(v >> 24);
    r[off + 1] = (uint8_t)(v >> 16);
    r[off + 2] = (uint8_t)(v >> 8);
    r[off + 3] = (uint8_t)v;
}
static inline void rec_put64(uint8_t *r, size_t off, uint64_t v) {
    rec_put32(r, off, (uint32_t)(v >> 32));
    rec_put32(r, off + 4, (uint32_t)v);
}

/* ---- Counter statistics entry (dfw_cntr_stats), 156 bytes, contiguous in arrays ---- */
#define DFW_CNTR_STATS_SIZE 156
#define DFW_CNTR_NAME_OFF 0
#define DFW_CNTR_NAME_SIZE 128
#define DFW_CNTR_TYPE_OFF 132
#define DFW_CNTR_NAME_FLAG_OFF 134
#define DFW_CNTR_SUBTYPE_OFF 135
#define DFW_CNTR_PACKETS_OFF 140
#define DFW_CNTR_BYTES_OFF 148
#define DFW_CNTR_SUBTYPE_MASK 0x3f

/* Internal (routing-socket) counter types. */
#define DFW_TYPE_COUNTER 0
#define DFW_TYPE_POLICER 1
#define DFW_TYPE_HPOLICER 2
#define DFW_TYPE_TYPE4 4

/* Entry i of an array. */
static inline const uint8_t *dfw_cntr_at(const uint8_t *array, size_t i) {
    return array + i * DFW_CNTR_STATS_SIZE;
}
/* Whole entries in an array of `bytes` bytes. */
static inline size_t dfw_cntr_count(uint32_t bytes) { return bytes / DFW_CNTR_STATS_SIZE; }
/* The name: NUL-terminated within its 128 bytes (readers must not assume the NUL). */
static inline const char *dfw_cntr_name(const uint8_t *e) { return (const char *)e; }
static inline size_t dfw_cntr_name_len(const uint8_t *e) {
    size_t n = 0;
    while (n < DFW_CNTR_NAME_SIZE - 1 && e[n] != '\0') n++;
    return n;
}
static inline uint16_t dfw_cntr_type(const uint8_t *e) { return rec_get16(e, DFW_CNTR_TYPE_OFF); }
static inline uint8_t dfw_cntr_name_flag(const uint8_t *e) {
    return rec_get8(e, DFW_CNTR_NAME_FLAG_OFF);
}
static inline uint8_t dfw_cntr_subtype(const uint8_t *e) {
    return rec_get8(e, DFW_CNTR_SUBTYPE_OFF) & DFW_CNTR_SUBTYPE_MASK;
}
static inline uint64_t dfw_cntr_packets(const uint8_t *e) {
    return rec_get64(e, DFW_CNTR_PACKETS_OFF);
}
static inline uint64_t dfw_cntr_bytes(const uint8_t *e) { return rec_get64(e, DFW_CNTR_BYTES_OFF); }
/* Non-zero when the entry names a counter: a name flag and a non-empty name. */
static inline int dfw_cntr_has_name(const uint8_t *e) {
    return dfw_cntr_name_flag(e) != 0 && e[0] != '\0';
}

/* ---- Statistics message: the first element of a message list ---- */
#define DFW_STATS_MSG_FILTER_INDEX_OFF 28
#define DFW_STATS_MSG_MIN_SIZE 32
static inline uint32_t dfw_stats_msg_filter_index(const uint8_t *m) {
    return rec_get32(m, DFW_STATS_MSG_FILTER_INDEX_OFF);
}

/* ---- Filter header (dfw_filter_header), 72 bytes ---- */
#define DFW_FHDR_SIZE 72
#define DFW_FHDR_INDEX_OFF 4
#define DFW_FHDR_FLAGS_A_OFF 13
#define DFW_FHDR_NAME_OFF 20
#define DFW_FHDR_PTR2_OFF 28
#define DFW_FHDR_PTR3_OFF 52
#define DFW_FHDR_TEMPLATE_OFF 64
#define DFW_FHDR_FLAGS_B_OFF 68
#define DFW_FHDR_FLAGS_C_OFF 69
#define DFW_FHDR_FLAGS_A_ENH 0x20
#define DFW_FHDR_FLAGS_B_ENH 0x22
#define DFW_FHDR_FLAGS_C_ENH 0x08

static inline uint32_t dfw_fhdr_index(const uint8_t *h) { return rec_get32(h, DFW_FHDR_INDEX_OFF); }
static inline const char *dfw_fhdr_name(const uint8_t *h) {
    return (const char *)zurn_ptr(rec_get32(h, DFW_FHDR_NAME_OFF));
}
static inline uint32_t dfw_fhdr_template_index(const uint8_t *h) {
    return rec_get32(h, DFW_FHDR_TEMPLATE_OFF);
}
static inline uint8_t dfw_fhdr_flags_a(const uint8_t *h) { return h[DFW_FHDR_FLAGS_A_OFF]; }
static inline uint8_t dfw_fhdr_flags_b(const uint8_t *h) { return h[DFW_FHDR_FLAGS_B_OFF]; }
static inline uint8_t dfw_fhdr_flags_c(const uint8_t *h) { return h[DFW_FHDR_FLAGS_C_OFF]; }
/* Non-zero for an enhanced-mode filter: any of the four bits. */
static inline int dfw_fhdr_is_enhanced(const uint8_t *h) {
    return (dfw_fhdr_flags_a(h) & DFW_FHDR_FLAGS_A_ENH) ||
           (dfw_fhdr_flags_b(h) & DFW_FHDR_FLAGS_B_ENH) ||
           (dfw_fhdr_flags_c(h) & DFW_FHDR_FLAGS_C_ENH);
}
/* Sets the three pointer fields to null, as a fetch by index requires. */
static inline void dfw_fhdr_clear_ptrs(uint8_t *h) {
    rec_put32(h, DFW_FHDR_NAME_OFF, 0);
    rec_put32(h, DFW_FHDR_PTR2_OFF, 0);
    rec_put32(h, DFW_FHDR_PTR3_OFF, 0);
}

/* ---- Filter-state record (dfw_filter_state) ---- */
#define DFW_FSTATE_SIZE 12
#define DFW_FSTATE_INDEX_OFF 4
#define DFW_FSTATE_STATE_OFF 8
#define DFW_FSTATE_CONSISTENT 1
static inline uint32_t dfw_fstate_index(const uint8_t *s) {
    return rec_get32(s, DFW_FSTATE_INDEX_OFF);
}
static inline uint8_t dfw_fstate_state(const uint8_t *s) { return s[DFW_FSTATE_STATE_OFF]; }

/* ---- Notification message (idl_msg) ---- */
#define IDL_MSG_SIZE 72
#define IDL_MSG_KIND_OFF 5
#define IDL_MSG_OP_OFF 6
#define IDL_MSG_MAJOR_OFF 40
#define IDL_MSG_MINOR_OFF 42
#define IDL_MSG_FILTER_INDEX_OFF 56
#define IDL_MSG_BLOB_OFF 60
#define IDL_MSG_BLOB_LEN_OFF 64 /* configuration objects: blob length */
#define IDL_MSG_PROGRAM_OFF 64  /* filter messages: program pointer */
#define IDL_PROGRAM_NAME_OFF 11
#define IDL_KIND_FILTER 0x0e
#define IDL_KIND_GENCFG 0x48
#define IDL_OP_ADD 1
#define IDL_OP_CHANGE 2
#define IDL_OP_DELETE 3
#define IDL_MAJOR_FIREWALL 15
#define IDL_MINOR_FILTER 21
#define IDL_MINOR_FILTER_STATE 23

static inline uint8_t idl_msg_kind(const uint8_t *m) { return m[IDL_MSG_KIND_OFF]; }
static inline uint8_t idl_msg_op(const uint8_t *m) { return m[IDL_MSG_OP_OFF]; }
static inline uint16_t idl_msg_major(const uint8_t *m) { return rec_get16(m, IDL_MSG_MAJOR_OFF); }
static inline uint16_t idl_msg_minor(const uint8_t *m) { return rec_get16(m, IDL_MSG_MINOR_OFF); }
static inline uint32_t idl_msg_filter_index(const uint8_t *m) {
    return rec_get32(m, IDL_MSG_FILTER_INDEX_OFF);
}
static inline const uint8_t *idl_msg_blob(const uint8_t *m) {
    return (const uint8_t *)zurn_ptr(rec_get32(m, IDL_MSG_BLOB_OFF));
}
static inline uint32_t idl_msg_blob_len(const uint8_t *m) {
    return rec_get32(m, IDL_MSG_BLOB_LEN_OFF);
}
static inline const uint8_t *idl_msg_program(const uint8_t *m) {
    return (const uint8_t *)zurn_ptr(rec_get32(m, IDL_MSG_PROGRAM_OFF));
}

/* ---- Filter registration block (filter_registration), 728 bytes, zero-filled ---- */
#define FILTER_REG_SIZE 728
#define FILTER_REG_FLAGS_OFF 0
#define FILTER_REG_TLV_OFF 144
#define FILTER_REG_FLAG_PARSED 0x1
#define RTS_FILTER_BUF_SIZE 2048

#ifdef __cplusplus
}
static_assert(DFW_CNTR_STATS_SIZE == 156, "dfw_cntr_stats is 156 bytes");
static_assert(DFW_FHDR_SIZE == 72, "dfw_filter_header is 72 bytes");
static_assert(FILTER_REG_SIZE == 728, "filter_registration is 728 bytes");
static_assert(DFW_CNTR_PACKETS_OFF + 8 == DFW_CNTR_BYTES_OFF, "counts are adjacent");
static_assert(DFW_CNTR_BYTES_OFF + 8 == DFW_CNTR_STATS_SIZE, "bytes end the entry");
static_assert(IDL_MSG_BLOB_LEN_OFF + 4 <= IDL_MSG_SIZE, "idl_msg holds its fields");
#else
_Static_assert(DFW_CNTR_STATS_SIZE == 156, "dfw_cntr_stats is 156 bytes");
_Static_assert(DFW_FHDR_SIZE == 72, "dfw_filter_header is 72 bytes");
_Static_assert(FILTER_REG_SIZE == 728, "filter_registration is 728 bytes");
#endif
#endif
