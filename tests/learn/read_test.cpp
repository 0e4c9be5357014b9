// Synchronous counter reads by name: the type limit, type 4 read as 2, the extended-statistics
// rule, read statistics, failure reports and the platforms whose local failures are silent.
#include <string>
#include <vector>

#include "learn_fixture.h"

namespace learn {
namespace {

// Reads one counter at a time through get_counter_list and judges each read by its return code,
// the requests logged by the simulated router, the captured traces and the read statistics. The
// fixture only fills profile_; a test adjusts it and then calls start_module, so platform settings
// must come first. The tests that loop over a table release the module at the end of each case,
// because every case needs a start-up under its own platform model.
constexpr uint16_t kPolicerStatsModel = 1000;
constexpr uint16_t kEnhancedPolicerModel = 1100;
constexpr uint16_t kLocalFwdModel = 1200;
constexpr uint16_t kDbConfiguredModel = 700;
constexpr const char *kLocalFwdKey = "serkad.check_for_locally_fwd_pkts";

class Read : public Learn {
  protected:
    // Learn::SetUp runs first, then filter "f" is added at index 100 with the plain counter "c0"
    // and the hierarchical policer "h". The module is not started here, so a test can still change
    // profile_.
    void SetUp() override {
        Learn::SetUp();
        sim::Filter f = plain_filter("f", 100, 1);
        f.counters.push_back(sim::hpolicer("h", {{{7, 70}, {8, 80}}}, {{{9, 90}, {10, 100}}}));
        profile_.filters.push_back(f);
    }
    // One read; the list, if any, goes back to the library.
    int read(const char *cname, uint32_t who, uint32_t type) {
        // The filter is looked up again for each read, so the module must have learnt "f" before
        // this is called. The index 100 passed below matches the one given in SetUp.
        ducolib_msg_list_t *list = nullptr;
        int rc = get_counter_list(fw_filter_lookup("f"), "f", cname, 100, who, type, &list);
        if (list != nullptr) ducolib_msg_list_free(fw_cookie, list);
        return rc;
    }
    // A failed lookup gives 0, so a count of 0 also stands for a read that was never recorded.
    static uint64_t reads_recorded(const char *cname, uint32_t type) {
        serkad_read_stats_t rs{};
        return serkad_read_stats_get(SNMP_STATS_CATEGORY_FW, "f", cname, type, &rs) == 0 ? rs.count
                                                                                         : 0;
    }
};

TEST_F(Read, TypeLimitAndType4) {
    start_module();
    // Start-up makes router calls of its own; they are dropped so that the log holds only what the
    // reads below send.
    sim::clear_calls();
    serkad_capture_clear();

    // 256 is one past the limit: the read ends with -1 and a trace, before any request is sent or
    // any statistic is kept.
    EXPECT_EQ(read("c0", RTSTATS_WHO_LOCAL, 256), -1);
    EXPECT_EQ(serkad::traces_containing("get_counter_list: illegal counter type: 256"), 1u);
    EXPECT_TRUE(sim::calls().empty());
    EXPECT_EQ(reads_recorded("c0", 256), 0u);

    EXPECT_NE(read("c0", RTSTATS_WHO_LOCAL, 255), -1);  // read; the library refuses the type
    ASSERT_EQ(sim::calls().size(), 1u);
    EXPECT_EQ(sim::calls()[0].type, 255);

    // The request goes out as the hierarchical type and the statistic is filed under that type
    // too, so nothing is ever counted under type 4.
    EXPECT_EQ(read("h", RTSTATS_WHO_REMOTE, DFW_TYPE_TYPE4), 0);
    EXPECT_EQ(sim::calls().back().type, DFW_TYPE_HPOLICER);
    EXPECT_EQ(reads_recorded("h", DFW_TYPE_HPOLICER), 1u);
    EXPECT_EQ(reads_recorded("h", DFW_TYPE_TYPE4), 0u);
}

// The flag is 1 in three situations: model 1000 with type 2 or 4, model 1100 with enhanced
// policers configured, or mib_fw_params set together with that configuration. The last holds even
// with no model at all.
TEST_F(Read, ExtendedStatisticsRule) {
    struct Case {
        const char *name;
        std::optional<uint16_t> model;
        bool enhanced_configured;
        uint8_t params;
        uint32_t type;
        uint8_t ext;
    };
    const Case cases[] = {
        {"policer-stats-model-type-2", kPolicerStatsModel, false, 0, 2, 1},
        {"policer-stats-model-type-4", kPolicerStatsModel, false, 0, 4, 1},
        {"policer-stats-model-type-0", kPolicerStatsModel, false, 0, 0, 0},
        {"enhanced-model-configured", kEnhancedPolicerModel, true, 0, 0, 1},
        {"enhanced-model-not-configured", kEnhancedPolicerModel, false, 0, 1, 0},
        {"params-and-configured", kPlainModel, true, 1, 1, 1},
        {"configured-only", kPlainModel, true, 0, 1, 0},
        {"params-only", kPlainModel, false, 1, 1, 0},
        {"no-product-type-2", std::nullopt, false, 0, 2, 0},
        {"no-product-params-and-configured", std::nullopt, true, 1, 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        profile_.platform.model = c.model;
        profile_.platform.enhanced_policer_configured = c.enhanced_configured;
        start_module();
        // Set after start-up and still effective, since the flag is worked out for each read.
        mib_fw_params = c.params;
        sim::clear_calls();
        // The result is ignored: "h" is not a counter of type 0 or 1, and only the flag carried by
        // the request matters here.
        read("h", RTSTATS_WHO_REMOTE, c.type);
        ASSERT_EQ(calls_of(sim::Op::name).size(), 1u);
        EXPECT_EQ(calls_of(sim::Op::name)[0].ext, c.ext);
        EXPECT_EQ(fw_ext_stats_flag(c.type), c.ext);
        module_release_all();
    }
}

TEST_F(Read, FailureReports) {
    struct Case {
        const char *name;
        uint16_t model;
        uint32_t who;
        int code;       // ENOENT: an unknown counter; otherwise a fault at send
        bool reported;  // check_rtsock_rc
        bool traced;    // "failed reading counters"
    };
    const Case cases[] = {
        {"local-enoent", kPlainModel, RTSTATS_WHO_LOCAL, ENOENT, true, true},
        {"remote-enoent", kPlainModel, RTSTATS_WHO_REMOTE, ENOENT, true, true},
        {"local-eio", kPlainModel, RTSTATS_WHO_LOCAL, EIO, true, false},
        {"local-fwd-local-silent", kLocalFwdModel, RTSTATS_WHO_LOCAL, ENOENT, false, false},
        {"local-fwd-local-eio-silent", kLocalFwdModel, RTSTATS_WHO_LOCAL, EIO, false, false},
        {"local-fwd-remote-reported", kLocalFwdModel, RTSTATS_WHO_REMOTE, ENOENT, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        profile_.platform.model = c.model;
        start_module();
        serkad_capture_clear();
        // The report count keeps running across cases, so each case compares the difference.
        const uint64_t before = sim::stats().check_rtsock_reports;
        const char *cname = "c0";
        // -1 means that no fault was installed and none has to be cleared at the end of the case.
        int fault = -1;
        if (c.code == ENOENT) {
            cname = "nope";
        } else {
            // The namespace is spelt out because the local variable fault hides the function of
            // the same name.
            fault = sim::add_fault(learn::fault(sim::Op::name, c.code));
        }
        // The error code reaches the caller even where the local failure is silent; silence covers
        // only the report and the trace.
        EXPECT_EQ(read(cname, c.who, DFW_TYPE_COUNTER), c.code);
        EXPECT_EQ(sim::stats().check_rtsock_reports - before, c.reported ? 1u : 0u);
        const std::string trace = "get_counter_list: failed reading counters who " +
                                  std::to_string(c.who) + ": filter f (100)";
        EXPECT_EQ(serkad::traces_containing(trace), c.traced ? 1u : 0u);
        EXPECT_EQ(reads_recorded(cname, DFW_TYPE_COUNTER), 0u) << "failed reads are not recorded";
        // Removed before the next case, whose read must meet only its own failure.
        if (fault >= 0) sim::clear_fault(fault);
        module_release_all();
    }
}

// On model 700 the database key decides whether local failures are silent. Only the stored value 1
// silences them; an absent key, a zero or either retrieval error leaves reporting on.
TEST_F(Read, DatabaseDecidesOnTheConfiguredModelOnEveryRead) {
    struct Case {
        const char *name;
        std::optional<sim::DbValue> value;  // nullopt: key absent
        bool silent;
        const char *syslog;
        int priority;
    };
    // These strings are kept in variables because the table stores their c_str() pointers, which
    // must stay valid through the loop.
    const std::string absent =
        std::string("OMVADB: Attribute '") + kLocalFwdKey + "' not present in Db\n";
    const std::string error =
        std::string("OMVADB: Error retrieving '") + kLocalFwdKey + "' variable value\n";
    const Case cases[] = {
        {"absent", std::nullopt, false, absent.c_str(), SERKAD_LOG_DEBUG},
        {"set", sim::DbValue{{1}, 0}, true, nullptr, 0},
        {"zero", sim::DbValue{{0}, 0}, false, nullptr, 0},
        {"missing", sim::DbValue{{}, 4}, false, nullptr, 0},
        {"error", sim::DbValue{{}, 9}, false, error.c_str(), SERKAD_LOG_CRIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        profile_.platform.model = kDbConfiguredModel;
        // profile_ outlives a case, so a key set by the previous one has to go.
        profile_.platform.db.clear();
        if (c.value) profile_.platform.db[kLocalFwdKey] = *c.value;
        start_module();
        serkad_capture_clear();
        const uint64_t before = sim::stats().check_rtsock_reports;

        // One read succeeds and one fails. Both consult the database, which gives two syslog
        // lines, but only the failing one can add a report.
        EXPECT_EQ(read("c0", RTSTATS_WHO_LOCAL, DFW_TYPE_COUNTER), 0);
        EXPECT_EQ(read("nope", RTSTATS_WHO_LOCAL, DFW_TYPE_COUNTER), ENOENT);
        EXPECT_EQ(sim::stats().check_rtsock_reports - before, c.silent ? 0u : 1u);
        if (c.syslog != nullptr) {
            std::vector<serkad::SyslogLine> lines = serkad::captured_syslog();
            ASSERT_EQ(lines.size(), 2u) << "one line per read";
            for (const serkad::SyslogLine &l : lines) {
                EXPECT_EQ(l.text, c.syslog);
                EXPECT_EQ(l.priority, c.priority);
            }
        } else {
            EXPECT_EQ(serkad_capture_syslog_count(), 0u);
        }
        module_release_all();
    }
}

TEST_F(Read, SuccessfulReadIsRecordedAndItsListHoldsTheCounter) {
    start_module();
    ducolib_msg_list_t *list = nullptr;
    ASSERT_EQ(get_counter_list(fw_filter_lookup("f"), "f", "c0", 100, RTSTATS_WHO_REMOTE,
                               DFW_TYPE_COUNTER, &list),
              0);
    ASSERT_NE(list, nullptr);
    // Unpacking yields a separate array, so the array and the list are each released below.
    uint8_t *array = nullptr;
    uint32_t bytes = 0;
    ASSERT_EQ(ducolib_dfwsm_list_get_counters(fw_cookie, list, &array, &bytes), 0);
    ASSERT_EQ(dfw_cntr_count(bytes), 1u);
    EXPECT_STREQ(dfw_cntr_name(array), "c0");
    // 20 is the remote half of c0; its local 10 is not part of a remote read.
    EXPECT_EQ(dfw_cntr_packets(array), 20u);
    ducolib_msg_free(fw_cookie, array);
    ducolib_msg_list_free(fw_cookie, list);
    EXPECT_EQ(reads_recorded("c0", DFW_TYPE_COUNTER), 1u);
}

}  // namespace
}  // namespace learn
