// The store follows the router between refreshes, in each learning mode the platform selects.
#include <algorithm>
#include <functional>
#include <optional>

#include "agent_driver.h"
#include "notify_fixture.h"

namespace notify_test {
namespace {

using Names = std::vector<std::string>;

/* Refreshes of the whole store: header walks that start from index 0. */
size_t refreshes() {
    return std::count_if(sim::calls().begin(), sim::calls().end(), [](const sim::Call &c) {
        return c.op == sim::Op::fheader && c.filter_index == 0;
    });
}

/* "filter/counter" of every counter-table row, from a walk of its display-name columns. */
Names counter_table_rows() {
    namespace agent = serkad::agent;
    auto column = [](ns_oid_t c) {
        agent::Oid oid(agent::root_oid().begin(), agent::root_oid().end());
        oid.insert(oid.end(), {2, 1, c});
        return agent::driver::walk(oid);
    };
    std::vector<agent::VarResult> filters = column(6), counters = column(7);
    EXPECT_EQ(filters.size(), counters.size());
    Names rows;
    for (size_t i = 0; i < filters.size() && i < counters.size(); ++i) {
        EXPECT_EQ(counters[i].type, agent::VarType::OctetString);
        rows.push_back(filters[i].octets + "/" + counters[i].octets);
    }
    return rows;
}

enum class Mode { dynamic_firewall, gencfg, consistency };

struct ModeCase {
    const char *label;
    sim::Platform platform;
    Mode mode;
};

class LearningModes : public ModuleOnRouter, public ::testing::WithParamInterface<ModeCase> {};

/*
 * A filter added, changed and deleted on the router. Dynamic-firewall mode re-learns the filter
 * at its notification; generic-configuration mode enters it without counters and learns them
 * when its state is consistent; consistency mode refreshes the store ten seconds after the
 * consistent notification and deletes at once.
 */
TEST_P(LearningModes, FilterAddedChangedAndDeletedIsFollowed) {
    const ModeCase &mc = GetParam();
    ASSERT_EQ(bring_up(mc.platform, {filter("base", 100, {"keep"})}), 0);
    EXPECT_EQ(stored_counters("base"), Names{"keep"});

    ASSERT_EQ(sim::add_filter(filter("edge-in", 300, {"a", "b"}), sim::Notify::yes), "");
    serkad_run_due_timers();
    if (mc.mode == Mode::gencfg) {
        EXPECT_NE(fw_filter_lookup("edge-in"), nullptr);  // entered, not yet consistent
        EXPECT_EQ(stored_counters("edge-in"), Names{});
    }
    run_for(1);
    if (mc.mode == Mode::consistency) {
        EXPECT_EQ(fw_filter_lookup("edge-in"), nullptr);
        run_for(9.5);  // ten seconds after the consistent notification
    }
    EXPECT_EQ(stored_counters("edge-in"), (Names{"a", "b"}));
    EXPECT_EQ(counter_table_rows(), (Names{"base/keep", "edge-in/a", "edge-in/b"}));

    ASSERT_EQ(sim::change_filter(300, {sim::counter("c", {1, 64})}), "");
    run_for(mc.mode == Mode::consistency ? 11 : 1);
    EXPECT_EQ(stored_counters("edge-in"), Names{"c"});
    EXPECT_EQ(counter_table_rows(), (Names{"base/keep", "edge-in/c"}));

    ASSERT_EQ(sim::delete_filter(300), "");
    run_for(1);
    EXPECT_EQ(fw_filter_lookup("edge-in"), nullptr);
    EXPECT_EQ(counter_table_rows(), Names{"base/keep"});
}

INSTANTIATE_TEST_SUITE_P(
    ByPlatform, LearningModes,
    ::testing::Values(ModeCase{"other_model", dynamic_firewall_platform(), Mode::dynamic_firewall},
                      ModeCase{"gencfg_model", gencfg_platform(), Mode::gencfg},
                      ModeCase{"switch_line", switch_line_platform(), Mode::consistency},
                      ModeCase{"idl_esp_model",
                               [] {
                                   sim::Platform p;
                                   p.model = 1200;
                                   return p;
                               }(),
                               Mode::consistency},
                      ModeCase{"db_model_with_value", db_platform(true), Mode::gencfg},
                      ModeCase{"db_model_without_value", db_platform(false),
                               Mode::dynamic_firewall}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ModuleOnRouter, ConsistencyBurstGivesOneRefreshTenSecondsAfterTheLast) {
    ASSERT_EQ(bring_up(switch_line_platform(), {filter("base", 100, {"keep"})}), 0);
    ASSERT_EQ(sim::add_filter(filter("late", 200, {"x"}), sim::Notify::no), "");
    sim::clear_calls();
    sim::ObjectMessage consistent;
    consistent.op = IDL_OP_CHANGE;
    consistent.minor = IDL_MINOR_FILTER_STATE;
    consistent.state_index = 200;
    consistent.state = DFW_FSTATE_CONSISTENT;
    consistent.header = sim::HeaderFields{std::nullopt, 200, 0, 0};
    for (int i = 0; i < 3; ++i) {
        sim::send_object(consistent);
        run_for(2);  // notifications at 0, 2 and 4 s
    }
    run_for(13.9 - 6);  // 9.9 s after the third
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_EQ(fw_filter_lookup("late"), nullptr);
    run_for(0.2);
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(stored_counters("late"), Names{"x"});
    run_for(30);
    EXPECT_EQ(refreshes(), 1u);
}

/* Dynamic-firewall messages: the index test, op 2 keeping other indices' counters, op 3 on a
 * remote-only filter, and a message without a program. */
TEST_F(ModuleOnRouter, FilterProgramMessagesInDynamicFirewallMode) {
    sim::Filter enhanced = filter("kesta", 400, {"r1"});
    enhanced.enhanced = sim::kEnhancedA20;
    ASSERT_EQ(bring_up(dynamic_firewall_platform(), {filter("base", 100, {"keep"}), enhanced}), 0);
    serkad_run_due_timers();
    run_for(25);  // the remote-only filter is learnt through the asynchronous walk
    ASSERT_NE(fw_filter_lookup("kesta"), nullptr);
    EXPECT_EQ(fw_filter_lookup("kesta")->is_remote_only, 1);

    // Indices outside the notification test are released untouched.
    ASSERT_EQ(sim::add_filter(filter("dyn", 70000, {"d"}), sim::Notify::no), "");
    ASSERT_EQ(sim::add_filter(filter("dyn2", 56492, {"d"}), sim::Notify::no), "");
    sim::send_filter_message(IDL_OP_ADD, 70000, "dyn");
    sim::send_filter_message(IDL_OP_ADD, 56492, "dyn2");
    run_for(1);
    EXPECT_EQ(fw_filter_lookup("dyn"), nullptr);
    EXPECT_EQ(fw_filter_lookup("dyn2"), nullptr);

    // A delete of a remote-only filter changes nothing.
    sim::send_filter_message(IDL_OP_DELETE, 400, "kesta");
    run_for(1);
    EXPECT_NE(fw_filter_lookup("kesta"), nullptr);

    // No program: traced with a null program and released.
    serkad_capture_clear();
    sim::send_filter_message(IDL_OP_ADD, 100, nullptr);
    run_for(1);
    EXPECT_EQ(serkad::traces_containing("fw_async_callback_idl: filter: "), 1u);
    EXPECT_EQ(stored_counters("base"), Names{"keep"});

    // Op 3 on a known filter deletes it; an unknown one is ignored.
    sim::send_filter_message(IDL_OP_DELETE, 100, "base");
    sim::send_filter_message(IDL_OP_DELETE, 101, "never-there");
    run_for(1);
    EXPECT_EQ(fw_filter_lookup("base"), nullptr);
}

TEST_F(ModuleOnRouter, FilterProgramChangeKeepsCountersOfOtherIndices) {
    ASSERT_EQ(bring_up(dynamic_firewall_platform(), {}), 0);
    // Two router filters share a name: the store keeps one filter with counters of both.
    ASSERT_EQ(sim::add_filter(filter("shared", 100, {"from-100"}), sim::Notify::no), "");
    ASSERT_EQ(sim::add_filter(filter("shared", 200, {"from-200"}), sim::Notify::no), "");
    sim::send_filter_message(IDL_OP_ADD, 100, "shared");
    sim::send_filter_message(IDL_OP_ADD, 200, "shared");
    run_for(1);
    ASSERT_EQ(stored_counters("shared"), (Names{"from-100", "from-200"}));

    ASSERT_EQ(sim::change_filter(200, {sim::counter("new-200", {1, 1})}, sim::Notify::no), "");
    sim::send_filter_message(IDL_OP_CHANGE, 200, "shared");
    run_for(1);
    EXPECT_EQ(stored_counters("shared"), (Names{"new-200", "from-100"}));

    sim::send_filter_message(IDL_OP_DELETE, 200, "shared");
    run_for(1);
    EXPECT_EQ(stored_counters("shared"), Names{"from-100"});
    sim::send_filter_message(IDL_OP_DELETE, 100, "shared");
    run_for(1);
    EXPECT_EQ(fw_filter_lookup("shared"), nullptr);
}

/* Consistency-mode object messages that are traced and otherwise ignored. */
TEST_F(ModuleOnRouter, ConsistencyModeIgnoresWhatItCannotUse) {
    ASSERT_EQ(bring_up(switch_line_platform(), {filter("base", 100, {"keep"})}), 0);
    serkad_capture_clear();
    sim::ObjectMessage foreign;
    foreign.major = 16;
    foreign.state_index = 100;
    sim::send_object(foreign);
    sim::ObjectMessage undecodable;
    undecodable.has_state = false;
    sim::send_object(undecodable);
    sim::ObjectMessage zero;
    zero.state_index = 0;
    zero.header = sim::HeaderFields{"base", 0, 0, 0};
    sim::send_object(zero);
    sim::ObjectMessage corrupt;
    corrupt.state_index = 100;
    corrupt.header = sim::HeaderFields{"base", 100, 0, 0};
    corrupt.corrupt_blob = true;
    sim::send_object(corrupt);
    sim::send_filter_message(IDL_OP_ADD, 100, "base");  // consistency mode takes no programs
    run_for(1);
    EXPECT_EQ(serkad::traces_containing(
                  "fw_async_callback_idl_esp: Ignoring object with major type 16 minor type 21"),
              1u);
    EXPECT_EQ(serkad::traces_containing("fw_async_callback_idl_esp: decode_msg is not present"),
              1u);
    EXPECT_EQ(serkad::traces_containing("fw_async_callback_idl_esp: Invalid filter index: 0"), 1u);
    EXPECT_EQ(serkad::traces_containing("fw_async_callback_idl_esp: dfwfhm decode error: "), 1u);

    // Op 3, minor 21 by index: the filter goes whatever name the message carries.
    sim::ObjectMessage del;
    del.op = IDL_OP_DELETE;
    del.state_index = 100;
    del.header = sim::HeaderFields{"some-other-name", 100, 0, 0};
    sim::send_object(del);
    run_for(1);
    EXPECT_EQ(fw_filter_lookup("base"), nullptr);
    EXPECT_EQ(refreshes(), 1u);  // the start-up one only
}

/*
 * A notification deletes a filter's counters of one index and learns them again from one
 * source's pages (local, or remote through the page walk): the other half keeps its last
 * count, so a later read that fails for it answers no less than before. A counter the router
 * deleted on the way comes back with its pages' counts alone.
 */
TEST_F(ModuleOnRouter, CountersANotificationLearnsAgainKeepTheirHalves) {
    constexpr uint32_t kTemplate = 5000000;
    auto state = [](uint32_t index, uint8_t consistent, std::optional<std::string> name,
                    uint8_t enhanced = 0) {
        sim::ObjectMessage m;
        m.op = IDL_OP_CHANGE;
        m.minor = name ? IDL_MINOR_FILTER : IDL_MINOR_FILTER_STATE;
        m.state_index = index;
        m.state = consistent;
        m.header = sim::HeaderFields{std::move(name), index, enhanced, 0};
        return m;
    };
    struct Case {
        const char *name;
        sim::Platform platform;
        uint32_t template_index;
        std::function<void()> relearn;
        uint8_t pages = RTSTATS_WHO_LOCAL; /* the source the re-learn reads */
    };
    const Case cases[] = {
        {"dynamic-firewall change", dynamic_firewall_platform(), 0,
         [] { sim::send_filter_message(IDL_OP_CHANGE, 100, "f"); }},
        {"generic configuration, changed then consistent", gencfg_platform(), 0,
         [&] {
             sim::send_object(state(100, 0, "f"));
             sim::send_object(state(100, 1, std::nullopt));
         }},
        {"consistent template, its instance", gencfg_platform(), kTemplate,
         [&] { sim::send_object(state(kTemplate, 1, std::nullopt)); }},
        {"generic configuration, remote-only filter (page walk)", gencfg_platform(), 0,
         [&] {
             sim::send_object(state(100, 0, "f", sim::kEnhancedA20));
             sim::send_object(state(100, 1, std::nullopt));
         },
         RTSTATS_WHO_REMOTE},
    };
    /* Reads c0 by name, the half `fails` failing (0: none); its entry, or null. */
    auto read = [](uint8_t fails) -> fw_counter_entry * {
        fw_filter_entry *stored = fw_filter_lookup("f");
        if (stored == nullptr) return nullptr;
        fw_ptrs ptrs{stored, fw_counter_lookup_name(&stored->counters, "c0", MIB_FW_TYPE_COUNTER)};
        if (ptrs.counter == nullptr) return nullptr;
        if (fails != 0) {
            sim::Fault f;
            f.op = sim::Op::name;
            f.code = EIO;
            f.who = fails;
            sim::add_fault(f);
        }
        ptrs.counter->cached_at = 0;
        get_fw_data(&ptrs, FW_WANT_COUNTERS);
        sim::clear_faults();
        return ptrs.counter;
    };
    auto change = [](std::vector<sim::Counter> counters, const Case &c) {
        ASSERT_EQ(sim::change_filter(100, counters, sim::Notify::no), "");
        c.relearn();
        run_for(25);  // long enough for a page walk to complete
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Filter f = filter("f", 100, {}, c.template_index);
        f.counters = {sim::counter("c0", {10, 1000}, {20, 2000})};
        ASSERT_EQ(bring_up(c.platform, {}), 0);
        ASSERT_EQ(sim::add_filter(f, sim::Notify::yes), "");
        run_for(1);
        const uint8_t other = c.pages == RTSTATS_WHO_LOCAL ? RTSTATS_WHO_REMOTE : RTSTATS_WHO_LOCAL;
        fw_counter_entry *c0 = read(0);
        ASSERT_NE(c0, nullptr);
        ASSERT_EQ(c0->pkts, 30u);

        serkad_capture_clear();
        change({sim::counter("c0", {11, 1001}, {21, 2001})}, c);
        ASSERT_EQ(serkad::traces_containing("Deleting counter c0 of filter f"), 1u);
        c0 = read(other);
        ASSERT_NE(c0, nullptr);
        EXPECT_EQ(c0->pkts, c.pages == RTSTATS_WHO_LOCAL ? 11u + 20u : 10u + 21u);
        EXPECT_EQ(c0->bytes, c.pages == RTSTATS_WHO_LOCAL ? 1001u + 2000u : 1000u + 2001u);

        // Deleted by the router, then back: no note of the old counter is left.
        change({sim::counter("c1", {1, 1})}, c);
        ASSERT_EQ(stored_counters("f"), Names{"c1"});
        change({sim::counter("c0", {5, 50}, {7, 70})}, c);
        c0 = read(other);
        ASSERT_NE(c0, nullptr);
        EXPECT_EQ(c0->pkts, c.pages == RTSTATS_WHO_LOCAL ? 5u : 7u);
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace notify_test
