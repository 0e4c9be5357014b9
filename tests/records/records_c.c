/*
 * records_c.c: the record accessors used from C, so that the header stays valid C and gives
 * the same answers there as in C++.
 */
#include "records_c.h"

#include "dfw_records.h"

void records_c_read_cntr(const uint8_t *entry, struct records_c_cntr *out) {
    out->type = dfw_cntr_type(entry);
    out->name_flag = dfw_cntr_name_flag(entry);
    out->subtype = dfw_cntr_subtype(entry);
    out->packets = dfw_cntr_packets(entry);
    out->bytes = dfw_cntr_bytes(entry);
    out->has_name = dfw_cntr_has_name(entry);
    out->name_len = dfw_cntr_name_len(entry);
}

uint32_t records_c_fhdr_index(const uint8_t *header) {
    return dfw_fhdr_index(header);
}
