// Routing-socket records read through the accessors of dfw_records.h. Every fixture is laid
// down byte by byte, at an odd address, so that a misaligned or host-order load shows at once
// (UBSan reports the former).
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "dfw_records.h"
#include "records_c.h"
#include "serkad_host.h"
#include "zurn.h"

namespace {

static_assert(DFW_CNTR_STATS_SIZE == 156 && DFW_FHDR_SIZE == 72 && FILTER_REG_SIZE == 728);

/* A record of `size` bytes starting one byte into its storage, filled with `fill`. */
class Fixture {
  public:
    explicit Fixture(size_t size, uint8_t fill = 0) : storage_(size + 9, fill) {}
    uint8_t *rec() { return storage_.data() + 1; }
    void bytes(size_t off, std::initializer_list<uint8_t> b) {
        std::memcpy(rec() + off, std::data(b), b.size());
    }
    void text(size_t off, const std::string &s) { std::memcpy(rec() + off, s.data(), s.size()); }
    /* Writes a 32-bit pointer field by hand: the address's four bytes, high byte first. */
    void ptr(size_t off, const void *p) {
        const auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
        bytes(off, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    }

  private:
    std::vector<uint8_t> storage_;
};

class Records : public testing::Test {
  protected:
    void SetUp() override { zblocks_ = serkad_zurn_live_blocks(-1); }
    void TearDown() override { EXPECT_EQ(serkad_zurn_live_blocks(-1), zblocks_); }
    int64_t zblocks_ = 0;
};

/* ---- Counter statistics entries ---- */

struct CntrCase {
    const char *name;
    std::string cname;
    std::initializer_list<uint8_t> type_flag_subtype; /* bytes 132..135 */
    std::initializer_list<uint8_t> counts;            /* bytes 140..155 */
    uint16_t type;
    uint8_t name_flag, subtype;
    uint64_t packets, bytes;
    int has_name;
};

const CntrCase kCntrCases[] = {
    {"plain_counter",
     "cnt1",
     {0x00, 0x00, 0x01, 0x00},
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
      0xf8},
     0,
     1,
     0,
     0x0102030405060708ull,
     0xf1f2f3f4f5f6f7f8ull,
     1},
    {"hpolicer_high_type_byte_and_subtype_top_bits",
     "hp",
     {0x00, 0x02, 0xff, 0xc2},
     {0, 0, 0, 0, 0, 0, 0, 0x2a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
     2,
     0xff,
     2,
     42,
     ~0ull,
     1},
    {"type_in_high_byte", "x", {0x01, 0x04, 0x01, 0x3f}, {}, 0x0104, 1, 0x3f, 0, 0, 1},
    {"empty_name", "", {0x00, 0x01, 0x01, 0x01}, {}, 1, 1, 1, 0, 0, 0},
    {"name_flag_zero", "pol", {0x00, 0x01, 0x00, 0x00}, {}, 1, 0, 0, 0, 0, 0},
};

std::ostream &operator<<(std::ostream &os, const CntrCase &c) {
    return os << c.name;
}

class CntrEntry : public Records, public testing::WithParamInterface<CntrCase> {};

TEST_P(CntrEntry, Fields) {
    const CntrCase &c = GetParam();
    Fixture f(DFW_CNTR_STATS_SIZE, 0xee); /* unused bytes are not zero */
    std::memset(f.rec(), 0, DFW_CNTR_NAME_SIZE);
    f.text(0, c.cname);
    f.bytes(132, c.type_flag_subtype);
    if (c.counts.size() != 0) {
        f.bytes(140, c.counts);
    } else {
        std::memset(f.rec() + 140, 0, 16);
    }
    const uint8_t *e = f.rec();
    EXPECT_EQ(dfw_cntr_type(e), c.type);
    EXPECT_EQ(dfw_cntr_name_flag(e), c.name_flag);
    EXPECT_EQ(dfw_cntr_subtype(e), c.subtype);
    EXPECT_EQ(dfw_cntr_packets(e), c.packets);
    EXPECT_EQ(dfw_cntr_bytes(e), c.bytes);
    EXPECT_EQ(dfw_cntr_has_name(e), c.has_name);
    EXPECT_STREQ(dfw_cntr_name(e), c.cname.c_str());
    EXPECT_EQ(dfw_cntr_name_len(e), c.cname.size());

    records_c_cntr from_c{};
    records_c_read_cntr(e, &from_c);
    EXPECT_EQ(from_c.type, c.type);
    EXPECT_EQ(from_c.name_flag, c.name_flag);
    EXPECT_EQ(from_c.subtype, c.subtype);
    EXPECT_EQ(from_c.packets, c.packets);
    EXPECT_EQ(from_c.bytes, c.bytes);
    EXPECT_EQ(from_c.has_name, c.has_name);
    EXPECT_EQ(from_c.name_len, c.cname.size());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CntrEntry, testing::ValuesIn(kCntrCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Records, CntrNameWithoutNulStaysInsideItsField) {
    Fixture f(DFW_CNTR_STATS_SIZE);
    std::memset(f.rec(), 'n', DFW_CNTR_NAME_SIZE);
    f.bytes(134, {1});
    EXPECT_EQ(dfw_cntr_name_len(f.rec()), DFW_CNTR_NAME_SIZE - 1);
    std::memset(f.rec() + 127, 0, 1);
    EXPECT_EQ(dfw_cntr_name_len(f.rec()), 127u);
    EXPECT_TRUE(dfw_cntr_has_name(f.rec()));
}

TEST_F(Records, CntrArrayCountsWholeEntriesOnly) {
    const struct {
        uint32_t bytes;
        size_t entries;
    } cases[] = {{0, 0}, {1, 0}, {155, 0}, {156, 1}, {311, 1}, {312, 2}, {3 * 156 + 100, 3}};
    for (const auto &c : cases) {
        EXPECT_EQ(dfw_cntr_count(c.bytes), c.entries) << c.bytes << " bytes";
    }
}

TEST_F(Records, CntrArrayEntriesAreContiguous) {
    /* Three entries: each one's counts carry its position, at 156*i + 140 and + 148. */
    Fixture f(3 * DFW_CNTR_STATS_SIZE);
    for (uint8_t i = 0; i < 3; i++) {
        const size_t base = size_t{i} * 156;
        f.text(base, std::string("c") + char('0' + i));
        f.bytes(base + 132, {0x00, i, 0x01, i});
        f.bytes(base + 140, {0x80, 0, 0, 0, 0, 0, 0, uint8_t(i + 1)});
        f.bytes(base + 148, {0, 0, 0, 0, 0, 0, 0x01, uint8_t(i)});
    }
    const uint8_t *array = f.rec();
    ASSERT_EQ(dfw_cntr_count(3 * 156), 3u);
    for (uint8_t i = 0; i < 3; i++) {
        const uint8_t *e = dfw_cntr_at(array, i);
        EXPECT_EQ(e, array + 156 * i);
        EXPECT_EQ(dfw_cntr_name(e), std::string("c") + char('0' + i));
        EXPECT_EQ(dfw_cntr_type(e), i);
        EXPECT_EQ(dfw_cntr_subtype(e), i);
        EXPECT_EQ(dfw_cntr_packets(e), 0x8000000000000000ull + i + 1);
        EXPECT_EQ(dfw_cntr_bytes(e), 0x100u + i);
    }
}

/* ---- Byte-order primitives ---- */

TEST_F(Records, PutWritesBigEndianAndTouchesNothingElse) {
    Fixture f(16, 0x55);
    rec_put64(f.rec(), 3, 0x1122334455667788ull);
    rec_put16(f.rec(), 12, 0xabcd);
    rec_put8(f.rec(), 14, 0x7e);
    const std::vector<uint8_t> want = {0x55, 0x55, 0x55, 0x11, 0x22, 0x33, 0x44, 0x55,
                                       0x66, 0x77, 0x88, 0x55, 0xab, 0xcd, 0x7e, 0x55};
    EXPECT_EQ(std::vector<uint8_t>(f.rec(), f.rec() + 16), want);
    EXPECT_EQ(rec_get64(f.rec(), 3), 0x1122334455667788ull);
    EXPECT_EQ(rec_get32(f.rec(), 5), 0x33445566u);
    EXPECT_EQ(rec_get16(f.rec(), 12), 0xabcd);
}

/* ---- Filter headers ---- */

TEST_F(Records, FilterHeaderFieldsAndNamePointer) {
    char *name = static_cast<char *>(zurn_malloc(1, 0, 0, 8, __FILE__, __LINE__));
    ASSERT_NE(name, nullptr);
    ASSERT_LT(reinterpret_cast<uintptr_t>(name), uintptr_t{1} << 32);
    std::strcpy(name, "fw-in");

    Fixture f(DFW_FHDR_SIZE, 0);
    f.bytes(4, {0x00, 0x01, 0x02, 0x03});
    f.ptr(20, name);
    f.bytes(64, {0xde, 0xad, 0xbe, 0xef});
    const uint8_t *h = f.rec();
    EXPECT_EQ(dfw_fhdr_index(h), 0x00010203u);
    EXPECT_EQ(records_c_fhdr_index(h), 0x00010203u);
    EXPECT_EQ(dfw_fhdr_name(h), name);
    EXPECT_STREQ(dfw_fhdr_name(h), "fw-in");
    EXPECT_EQ(dfw_fhdr_template_index(h), 0xdeadbeefu);
    EXPECT_FALSE(dfw_fhdr_is_enhanced(h));
    EXPECT_EQ(zurn_ptr(zurn_ptr32(name)), name);
    zurn_free(name, 1);
}

TEST_F(Records, FilterHeaderEnhancedByAnyOfFourBits) {
    const struct {
        const char *name;
        size_t off;
        uint8_t value;
        bool enhanced;
    } cases[] = {
        {"a_0x20", 13, 0x20, true},        {"b_0x02", 68, 0x02, true},
        {"b_0x20", 68, 0x20, true},        {"c_0x08", 69, 0x08, true},
        {"a_other_bits", 13, 0xdf, false}, {"b_other_bits", 68, 0xdd, false},
        {"c_other_bits", 69, 0xf7, false}, {"neighbour_12", 12, 0xff, false},
        {"neighbour_14", 14, 0xff, false}, {"neighbour_70", 70, 0xff, false},
    };
    for (const auto &c : cases) {
        Fixture f(DFW_FHDR_SIZE, 0);
        f.bytes(c.off, {c.value});
        EXPECT_EQ(bool(dfw_fhdr_is_enhanced(f.rec())), c.enhanced) << c.name;
    }
}

TEST_F(Records, FilterHeaderClearPtrsZeroesOnlyThePointerFields) {
    Fixture f(DFW_FHDR_SIZE, 0xa5);
    dfw_fhdr_clear_ptrs(f.rec());
    for (size_t i = 0; i < DFW_FHDR_SIZE; i++) {
        const bool ptr = (i >= 20 && i < 24) || (i >= 28 && i < 32) || (i >= 52 && i < 56);
        EXPECT_EQ(f.rec()[i], ptr ? 0 : 0xa5) << "byte " << i;
    }
    EXPECT_EQ(dfw_fhdr_name(f.rec()), nullptr);
}

/* ---- Filter state, statistics message, notification message ---- */

TEST_F(Records, FilterStateAndStatisticsMessage) {
    Fixture s(DFW_FSTATE_SIZE, 0xff);
    s.bytes(4, {0x00, 0x00, 0x01, 0x00});
    s.bytes(8, {0x01});
    EXPECT_EQ(dfw_fstate_index(s.rec()), 256u);
    EXPECT_EQ(dfw_fstate_state(s.rec()), DFW_FSTATE_CONSISTENT);

    Fixture m(DFW_STATS_MSG_MIN_SIZE, 0xff);
    m.bytes(28, {0x00, 0x00, 0x30, 0x39});
    EXPECT_EQ(dfw_stats_msg_filter_index(m.rec()), 12345u);
}

TEST_F(Records, ConfigurationObjectMessage) {
    uint8_t *blob = static_cast<uint8_t *>(zurn_malloc(1, 0, 0, DFW_FHDR_SIZE, __FILE__, __LINE__));
    ASSERT_NE(blob, nullptr);
    Fixture m(IDL_MSG_SIZE, 0);
    m.bytes(5, {0x48, 0x02});
    m.bytes(40, {0x00, 0x0f, 0x00, 0x17});
    m.bytes(56, {0x00, 0x00, 0x00, 0x07});
    m.ptr(60, blob);
    m.bytes(64, {0x00, 0x00, 0x00, 0x48});
    const uint8_t *msg = m.rec();
    EXPECT_EQ(idl_msg_kind(msg), IDL_KIND_GENCFG);
    EXPECT_EQ(idl_msg_op(msg), IDL_OP_CHANGE);
    EXPECT_EQ(idl_msg_major(msg), IDL_MAJOR_FIREWALL);
    EXPECT_EQ(idl_msg_minor(msg), IDL_MINOR_FILTER_STATE);
    EXPECT_EQ(idl_msg_filter_index(msg), 7u);
    EXPECT_EQ(idl_msg_blob(msg), blob);
    EXPECT_EQ(idl_msg_blob_len(msg), 72u);
    zurn_free(blob, 1);
}

TEST_F(Records, FilterProgramMessage) {
    uint8_t *program = static_cast<uint8_t *>(zurn_malloc(1, 0, 0, 32, __FILE__, __LINE__));
    ASSERT_NE(program, nullptr);
    std::memset(program, 0x77, IDL_PROGRAM_NAME_OFF);
    std::strcpy(reinterpret_cast<char *>(program) + 11, "edge-v4");
    Fixture m(IDL_MSG_SIZE, 0);
    m.bytes(5, {0x0e, 0x03});
    m.bytes(56, {0x80, 0x00, 0x00, 0x01});
    m.ptr(64, program);
    const uint8_t *msg = m.rec();
    EXPECT_EQ(idl_msg_kind(msg), IDL_KIND_FILTER);
    EXPECT_EQ(idl_msg_op(msg), IDL_OP_DELETE);
    EXPECT_EQ(idl_msg_filter_index(msg), 0x80000001u);
    ASSERT_EQ(idl_msg_program(msg), program);
    EXPECT_STREQ(reinterpret_cast<const char *>(idl_msg_program(msg) + IDL_PROGRAM_NAME_OFF),
                 "edge-v4");
    zurn_free(program, 1);
}

TEST_F(Records, RegistrationBlockLayout) {
    /* The block the module fills: flags word at 0, parsed-filter pointer at 144. */
    uint8_t *tlv =
        static_cast<uint8_t *>(zurn_malloc(1, 0, 0, RTS_FILTER_BUF_SIZE, __FILE__, __LINE__));
    ASSERT_NE(tlv, nullptr);
    std::vector<uint8_t> block(FILTER_REG_SIZE, 0);
    rec_put32(block.data(), FILTER_REG_FLAGS_OFF, FILTER_REG_FLAG_PARSED);
    rec_put32(block.data(), FILTER_REG_TLV_OFF, zurn_ptr32(tlv));
    Fixture want(FILTER_REG_SIZE, 0);
    want.bytes(0, {0, 0, 0, 1});
    want.ptr(144, tlv);
    EXPECT_EQ(block, std::vector<uint8_t>(want.rec(), want.rec() + FILTER_REG_SIZE));
    EXPECT_EQ(zurn_ptr(rec_get32(block.data(), FILTER_REG_TLV_OFF)), tlv);
    zurn_free(tlv, 1);
}

}  // namespace
