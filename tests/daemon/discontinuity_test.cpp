/*
 * The discontinuity table's index lookups against a brute-force reference: GET-NEXT from any
 * sequence of sub-identifiers (partial, out of range, longer than an index) gives the first
 * addressable row whose OID is greater, and GET finds exactly the rows there are.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "snmp_discontinuity.h"

namespace {

using ducolib_nft::EpochKey;
using ducolib_nft::Epochs;
using serkad::snmp::discontinuity_exact;
using serkad::snmp::discontinuity_next;
using Index = std::vector<oid>;

constexpr size_t kRootLen = 11; /* the module's root and 5.1.1 */

// The index is the filter's length and bytes, the counter's length and bytes, then the type: {"a",
// "b", 2} becomes {1, 97, 1, 98, 2}. The braces on the first line make a one-element vector, where
// parentheses would make that many zeros. Reading the names as unsigned char keeps a 0xff byte at
// 255 instead of a huge sign-extended sub-identifier.
Index encode(const EpochKey &k) {
    Index o{k.filter.size()};
    for (unsigned char c : k.filter) o.push_back(c);
    o.push_back(k.counter.size());
    for (unsigned char c : k.counter) o.push_back(c);
    o.push_back(k.mib_type);
    return o;
}

/* The reference: every addressable row in OID order, searched by plain comparison. */
struct Reference {
    // Each row points at a key inside the caller's table, so that table must outlive the
    // Reference.
    std::vector<std::pair<Index, const EpochKey *>> rows;
    explicit Reference(const Epochs &epochs) {
        for (const auto &[k, v] : epochs)
            if (kRootLen + encode(k).size() <= MAX_OID_LEN) rows.emplace_back(encode(k), &k);
        // OID order is not plain string order, since the length comes first: "b" as {1, 98} sorts
        // before "ab" as {2, 97, 98}.
        std::sort(rows.begin(), rows.end());
    }
    const EpochKey *next(const Index &q) const {
        // upper_bound gives the first row strictly greater, so a query equal to a row yields the
        // one after it. Past the last row the answer is nullptr.
        auto it = std::upper_bound(rows.begin(), rows.end(), q,
                                   [](const Index &a, const auto &row) { return a < row.first; });
        return it == rows.end() ? nullptr : it->second;
    }
};

// Ten names in both positions and two types make 200 rows. The pairs of two long names cannot be
// addressed: 60 and 60 encode to 123 sub-identifiers, and with the 11 of the root that is 134,
// over net-snmp's limit of 128. These eight rows must be skipped by GET-NEXT.
Epochs sample() {
    Epochs e;
    const std::string names[] = {"a",
                                 "b",
                                 "ab",
                                 "az",
                                 std::string("a\xff", 2),
                                 std::string("\xff\xff", 2),
                                 "inet/filter",
                                 "ip6/edge",
                                 std::string(60, 'x'),
                                 std::string(70, 'y')};
    // Each row gets a different value, so comparing values in the exact lookup also tells which
    // row was found.
    uint64_t t = 1;
    for (const std::string &f : names)
        for (const std::string &c : names)
            for (uint8_t type : {2, 3}) e[{f, c, type}] = t++;
    return e;
}

TEST(Discontinuity, NextMatchesReferenceOnEveryRowAndAroundIt) {
    const Epochs epochs = sample();
    const Reference ref(epochs);
    std::vector<Index> queries = {{},
                                  {0},
                                  {1},
                                  {1, 97},
                                  {1, 97, 0},
                                  {1, 97, 1, 98},
                                  {1, 300},
                                  {2, 97, 256},
                                  {2, 255, 255, 9},
                                  {200},
                                  {129},
                                  {1, 97, 1, 97, 2, 0, 0},
                                  {1, 97, 1, 97, 999},
                                  {1, 97, 300, 1}};
    // Rows too long to be addressed are used as queries too, although they must not come back as
    // answers.
    for (const auto &[k, v] : epochs) {
        Index o = encode(k);
        queries.push_back(o);
        for (size_t cut = 1; cut < o.size(); cut += 7)
            queries.emplace_back(o.begin(), o.begin() + cut);
        Index over = o;
        // A type of 2 becomes 1002, past both types of the pair, so the answer has to lie in a
        // later pair.
        over.back() += 1000;
        queries.push_back(over);
    }
    for (const Index &q : queries) {
        const EpochKey *want = ref.next(q);
        auto it = discontinuity_next(epochs, q, kRootLen);
        // Both sides must agree on whether there is an answer before the iterator is dereferenced
        // below.
        ASSERT_EQ(want == nullptr, it == epochs.end()) << "query of " << q.size() << " sub-ids";
        if (want) {
            EXPECT_EQ(encode(it->first), encode(*want)) << "query of " << q.size() << " sub-ids";
        }
    }
}

TEST(Discontinuity, NextMatchesReferenceOnRandomQueries) {
    const Epochs epochs = sample();
    const Reference ref(epochs);
    // The fixed seed repeats the same queries on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    // The values mix lengths and bytes found in the sample with 256 and 70000, which fit no byte.
    // Queries have zero to seven of them.
    const oid picks[] = {0, 1, 2, 3, 11, 60, 97, 98, 120, 255, 256, 70000};
    for (int n = 0; n < 20000; ++n) {
        Index q(rng() % 8);
        for (oid &x : q) x = picks[rng() % std::size(picks)];
        const EpochKey *want = ref.next(q);
        auto it = discontinuity_next(epochs, q, kRootLen);
        ASSERT_EQ(want == nullptr, it == epochs.end());
        if (want) {
            ASSERT_EQ(encode(it->first), encode(*want));
        }
    }
}

TEST(Discontinuity, ExactFindsOnlyWholeIndices) {
    const Epochs epochs = sample();
    const EpochKey k{"inet/filter", "ab", 3};
    Index o = encode(k);
    auto it = discontinuity_exact(epochs, o);
    ASSERT_NE(it, epochs.end());
    EXPECT_EQ(it->second, epochs.at(k));
    Index longer = o, shorter(o.begin(), o.end() - 1), wrong_type = o, byte_over = o;
    longer.push_back(0);
    wrong_type.back() = 4;
    // 361 cut down to a byte is 'i' again, so a lookup that narrows sub-identifiers before
    // comparing them would wrongly find the row.
    byte_over[1] = 256 + 'i';
    for (const Index &q : {longer, shorter, wrong_type, byte_over, Index{}})
        EXPECT_EQ(discontinuity_exact(epochs, q), epochs.end());
}

TEST(Discontinuity, TicksCountFromTheAgentsStart) {
    using serkad::snmp::discontinuity_ticks;
    EXPECT_EQ(discontinuity_ticks(0, 5'000'000), 0u);         /* none since the start */
    EXPECT_EQ(discontinuity_ticks(4'000'000, 5'000'000), 0u); /* before the agent */
    // 123456 microseconds after the start are 12 whole hundredths of a second; the remainder is
    // dropped.
    EXPECT_EQ(discontinuity_ticks(5'123'456, 5'000'000), 12u);
    // The tick count would not fit in 32 bits here, so it stays at the maximum instead of
    // wrapping.
    EXPECT_EQ(discontinuity_ticks(UINT64_MAX, 0), UINT32_MAX);
}

}  // namespace
