// records_fuzz.cpp: the record accessors of dfw_records.h over arbitrary bytes. The input is
// read as an array of counter statistics entries and, where long enough, as each of the other
// records. Every read must stay inside the record (ASan) and the derived facts must agree with
// the bytes they come from.
#include <cstring>
#include <vector>

#include "dfw_records.h"
#include "fuzz_check.h"

namespace {

void check_entry(const uint8_t *e) {
    const size_t len = dfw_cntr_name_len(e);
    FUZZ_CHECK(len < DFW_CNTR_NAME_SIZE);
    FUZZ_CHECK(len == DFW_CNTR_NAME_SIZE - 1 || e[len] == '\0');
    FUZZ_CHECK(std::memchr(e, 0, len) == nullptr);
    FUZZ_CHECK(bool(dfw_cntr_has_name(e)) == (dfw_cntr_name_flag(e) != 0 && len > 0));
    FUZZ_CHECK(dfw_cntr_subtype(e) <= DFW_CNTR_SUBTYPE_MASK);
    FUZZ_CHECK((dfw_cntr_type(e) >> 8) == e[DFW_CNTR_TYPE_OFF]);
    FUZZ_CHECK((dfw_cntr_packets(e) >> 56) == e[DFW_CNTR_PACKETS_OFF]);
    FUZZ_CHECK((dfw_cntr_bytes(e) & 0xff) == e[DFW_CNTR_STATS_SIZE - 1]);
}

void check_header(const uint8_t *h) {
    const bool any = (h[13] & 0x20) || (h[68] & 0x02) || (h[68] & 0x20) || (h[69] & 0x08);
    FUZZ_CHECK(bool(dfw_fhdr_is_enhanced(h)) == any);
    FUZZ_CHECK((dfw_fhdr_index(h) & 0xff) == h[7]);
    FUZZ_CHECK((dfw_fhdr_template_index(h) >> 24) == h[64]);
    /* The name pointer is not followed: the bytes did not come from the low arena. */
    FUZZ_CHECK(zurn_ptr32(dfw_fhdr_name(h)) == rec_get32(h, DFW_FHDR_NAME_OFF));
    std::vector<uint8_t> copy(h, h + DFW_FHDR_SIZE);
    dfw_fhdr_clear_ptrs(copy.data());
    FUZZ_CHECK(dfw_fhdr_name(copy.data()) == nullptr);
    FUZZ_CHECK(dfw_fhdr_index(copy.data()) == dfw_fhdr_index(h));
    FUZZ_CHECK(dfw_fhdr_is_enhanced(copy.data()) == dfw_fhdr_is_enhanced(h));
}

void check_message(const uint8_t *m) {
    FUZZ_CHECK(idl_msg_kind(m) == m[5] && idl_msg_op(m) == m[6]);
    FUZZ_CHECK((idl_msg_major(m) >> 8) == m[40] && (idl_msg_minor(m) & 0xff) == m[43]);
    FUZZ_CHECK(idl_msg_blob_len(m) == zurn_ptr32(idl_msg_program(m)));
    FUZZ_CHECK((idl_msg_filter_index(m) >> 24) == m[56]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    const size_t n = dfw_cntr_count(static_cast<uint32_t>(size));
    FUZZ_CHECK(n * DFW_CNTR_STATS_SIZE <= size && size - n * DFW_CNTR_STATS_SIZE < 156);
    for (size_t i = 0; i < n; i++) check_entry(dfw_cntr_at(data, i));
    if (size >= DFW_FHDR_SIZE) check_header(data);
    if (size >= IDL_MSG_SIZE) check_message(data);
    if (size >= DFW_FSTATE_SIZE) {
        FUZZ_CHECK(dfw_fstate_state(data) == data[8] && (dfw_fstate_index(data) & 0xff) == data[7]);
    }
    if (size >= DFW_STATS_MSG_MIN_SIZE) {
        FUZZ_CHECK((dfw_stats_msg_filter_index(data) >> 24) == data[28]);
    }
    return 0;
}
