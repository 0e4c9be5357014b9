// Templates, instances and the index-to-name map.
#include <gtest/gtest.h>

#include <string>

#include "fw_module.h"
#include "serkad_host.h"

namespace {

class TemplateMaps : public ::testing::Test {
  protected:
    void SetUp() override {
        serkad_host_reset();
        zurn_blocks_ = serkad_zurn_live_blocks(-1);
        fw_filter_temp_trees_init();
    }
    void TearDown() override {
        fw_filter_temp_trees_release();
        EXPECT_EQ(serkad_zurn_live_blocks(-1), zurn_blocks_);
    }
    static uint32_t instances_of(uint32_t temp_idx) {
        fw_filter_temp_entry *t = fw_filter_temp_lookup(temp_idx);
        return t != nullptr ? t->n_inst : 0;
    }
    int64_t zurn_blocks_ = 0;
};

TEST_F(TemplateMaps, InstanceIndexChangeKeepsOneInstance) {
    fw_filter_instance_add(5000000, "acl-a", 100);
    fw_filter_instance_add(5000000, "acl-a", 120);
    fw_filter_temp_entry *t = fw_filter_temp_lookup(5000000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->n_inst, 1u);
    fw_filter_inst_entry *inst = fw_filter_inst_lookup(&t->instances, "acl-a");
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->index, 120u);
    EXPECT_STREQ(fw_filter_inst_name(inst), "acl-a");
    EXPECT_EQ(serkad::traces_containing("filter instance name to idx changed: acl-a : 120 with "
                                        "temp idx 5000000, num_inst 1"),
              1u);
}

TEST_F(TemplateMaps, DeletingTheOnlyInstanceDeletesTheTemplate) {
    fw_filter_instance_add(5000000, "acl-a", 100);
    fw_filter_instance_delete(5000000, 100, "acl-a");
    EXPECT_EQ(fw_filter_temp_lookup(5000000), nullptr);
}

TEST_F(TemplateMaps, DeleteByNameWithoutTemplatePicksTheSmallestTemplate) {
    fw_filter_instance_add(6000000, "acl-a", 200);
    fw_filter_instance_add(5000000, "acl-a", 100);
    fw_filter_instance_add(5000000, "acl-b", 101);
    fw_filter_instance_delete(0, 0, "acl-a");
    EXPECT_EQ(instances_of(5000000), 1u);
    EXPECT_EQ(fw_filter_inst_lookup(&fw_filter_temp_lookup(5000000)->instances, "acl-a"), nullptr);
    EXPECT_EQ(instances_of(6000000), 1u);
}

TEST_F(TemplateMaps, DeletingAWholeTemplateFreesEveryInstance) {
    for (const char *name : {"i1", "i2", "i3"}) fw_filter_instance_add(5000000, name, 7);
    fw_filter_instance_delete(5000000, 0, nullptr);
    EXPECT_EQ(fw_filter_temp_lookup(5000000), nullptr);
    EXPECT_EQ(serkad::traces_containing("filter template idx 5000000 tree Deleted n_inst 0"), 1u);
}

TEST_F(TemplateMaps, UnknownInstanceIsTracedAndAnEmptyTemplateStillGoes) {
    fw_filter_instance_add(5000000, "acl-a", 100);
    fw_filter_instance_delete(5000000, 9, "nope");
    EXPECT_EQ(serkad::traces_containing(
                  "filter inst with idx 9[nope] not found in temp idx 5000000 tree"),
              1u);
    EXPECT_EQ(instances_of(5000000), 1u);
    fw_filter_instance_delete(5000000, 9, "missing-too");
    ASSERT_NE(fw_filter_temp_lookup(5000000), nullptr);  // still holds acl-a
    fw_filter_instance_delete(7000000, 1, "acl-a");
    EXPECT_EQ(serkad::traces_containing("filter template idx 7000000 not found"), 1u);
}

TEST_F(TemplateMaps, NameLimitIs127Characters) {
    const std::string ok(127, 'n'), too_long(128, 'n');
    fw_filter_instance_add(5000000, ok.c_str(), 1);
    fw_filter_instance_add(5000000, too_long.c_str(), 2);
    EXPECT_EQ(instances_of(5000000), 1u);
    EXPECT_NE(fw_filter_inst_lookup(&fw_filter_temp_lookup(5000000)->instances, ok.c_str()),
              nullptr);
    EXPECT_EQ(serkad::traces_containing("name too long"), 1u);
}

TEST_F(TemplateMaps, TooLongNameOfANewTemplateLeavesNoTemplate) {
    const std::string too_long(128, 'n');
    fw_filter_instance_add(5000000, too_long.c_str(), 2);
    EXPECT_EQ(fw_filter_temp_lookup(5000000), nullptr);
    EXPECT_EQ(serkad::traces_containing("name too long"), 1u);
}

TEST_F(TemplateMaps, InstanceTheTreeRefusesIsNeitherKeptNorCounted) {
    // A nameless instance is found by no lookup, so a second one collides in the tree.
    fw_filter_instance_add(5000000, nullptr, 1);
    fw_filter_instance_add(5000000, nullptr, 2);
    EXPECT_EQ(instances_of(5000000), 1u);
    EXPECT_EQ(serkad::events_containing(
                  "SNMP_PATRICIA_ERROR: fw_filter_instance_add: patricia add failure"),
              1u);
    // TearDown: the refused record was freed (low-arena blocks back at the baseline).
}

TEST_F(TemplateMaps, InstancesWalkShorterNamesFirst) {
    fw_filter_instance_add(5000000, "abc", 1);
    fw_filter_instance_add(5000000, "zz", 2);
    patroot *tree = &fw_filter_temp_lookup(5000000)->instances;
    auto *first = reinterpret_cast<fw_filter_inst_entry *>(patricia_find_next(tree, nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(fw_filter_inst_name(first), "zz");
}

TEST_F(TemplateMaps, Id2NameAddLookupDelete) {
    fw_filter_id2name_add(300, "acl-in");
    fw_filter_id2name_entry *e = fw_filter_id2name_lookup(300);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "acl-in");
    serkad_capture_clear();
    fw_filter_id2name_delete(301);  // no entry: silent
    EXPECT_EQ(serkad_capture_trace_count(), 0u);
    fw_filter_id2name_delete(300);
    EXPECT_EQ(fw_filter_id2name_lookup(300), nullptr);
    EXPECT_EQ(serkad::traces_containing("filter id2name 300 deleted"), 1u);
}

TEST_F(TemplateMaps, TemplatesWalkInNumericOrder) {
    for (uint32_t idx : {70000000u, 5000000u, 256u}) fw_filter_instance_add(idx, "x", 1);
    std::vector<uint32_t> seen;
    for (auto *t = fw_filter_temp_first(); t != nullptr; t = fw_filter_temp_next(t)) {
        seen.push_back(t->temp_idx);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{256u, 5000000u, 70000000u}));
}

}  // namespace
