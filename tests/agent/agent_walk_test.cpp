// GET-NEXT and GET against a model: random rows under the two-string and the
// two-string-and-integer index, served in each of the three ways (some answers held), random
// query OIDs around and inside the tables. The model is the sorted set of served OIDs: every
// registered column of every row whose full OID fits in NS_OID_MAX sub-identifiers and whose
// value callback gives a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "agent_fixture.h"

namespace toy {
namespace {

using serkad::agent::Oid;
using serkad::agent::VarResult;
using serkad::agent::VarType;
namespace driver = serkad::agent::driver;

// Values on both sides of the limits in play: 24 and 127 are the longest names fill() makes, 255
// and 65535 the largest values of one and two bytes.
constexpr ns_oid_t kSpecial[] = {0,   1,   24,  25,  26,    127,   128,
                                 129, 254, 255, 256, 65535, 65536, 0xffffffffu};

struct Served {
    // The row's id times 16 plus the column, as the toy value callback computes it.
    int32_t integer;
};

struct Model {
    std::map<Oid, Served> served;  // OID order is std::vector's lexicographic order
    // Kept apart from `served` so that queries can also start from rows the agent has to skip.
    std::set<Oid> in_table;        // every row's OID per registered column, served or not
    std::vector<Oid> objects;      // registered column OIDs
    uint64_t too_long = 0;         // rows per column over NS_OID_MAX
};

class Walk : public AgentTest, public testing::WithParamInterface<Style> {
  protected:
    // Each test reseeds this per seed, and all choices draw from it through pick(), so adding or
    // reordering a draw changes the tables and queries that follow.
    std::mt19937_64 rng_;

    // Both ends are included, so an index needs size - 1 as its upper end.
    uint32_t pick(uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_);
    }
    // The draw runs from 1 to 100, so 0 would never succeed and 100 would succeed each time.
    bool chance(uint32_t percent) { return pick(1, 100) <= percent; }

    // Names from a small alphabet, so rows share prefixes, with the extreme byte values.
    std::string name(uint32_t max_len) {
        static constexpr char kAlphabet[] = {'\0', '\1', 'a', 'b', 'c', '\xfe', '\xff'};
        // Nine names in ten have at most three bytes, which makes shared first components and
        // duplicate keys likely.
        uint32_t len = chance(10) ? pick(0, max_len) : pick(0, std::min(max_len, 3u));
        // Applies only where names may reach 127 bytes. A counter row's OID has 11 sub-identifiers
        // for the column, two lengths and one integer, so two names of 60 bytes make 14 + 120 =
        // 134.
        if (max_len > 100 && chance(8)) len = pick(50, max_len);  // long enough to pass 128
        std::string s;
        for (uint32_t i = 0; i < len; ++i)
            s.push_back(chance(85) ? kAlphabet[pick(0, sizeof kAlphabet - 1)]
                                   : static_cast<char>(pick(0, 255)));
        return s;
    }

    // Fills one toy table with random rows, registers some of its columns and adds to the model
    // what the agent should answer. The model is read back from the table, not from the generated
    // fields, because add_row() keeps the first row when a key comes up twice.
    void fill(int slot, Model &m) {
        const bool counter = slot != 0;
        const uint32_t max_len = counter ? 127 : 24;
        Table &t = table(slot);
        t.style = GetParam();
        // Half of the tables answer at once; the others hold every first, second, third or fourth
        // lookup.
        t.hold_every = chance(50) ? static_cast<int>(pick(1, 4)) : 0;
        const uint32_t n = pick(0, 30);
        for (uint32_t i = 0; i < n; ++i) {
            std::vector<Field> f{{true, name(max_len), 0}, {true, name(max_len), 0}};
            if (counter) {
                static constexpr uint32_t kTypes[] = {0, 1, 2, 5, 255, 256, 65535};
                f.push_back({false, "", chance(80) ? kTypes[pick(0, 6)] : pick(0, 65535)});
            }
            // At most 30 rows are made per slot, so steps of 1000 keep ids distinct between slots
            // and a row served from the wrong table shows up in its value.
            const int32_t id = static_cast<int32_t>(slot * 1000 + i);
            if (chance(10)) t.no_value.insert(id);
            add_row(slot, f, id);
        }
        // Only the store style looks at first components on their own, so only there can one
        // without rows be met and have to be skipped.
        if (counter && t.style == Style::OevStore)
            for (int i = 0; i < 2; ++i) add_empty_first(slot, name(3));

        std::vector<uint32_t> cols;
        for (uint32_t c : slot_columns(slot))
            if (chance(70)) cols.push_back(c);
        // Must return before registering, since register_columns() takes an empty list to mean all
        // columns. The rows stay in the table, but the model rightly expects nothing from them.
        if (cols.empty()) return;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(register_columns(slot, cols));
        for (uint32_t c : cols) {
            m.objects.push_back(serkad::agent::object_oid(slot_object(slot, c)));
            for (const auto &[key, row] : t.rows) {
                Oid full = at(slot, c, row.instance);
                m.in_table.insert(full);
                // Tested before the missing value, so a row that is too long counts here even when
                // it would also give no value.
                if (full.size() > NS_OID_MAX) {
                    ++m.too_long;
                    continue;
                }
                if (t.no_value.count(row.id) == 0)
                    m.served[full] = {row.id * 16 + static_cast<int32_t>(c)};
            }
        }
    }

    Model build() {
        Model m;
        // A slot that is left out stays empty and unregistered, so some models cover one table or
        // none.
        for (int slot = 0; slot < kSlots; ++slot)
            if (chance(80)) fill(slot, m);
        std::sort(m.objects.begin(), m.objects.end());
        return m;
    }

    Oid any_base(const Model &m) {
        if (m.in_table.empty() || chance(15)) {
            Oid root(serkad::agent::root_oid().begin(), serkad::agent::root_oid().end());
            static const Oid kAround[] = {{},  {1, 3, 6}, {1, 3, 6, 1, 4, 1, 32473},
                                          {2}, {0},       {1, 3, 6, 1, 4, 1, 32473, 8}};
            // Values 0 to 5 choose a fixed OID from the list; 6 to 9 go on to the root with up to
            // three random sub-identifiers added.
            uint32_t k = pick(0, 9);
            if (k < std::size(kAround)) return kAround[k];
            Oid o = root;
            for (uint32_t i = 0, n = pick(0, 3); i < n; ++i)
                o.push_back(chance(50) ? pick(0, 4) : kSpecial[pick(0, std::size(kSpecial) - 1)]);
            return o;
        }
        // The model has rows at this point, and rows are entered only under a registered column,
        // so `objects` is not empty and size - 1 cannot wrap.
        if (chance(20)) return m.objects[pick(0, static_cast<uint32_t>(m.objects.size() - 1))];
        auto it = m.in_table.begin();
        std::advance(it, pick(0, static_cast<uint32_t>(m.in_table.size() - 1)));
        return *it;
    }

    // A row's OID (or one near the tables), then truncated, changed, extended, or several.
    Oid query(const Model &m) {
        Oid q = any_base(m);
        const uint32_t edits = pick(0, 3);
        for (uint32_t e = 0; e < edits; ++e) {
            switch (pick(0, 4)) {
                case 0:  // short
                    q.resize(pick(0, static_cast<uint32_t>(q.size())));
                    break;
                case 1:  // one sub-identifier to an edge value, or one off
                    // An earlier edit may have cut the query down to nothing.
                    if (!q.empty()) {
                        ns_oid_t &s = q[pick(0, static_cast<uint32_t>(q.size() - 1))];
                        uint32_t how = pick(0, 2);
                        s = how == 0   ? kSpecial[pick(0, std::size(kSpecial) - 1)]
                            : how == 1 ? s + 1
                                       : s - 1;
                    }
                    break;
                case 2:  // overlong
                    // One time in five the query grows by 100 or more sub-identifiers, to go past
                    // what a valid OID can hold.
                    for (uint32_t i = 0, n = chance(20) ? pick(100, 140) : pick(1, 4); i < n; ++i)
                        q.push_back(kSpecial[pick(0, std::size(kSpecial) - 1)]);
                    break;
                case 3:  // a length above its component's maximum, just after the column
                    // The column's OID fills indexes 0 to 10, so index 11 is the length of the
                    // first string. From 25 up it is too long for slot 0, and from 128 up for the
                    // other slots as well.
                    if (q.size() > 11) q[11] = chance(50) ? pick(25, 130) : 0xffffffffu;
                    break;
                default:
                    break;
            }
        }
        return q;
    }

    static void expect_next(const Model &m, const Oid &q, const VarResult &r) {
        // GET-NEXT wants an OID strictly after the query, so a query that equals a served OID must
        // give the one behind it.
        auto it = m.served.upper_bound(q);
        if (it == m.served.end()) {
            EXPECT_EQ(r.type, VarType::EndOfTable) << driver::to_string(r);
            return;
        }
        EXPECT_EQ(driver::to_string(r), serkad::agent::oid_to_string(it->first) +
                                            " = INTEGER: " + std::to_string(it->second.integer));
    }

    static void expect_get(const Model &m, const Oid &q, const VarResult &r) {
        // GET echoes the OID it was asked for, even when the answer is an exception.
        EXPECT_EQ(r.oid, q);
        auto it = m.served.find(q);
        if (it != m.served.end()) {
            EXPECT_EQ(r.type, VarType::Integer);
            EXPECT_EQ(r.integer, it->second.integer);
            return;
        }
        // The query lies under an object if a registered column OID is its prefix, the bare column
        // included. The size test comes first so that std::equal does not read past the end of a
        // shorter query.
        bool under_object = std::any_of(m.objects.begin(), m.objects.end(), [&](const Oid &o) {
            return q.size() >= o.size() && std::equal(o.begin(), o.end(), q.begin());
        });
        EXPECT_EQ(r.type, under_object ? VarType::NoSuchInstance : VarType::NoSuchObject);
    }
};

TEST_P(Walk, GetNextIsTheSmallestServedOidAfterTheQuery) {
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Adding the style gives each way of serving its own random tables for the same seed
        // number.
        rng_.seed(seed * 7919 + static_cast<uint64_t>(GetParam()));
        reset_tables();
        const Model m = build();

        for (int round = 0; round < 60; ++round) {
            std::vector<Oid> qs;
            for (uint32_t i = 0, n = pick(1, 4); i < n; ++i) qs.push_back(query(m));
            // Index 10 is the column, so the query needs at least 11 sub-identifiers. The copies
            // differ from the first query in the column only, which puts several columns of one
            // instance, registered or not, in a single request.
            if (qs.front().size() > 10 && chance(30)) {  // one instance in several columns
                for (uint32_t i = 0, n = pick(1, 4); i < n; ++i) {
                    qs.push_back(qs.front());
                    qs.back()[10] = pick(0, 9);
                }
            }
            SCOPED_TRACE("query " + serkad::agent::oid_to_string(qs.front()));
            // All queries go out in one request, and the answers must come back in the order of
            // the queries.
            std::vector<VarResult> next = driver::get_next(qs);
            ASSERT_EQ(next.size(), qs.size());
            for (size_t i = 0; i < qs.size(); ++i) expect_next(m, qs[i], next[i]);
            std::vector<VarResult> got = driver::get(qs);
            ASSERT_EQ(got.size(), qs.size());
            for (size_t i = 0; i < qs.size(); ++i) expect_get(m, qs[i], got[i]);
        }
        // By now the held answers must all have been continued, and none may have been given up
        // for taking too long.
        EXPECT_EQ(serkad::agent::held_count(), 0u);
        EXPECT_EQ(serkad::agent::held_expired(), 0u);
    }
}

TEST_P(Walk, FullWalkReturnsEveryServedOidOnceInOrder) {
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Another multiplier than in the test above, so the walk sees other tables.
        rng_.seed(seed * 104729 + static_cast<uint64_t>(GetParam()));
        reset_tables();
        const Model m = build();

        std::vector<std::string> want;
        for (const auto &[o, s] : m.served)
            want.push_back(serkad::agent::oid_to_string(o) +
                           " = INTEGER: " + std::to_string(s.integer));
        std::vector<std::string> seen;
        for (const VarResult &r :
             driver::walk(Oid(serkad::agent::root_oid().begin(), serkad::agent::root_oid().end())))
            seen.push_back(driver::to_string(r));
        EXPECT_EQ(seen, want);
        // Each row too long for SNMP is passed over once per column by the walk.
        EXPECT_EQ(serkad::agent::rows_passed_over(), m.too_long);
        EXPECT_EQ(serkad_agent_rows_passed_over(), m.too_long);
    }
}

INSTANTIATE_TEST_SUITE_P(Serving, Walk,
                         testing::Values(Style::Direct, Style::OevFlat, Style::OevStore),
                         style_name);

}  // namespace
}  // namespace toy
