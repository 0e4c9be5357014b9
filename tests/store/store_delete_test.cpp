// Deletion of counters, legacy entries and filters.
#include "store_fixture.h"

namespace store_test {
namespace {

// Counters that differ only in type share one legacy entry, with one slot per type. The entry must
// outlive the first deletion, since the other counter still points to it, and must go with the
// second.
TEST_F(StoreTest, LegacyEntrySharedByTwoTypesGoesWithTheLast) {
    fw_filter_entry *f = add("f", 1, {entry("c", DFW_TYPE_COUNTER), entry("c", DFW_TYPE_POLICER)});
    ASSERT_NE(f, nullptr);
    fw_counter_entry *plain = counter(f, "c", 2);
    fw_counter_entry *pol = counter(f, "c", 3);
    fw_counter_index_old_entry *old = plain->old_entry;
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(pol->old_entry, old);
    EXPECT_EQ(old->counters[0], plain);
    EXPECT_EQ(old->counters[1], pol);

    // Only the slot of the deleted counter is cleared. The legacy entry would otherwise keep a
    // pointer to released memory.
    fw_counter_delete(f, plain);
    EXPECT_EQ(fw_counter_index_old_first(), old);
    EXPECT_EQ(old->counters[0], nullptr);
    EXPECT_EQ(old->counters[1], pol);
    EXPECT_EQ(f->ncounters, 1u);
    EXPECT_EQ(traces("fw_counter_delete: Deleting counter c of filter f with type as 2"), 1u);

    fw_counter_delete(f, pol);
    EXPECT_EQ(fw_counter_index_old_first(), nullptr);
    EXPECT_EQ(f->ncounters, 0u);
    EXPECT_EQ(fw_filter_lookup("f"), f) << "a filter without counters stays";
}

// The second filter, keep, shows that deletion stays within its own filter, in the filter tree,
// the index and the legacy view.
TEST_F(StoreTest, FilterDeleteTakesItsCounters) {
    ASSERT_NE(add("keep", 2, {entry("k", DFW_TYPE_COUNTER)}), nullptr);
    fw_filter_entry *f = add(
        "f", 1,
        {entry("a", DFW_TYPE_COUNTER), entry("b", DFW_TYPE_POLICER), entry("c", DFW_TYPE_TYPE4)});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fw_filter_count, 2);
    fw_filter_delete(f);
    EXPECT_EQ(fw_filter_count, 1);
    EXPECT_EQ(fw_filter_lookup("f"), nullptr);
    EXPECT_EQ(fw_filter_lookup_index(1), nullptr);
    // The text leaves out the counter's name and so matches one trace per counter. Three means a,
    // b and c, and a fourth would be the counter of keep.
    EXPECT_EQ(traces("fw_counter_delete: Deleting counter"), 3u);
    EXPECT_EQ(traces("fw_filter_delete: Deleting filter f with index 1"), 1u);
    ASSERT_NE(fw_counter_index_old_first(), nullptr);
    EXPECT_EQ(fw_counter_index_old_first()->filter, fw_filter_lookup("keep"));
}

// Null arguments are ignored, so cleanup code may call these functions without checking first. The
// counts at the end prove that the real filter and its counter weren't touched.
TEST_F(StoreTest, DeletionsOfNothingDoNothing) {
    fw_filter_entry *f = add("f", 1, {entry("a", DFW_TYPE_COUNTER)});
    fw_filter_delete(nullptr);
    fw_counter_delete(nullptr, counter(f, "a", 2));
    fw_counter_delete(f, nullptr);
    fw_filter_index_counters_delete(nullptr, 1, 1);
    fw_filter_entry_free(nullptr);
    EXPECT_EQ(f->ncounters, 1u);
    EXPECT_EQ(fw_filter_count, 1);
}

// Two pages under different indexes feed one filter, so in key order the counters alternate
// between index 1 and 2. Deleting by index has to step over the survivors during its walk.
TEST_F(StoreTest, IndexCountersDelete) {
    fw_filter_entry *f = add("f", 1, {entry("a", DFW_TYPE_COUNTER), entry("c", DFW_TYPE_COUNTER)});
    ASSERT_NE(add("f", 2, {entry("b", DFW_TYPE_COUNTER), entry("d", DFW_TYPE_COUNTER)}), nullptr);
    ASSERT_EQ(f->ncounters, 4u);

    // The flag is set, yet the filter stays because it still has counters.
    fw_filter_index_counters_delete(f, 9, 1);
    EXPECT_EQ(f->ncounters, 4u) << "no counter of index 9";

    fw_filter_index_counters_delete(f, 1, 1);
    EXPECT_EQ(counter_names(f), (std::vector<std::string>{"b/2", "d/2"}));
    EXPECT_EQ(fw_filter_lookup("f"), f) << "counters of index 2 remain";

    fw_filter_index_counters_delete(f, 2, 0);
    EXPECT_EQ(f->ncounters, 0u);
    EXPECT_EQ(fw_filter_lookup("f"), f) << "flag clear keeps the empty filter";

    // No counter has index 7. The flag alone decides here, because the filter is already empty
    // when the call is made.
    fw_filter_index_counters_delete(f, 7, 1);
    EXPECT_EQ(fw_filter_lookup("f"), nullptr) << "flag set deletes the empty filter";
    EXPECT_EQ(fw_filter_count, 0);
}

// Taking the node out by hand makes the later removal fail. The counter must still leave the
// legacy view, lower the count and be released, which the allocation check in TearDown confirms.
TEST_F(StoreTest, CounterMissingFromItsTreeIsReportedAndReleased) {
    fw_filter_entry *f = add("f", 1, {entry("a", DFW_TYPE_COUNTER)});
    fw_counter_entry *a = counter(f, "a", 2);
    ASSERT_TRUE(patricia_delete(&f->counters, &a->node));
    fw_counter_delete(f, a);
    EXPECT_EQ(events("SNMP_PATRICIA_ERROR: fw_counter_delete: patricia delete failure"), 1u);
    EXPECT_EQ(f->ncounters, 0u);
    EXPECT_EQ(fw_counter_index_old_first(), nullptr);
}

// Once out of the tree the filter can't be reached by TearDown's walk, so this call is the last
// chance to release it, its counter and its index entry.
TEST_F(StoreTest, FilterMissingFromItsTreeIsReportedAndReleased) {
    fw_filter_entry *f = add("f", 1, {entry("a", DFW_TYPE_COUNTER)});
    ASSERT_TRUE(patricia_delete(&fw_filter_root, &f->node));
    fw_filter_delete(f);
    EXPECT_EQ(events("SNMP_PATRICIA_ERROR: fw_filter_delete: patricia delete failure"), 1u);
    EXPECT_EQ(fw_filter_count, 0);
    EXPECT_EQ(fw_filter_lookup_index(1), nullptr);
}

}  // namespace
}  // namespace store_test
