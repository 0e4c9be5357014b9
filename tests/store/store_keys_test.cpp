// Keys, key order, lookups and walks of the store, the legacy view and the index by filter
// index.
#include <algorithm>
#include <map>
#include <random>

#include "store_fixture.h"

namespace store_test {
namespace {

// The tests fill the store through the fixture's add and check the same entries by several routes:
// length-prefixed keys, exact and successor lookups, full walks, the legacy view and the index by
// filter index. Key order is the common thread, since walks, successors and the filter chosen for
// a shared index all depend on it. Table-driven suites cover boundary names, while two seeded
// random tests compare the store with a simple model. Each test starts with an empty store, and
// one that bypasses normal deletion must release its entry itself before teardown checks the
// allocations.
struct KeyCase {
    const char *id;
    std::string name;
    uint16_t mib_type; /* counter keys only */
    int filter_len;    /* fw_filter_key_build's result */
    int counter_len;   /* fw_counter_key_build's result */
};

class StoreKeys : public StoreTest, public testing::WithParamInterface<KeyCase> {};

// A filter key is one length byte plus the name, and a counter key adds two type bytes, so a name
// of n characters gives n + 1 and n + 3 bytes. The empty name still builds keys, of 1 and 3 bytes.
TEST_P(StoreKeys, BuildsLengthPrefixedKeys) {
    const KeyCase &k = GetParam();
    uint8_t fkey[FW_FKEY_MAX];
    uint8_t ckey[FW_CKEY_MAX];
    ASSERT_EQ(fw_filter_key_build(k.name.c_str(), fkey, sizeof fkey), k.filter_len);
    ASSERT_EQ(fw_counter_key_build(k.name.c_str(), k.mib_type, ckey, sizeof ckey), k.counter_len);
    // A result of 0 means no key was built, as for the 128-character name, so the buffer is not
    // read then.
    if (k.filter_len > 0) {
        EXPECT_EQ(fkey[0], k.name.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(fkey + 1), k.name.size()), k.name);
    }
    if (k.counter_len > 0) {
        EXPECT_EQ(ckey[0], k.name.size());
        // The type follows the name with its high byte first: 0x0105 after "c1" puts 1 in byte 3
        // and 5 in byte 4. This keeps byte order and numeric order of types the same.
        EXPECT_EQ(ckey[k.name.size() + 1], k.mib_type >> 8);
        EXPECT_EQ(ckey[k.name.size() + 2], k.mib_type & 0xff);
    }
}

// 127 and 128 characters sit on either side of the name limit: the first gives keys of 128 and 130
// bytes, the second gives 0 from both builders.
INSTANTIATE_TEST_SUITE_P(Cases, StoreKeys,
                         testing::Values(KeyCase{"empty", "", 2, 1, 3},
                                         KeyCase{"short", "c1", 0x0105, 3, 5},
                                         KeyCase{"name127", name_of(127), 5, 128, 130},
                                         KeyCase{"name128", name_of(128), 5, 0, 0}),
                         [](const testing::TestParamInfo<KeyCase> &i) {
                             // The id becomes part of the test's name, so within a suite it must
                             // be unique and hold only letters, digits and underscores.
                             return std::string(i.param.id);
                         });

/* Walk order of filters (by name) or of one filter's counters (by entry). */
struct OrderCase {
    const char *id;
    // A case fills either filters or counters. When filters is not empty the counters are ignored,
    // so one case cannot test both orders.
    std::vector<std::string> filters;
    std::vector<Entry> counters;
    std::vector<std::string> order; /* filter names, or counters as "name/MIB type" */
};

class KeyOrder : public StoreTest, public testing::WithParamInterface<OrderCase> {};

TEST_P(KeyOrder, WalksInSnmpOrder) {
    const OrderCase &c = GetParam();
    if (!c.filters.empty()) {
        // Every filter gets index 1. Filters may share an index, and the walk depends on their
        // names alone.
        for (const std::string &n : c.filters) ASSERT_NE(add(n, 1, {}), nullptr) << n;
        EXPECT_EQ(filter_names(), c.order);
    } else {
        fw_filter_entry *f = add("f", 1, c.counters);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(counter_names(f), c.order);
    }
}

// The length byte is compared first, so "zz" (2) comes before "abc" (3), and "c1" with type 3
// before "c10" with type 2. The type decides only between equal names. Two hierarchical policer
// entries named "a" become two counters, the first with MIB type 4 and the second with 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyOrder,
    testing::Values(OrderCase{"zz_before_abc", {"abc", "zz"}, {}, {"zz", "abc"}},
                    OrderCase{"length_then_bytes",
                              {"abd", "zz", "b", "abc", "B"},
                              {},
                              {"B", "b", "zz", "abc", "abd"}},
                    OrderCase{
                        "high_bytes_unsigned", {"\xe9", "a", "\x7f"}, {}, {"a", "\x7f", "\xe9"}},
                    OrderCase{"c1_2_c1_3_c10_2",
                              {},
                              {entry("c10", DFW_TYPE_COUNTER), entry("c1", DFW_TYPE_POLICER),
                               entry("c1", DFW_TYPE_COUNTER)},
                              {"c1/2", "c1/3", "c10/2"}},
                    OrderCase{"name_then_type",
                              {},
                              {entry("c10", DFW_TYPE_COUNTER), entry("b", DFW_TYPE_TYPE4),
                               entry("c1", DFW_TYPE_POLICER), entry("a", DFW_TYPE_HPOLICER),
                               entry("a", DFW_TYPE_HPOLICER), entry("c1", DFW_TYPE_COUNTER)},
                              {"a/4", "a/5", "b/5", "c1/2", "c1/3", "c10/2"}}),
    [](const testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.id); });

/* Walks against a sorted model: random names (any byte but NUL) and types, keys compared as
 * unsigned byte strings of length byte, name and, for counters, the two type bytes. */
TEST_F(StoreTest, WalkOrderMatchesSortedKeys) {
    // The fixed seed makes every run use the same names, so a failure can be reproduced.
    std::mt19937 rng(7);
    auto random_name = [&rng]() {
        std::string n(1 + rng() % 6, ' ');
        // Bytes run from 1 to 255. NUL is left out because names reach the store's lookups as C
        // strings and would be cut there.
        for (char &ch : n) ch = static_cast<char>(1 + rng() % 255);
        return n;
    };
    auto key_of = [](const std::string &n, int type) {
        std::string k(1, static_cast<char>(n.size()));
        k += n;
        // A negative type asks for a filter key, which ends after the name. Counter types here are
        // below 256, so the high type byte is 0.
        if (type >= 0) k += std::string{'\0', static_cast<char>(type)};
        return k;
    };
    auto unsigned_less = [](const std::string &a, const std::string &b) {
        // The casts make the order independent of whether plain char is signed: 0xe9 must count as
        // 233 and sort after 0x7f, not as a negative number.
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
    };
    std::map<std::string, std::string, decltype(unsigned_less)> filters(unsigned_less);
    for (int i = 0; i < 300; i++) {
        std::string n = random_name();
        // A name drawn twice stays one element of the model, and adding it again must still return
        // a filter, so the store has to reuse the entry rather than hold a second one.
        filters.emplace(key_of(n, -1), n);
        ASSERT_NE(add(n, 1, {}), nullptr);
    }
    std::vector<std::string> want;
    for (auto &[key, name] : filters) want.push_back(name);
    EXPECT_EQ(filter_names(), want);

    const uint16_t types[] = {DFW_TYPE_COUNTER, DFW_TYPE_POLICER, DFW_TYPE_TYPE4};
    // Paired by position with the router types above: counter is MIB type 2, policer 3 and type 4
    // is 5. The page carries the router type, while the model's key needs the MIB type.
    const int mib[] = {2, 3, 5};
    std::vector<Entry> page;
    std::map<std::string, std::string, decltype(unsigned_less)> counters(unsigned_less);
    for (int i = 0; i < 200; i++) {
        std::string n = random_name();
        int t = static_cast<int>(rng() % 3);
        page.push_back(entry(n, types[t]));
        counters.emplace(key_of(n, mib[t]), n + "/" + std::to_string(mib[t]));
    }
    // The pointer is taken before the filter is added again with its page and is used afterwards,
    // so the test also relies on a second add keeping the existing entry at its address.
    fw_filter_entry *f = fw_filter_lookup(filters.begin()->second.c_str());
    ASSERT_NE(add(filters.begin()->second, 1, page), nullptr);
    want.clear();
    for (auto &[key, shown] : counters) want.push_back(shown);
    EXPECT_EQ(counter_names(f), want);
}

TEST_F(StoreTest, FilterLookupsAndNext) {
    for (const char *n : {"abc", "zz", "b", "abd"}) ASSERT_NE(add(n, 1, {}), nullptr);
    uint8_t key[FW_FKEY_MAX];
    uint16_t len = static_cast<uint16_t>(fw_filter_key_build("zz", key, sizeof key));
    // The stored order is b, zz, abc, abd. A last argument of 0 asks for the entry strictly after
    // the key, and 1 also accepts the key itself.
    EXPECT_STREQ(fw_filter_name(fw_filter_next_key(key, len, 0)), "abc");
    EXPECT_STREQ(fw_filter_name(fw_filter_next_key(key, len, 1)), "zz");
    // With length 0 the key bytes do not matter: both the successor and the exact lookup answer
    // the first filter, which is how a walk can start without a key.
    EXPECT_STREQ(fw_filter_name(fw_filter_next_key(key, 0, 0)), "b");
    EXPECT_STREQ(fw_filter_name(fw_filter_lookup_key(key, 0)), "b");
    EXPECT_EQ(fw_filter_lookup_key(key, len), fw_filter_lookup("zz"));
    len = static_cast<uint16_t>(fw_filter_key_build("abd", key, sizeof key));
    // "abd" is the last key, so its strict successor is null, which ends a walk.
    EXPECT_EQ(fw_filter_next_key(key, len, 0), nullptr);
    EXPECT_EQ(fw_filter_lookup(nullptr), nullptr);
    EXPECT_EQ(fw_filter_lookup("zzz"), nullptr);
}

TEST_F(StoreTest, CounterLookupsAndNext) {
    fw_filter_entry *f = add("f", 1,
                             {entry("c10", DFW_TYPE_COUNTER), entry("c1", DFW_TYPE_POLICER),
                              entry("c1", DFW_TYPE_COUNTER), entry("b", DFW_TYPE_TYPE4)});
    ASSERT_NE(f, nullptr);
    uint8_t key[FW_CKEY_MAX];
    uint16_t len = static_cast<uint16_t>(fw_counter_key_build("c1", 2, key, sizeof key));
    // The key order is b/5, c1/2, c1/3, c10/2, so the strict successor of c1/2 is the same name
    // with the next type, not the next name.
    EXPECT_EQ(fw_counter_next_key(&f->counters, key, len, 0), counter(f, "c1", 3));
    EXPECT_EQ(fw_counter_next_key(&f->counters, key, len, 1), counter(f, "c1", 2));
    EXPECT_EQ(fw_counter_lookup_key(&f->counters, key, 0), counter(f, "b", 5));
    // No key can be built for 128 characters, so the lookup answers null, just as it does for a
    // type the name does not have and for a null name.
    EXPECT_EQ(fw_counter_lookup_name(&f->counters, name_of(128).c_str(), 2), nullptr);
    EXPECT_EQ(fw_counter_lookup_name(&f->counters, "c1", 4), nullptr);
    EXPECT_EQ(fw_counter_lookup_name(&f->counters, nullptr, 2), nullptr);
}

TEST_F(StoreTest, NameLimits) {
    fw_filter_entry *f = add(name_of(127), 1, {entry(name_of(127, 'c'), DFW_TYPE_COUNTER)});
    ASSERT_NE(f, nullptr);
    // 127 name bytes and the length byte give 128, the longest filter key the tree holds.
    EXPECT_EQ(patricia_length(&f->node), 128);
    EXPECT_EQ(fw_filter_lookup(name_of(127).c_str()), f);
    EXPECT_EQ(std::string(fw_filter_name(f)), name_of(127));
    EXPECT_NE(counter(f, name_of(127, 'c'), 2), nullptr);

    // One character more is refused whole: null comes back, one trace names the filter, and the
    // count stays at the one filter added before.
    EXPECT_EQ(add(name_of(128), 2, {}), nullptr);
    EXPECT_EQ(traces("fw_filter_add: filter: " + name_of(128) + ", name too long"), 1u);
    EXPECT_EQ(fw_filter_lookup(name_of(128).c_str()), nullptr);
    EXPECT_EQ(fw_filter_count, 1);
}

TEST_F(StoreTest, ExternalToInternalType) {
    // The internal type is also the slot in a legacy entry's counters array: MIB type 2 uses slot
    // 0 and type 5 uses slot 4. Values outside 2 to 5 give 5.
    const std::map<uint16_t, uint16_t> expected{{2, 0}, {3, 1}, {4, 2}, {5, 4},
                                                {1, 5}, {6, 5}, {0, 5}};
    for (auto [mib, internal] : expected) {
        EXPECT_EQ(fw_counter_ext_type_to_int_type(mib), internal) << "MIB type " << mib;
    }
}

struct LegacyCase {
    const char *id;
    size_t filter_len;
    size_t counter_len;
    bool legacy;
};

class StoreLegacy : public StoreTest, public testing::WithParamInterface<LegacyCase> {};

// A legacy entry exists only when both names have at most 24 characters; 25 in either one is
// enough to leave old_entry null. The counter itself is stored in both cases.
TEST_P(StoreLegacy, LegacyEntryOnlyForShortNames) {
    const LegacyCase &c = GetParam();
    EXPECT_EQ(fw_counter_index_old_first(), nullptr);
    std::string fname = name_of(c.filter_len, 'f');
    std::string cname = name_of(c.counter_len, 'c');
    fw_filter_entry *f = add(fname, 1, {entry(cname, DFW_TYPE_COUNTER)});
    ASSERT_NE(f, nullptr);
    fw_counter_entry *ctr = counter(f, cname, 2);
    ASSERT_NE(ctr, nullptr) << "the counter tables still see it";
    EXPECT_EQ(ctr->old_entry != nullptr, c.legacy);
    if (!c.legacy) return;

    // A legacy key is the filter's length and name followed by the counter's length and name,
    // without a type. Two names of 24 characters make 24 + 24 + 2 = 50 bytes.
    uint8_t key[FW_OLD_KEY_MAX] = {};
    key[0] = static_cast<uint8_t>(c.filter_len);
    memcpy(key + 1, fname.data(), c.filter_len);
    key[c.filter_len + 1] = static_cast<uint8_t>(c.counter_len);
    memcpy(key + c.filter_len + 2, cname.data(), c.counter_len);
    uint16_t len = static_cast<uint16_t>(c.filter_len + c.counter_len + 2);
    fw_counter_index_old_entry *old = fw_counter_index_old_lookup_key(key, len);
    EXPECT_EQ(old, ctr->old_entry);
    EXPECT_EQ(fw_counter_index_old_first(), old);
    EXPECT_EQ(fw_counter_index_old_next_key(key, len, 1), old);
    // This is the only legacy entry, so the strict successor is null while the inclusive one above
    // finds it.
    EXPECT_EQ(fw_counter_index_old_next_key(key, len, 0), nullptr);
    EXPECT_EQ(old->filter, f);
    EXPECT_EQ(old->counters[0], ctr);
    ASSERT_EQ(patricia_length(&old->node), len);
    EXPECT_EQ(memcmp(old->key, key, len), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreLegacy,
    testing::Values(LegacyCase{"both24", 24, 24, true}, LegacyCase{"filter25", 25, 3, false},
                    LegacyCase{"counter25", 3, 25, false}, LegacyCase{"short", 1, 1, true}),
    [](const testing::TestParamInfo<LegacyCase> &i) { return std::string(i.param.id); });

// The key is well formed, filter "a" and counter "b", so the null answers come from the view being
// empty and not from a bad key.
TEST_F(StoreTest, LegacyLookupsBeforeAnyEntry) {
    uint8_t key[4] = {1, 'a', 1, 'b'};
    EXPECT_EQ(fw_counter_index_old_first(), nullptr);
    EXPECT_EQ(fw_counter_index_old_lookup_key(key, 4), nullptr);
    EXPECT_EQ(fw_counter_index_old_next_key(key, 4, 1), nullptr);
}

TEST_F(StoreTest, LegacyPointersTakeFirstFilledSlot) {
    fw_filter_entry *f = add(
        "f", 1,
        {entry("p", DFW_TYPE_TYPE4), entry("q", DFW_TYPE_POLICER), entry("q", DFW_TYPE_COUNTER)});
    ASSERT_NE(f, nullptr);
    fw_counter_entry *p = counter(f, "p", 5);
    ASSERT_NE(p, nullptr);
    fw_ptrs ptrs{};
    // A legacy entry can stand for several counters, so one must be picked. Here slots 0 to 3 are
    // empty, and the search has to go on to slot 4 instead of giving up at the first.
    fw_counter_index_old_init_ptrs(p->old_entry, &ptrs);
    EXPECT_EQ(ptrs.filter, f);
    EXPECT_EQ(ptrs.counter, p) << "slot 4 alone";

    fw_counter_entry *q2 = counter(f, "q", 2);
    // Legacy keys carry no type, so q/2 and q/3 share one entry. Slot order decides between them,
    // not arrival order: the policer came first in the page, yet the plain counter in slot 0 wins.
    ASSERT_EQ(q2->old_entry, counter(f, "q", 3)->old_entry);
    fw_counter_index_old_init_ptrs(q2->old_entry, &ptrs);
    EXPECT_EQ(ptrs.counter, q2) << "slot 0 before slot 1";
}

TEST_F(StoreTest, PolicerWalkSkipsPlainCounters) {
    fw_filter_entry *f = add("f", 1,
                             {entry("a", DFW_TYPE_COUNTER), entry("b", DFW_TYPE_POLICER),
                              entry("c", DFW_TYPE_COUNTER), entry("d", DFW_TYPE_COUNTER)});
    ASSERT_NE(f, nullptr);
    fw_counter_entry *b = counter(f, "b", 3);
    EXPECT_EQ(fw_counter_first_policer_entry(&f->counters), b);
    // The length 4 is the key of "b": one length byte, one name byte and two type bytes. Inclusive
    // search answers b itself; strict search passes over c and d and ends with null.
    EXPECT_EQ(fw_counter_next_policer_entry_key(&f->counters, b->ckey, 4, 1), b);
    EXPECT_EQ(fw_counter_next_policer_entry_key(&f->counters, b->ckey, 4, 0), nullptr);
    // A null key of length 0 starts from the beginning, but still skips the plain counter "a".
    EXPECT_EQ(fw_counter_next_policer_entry_key(&f->counters, nullptr, 0, 0), b);

    fw_filter_entry *plain = add("g", 2, {entry("a", DFW_TYPE_COUNTER)});
    EXPECT_EQ(fw_counter_first_policer_entry(&plain->counters), nullptr);
}

TEST_F(StoreTest, CounterComponentsFromKey) {
    // The second of two equal hierarchical policer entries gets type 5, so this decodes the
    // longest allowed name together with a type that differs from its twin's.
    fw_filter_entry *f = add(
        "f", 1,
        {entry(name_of(127, 'n'), DFW_TYPE_HPOLICER), entry(name_of(127, 'n'), DFW_TYPE_HPOLICER)});
    ASSERT_NE(f, nullptr);
    char *name = nullptr;
    uint16_t type = 0;
    ASSERT_EQ(fw_counter_components(counter(f, name_of(127, 'n'), 5), &name, &type), 0);
    EXPECT_EQ(std::string(name), name_of(127, 'n'));
    EXPECT_EQ(type, 5);

    fw_counter_entry keyless{};
    // On failure the result is 1 and both outputs are cleared, so the name and type left by the
    // earlier success cannot be mistaken for this counter's.
    EXPECT_EQ(fw_counter_components(&keyless, &name, &type), 1);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(type, 0);
    // A zero length byte is refused when decoding, although fw_counter_key_build does build such a
    // key for an empty name.
    uint8_t empty_key[3] = {0, 0, 2};
    keyless.ckey = empty_key;
    EXPECT_EQ(fw_counter_components(&keyless, &name, &type), 1);
    EXPECT_EQ(fw_counter_components(nullptr, &name, &type), 1);

    // The braces make one element of value 128, the length byte, and the resize then adds 128 name
    // bytes and two type bytes. The buffer really is as long as its length byte says, so only the
    // limit of 127 makes decoding fail.
    std::vector<uint8_t> long_key{128};
    long_key.resize(1 + 128 + 2, 'n');
    keyless.ckey = long_key.data();
    EXPECT_EQ(fw_counter_components(&keyless, &name, &type), 1);
    EXPECT_EQ(name, nullptr);
    // The count covers the whole test, so of the four failing calls just one leaves this trace.
    EXPECT_EQ(traces("fw_counter_components: key2oevalue failed"), 1u);
}

TEST_F(StoreTest, NameSafeFindsFirstFilterOfItsIndex) {
    fw_filter_entry *abc = add("abc", 7, {});
    fw_filter_entry *zz = add("zz", 7, {});
    fw_filter_entry *b = add("b", 8, {});
    ASSERT_TRUE(abc && zz && b);
    // Both filters have index 7, and the one first in key order answers: "zz" is shorter than
    // "abc", although "abc" was added first.
    EXPECT_EQ(fw_filter_lookup_index(7), zz);
    // The name is resolved through the filter's index and not read from its own key, so abc is
    // shown as "zz" while both share index 7.
    EXPECT_STREQ(fw_filter_name_safe(abc), "zz");
    EXPECT_STREQ(fw_filter_name_safe(b), "b");
    EXPECT_EQ(fw_filter_lookup_index(9), nullptr);

    fw_filter_delete(zz);
    // Deleting the filter that answered for an index must hand the index to the next one in key
    // order, not leave it empty.
    EXPECT_EQ(fw_filter_lookup_index(7), abc);
    EXPECT_STREQ(fw_filter_name_safe(abc), "abc");

    // This entry lives on the stack, was never added and borrows abc's key, so it must not be
    // freed. Its key is valid, which shows that the null answer comes from index 9 having no
    // filter.
    fw_filter_entry stale{};
    stale.fkey = abc->fkey;
    stale.index = 9;
    EXPECT_EQ(fw_filter_name_safe(&stale), nullptr);
    EXPECT_EQ(traces("fw_filter_name_safe : Not FOUND filter index 9"), 1u);
    stale.index = 0;
    EXPECT_EQ(fw_filter_name_safe(&stale), nullptr);
    EXPECT_EQ(fw_filter_name_safe(nullptr), nullptr);
}

/* The index answers exactly what a walk of the filters in key order answers. */
TEST_F(StoreTest, IndexMatchesLinearWalkUnderRandomChanges) {
    std::mt19937 rng(20261222);
    // Sixty names over twelve indexes make many filters share an index, so deletions often remove
    // the one that answers for it.
    std::uniform_int_distribution<int> pick_name(0, 59);
    std::uniform_int_distribution<uint32_t> pick_index(1, 12);
    auto linear = [](uint32_t index) -> fw_filter_entry * {
        // The walk returns the first match in key order, where "f9" comes before "f10" because its
        // key is shorter.
        for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
            if (f->index == index) return f;
        }
        return nullptr;
    };
    for (int step = 0; step < 2000; step++) {
        std::string name = "f" + std::to_string(pick_name(rng));
        fw_filter_entry *f = fw_filter_lookup(name.c_str());
        // An existing filter is deleted on two steps of three and left alone on the third; a
        // missing one is added on any step. This keeps the store partly filled.
        if (f != nullptr && step % 3 != 0) {
            fw_filter_delete(f);
        } else if (f == nullptr) {
            ASSERT_NE(add(name, pick_index(rng), {}), nullptr);
        }
        // Indexes 0 and 13 are never given to a filter, so both ends also check that an unused
        // index answers null.
        for (uint32_t index = 0; index <= 13; index++) {
            ASSERT_EQ(fw_filter_lookup_index(index), linear(index))
                << "step " << step << " index " << index;
        }
    }
}

TEST_F(StoreTest, IndexFollowsARestartedFilterTree) {
    ASSERT_NE(add("a", 3, {}), nullptr);
    while (fw_filter_entry *f = fw_filter_first()) fw_filter_delete(f);
    // The root is set up again directly, without fw_filter_root_init, after the loop has emptied
    // the tree. The index must then find b under index 3, with nothing left over from a.
    patricia_root_init(&fw_filter_root, 1, FW_FKEY_MAX, 0);
    fw_filter_entry *b = add("b", 3, {});
    EXPECT_EQ(fw_filter_lookup_index(3), b);
    // This restart happens while b is still stored. The tree and the index both forget it, but its
    // memory stays allocated, so the pointer in b is the only way left to release it.
    fw_filter_root_init();
    EXPECT_EQ(fw_filter_lookup_index(3), nullptr);
    EXPECT_EQ(fw_filter_first(), nullptr);
    /* The entry left behind by the restart is released by hand. */
    fw_filter_counters_delete(b);
    // The counters go first because they are reached through the entry, which is gone after this
    // call.
    fw_filter_entry_free(b);
    // b never went through fw_filter_delete, so the count is put back to 0 here to agree with the
    // empty tree.
    fw_filter_count = 0;
}

}  // namespace
}  // namespace store_test
