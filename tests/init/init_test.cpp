// Module start: mib_fw_init's registrations and flag, the platform model sets, the index
// descriptors' OID encodings and the build-version records.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent_core.h"
#include "ducolib_sim.h"
#include "fw.h"
#include "serkad_host.h"

namespace {

namespace agent = serkad::agent;

// Store key of the one-byte value that decides the flag on model 700. The expected syslog lines
// kAbsent and kError are built from it, so changing the key changes them too.
constexpr char kDbKey[] = "serkad.serkad_enhanced_policer_stat_supported";
// Hook consulted once during init, before the policer table is registered. Tests count its calls
// and set its answer under this name.
constexpr char kHook[] = "snmp_ph_is_qirFWCntrXTable_supported";

// Puts the module's globals and the host back to a known start around each test, and checks that
// the test leaves as many live blocks as it found. The parameterised suites below derive from it
// and so run the same checks.
class InitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        serkad_host_reset();
        agent::reset();
        serkad_clock_use_virtual(100000ull * 1000000ull);
        fw_dtf_options = nullptr;
        mib_fw_params = 0xaa; /* shows whether the flag was written */
        // The counts are taken after both resets, so blocks that a reset frees do not enter the
        // baseline.
        blocks_ = serkad_alloc_live_blocks(-1);
        zblocks_ = serkad_zurn_live_blocks(-1);
    }
    void TearDown() override {
        ducolib_sim::reset();
        agent::reset();
        serkad_host_reset();
        fw_cookie = nullptr;
        // Compared last: blocks released by the simulator, agent and host resets above must be
        // gone before the counts can match the baseline.
        EXPECT_EQ(serkad_alloc_live_blocks(-1), blocks_);
        EXPECT_EQ(serkad_zurn_live_blocks(-1), zblocks_);
    }
    int64_t blocks_ = 0, zblocks_ = 0;

    // Sorted because callers compare with a sorted list and the order of registration is not under
    // test. Duplicates stay in, so an object registered twice makes the comparison fail.
    static std::vector<std::string> registered_names() {
        std::vector<std::string> names;
        for (const auto &o : agent::registered_objects()) names.push_back(o.name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Keeps the rows in table order, which RegistrationRowsAreInColumnOrder depends on. Callers that
// compare with registered_names sort the result themselves.
std::vector<std::string> table_names(const ns_mib_reg *rows, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; i++) names.push_back(rows[i].name);
    return names;
}

// In a normal start model 1000 sets the flag to 1, as the policer_model_first case shows, so
// finding 0xaa afterwards means the flag was not written at all.
TEST_F(InitTest, ConfigurationCheckModeDoesNothing) {
    serkad_set_config_check(1);
    serkad_set_product(1000, "m");
    mib_fw_init();
    EXPECT_EQ(fw_dtf_options, nullptr);
    EXPECT_EQ(mib_fw_params, 0xaa);
    EXPECT_TRUE(agent::registered_objects().empty());
    EXPECT_EQ(serkad_platform_hook_calls(kHook), 0u);
    // With no callbacks registered, disconnect and pfeup return 0 and the general request returns
    // -1. The next test expects 1, 1 and a value other than -1 from the same functions.
    EXPECT_EQ(serkad_fire_disconnect(), 0);
    EXPECT_EQ(serkad_fire_gen_request(11, nullptr), -1);
    EXPECT_EQ(serkad_fire_pfeup(), 0);
    EXPECT_EQ(serkad_capture_trace_count(), 0u);
}

TEST_F(InitTest, RegistersCallbacksTablesAndRefreshes) {
    mib_fw_init();
    EXPECT_EQ(fw_dtf_options, serkad_get_trace_handle());
    EXPECT_NE(fw_dtf_options, nullptr);

    // The expected names come from the module's own three tables, so this checks that each row
    // reaches the agent. The spelling of the names is checked in RegistrationRowsAreInColumnOrder.
    std::vector<std::string> want = table_names(qirfw_reg_table, qirfw_reg_table_rows);
    for (auto &n : table_names(qirfwctr_reg_table, qirfwctr_reg_table_rows)) want.push_back(n);
    for (auto &n : table_names(qirFWCntrXTable_reg_table, qirFWCntrXTable_reg_table_rows)) {
        want.push_back(n);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(registered_names(), want);
    EXPECT_EQ(serkad_platform_hook_calls(kHook), 1u);

    /* The first refresh runs before the forwarding plane is up: it only traces. */
    EXPECT_EQ(serkad::traces_containing("fw_refresh: not initialized"), 1u);

    EXPECT_EQ(serkad_fire_disconnect(), 1);
    /* Forwarding plane up: fw_init opens the module's handle. */
    ducolib_sim::start_empty();
    // The router has to be started before this call, since the handle is opened during it.
    // TearDown sets fw_cookie back to null so that the next test begins without one.
    EXPECT_EQ(serkad_fire_pfeup(), 1);
    EXPECT_NE(fw_cookie, nullptr);
    EXPECT_NE(serkad_fire_gen_request(0, nullptr), -1);
}

// Names are compared unsorted, so two swapped rows fail here although the sorted comparison in the
// test above would accept them. Each row must also carry the get and next handlers of its own
// table.
TEST_F(InitTest, RegistrationRowsAreInColumnOrder) {
    const std::vector<std::string> legacy = {"qirFWFilter", "qirFWCounter", "qirFWType",
                                             "qirFWPackets", "qirFWBytes"};
    const std::vector<std::string> counter = {"qirFWCounterPacketCount", "qirFWCounterByteCount",
                                              "qirFWCounterDisplayFilterName",
                                              "qirFWCounterDisplayName", "qirFWCounterDisplayType"};
    const std::vector<std::string> policer = {
        "qirFWCntrPolicerOfferedPktCount", "qirFWCntrPolicerOfferedByteCount",
        "qirFWCntrPolicerOutSpecPktCount", "qirFWCntrPolicerOutSpecByteCount",
        "qirFWCntrPolicerTxPktCount",      "qirFWCntrPolicerTxByteCount"};
    EXPECT_EQ(table_names(qirfw_reg_table, qirfw_reg_table_rows), legacy);
    EXPECT_EQ(table_names(qirfwctr_reg_table, qirfwctr_reg_table_rows), counter);
    EXPECT_EQ(table_names(qirFWCntrXTable_reg_table, qirFWCntrXTable_reg_table_rows), policer);
    for (int i = 0; i < qirfw_reg_table_rows; i++) {
        EXPECT_EQ(qirfw_reg_table[i].get, qirFirewallsEntry_get);
        EXPECT_EQ(qirfw_reg_table[i].next, qirFirewallsEntry_next);
    }
    for (int i = 0; i < qirfwctr_reg_table_rows; i++) {
        EXPECT_EQ(qirfwctr_reg_table[i].get, qirFirewallCounterEntry_get);
        EXPECT_EQ(qirfwctr_reg_table[i].next, qirFirewallCounterEntry_next);
    }
    for (int i = 0; i < qirFWCntrXTable_reg_table_rows; i++) {
        EXPECT_EQ(qirFWCntrXTable_reg_table[i].get, qirFWCntrXTable_get);
        EXPECT_EQ(qirFWCntrXTable_reg_table[i].next, qirFWCntrXTable_next);
    }

    /* The host passes each object's column: ascending, counter table from column 4. */
    mib_fw_init();
    // Returns -1 for a name that is not registered. That can match none of the expected columns,
    // which start at 1.
    auto column_of = [](const std::string &name) {
        for (const auto &o : agent::registered_objects()) {
            if (o.name == name) return static_cast<int>(o.column);
        }
        return -1;
    };
    for (size_t i = 0; i < legacy.size(); i++) EXPECT_EQ(column_of(legacy[i]), int(i) + 1);
    // The first counter object is at column 4 and the fifth, qirFWCounterDisplayType, at 4 + 4 =
    // 8.
    for (size_t i = 0; i < counter.size(); i++) EXPECT_EQ(column_of(counter[i]), int(i) + 4);
    for (size_t i = 0; i < policer.size(); i++) EXPECT_EQ(column_of(policer[i]), int(i) + 1);
}

TEST_F(InitTest, HookRefusalLeavesPolicerTableUnregistered) {
    // A hook result of 1 keeps the six policer objects out, while the ten objects of the other two
    // tables are registered as usual.
    serkad_set_platform_hook(kHook, 1);
    mib_fw_init();
    std::vector<std::string> want = table_names(qirfw_reg_table, qirfw_reg_table_rows);
    for (auto &n : table_names(qirfwctr_reg_table, qirfwctr_reg_table_rows)) want.push_back(n);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(registered_names(), want);
    EXPECT_EQ(serkad_platform_hook_calls(kHook), 1u);
}

/* ---- mib_fw_params by platform ---- */

struct DbSetup {
    // With none the key stays unset, value stores v as a single byte, and result makes the lookup
    // return the code v. An empty {} in the case table means none.
    enum { none, value, result } kind = none;
    int v = 0;
};

struct ParamsCase {
    const char *name;
    std::optional<uint16_t> model; /* nullopt: no product record */
    // False in one case, model 1010, where the flag must still come out as 1: the model has to be
    // found without this source.
    bool infop_visible;
    bool routing;
    DbSetup db;
    uint8_t want;
    int want_syslog_priority; /* -1: no syslog line */
    const char *want_syslog;
};

// googletest prints the parameter of a failing case through this operator; without it the output
// would be a dump of the struct's bytes.
std::ostream &operator<<(std::ostream &os, const ParamsCase &c) {
    return os << c.name;
}

// Both strings must be defined above kParamsCases. The table stores their c_str() pointers, and
// objects of one source file are initialised in the order of their definitions.
const std::string kAbsent = std::string("OMVADB: Attribute '") + kDbKey + "' not present in Db\n";
const std::string kError =
    std::string("OMVADB: Error retrieving '") + kDbKey + "' variable value\n";

// Model 700 takes the flag from the database when routing is set: a stored 1 gives 1, result 4
// gives 0 silently, result 9 gives 0 with a critical line, and an unset key gives 0 with a debug
// line. The cases from 1000 to 1019 give 1 without the database, so 1005 with a stored 0 still
// yields 1. The others give 0, even with a stored 1 when there is no product record.
const ParamsCase kParamsCases[] = {
    {"db_model_routing_key_absent", 700, true, true, {}, 0, SERKAD_LOG_DEBUG, kAbsent.c_str()},
    {"db_model_routing_value_1", 700, true, true, {DbSetup::value, 1}, 1, -1, nullptr},
    {"db_model_routing_value_0", 700, true, true, {DbSetup::value, 0}, 0, -1, nullptr},
    {"db_model_routing_missing", 700, true, true, {DbSetup::result, 4}, 0, -1, nullptr},
    {"db_model_routing_error",
     700,
     true,
     true,
     {DbSetup::result, 9},
     0,
     SERKAD_LOG_CRIT,
     kError.c_str()},
    /* Not consulted: an error result would otherwise be logged. */
    {"db_model_not_routing", 700, true, false, {DbSetup::result, 9}, 0, -1, nullptr},
    {"policer_model_first", 1000, true, false, {}, 1, -1, nullptr},
    {"policer_model_last", 1019, true, false, {}, 1, -1, nullptr},
    {"policer_model_routing_db_ignored", 1005, true, true, {DbSetup::value, 0}, 1, -1, nullptr},
    {"policer_model_from_product_info_data", 1010, false, false, {}, 1, -1, nullptr},
    {"gencfg_only_model", 1020, true, false, {}, 0, -1, nullptr},
    {"enhanced_policer_model", 1100, true, false, {}, 0, -1, nullptr},
    {"no_product_record", std::nullopt, true, true, {DbSetup::value, 1}, 0, -1, nullptr},
};

class ParamsTest : public InitTest, public ::testing::WithParamInterface<ParamsCase> {};

TEST_P(ParamsTest, Flag) {
    const ParamsCase &c = GetParam();
    // Product, routing and database state must be in place before mib_fw_init, because the flag is
    // decided during that call.
    if (c.model) serkad_set_product(*c.model, "model");
    serkad_set_product_infop_visible(c.infop_visible);
    serkad_set_routing_sub_model(c.routing);
    if (c.db.kind == DbSetup::value) {
        uint8_t b = static_cast<uint8_t>(c.db.v);
        serkad_omvadb_set(kDbKey, &b, 1);
    } else if (c.db.kind == DbSetup::result) {
        serkad_omvadb_set_result(kDbKey, c.db.v);
    }
    mib_fw_init();
    EXPECT_EQ(mib_fw_params, c.want);
    auto lines = serkad::captured_syslog();
    if (c.want_syslog_priority < 0) {
        // googletest evaluates the text after << when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(lines.empty()) << lines.front().text;
    } else {
        // Fatal, so that lines[0] is read when exactly one line exists.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, c.want_syslog_priority);
        EXPECT_EQ(lines[0].text, c.want_syslog);
    }
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Platforms, ParamsTest, ::testing::ValuesIn(kParamsCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Model sets ---- */

/* One bit per model set. */
constexpr unsigned kDb = 1, kPolicerStats = 2, kEnhanced = 4, kLocalFwd = 8, kTc = 16, kIdlEsp = 32,
                   kGencfg = 64;

struct ModelCase {
    const char *name;
    std::optional<uint16_t> model;
    // OR of the bits above for the sets the model belongs to, or 0 for none: m1019 expects 2 | 64
    // = 66.
    unsigned sets;
};
std::ostream &operator<<(std::ostream &os, const ModelCase &c) {
    return os << c.name;
}

// The ranges are probed at their edges: 1100 and 1104 are in the enhanced set and 1105 is outside.
// Sets may overlap, so 1212 expects 8 | 32 = 40 while 1213, past the end of the shorter range,
// expects 8.
const ModelCase kModelCases[] = {
    {"m700", 700, kDb},
    {"m999", 999, 0},
    {"m1000", 1000, kPolicerStats | kGencfg},
    {"m1019", 1019, kPolicerStats | kGencfg},
    {"m1020", 1020, kGencfg},
    {"m1021", 1021, 0},
    {"m1100", 1100, kEnhanced},
    {"m1104", 1104, kEnhanced},
    {"m1105", 1105, 0},
    {"m1200", 1200, kLocalFwd | kIdlEsp},
    {"m1212", 1212, kLocalFwd | kIdlEsp},
    {"m1213", 1213, kLocalFwd},
    {"m1252", 1252, kLocalFwd},
    {"m1253", 1253, 0},
    {"m1300", 1300, kTc},
    {"m1307", 1307, kTc},
    {"m1308", 1308, 0},
    {"no_product", std::nullopt, 0},
};

class ModelSetTest : public InitTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelSetTest, Membership) {
    const ModelCase &c = GetParam();
    if (c.model) serkad_set_product(*c.model, nullptr);
    // Starts from a value that no case uses, so the run without a product shows that
    // fw_product_model stores 0 and does not leave the variable as it was.
    uint16_t model = 0xffff;
    EXPECT_EQ(fw_product_model(&model), c.model ? 1 : 0);
    EXPECT_EQ(model, c.model.value_or(0));
    // Builds the same kind of mask from the seven predicates, so one comparison catches a missing
    // membership as well as an unexpected one.
    unsigned got = (fw_model_is_db_configured() ? kDb : 0) |
                   (fw_model_in_policer_stats() ? kPolicerStats : 0) |
                   (fw_model_in_enhanced_policer() ? kEnhanced : 0) |
                   (fw_model_in_local_fwd() ? kLocalFwd : 0) |
                   (fw_model_in_tc_counter() ? kTc : 0) | (fw_model_in_idl_esp() ? kIdlEsp : 0) |
                   (fw_model_in_gencfg() ? kGencfg : 0);
    EXPECT_EQ(got, c.sets);
}

INSTANTIATE_TEST_SUITE_P(Codes, ModelSetTest, ::testing::ValuesIn(kModelCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(InitTest, ModelSetSizesAndRelations) {
    std::vector<unsigned> members(8, 0);
    std::vector<int> in_local_fwd_and_idl;
    unsigned idl_not_local = 0, policer_not_gencfg = 0;
    // The loop variable is wider than the 16-bit model so that the loop can end; a uint16_t would
    // wrap from 65535 to 0 and stay within the bound.
    for (unsigned m = 0; m <= 0xffff; m++) {
        serkad_set_product(static_cast<uint16_t>(m), nullptr);
        // The order matters to the relations counted below: index 5 is idl_esp, 3 is local_fwd, 1
        // is policer_stats and 6 is gencfg.
        bool sets[7] = {bool(fw_model_is_db_configured()),
                        bool(fw_model_in_policer_stats()),
                        bool(fw_model_in_enhanced_policer()),
                        bool(fw_model_in_local_fwd()),
                        bool(fw_model_in_tc_counter()),
                        bool(fw_model_in_idl_esp()),
                        bool(fw_model_in_gencfg())};
        for (int i = 0; i < 7; i++) members[i] += sets[i];
        idl_not_local += sets[5] && !sets[3];
        policer_not_gencfg += sets[1] && !sets[6];
    }
    // Together with the edge cases above, the sizes fix the ranges: 1000 to 1019 is 20 models,
    // 1200 to 1252 is 53, 1200 to 1212 is 13 and 1000 to 1020 is 21. A stray member elsewhere
    // would raise a count.
    EXPECT_EQ(members, (std::vector<unsigned>{1, 20, 5, 53, 8, 13, 21, 0}));
    EXPECT_EQ(idl_not_local, 0u);
    EXPECT_EQ(policer_not_gencfg, 0u);
}

/* ---- Index descriptors and instance OIDs ---- */

TEST_F(InitTest, DescriptorWords) {
    const uint32_t old_words[] = {1, 25, 0, 1, 25, 0, 2, 0, 0};
    // Differs from the legacy words in having 128 for 25 and three more words, 2, 2, 0, before the
    // closing 2, 0, 0. Counter-table keys likewise carry one more part, the type.
    const uint32_t words[] = {1, 128, 0, 1, 128, 0, 2, 2, 0, 2, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(old_words), std::end(old_words), fw_counter_old_oid()));
    EXPECT_TRUE(std::equal(std::begin(words), std::end(words), fw_counter_oid()));
    // These compare addresses, so the getters must return the config arrays themselves and not
    // copies.
    EXPECT_EQ(fw_counter_old_oid(), fw_counter_index_old_oid_config);
    EXPECT_EQ(fw_counter_oid(), fw_counter_index_oid_config);
}

// A key is a length byte and characters for the filter, the same for the counter and, outside the
// legacy form, a two-byte type with the high byte first. The OID has one element for each length
// and character and a single one for the type, so the 8 bytes of counter_ab_cd_type2 become 7
// elements.
struct OidCase {
    const char *name;
    bool legacy;
    std::vector<uint8_t> key;
    std::vector<ns_oid_t> oid;
};
std::ostream &operator<<(std::ostream &os, const OidCase &c) {
    return os << c.name;
}

const OidCase kOidCases[] = {
    {"legacy_ab_cd", true, {2, 'a', 'b', 2, 'c', 'd'}, {2, 97, 98, 2, 99, 100}},
    {"counter_ab_cd_type2", false, {2, 'a', 'b', 2, 'c', 'd', 0, 2}, {2, 97, 98, 2, 99, 100, 2}},
    {"counter_zz_c1_type5", false, {2, 'z', 'z', 2, 'c', '1', 0, 5}, {2, 122, 122, 2, 99, 49, 5}},
};

class OidTest : public InitTest, public ::testing::WithParamInterface<OidCase> {};

TEST_P(OidTest, KeyAndInstanceRoundTrip) {
    const OidCase &c = GetParam();
    const uint32_t *desc = c.legacy ? fw_counter_old_oid() : fw_counter_oid();
    ns_oid_t oid[NS_INSTANCE_MAX];
    int n = key2oidc(c.key.data(), c.key.size(), oid, NS_INSTANCE_MAX, desc);
    // Fatal, since a wrong n would make the vector below take in elements that were not written,
    // or an invalid range.
    ASSERT_EQ(n, static_cast<int>(c.oid.size()));
    EXPECT_EQ(std::vector<ns_oid_t>(oid, oid + n), c.oid);

    uint8_t key[FW_OLD_KEY_MAX + FW_CKEY_MAX];
    int len = oidc2key(c.oid.data(), c.oid.size(), key, sizeof key, desc, OIDC2KEY_EXACT, nullptr,
                       nullptr);
    ASSERT_EQ(len, static_cast<int>(c.key.size()));
    EXPECT_EQ(std::vector<uint8_t>(key, key + len), c.key);
}

INSTANTIATE_TEST_SUITE_P(Examples, OidTest, ::testing::ValuesIn(kOidCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(InitTest, LegacyDescriptorRefusesNamesOver24Characters) {
    // Length 25, 25 characters, length 1 and one character: 28 bytes, one character too many for
    // the legacy form. The refusal shows as a result of 0.
    std::vector<uint8_t> key = {25};
    key.insert(key.end(), 25, 'f');
    key.insert(key.end(), {1, 'c'});
    ns_oid_t oid[NS_INSTANCE_MAX];
    EXPECT_EQ(key2oidc(key.data(), key.size(), oid, NS_INSTANCE_MAX, fw_counter_old_oid()), 0);
    /* The counter-table descriptor takes the same names. */
    key.insert(key.end(), {0, 2});
    // The 30 key bytes become 29 elements: 26 for the filter, 2 for the counter and 1 for the two
    // type bytes.
    EXPECT_EQ(key2oidc(key.data(), key.size(), oid, NS_INSTANCE_MAX, fw_counter_oid()), 29);
    key.resize(key.size() - 2);

    // Dropping one 'f' and setting the length to 24 gives the longest filter name the legacy form
    // takes: 25 + 2 = 27 elements.
    key.erase(key.begin() + 1);
    key[0] = 24;
    ASSERT_EQ(key2oidc(key.data(), key.size(), oid, NS_INSTANCE_MAX, fw_counter_old_oid()), 27);

    /* The same limit on the way in: a 25-character filter name is no legacy instance. */
    std::vector<ns_oid_t> in = {25};
    in.insert(in.end(), 25, 'f');
    in.insert(in.end(), {1, 'c'});
    uint8_t back[FW_OLD_KEY_MAX + FW_CKEY_MAX];
    EXPECT_EQ(oidc2key(in.data(), in.size(), back, sizeof back, fw_counter_old_oid(),
                       OIDC2KEY_EXACT, nullptr, nullptr),
              0);
}

TEST_F(InitTest, BuildVersionRecords) {
    static_assert(sizeof fw_build_version == 1860 && sizeof fw_build_version_ext == 1860);
    // strnlen stops at the end of the array, so a record without a terminator yields its full size
    // and fails the size check below without being read past its end.
    const std::string v(fw_build_version, strnlen(fw_build_version, sizeof fw_build_version));
    const std::string ext(fw_build_version_ext,
                          strnlen(fw_build_version_ext, sizeof fw_build_version_ext));
    EXPECT_NE(v.find("libtarvo.so.1"), std::string::npos);
    EXPECT_LT(v.size(), sizeof fw_build_version);
    EXPECT_LT(ext.size(), sizeof fw_build_version_ext);
    EXPECT_FALSE(ext.empty());
}

}  // namespace
