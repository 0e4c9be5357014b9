// Generic-configuration learning: the two-stage life of a filter, template instances, deletes.
#include <algorithm>

#include "notify_fixture.h"

namespace notify_test {
namespace {

using Names = std::vector<std::string>;

constexpr uint32_t kTemplate = 5000000;

sim::ObjectMessage object(uint8_t op, uint16_t minor, uint32_t index, uint8_t state,
                          std::optional<std::string> name, uint32_t template_index = 0) {
    sim::ObjectMessage m;
    m.op = op;
    m.minor = minor;
    m.state_index = index;
    m.state = state;
    m.header = sim::HeaderFields{std::move(name), index, 0, template_index};
    return m;
}

size_t page_reads_of(uint32_t index) {
    return std::count_if(sim::calls().begin(), sim::calls().end(), [&](const sim::Call &c) {
        return c.op == sim::Op::page && c.filter_index == index;
    });
}

uint32_t instances_of(uint32_t temp_idx) {
    fw_filter_temp_entry *t = fw_filter_temp_lookup(temp_idx);
    return t != nullptr ? t->n_inst : 0;
}

bool is_instance(uint32_t temp_idx, const char *name) {
    fw_filter_temp_entry *t = fw_filter_temp_lookup(temp_idx);
    return t != nullptr && fw_filter_inst_lookup(&t->instances, name) != nullptr;
}

class Gencfg : public ModuleOnRouter {
  protected:
    void SetUp() override {
        ModuleOnRouter::SetUp();
        ASSERT_EQ(bring_up(gencfg_platform(), {}), 0);
        for (auto f : {filter("acl-in", 300, {"in-a", "in-b"}),
                       filter("acl-in-ge0", 301, {"ge0"}, kTemplate),
                       filter("acl-in-ge1", 302, {"ge1"}, kTemplate)}) {
            ASSERT_EQ(sim::add_filter(f, sim::Notify::no), "");
        }
        sim::clear_calls();
        serkad_capture_clear();
    }
    static void deliver(const sim::ObjectMessage &m) {
        sim::send_object(m);
        serkad_run_due_timers();
    }
};

TEST_F(Gencfg, TwoStageLifeTemplatesAndDeletesInOrder) {
    // Not yet consistent: entered without counters, index recorded, no template, no scan.
    deliver(object(IDL_OP_ADD, IDL_MINOR_FILTER, 300, 0, "acl-in"));
    ASSERT_NE(fw_filter_lookup("acl-in"), nullptr);
    EXPECT_EQ(stored_counters("acl-in"), Names{});
    ASSERT_NE(fw_filter_id2name_lookup(300), nullptr);
    EXPECT_STREQ(fw_filter_id2name_lookup(300)->name, "acl-in");
    EXPECT_EQ(fw_filter_temp_first(), nullptr);
    EXPECT_EQ(page_reads_of(300), 0u);

    // Consistent, header without a name: found through the index map and learnt.
    deliver(object(IDL_OP_CHANGE, IDL_MINOR_FILTER_STATE, 300, 1, std::nullopt));
    EXPECT_EQ(stored_counters("acl-in"), (Names{"in-a", "in-b"}));

    // An instance of a template: entered, recorded under the template, scanned at once.
    deliver(object(IDL_OP_ADD, IDL_MINOR_FILTER, 301, 0, "acl-in-ge0", kTemplate));
    EXPECT_EQ(stored_counters("acl-in-ge0"), Names{"ge0"});
    EXPECT_TRUE(is_instance(kTemplate, "acl-in-ge0"));
    EXPECT_EQ(fw_filter_temp_lookup(kTemplate)->n_inst, 1u);

    // An add about the template's own index is a dynamic filter's, template or not.
    deliver(object(IDL_OP_ADD, IDL_MINOR_FILTER, kTemplate, 0, "tmpl"));
    EXPECT_EQ(
        serkad::traces_containing("fw_async_callback_gencfg: Dynamic filter with index 5000000"),
        1u);
    EXPECT_EQ(fw_filter_lookup("tmpl"), nullptr);

    // A second instance whose filter then leaves the store.
    deliver(object(IDL_OP_ADD, IDL_MINOR_FILTER, 302, 0, "acl-in-ge1", kTemplate));
    EXPECT_EQ(instances_of(kTemplate), 2u);
    fw_filter_delete(fw_filter_lookup("acl-in-ge1"));

    // Consistent template: instances re-learnt from their own index; the orphan goes.
    ASSERT_EQ(sim::change_filter(301, {sim::counter("ge0-new", {5, 320})}, sim::Notify::no), "");
    deliver(object(IDL_OP_CHANGE, IDL_MINOR_FILTER_STATE, kTemplate, 1, std::nullopt));
    EXPECT_EQ(stored_counters("acl-in-ge0"), Names{"ge0-new"});
    EXPECT_EQ(serkad::traces_containing("fw_instance_counter_scan: Refresh Instance Filter "
                                        "acl-in-ge0 for filter_index 301"),
              1u);
    EXPECT_EQ(serkad::traces_containing("fw_instance_counter_scan: Identified to Del Instance "
                                        "Filter acl-in-ge1 for filter_index 302"),
              1u);
    EXPECT_FALSE(is_instance(kTemplate, "acl-in-ge1"));
    EXPECT_EQ(instances_of(kTemplate), 1u);

    // A delete with the state's minor type is traced and changes nothing.
    deliver(object(IDL_OP_DELETE, IDL_MINOR_FILTER_STATE, 301, 0, "acl-in-ge0"));
    EXPECT_EQ(serkad::traces_containing("fw_async_callback_gencfg: Other object with minor type "
                                        "23 for filter acl-in-ge0"),
              1u);
    EXPECT_NE(fw_filter_lookup("acl-in-ge0"), nullptr);

    // Deleting the template drops its instance records; the instance filters stay.
    deliver(object(IDL_OP_DELETE, IDL_MINOR_FILTER, kTemplate, 0, std::nullopt));
    EXPECT_EQ(fw_filter_temp_lookup(kTemplate), nullptr);
    EXPECT_EQ(stored_counters("acl-in-ge0"), Names{"ge0-new"});

    // The instance comes back, then its delete removes counters, filter, index and instance,
    // and the template with its last instance.
    deliver(object(IDL_OP_CHANGE, IDL_MINOR_FILTER, 301, 0, "acl-in-ge0", kTemplate));
    ASSERT_TRUE(is_instance(kTemplate, "acl-in-ge0"));
    deliver(object(IDL_OP_DELETE, IDL_MINOR_FILTER, 301, 0, "acl-in-ge0"));
    EXPECT_EQ(fw_filter_lookup("acl-in-ge0"), nullptr);
    EXPECT_EQ(fw_filter_id2name_lookup(301), nullptr);
    EXPECT_EQ(fw_filter_temp_lookup(kTemplate), nullptr);
    EXPECT_EQ(stored_counters("acl-in"), (Names{"in-a", "in-b"}));
}

TEST_F(Gencfg, MessageFilterAndScreening) {
    sim::Stats before = sim::stats();
    sim::ObjectMessage foreign = object(IDL_OP_ADD, IDL_MINOR_FILTER, 300, 0, "acl-in");
    foreign.major = 16;
    deliver(foreign);                                   // refused by the filter
    deliver(object(IDL_OP_ADD, 22, 300, 0, "acl-in"));  // refused by the filter
    EXPECT_EQ(sim::stats().notifications_filtered - before.notifications_filtered, 2u);
    EXPECT_EQ(fw_filter_lookup("acl-in"), nullptr);

    deliver(object(IDL_OP_ADD, IDL_MINOR_FILTER, 70000, 0, "dyn"));  // dynamic, no template
    deliver(object(IDL_OP_ADD, IDL_MINOR_FILTER, 0, 0, "zero"));     // index 0
    sim::ObjectMessage corrupt = object(IDL_OP_ADD, IDL_MINOR_FILTER, 300, 0, "acl-in");
    corrupt.corrupt_blob = true;
    deliver(corrupt);
    sim::ObjectMessage stateless = object(IDL_OP_ADD, IDL_MINOR_FILTER, 300, 0, "acl-in");
    stateless.has_state = false;
    deliver(stateless);
    EXPECT_EQ(stored_filters(), Names{});
    for (const char *line : {"fw_async_callback_gencfg: Dynamic filter with index 70000",
                             "fw_async_callback_gencfg: Invalid filter index: 0",
                             "fw_async_callback_gencfg: dfwfhm decode error: ",
                             "fw_async_callback_gencfg: decode_msg is not present"}) {
        EXPECT_EQ(serkad::traces_containing(line), 1u) << line;
    }

    // Consistent for a filter never entered: nothing.
    deliver(object(IDL_OP_CHANGE, IDL_MINOR_FILTER_STATE, 300, 1, std::nullopt));
    EXPECT_EQ(stored_filters(), Names{});
}

TEST_F(Gencfg, RouterChangesArriveAsTheTwoStages) {
    ASSERT_EQ(sim::add_filter(filter("edge", 400, {"e1", "e2"}, kTemplate), sim::Notify::yes), "");
    serkad_run_due_timers();
    EXPECT_TRUE(is_instance(kTemplate, "edge"));
    run_for(1);
    EXPECT_EQ(stored_counters("edge"), (Names{"e1", "e2"}));
    ASSERT_EQ(sim::delete_filter(400), "");
    run_for(1);
    EXPECT_EQ(fw_filter_lookup("edge"), nullptr);
    EXPECT_EQ(fw_filter_temp_lookup(kTemplate), nullptr);
    EXPECT_EQ(fw_filter_id2name_lookup(400), nullptr);
}

TEST_F(ModuleOnRouter, WhatNotificationsEnteredBeforeTheForwardingPlaneCameUpIsReleased) {
    sim::Profile profile;
    profile.platform = gencfg_platform();
    profile.filters = {filter("acl-in-ge0", 301, {"ge0"}, kTemplate)};
    ASSERT_EQ(sim::start(profile), "");
    mib_fw_init();
    handle_ = ducolib_open(DUCOLIB_OPEN_FW);
    ASSERT_EQ(serkad_fire_gen_request(11, handle_), 0);
    sim::send_object(object(IDL_OP_ADD, IDL_MINOR_FILTER, 301, 0, "acl-in-ge0", kTemplate));
    serkad_run_due_timers();
    ASSERT_NE(fw_filter_lookup("acl-in-ge0"), nullptr);
    ASSERT_TRUE(is_instance(kTemplate, "acl-in-ge0"));

    // Start-up begins from empty maps and learns the store anew; nothing of before is lost.
    ASSERT_EQ(serkad_fire_pfeup(), 1);
    EXPECT_EQ(fw_filter_temp_first(), nullptr);
    EXPECT_EQ(fw_filter_id2name_lookup(301), nullptr);
    EXPECT_EQ(stored_filters(), Names{"acl-in-ge0"});
    EXPECT_EQ(stored_counters("acl-in-ge0"), Names{"ge0"});
}

}  // namespace
}  // namespace notify_test
