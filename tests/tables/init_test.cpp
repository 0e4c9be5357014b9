// Module initialisation: the enhanced-policer flag by platform, configuration-check mode and the
// platform hook that allows the policer extension table.
#include <algorithm>

#include "tables_fixture.h"

namespace tables_test {
namespace {

// The same key text is spelled out again in the two expected syslog lines below, so a change here
// must be made there as well.
constexpr char kEnhancedKey[] = "serkad.serkad_enhanced_policer_stat_supported";
constexpr uint16_t kDbConfiguredModel = 700;
constexpr uint16_t kPlainModel = 500;

// Sorting makes the comparison independent of registration order, while a name registered twice
// still shows up as an extra element.
std::vector<std::string> registered_names() {
    std::vector<std::string> out;
    for (const agent::ObjectInfo &o : agent::registered_objects()) out.push_back(o.name);
    std::sort(out.begin(), out.end());
    return out;
}

struct ParamsCase {
    const char *label;
    std::optional<uint16_t> model;
    bool routing_sub_model;
    // In the cases below a second member of 0 delivers the value, 4 leaves the flag at 0 silently,
    // and 5 leaves it at 0 with a syslog line.
    std::optional<sim::DbValue> db; /* the enhanced-policer key; none: absent */
    uint8_t expected;
    const char *syslog; /* the one syslog line expected, or null for none */
};

class InitParams : public TablesTest, public ::testing::WithParamInterface<ParamsCase> {};

TEST_P(InitParams, EnhancedPolicerFlagFollowsThePlatform) {
    const ParamsCase &c = GetParam();
    sim::Profile p = base_profile();
    p.platform.model = c.model;
    p.platform.routing_sub_model = c.routing_sub_model;
    // An absent key is not the same as an entry holding code 4: only the absent one is expected to
    // log.
    if (c.db) p.platform.db[kEnhancedKey] = *c.db;
    ASSERT_EQ(sim::start(p), "");
    // Drops whatever start-up logged, so the checks below see only the lines written by
    // mib_fw_init.
    serkad_capture_clear();
    // 0xee is neither 0 nor 1, so a case expecting 0 passes only if initialisation really writes
    // the flag.
    mib_fw_params = 0xee;
    mib_fw_init();
    EXPECT_EQ(mib_fw_params, c.expected);
    const std::vector<serkad::SyslogLine> log = serkad::captured_syslog();
    if (c.syslog == nullptr) {
        // The streamed text is evaluated only when the check fails, so front() is never called on
        // an empty log.
        EXPECT_TRUE(log.empty()) << log.front().text;
    } else {
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, c.syslog);
    }
}

// The key counts only for model 700 with the routing sub-model: db_model_not_routing and
// plain_model both set it to 1 and still expect 0. The policer statistics model gets 1 with no key
// at all.
INSTANTIATE_TEST_SUITE_P(
    ByPlatform, InitParams,
    ::testing::Values(
        ParamsCase{"db_model_key_absent", kDbConfiguredModel, true, std::nullopt, 0,
                   "OMVADB: Attribute 'serkad.serkad_enhanced_policer_stat_supported' not "
                   "present in Db\n"},
        ParamsCase{"db_model_key_set", kDbConfiguredModel, true, sim::DbValue{{1}, 0}, 1, nullptr},
        ParamsCase{"db_model_key_missing", kDbConfiguredModel, true, sim::DbValue{{}, 4}, 0,
                   nullptr},
        ParamsCase{"db_model_read_error", kDbConfiguredModel, true, sim::DbValue{{}, 5}, 0,
                   "OMVADB: Error retrieving 'serkad.serkad_enhanced_policer_stat_supported' "
                   "variable value\n"},
        ParamsCase{"db_model_not_routing", kDbConfiguredModel, false, sim::DbValue{{1}, 0}, 0,
                   nullptr},
        ParamsCase{"policer_stats_model", kPolicerStatsModel, false, std::nullopt, 1, nullptr},
        ParamsCase{"plain_model", kPlainModel, true, sim::DbValue{{1}, 0}, 0, nullptr},
        ParamsCase{"no_product", std::nullopt, true, std::nullopt, 0, nullptr}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(TablesTest, ProductRecordWithoutItsPointerStillGivesTheModel) {
    sim::Profile p = base_profile();
    p.platform.model = kPolicerStatsModel;
    ASSERT_EQ(sim::start(p), "");
    // Hidden after start and before initialisation, so the model has to be found without the
    // pointer. A flag of 1 proves it was, because a missing product gives 0.
    serkad_set_product_infop_visible(0);
    ASSERT_EQ(product_infop, nullptr);
    mib_fw_init();
    EXPECT_EQ(mib_fw_params, 1);
}

TEST_F(TablesTest, ConfigurationCheckModeRegistersNothing) {
    ASSERT_EQ(sim::start(base_profile()), "");
    // Must precede mib_fw_init, whose registrations this mode suppresses.
    serkad_set_config_check(1);
    mib_fw_init();
    EXPECT_TRUE(agent::registered_objects().empty());
    // After a normal initialisation these two calls can return 1 and 0; here 0 and -1 show that no
    // handler was installed.
    EXPECT_EQ(serkad_fire_pfeup(), 0);
    EXPECT_EQ(serkad_fire_gen_request(11, nullptr), -1);
    EXPECT_EQ(serkad_platform_hook_calls(kXTableHook), 0u);
    EXPECT_EQ(fw_cookie, nullptr);
}

TEST_F(TablesTest, PlatformHookDecidesThePolicerExtensionTable) {
    const std::vector<std::string> base = {
        "qirFWBytes",
        "qirFWCounter",
        "qirFWCounterByteCount",
        "qirFWCounterDisplayFilterName",
        "qirFWCounterDisplayName",
        "qirFWCounterDisplayType",
        "qirFWCounterPacketCount",
        "qirFWFilter",
        "qirFWPackets",
        "qirFWType",
    };
    // A nonzero hook result withholds the extension table: 1 leaves the ten base names, 0 adds six
    // more.
    for (int hook : {1, 0}) {
        SCOPED_TRACE(hook);
        agent::reset();
        sim::Profile p = base_profile();
        p.platform.hooks[kXTableHook] = hook;
        ASSERT_EQ(sim::start(p), "");
        // Counting from here makes the check a difference, so calls from start-up or an earlier
        // pass don't matter.
        const uint64_t calls = serkad_platform_hook_calls(kXTableHook);
        mib_fw_init();
        EXPECT_EQ(serkad_platform_hook_calls(kXTableHook), calls + 1);
        std::vector<std::string> want = base;
        if (hook == 0) {
            for (const char *x :
                 {"qirFWCntrPolicerOfferedByteCount", "qirFWCntrPolicerOfferedPktCount",
                  "qirFWCntrPolicerOutSpecByteCount", "qirFWCntrPolicerOutSpecPktCount",
                  "qirFWCntrPolicerTxByteCount", "qirFWCntrPolicerTxPktCount"}) {
                want.push_back(x);
            }
            // The added names belong between qirFWBytes and qirFWCounter. With hook 1 nothing is
            // sorted, so the base list itself must stay in order.
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(registered_names(), want);
        /* The refresh at the end runs before the forwarding plane is up: only its trace. */
        EXPECT_EQ(fw_cookie, nullptr);
        EXPECT_EQ(serkad::traces_containing("fw_refresh: not initialized"), 1u);
        // Without this the second pass would also find the first pass's trace and count 2 instead
        // of 1.
        serkad_capture_clear();
        sim::stop();
        sim::reset();
    }
}

}  // namespace
}  // namespace tables_test
