/* records_c.h: the C side of the record tests (records_c.c). */
#ifndef TARVO_TESTS_RECORDS_C_H
#define TARVO_TESTS_RECORDS_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct records_c_cntr {
    uint16_t type;
    uint8_t name_flag;
    uint8_t subtype;
    uint64_t packets;
    uint64_t bytes;
    int has_name;
    size_t name_len;
};

void records_c_read_cntr(const uint8_t *entry, struct records_c_cntr *out);
uint32_t records_c_fhdr_index(const uint8_t *header);

#ifdef __cplusplus
}
#endif
#endif
