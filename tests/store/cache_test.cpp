// The counter value cache: sums of both sources, fields by type and kind, request checks.
#include "store_fixture.h"

namespace store_test {
namespace {

// Feeds hand-made local and remote lists to save_fw_data and checks which fields of the stored
// counters they end up in. SetUp adds one filter, and save points ptrs_ at the requested counter,
// builds the lists and passes later_, whose seconds become cached_at when values are stored. The
// return value counts entry positions gone through, so it can be nonzero although nothing was
// cached. The product model and the enhanced-policer settings, chosen per test, decide where
// policer entries land.
class Cache : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The names h and g are listed twice because each becomes two stored counters, looked up
        // below as types 4 and 5. The others are found once: c as 2, p as 3 and t as 5.
        filter_ = add("f", 1,
                      {entry("c", DFW_TYPE_COUNTER), entry("p", DFW_TYPE_POLICER),
                       entry("h", DFW_TYPE_HPOLICER), entry("h", DFW_TYPE_HPOLICER),
                       entry("g", DFW_TYPE_HPOLICER), entry("g", DFW_TYPE_HPOLICER),
                       entry("t", DFW_TYPE_TYPE4)});
        ASSERT_NE(filter_, nullptr);
        ptrs_.filter = filter_;
    }
    /* save_fw_data of a read of counter `cname` with this type. */
    uint32_t save(const char *cname, uint16_t mib_type, uint16_t type,
                  const std::vector<Entry> *local, const std::vector<Entry> *remote) {
        // The stored type is numbered differently from the type of the read: a policer is looked
        // up as 3 but read as DFW_TYPE_POLICER. A null vector stands for a source without a list,
        // an empty one for a list without entries.
        ptrs_.counter = counter(filter_, cname, mib_type);
        return save_fw_data(&ptrs_, "f", cname, type, local ? list(1, *local) : nullptr,
                            remote ? list(1, *remote) : nullptr, &later_);
    }
    fw_filter_entry *filter_ = nullptr;
    fw_ptrs ptrs_{};
    serkad_time_t later_{kNowSec + 30, 500};
};

// The two flags choose between a null list and a real one, which an empty vector alone could not
// express.
struct SumCase {
    const char *id;
    std::vector<Entry> local;
    std::vector<Entry> remote;
    bool has_local, has_remote;
    uint64_t pkts, bytes;
};

class CacheSums : public Cache, public testing::WithParamInterface<SumCase> {};

TEST_P(CacheSums, SumsBothSources) {
    const SumCase &c = GetParam();
    // One position is counted whether one source or both supply it, so the result is 1 in the
    // cases with two lists as well.
    EXPECT_EQ(save("c", 2, DFW_TYPE_COUNTER, c.has_local ? &c.local : nullptr,
                   c.has_remote ? &c.remote : nullptr),
              1u);
    fw_counter_entry *ctr = counter(filter_, "c", 2);
    EXPECT_EQ(ctr->pkts, c.pkts);
    EXPECT_EQ(ctr->bytes, c.bytes);
    EXPECT_EQ(ctr->cached_at, kNowSec + 30);
}

// Sums wrap modulo 2^64: in the first case below kMax + 2 gives 1 packet and kMax + 3 gives 2
// bytes.
constexpr uint64_t kMax = UINT64_MAX;
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheSums,
    testing::Values(
        SumCase{"wraps", {entry("c", 0, kMax, kMax)}, {entry("c", 0, 2, 3)}, true, true, 1, 2},
        SumCase{"remote_only", {}, {entry("c", 0, 5, 6)}, false, true, 5, 6},
        SumCase{"local_only", {entry("c", 0, 7, 8)}, {}, true, false, 7, 8},
        SumCase{"both", {entry("c", 0, 3, 30)}, {entry("c", 0, 4, 40)}, true, true, 7, 70}),
    [](const testing::TestParamInfo<SumCase> &i) { return std::string(i.param.id); });

TEST_F(Cache, BothListsEmptyCacheNothing) {
    std::vector<Entry> none;
    EXPECT_EQ(save("c", 2, DFW_TYPE_COUNTER, &none, &none), 0u);
    EXPECT_EQ(counter(filter_, "c", 2)->cached_at, 0u);
    // A null pointer set and one without a filter both give 0, the same as having no entries.
    EXPECT_EQ(save_fw_data(nullptr, "f", "c", 0, nullptr, nullptr, &later_), 0u);
    fw_ptrs no_filter{};
    EXPECT_EQ(save_fw_data(&no_filter, "f", "c", 0, list(1, none), nullptr, &later_), 0u);
}

struct MismatchCase {
    const char *id;
    Entry received;
};

class CacheMismatch : public Cache, public testing::WithParamInterface<MismatchCase> {};

TEST_P(CacheMismatch, SingleEntryForAnotherCounterIsNotCached) {
    std::vector<Entry> remote{GetParam().received};
    // The entry is counted as gone through, although its values are refused and cached_at stays 0.
    EXPECT_EQ(save("c", 2, DFW_TYPE_COUNTER, nullptr, &remote), 1u);
    fw_counter_entry *c = counter(filter_, "c", 2);
    EXPECT_EQ(c->pkts, 0u);
    EXPECT_EQ(c->cached_at, 0u);
    EXPECT_EQ(traces("save_fw_data: mismatched data, requested filter f, counter c, type: 0, "
                     "received counter: " +
                     remote[0].name + ", type: " + std::to_string(remote[0].type)),
              1u);
}

// The name cc begins with the requested c, so the comparison has to cover the whole name and not a
// prefix.
INSTANTIATE_TEST_SUITE_P(Cases, CacheMismatch,
                         testing::Values(MismatchCase{"other_name", entry("d", 0, 9)},
                                         MismatchCase{"other_type", entry("c", 1, 9)},
                                         MismatchCase{"longer_name", entry("cc", 0, 9)}),
                         [](const testing::TestParamInfo<MismatchCase> &i) {
                             return std::string(i.param.id);
                         });

TEST_F(Cache, EnhancedPolicerReadFillsAllThreeKinds) {
    serkad_set_enhanced_policer_configured(1);
    mib_fw_params = 1;
    std::vector<Entry> remote{entry("p", 1, 10, 100, 0), entry("p", 1, 20, 200, 1),
                              entry("p", 1, 30, 300, 2)};
    EXPECT_EQ(save("p", 3, DFW_TYPE_POLICER, nullptr, &remote), 3u);
    fw_counter_entry *p = counter(filter_, "p", 3);
    EXPECT_EQ(fw_counter_policer(p)->outspec_pkts, 10u);
    EXPECT_EQ(fw_counter_policer(p)->outspec_bytes, 100u);
    EXPECT_EQ(p->pkts, 10u);
    EXPECT_EQ(p->bytes, 100u);
    EXPECT_EQ(fw_counter_policer(p)->offered_pkts, 20u);
    EXPECT_EQ(fw_counter_policer(p)->offered_bytes, 200u);
    EXPECT_EQ(fw_counter_policer(p)->tx_pkts, 30u);
    EXPECT_EQ(fw_counter_policer(p)->tx_bytes, 300u);
    EXPECT_EQ(p->cached_at, kNowSec + 30);
    EXPECT_EQ(traces("cache_counter_data: saved data for counter p, type :1, pkts: 10, bytes: "
                     "100 ipkts: 20 ibytes: 200"),
              2u)
        << "kinds 1 and 2 trace the values after them";
}

TEST_F(Cache, EnhancedPolicerBySupportedModel) {
    serkad_set_enhanced_policer_configured(1);
    serkad_set_product(1102, nullptr);
    std::vector<Entry> remote{entry("p", 1, 1, 1, 2), entry("p", 1, 2, 2, 1)};
    save("p", 3, DFW_TYPE_POLICER, nullptr, &remote);
    EXPECT_EQ(fw_counter_policer(counter(filter_, "p", 3))->tx_pkts, 1u);
    EXPECT_EQ(fw_counter_policer(counter(filter_, "p", 3))->offered_pkts, 2u);
}

TEST_F(Cache, EnhancedKindOutOfRangeChangesOnlyTheType) {
    serkad_set_enhanced_policer_configured(1);
    mib_fw_params = 1;
    fw_counter_entry *p = counter(filter_, "p", 3);
    // Starts from a value no read in this test uses, so that the change of type can be seen. Kind
    // 3 lies outside 0 to 2, so no counts or cache time are stored.
    p->cntr_type = 9;
    std::vector<Entry> remote{entry("p", 1, 5, 5, 3)};
    save("p", 3, DFW_TYPE_POLICER, nullptr, &remote);
    EXPECT_EQ(p->cntr_type, DFW_TYPE_POLICER);
    EXPECT_EQ(p->pkts, 0u);
    EXPECT_EQ(p->cached_at, 0u);
}

TEST_F(Cache, PolicerWithoutEnhancedStatisticsIsPlain) {
    mib_fw_params = 1; /* enhanced policers not configured */
    std::vector<Entry> remote{entry("p", 1, 10, 100, 0), entry("p", 1, 20, 200, 1),
                              entry("p", 1, 30, 300, 2)};
    save("p", 3, DFW_TYPE_POLICER, nullptr, &remote);
    fw_counter_entry *p = counter(filter_, "p", 3);
    EXPECT_EQ(p->pkts, 30u) << "the last entry's values";
    EXPECT_EQ(p->bytes, 300u);
    EXPECT_EQ(p->policer, nullptr) << "plain counts need no policer record";
}

TEST_F(Cache, HierarchicalPremiumOnPolicerStatsModel) {
    serkad_set_product(1000, nullptr);
    std::vector<Entry> remote{entry("t", 4, 6, 60, 1)};
    save("t", 5, DFW_TYPE_TYPE4, nullptr, &remote);
    fw_counter_entry *t = counter(filter_, "t", 5);
    EXPECT_EQ(fw_counter_policer(t)->offered_pkts, 6u);
    EXPECT_EQ(fw_counter_policer(t)->offered_bytes, 60u);
    EXPECT_EQ(t->pkts, 0u);
    EXPECT_EQ(traces("cache_counter_data: Hpol_pre saved data for counter t, type :4, pkts: 6, "
                     "bytes: 60 "),
              1u);
}

TEST_F(Cache, HierarchicalPairsLandOnTypesFourAndFive) {
    serkad_set_product(1000, nullptr);
    std::vector<Entry> remote{entry("g", 2, 1, 1, 0), entry("g", 2, 2, 2, 1),
                              entry("h", 2, 3, 3, 0), entry("h", 2, 4, 4, 1)};
    EXPECT_EQ(save("h", 4, DFW_TYPE_HPOLICER, nullptr, &remote), 4u);
    EXPECT_EQ(fw_counter_policer(counter(filter_, "g", 4))->outspec_pkts, 1u);
    EXPECT_EQ(fw_counter_policer(counter(filter_, "g", 5))->offered_pkts, 2u);
    EXPECT_EQ(counter(filter_, "h", 4)->pkts, 3u);
    EXPECT_EQ(fw_counter_policer(counter(filter_, "h", 5))->offered_pkts, 4u);
    EXPECT_EQ(counter(filter_, "h", 5)->pkts, 0u);
    EXPECT_EQ(traces("Hpol_aggr saved data"), 2u);
}

TEST_F(Cache, SeedingWithoutNameTracesTheKey) {
    fw_counter_entry *t = counter(filter_, "t", 5);
    uint8_t raw[DFW_CNTR_STATS_SIZE];
    encode_entry(entry("ignored", 4, 3, 4), raw);
    t->cached_at = 7;
    // With no requested name, the entry's own name is not compared, and the trace takes name and
    // type from the stored counter: t and 5. The cache time drops from 7 to 0 although later_ is
    // passed, while the counts are stored.
    cache_counter_data(t, nullptr, DFW_TYPE_TYPE4, raw, nullptr, &later_);
    EXPECT_EQ(t->cached_at, 0u);
    EXPECT_EQ(t->pkts, 3u);
    EXPECT_EQ(traces("cache_counter_data: saved data for counter t, type :5, pkts: 3, bytes: 4 "
                     "ipkts: 0 ibytes: 0"),
              1u);
    cache_counter_data(nullptr, "x", 0, raw, nullptr, &later_); /* nothing to do */
}

TEST_F(Cache, UnpackFailures) {
    ptrs_.counter = counter(filter_, "c", 2);
    ducolib_msg_list_t *good = list(1, {entry("c", 0, 5, 5)});
    // The local list is good and holds 5 packets, but the failing remote one makes the whole save
    // return 0 with nothing stored.
    EXPECT_EQ(save_fw_data(&ptrs_, "f", "c", 0, good, failing_list(1, ENOMEM), &later_), 0u);
    EXPECT_EQ(traces("get remote firewall counter list return code for f: " +
                     std::string(strerror(ENOMEM))),
              1u);
    EXPECT_EQ(ptrs_.counter->pkts, 0u) << "a remote failure abandons the save";

    EXPECT_EQ(save_fw_data(&ptrs_, "f", "c", 0, failing_list(1, EAGAIN),
                           list(1, {entry("c", 0, 5, 5)}), &later_),
              1u);
    EXPECT_EQ(traces("get local firewall counter list return code for f: " +
                     std::string(strerror(EAGAIN))),
              1u);
    EXPECT_EQ(ptrs_.counter->pkts, 5u) << "a local failure goes on with the remote entries";
}

TEST_F(Cache, ListsOfDifferentLengths) {
    /* The count comes from the local list; the shorter remote list is never read past. */
    std::vector<Entry> local{entry("g", 2, 1, 1, 0), entry("g", 2, 2, 2, 1),
                             entry("h", 2, 3, 3, 0)};
    std::vector<Entry> remote{entry("g", 2, 10, 10, 0)};
    // Position 0 has both sources, 1 + 10 = 11; positions 1 and 2 have local values alone, 2 and
    // 3. This test sets no product model, and subtype 1 lands in the plain fields of the type 5
    // counter.
    EXPECT_EQ(save("g", 4, DFW_TYPE_HPOLICER, &local, &remote), 3u);
    EXPECT_EQ(counter(filter_, "g", 4)->pkts, 11u);
    EXPECT_EQ(counter(filter_, "g", 5)->pkts, 2u);
    EXPECT_EQ(counter(filter_, "h", 4)->pkts, 3u);

    /* A longer remote list: names past the local entries come from the remote ones. */
    std::vector<Entry> local2{entry("g", 2, 1, 1, 0), entry("g", 2, 1, 1, 1)};
    std::vector<Entry> remote2{entry("g", 2, 1, 1, 0), entry("g", 2, 1, 1, 1),
                               entry("h", 2, 5, 5, 0), entry("h", 2, 6, 6, 1)};
    // The h entries sit at positions 2 and 3 of the remote list, past the two that are gone
    // through, so h keeps the 3 from the first save instead of taking 5.
    EXPECT_EQ(save("g", 4, DFW_TYPE_HPOLICER, &local2, &remote2), 2u);
    EXPECT_EQ(counter(filter_, "h", 4)->pkts, 3u) << "count from the local list: 2 positions";
}

}  // namespace
}  // namespace store_test
