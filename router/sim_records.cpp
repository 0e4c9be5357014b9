/*
 * sim_records.cpp: the records the library hands out, built byte by byte (dfw_records.h).
 *
 * Statistics message (one element of a message list), 32-byte head then its entries:
 *   0 u16 version (1)   2 u16 head size (32)   4 u32 message length   8 u32 sequence
 *  12 u8 who  13 u8 type  14 u8 extended flag  16 u32 start position  20 u32 entries
 *  24 u32 part (0 for the first message)       28 u32 filter index
 * Statistics entry: the fields of dfw_records.h; 128 u32 object position, 136 u32 filter index.
 * Encoded filter header (configuration objects), 20-byte head then the name:
 *   0 "DFH1"  4 u32 index  8 u32 template index  12 flags_a 13 flags_b 14 flags_c
 *  15 u8 has name  16 u16 name length  18 u16 zero  20 name (no NUL)
 * Every block comes from zurn_malloc, so 32-bit pointer fields can hold it.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim_internal.h"
#include "zurn.h"

namespace ducolib_sim::detail {

using ducolib_stats_list::kStatsHead;
constexpr size_t kBlobHead = 20;
constexpr uint8_t kBlobMagic[4] = {'D', 'F', 'H', '1'};

ducolib_msg_list *new_list(uint32_t filter_index, const std::vector<uint8_t> &entries,
                           uint32_t per_message, uint8_t who, uint8_t type, uint32_t start) {
    Router &r = router();
    if (per_message == 0)
        per_message = r.engine.entries_per_message ? r.engine.entries_per_message : 8;
    ducolib_msg_list *list =
        ducolib_stats_list::build(filter_index, entries, per_message, who, type, start,
                                  r.message_seq, {kZurnList, kZurnMessage});
    if (list != nullptr) r.lists.insert(list);
    return list;
}

void free_list(ducolib_msg_list *list) {
    router().lists.erase(list);
    ducolib_stats_list::release(list);
}

void encode_zeroed_entry(std::string_view name, uint16_t type, uint8_t subtype, uint8_t name_flag,
                         uint64_t packets, uint64_t bytes, uint8_t *out) {
    const size_t n = std::min<size_t>(name.size(), DFW_CNTR_NAME_SIZE - 1);
    std::memcpy(out + DFW_CNTR_NAME_OFF, name.data(), n);
    rec_put16(out, DFW_CNTR_TYPE_OFF, type);
    rec_put8(out, DFW_CNTR_NAME_FLAG_OFF, name_flag);
    rec_put8(out, DFW_CNTR_SUBTYPE_OFF, subtype);
    rec_put64(out, DFW_CNTR_PACKETS_OFF, packets);
    rec_put64(out, DFW_CNTR_BYTES_OFF, bytes);
}

// Overwrites the whole header. The name goes into a separate block, recorded in header_names, and
// the header holds only its 32-bit pointer. That field stays zero when no name is wanted, given or
// allocated.
void fill_header(uint8_t *header, const HeaderFields &f, bool with_name) {
    std::memset(header, 0, DFW_FHDR_SIZE);
    rec_put16(header, 0, 1);
    rec_put16(header, 2, DFW_FHDR_SIZE);
    rec_put32(header, DFW_FHDR_INDEX_OFF, f.index);
    uint8_t a = 0, b = 0, c = 0;
    // Each enhanced bit maps to one bit of one flag byte. For example, kEnhancedB02 and
    // kEnhancedB20 together give b = 0x22 and leave a and c at 0.
    if (f.enhanced & kEnhancedA20) a |= 0x20;
    if (f.enhanced & kEnhancedB02) b |= 0x02;
    if (f.enhanced & kEnhancedB20) b |= 0x20;
    if (f.enhanced & kEnhancedC08) c |= 0x08;
    header[DFW_FHDR_FLAGS_A_OFF] = a;
    header[DFW_FHDR_FLAGS_B_OFF] = b;
    header[DFW_FHDR_FLAGS_C_OFF] = c;
    rec_put32(header, DFW_FHDR_TEMPLATE_OFF, f.template_index);
    if (with_name && f.name) {
        auto *name = static_cast<uint8_t *>(
            zurn_malloc(kZurnHeaderName, 0, 1, f.name->size() + 1, __FILE__, __LINE__));
        if (name != nullptr) {
            std::memcpy(name, f.name->data(), f.name->size());
            name[f.name->size()] = 0;
            router().header_names.insert(name);
            rec_put32(header, DFW_FHDR_NAME_OFF, zurn_ptr32(name));
        }
    }
}

}  // namespace ducolib_sim::detail

namespace ducolib_sim {

using namespace detail;

void encode_entry(const Entry &e, uint8_t *out) {
    std::memset(out, 0, DFW_CNTR_STATS_SIZE);
    detail::encode_zeroed_entry(e.name, e.type, e.subtype, e.name_flag, e.packets, e.bytes, out);
}

ducolib_msg_list_t *make_list(uint32_t filter_index, std::span<const Entry> entries,
                              uint32_t per_message) {
    std::vector<uint8_t> bytes(entries.size() * DFW_CNTR_STATS_SIZE);
    for (size_t i = 0; i < entries.size(); i++)
        encode_entry(entries[i], bytes.data() + i * DFW_CNTR_STATS_SIZE);
    return new_list(filter_index, bytes, per_message, RTSTATS_WHO_LOCAL, 0, 0);
}

ducolib_msg_list_t *make_list_raw(uint32_t filter_index, std::span<const uint8_t> bytes,
                                  uint32_t per_message) {
    // The integer division drops a partial last entry: two entries plus 5 stray bytes keep just
    // the two.
    size_t whole = bytes.size() / DFW_CNTR_STATS_SIZE * DFW_CNTR_STATS_SIZE;
    std::vector<uint8_t> v(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(whole));
    return new_list(filter_index, v, per_message, RTSTATS_WHO_LOCAL, 0, 0);
}

ducolib_msg_list_t *make_failing_list(uint32_t filter_index, int code) {
    // No entries means a single empty message, so the list is well formed apart from the error
    // code set on it.
    ducolib_msg_list *list = new_list(filter_index, {}, 0, RTSTATS_WHO_LOCAL, 0, 0);
    if (list != nullptr) list->unpack_error = code;
    return list;
}

std::vector<uint8_t> encode_header_blob(const HeaderFields &f) {
    size_t name_len = f.name ? f.name->size() : 0;
    std::vector<uint8_t> b(kBlobHead + name_len);
    std::memcpy(b.data(), kBlobMagic, 4);
    rec_put32(b.data(), 4, f.index);
    rec_put32(b.data(), 8, f.template_index);
    uint8_t hdr[DFW_FHDR_SIZE];
    // fill_header is reused only for its flag mapping, so both encodings share one table. Dropping
    // the name and passing false means no name block is allocated.
    HeaderFields nameless = f;
    nameless.name.reset();
    fill_header(hdr, nameless, false);
    b[12] = hdr[DFW_FHDR_FLAGS_A_OFF];
    b[13] = hdr[DFW_FHDR_FLAGS_B_OFF];
    b[14] = hdr[DFW_FHDR_FLAGS_C_OFF];
    // Kept apart from the length so that an empty name (1, length 0) differs from no name (0,
    // length 0).
    b[15] = f.name ? 1 : 0;
    rec_put16(b.data(), 16, static_cast<uint16_t>(name_len));
    if (name_len) std::memcpy(b.data() + kBlobHead, f.name->data(), name_len);
    return b;
}

}  // namespace ducolib_sim

namespace ducolib_sim::detail {

/* Decodes an encoded header; 0 or an errno value. */
int decode_header_blob(const uint8_t *blob, uint32_t len, HeaderFields &f, uint8_t flags[3]) {
    if (blob == nullptr || len < kBlobHead) return EINVAL;
    if (std::memcmp(blob, kBlobMagic, 4) != 0) return EINVAL;
    uint16_t name_len = rec_get16(blob, 16);
    // The length must match exactly: a 5-byte name needs len 25, and both a short blob and one
    // with extra bytes give EMSGSIZE. This also keeps the name reads below inside the blob.
    if (kBlobHead + name_len != len) return EMSGSIZE;
    if (name_len > kMaxFilterName) return ENAMETOOLONG;
    if (blob[15] > 1 || (blob[15] == 0 && name_len != 0)) return EINVAL;
    // An embedded NUL would make the name look shorter once fill_header stores it as a C string.
    if (std::memchr(blob + kBlobHead, 0, name_len) != nullptr) return EINVAL;
    f.index = rec_get32(blob, 4);
    f.template_index = rec_get32(blob, 8);
    flags[0] = blob[12];
    flags[1] = blob[13];
    flags[2] = blob[14];
    // Without a name, f.name keeps the value the caller passed in.
    if (blob[15]) f.name = std::string(reinterpret_cast<const char *>(blob + kBlobHead), name_len);
    return 0;
}

}  // namespace ducolib_sim::detail
