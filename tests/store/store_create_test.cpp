// Creation of filters and counters from pages of counter statistics.
#include "store_fixture.h"

namespace store_test {
namespace {

// The count starts at -1 so that the 0 proves the call wrote it. With no list to supply an index,
// the argument 42 becomes the filter's index, and the filter exists without counters.
TEST_F(StoreTest, FilterWithoutListsTakesTheIndexArgument) {
    int32_t n = -1;
    fw_filter_entry *f = fw_filter_add(nullptr, nullptr, &n, &now_, 42, "plain", 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(f->index, 42u);
    EXPECT_EQ(f->ncounters, 0u);
    EXPECT_EQ(f->is_remote_only, 1);
    EXPECT_EQ(fw_filter_count, 1);
    EXPECT_EQ(filter_count_max, 1);
    EXPECT_EQ(traces("fw_filter_add: Adding filter plain with index 42"), 1u);
}

// Positions 0 to 2 have an entry in both lists, positions 3 and 4 only in the remote one, so this
// page covers both summing and taking a single side.
TEST_F(StoreTest, ThreeLocalFiveRemotePage) {
    std::vector<Entry> local, remote;
    for (int i = 0; i < 3; i++) {
        local.push_back(entry(std::string(1, char('a' + i)), DFW_TYPE_COUNTER, 1 + i, 100));
    }
    for (int i = 0; i < 5; i++) {
        remote.push_back(entry(std::string(1, char('a' + i)), DFW_TYPE_COUNTER, 10 * (i + 1), 1));
    }
    ducolib_msg_list_t *l = list(7, local);
    ducolib_msg_list_t *r = list(9, remote);
    int32_t n = -1;
    // The indexes 7, 9 and 5 of the local list, the remote list and the call all differ, so the
    // checks can tell which one ends up in the filter and which in its counters.
    fw_filter_entry *f = fw_filter_add(l, r, &n, &now_, 5, "f", 0);
    ASSERT_NE(f, nullptr);
    // The count is the longer of the two lists, max(3, 5) = 5, not the sum.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(f->index, 7u) << "the local list's index wins";
    EXPECT_EQ(f->ncounters, 5u);
    EXPECT_EQ(
        traces("fw_filter_add: n_remote_cntrs = 5, n_local_cntrs = 3, ncntrs = 5 for filter f"),
        1u);
    // Position 0 adds 1 + 10 packets and 100 + 1 bytes. Position 3 has no local entry and keeps
    // the remote 40 and 1.
    const uint64_t pkts[5] = {11, 22, 33, 40, 50};
    const uint64_t bytes[5] = {101, 101, 101, 1, 1};
    for (int i = 0; i < 5; i++) {
        fw_counter_entry *c = counter(f, std::string(1, char('a' + i)), 2);
        ASSERT_NE(c, nullptr) << i;
        EXPECT_EQ(c->pkts, pkts[i]) << i;
        EXPECT_EQ(c->bytes, bytes[i]) << i;
        EXPECT_EQ(c->cached_at, 0u) << "seeded values are stale";
        EXPECT_EQ(c->filter_index, 5u) << "the call's filter index";
        EXPECT_EQ(c->cntr_type, DFW_TYPE_COUNTER);
    }
}

// Entries are paired by position, not by name. The local name and type are used, the packets are
// still summed to 1 + 2 = 3, and no counter named rem appears.
TEST_F(StoreTest, LocalNamesThePositionWhenBothListsHaveIt) {
    fw_filter_entry *f =
        add("f", 1, {entry("loc", DFW_TYPE_COUNTER, 1)}, {entry("rem", DFW_TYPE_POLICER, 2)});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(counter_names(f), (std::vector<std::string>{"loc/2"}));
    EXPECT_EQ(counter(f, "loc", 2)->pkts, 3u);
}

TEST_F(StoreTest, HierarchicalPairsGetTypesFourAndFive) {
    fw_filter_entry *f =
        add("f", 1,
            {entry("p1", DFW_TYPE_HPOLICER, 1), entry("p1", DFW_TYPE_HPOLICER, 2),
             entry("p2", DFW_TYPE_HPOLICER, 3), entry("p2", DFW_TYPE_HPOLICER, 4)});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(counter_names(f), (std::vector<std::string>{"p1/4", "p1/5", "p2/4", "p2/5"}));
    EXPECT_EQ(counter(f, "p2", 5)->pkts, 4u);
    EXPECT_EQ(counter(f, "p1", 4)->old_entry, counter(f, "p1", 5)->old_entry);
    EXPECT_EQ(counter(f, "p1", 4)->old_entry->counters[2], counter(f, "p1", 4));
    EXPECT_EQ(counter(f, "p1", 4)->old_entry->counters[3], counter(f, "p1", 5));
}

TEST_F(StoreTest, SecondPageReseedsKnownCountersAndAddsNewOnes) {
    fw_filter_entry *f = add("f", 3, {entry("a", DFW_TYPE_COUNTER, 1)});
    ASSERT_NE(f, nullptr);
    fw_counter_entry *a = counter(f, "a", 2);
    // A non-zero stamp, so that the 0 seen after the second page can only come from the reseeding.
    a->cached_at = 99;
    int32_t n = -1;
    EXPECT_EQ(
        add("f", 4, {entry("a", DFW_TYPE_COUNTER, 8), entry("b", DFW_TYPE_COUNTER, 9)}, {}, &n), f);
    // The result counts the positions of the page, the already known counter included, not the
    // counters created.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(counter(f, "a", 2), a) << "not created again";
    // The seed replaces the old value: 8, not 1 + 8 = 9.
    EXPECT_EQ(a->pkts, 8u);
    EXPECT_EQ(a->cached_at, 0u);
    EXPECT_EQ(a->filter_index, 3u) << "keeps the index of its creation";
    EXPECT_EQ(counter(f, "b", 2)->filter_index, 4u);
    EXPECT_EQ(f->ncounters, 2u);
    EXPECT_EQ(f->index, 3u) << "a known filter keeps its index";
    EXPECT_EQ(fw_filter_count, 1);
}

// A page that can't be unpacked costs the whole filter, even one that was filled before. Callers
// must not keep using a filter pointer from an earlier page after such a call.
TEST_F(StoreTest, UnpackFailureDeletesTheFilter) {
    fw_filter_entry *f = add("f", 3, {entry("a", DFW_TYPE_COUNTER), entry("b", DFW_TYPE_POLICER)});
    ASSERT_NE(f, nullptr);
    int32_t n = -1;
    EXPECT_EQ(fw_filter_add(failing_list(3, ENOMEM), nullptr, &n, &now_, 3, "f", 0), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(fw_filter_lookup("f"), nullptr);
    EXPECT_EQ(fw_filter_count, 0);
    EXPECT_EQ(traces("fw_filter_add: No local & remote data available for filter f so exiting"),
              1u);
    // The legacy view being empty shows that the counters of the deleted filter were taken out
    // along with it.
    EXPECT_EQ(fw_counter_index_old_first(), nullptr);
}

// The remote list is unpacked before the local one and the later result replaces the earlier, so
// the outcome depends on which of the two fails.
TEST_F(StoreTest, OnlyTheLastUnpackingCounts) {
    /* A failing remote list followed by a good local one still creates the filter. */
    ducolib_msg_list_t *r = failing_list(3, EAGAIN);
    ducolib_msg_list_t *l = list(3, {entry("a", DFW_TYPE_COUNTER, 4)});
    int32_t n = -1;
    fw_filter_entry *f = fw_filter_add(l, r, &n, &now_, 3, "f", 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(n, 1);
    // The remote list failed and adds nothing, so the sum is the local 4 alone.
    EXPECT_EQ(counter(f, "a", 2)->pkts, 4u);
    /* A failing local list after a good remote one deletes it. */
    EXPECT_EQ(fw_filter_add(failing_list(3, EAGAIN), list(3, {entry("a", DFW_TYPE_COUNTER)}), &n,
                            &now_, 3, "f", 0),
              nullptr);
    EXPECT_EQ(fw_filter_lookup("f"), nullptr);
}

// An entry that must not become a counter, the product model under which that holds, and the trace
// that gives the reason.
struct SkipCase {
    const char *id;
    Entry skipped;
    uint16_t model;
    const char *trace;
};

class StoreSkip : public StoreTest, public testing::WithParamInterface<SkipCase> {};

// The skipped entry stands between two good ones, so the test also shows that skipping doesn't end
// the page: z is still created, and the count stays 3 with only two counters made.
TEST_P(StoreSkip, SkippedPositionStillCounts) {
    const SkipCase &c = GetParam();
    serkad_set_product(c.model, nullptr);
    int32_t n = -1;
    fw_filter_entry *f = add(
        "f", 1, {entry("a", DFW_TYPE_COUNTER), c.skipped, entry("z", DFW_TYPE_POLICER)}, {}, &n);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(counter_names(f), (std::vector<std::string>{"a/2", "z/3"}));
    EXPECT_EQ(traces(c.trace), 1u) << c.trace;
}

// The name bytes are filled in but the flag is 0, and the entry is then treated as if its name
// were empty.
Entry unnamed_flag() {
    Entry e = entry("named", DFW_TYPE_COUNTER);
    e.name_flag = 0;
    return e;
}

// Model 1000 keeps the TC rule out of the first three cases. The last case needs model 1300,
// because the same kind of name is kept under 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreSkip,
    testing::Values(
        SkipCase{"empty_name", entry("", DFW_TYPE_COUNTER), 1000,
                 "fw_counter_add: firewall counter add failure (empty counter name) type(0)"},
        SkipCase{"name_flag_0", unnamed_flag(), 1000,
                 "fw_counter_add: firewall counter add failure (empty counter name) type(0)"},
        SkipCase{"type3", entry("t3", 3), 1000,
                 "fw_counter_add: firewall counter add failure (unknown counter type) type(3)"},
        SkipCase{"tc_counter", entry("x_tc_cntr_y", DFW_TYPE_COUNTER), 1300,
                 ":TC counter values not adding  x_tc_cntr_y "}),
    [](const testing::TestParamInfo<SkipCase> &i) { return std::string(i.param.id); });

// The rule needs three things at once: a listed model, tc_cntr in the name and the plain counter
// type. Each filter here leaves out one of them, or meets them for one entry only.
TEST_F(StoreTest, TcCountersAreKeptOutsideTheListedModels) {
    serkad_set_product(1000, nullptr);
    fw_filter_entry *f =
        add("f", 1, {entry("tc_cntr", DFW_TYPE_COUNTER), entry("tc_cntr", DFW_TYPE_POLICER)});
    EXPECT_EQ(counter_names(f), (std::vector<std::string>{"tc_cntr/2", "tc_cntr/3"}));
    // Without a product record the model can't be matched, and the counter is kept.
    serkad_clear_product();
    fw_filter_entry *g = add("g", 2, {entry("tc_cntr", DFW_TYPE_COUNTER)});
    EXPECT_EQ(counter_names(g), (std::vector<std::string>{"tc_cntr/2"})) << "no product record";
    // Of two entries with the same name only the plain counter is dropped.
    serkad_set_product(1307, nullptr);
    fw_filter_entry *h =
        add("h", 3, {entry("tc_cntr", DFW_TYPE_COUNTER), entry("tc_cntr", DFW_TYPE_POLICER)});
    EXPECT_EQ(counter_names(h), (std::vector<std::string>{"tc_cntr/3"})) << "policers stay";
}

// filter_count_max is a high-water mark: deleting b takes the count from 2 to 1 and leaves the
// maximum at 2.
TEST_F(StoreTest, CountsAndRemoteOnlyFlag) {
    ASSERT_NE(add("a", 1, {}), nullptr);
    fw_filter_entry *b = add("b", 2, {});
    EXPECT_EQ(filter_count_max, 2);
    fw_filter_delete(b);
    EXPECT_EQ(fw_filter_count, 1);
    EXPECT_EQ(filter_count_max, 2);
    // The counter count is optional, and null is accepted for it. The filter is already known, so
    // this call only refreshes the flag.
    fw_filter_entry *a = fw_filter_add(nullptr, nullptr, nullptr, &now_, 1, "a", 1);
    EXPECT_EQ(a->is_remote_only, 1) << "set on every call";
    EXPECT_EQ(fw_filter_add(nullptr, nullptr, nullptr, &now_, 1, "a", 0)->is_remote_only, 0);
    // A null name is refused with a null result instead of an insist.
    EXPECT_EQ(fw_filter_add(nullptr, nullptr, nullptr, &now_, 1, nullptr, 0), nullptr);
}

}  // namespace
}  // namespace store_test
