// Patricia trees against std::map as the model: random operation sequences over keys held in
// the node and by reference, variable and fixed length, with walks that delete as they go.
#include "patricia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "serkad_host.h"

namespace {

using Key = std::vector<uint8_t>;

// Upper bound for key lengths here. It sizes the buffer in InNode, so make() must not be given a
// longer key, or its memcpy would write past the record.
constexpr uint16_t kMaxKey = 12;

// The odd pad of 3 makes the key start away from the end of the node, so a tree that ignored its
// key offset would compare the wrong bytes.
struct InNode {
    patnode node;
    uint8_t pad[3];  // key_offset
    uint8_t key[kMaxKey];
};

// The key pointer sits directly behind the node, which is why the tree gets offset 0 for this
// layout. It points into storage, so storage must not be resized or replaced after make().
struct ByRef {
    patnode node;
    uint8_t *key;
    Key storage;
};

// One tree under test with its records, either layout.
struct Tree {
    // Picks both the way the root reads keys and the record type that make() builds; the two must
    // agree for the whole life of the tree.
    bool by_ref;
    patroot root{};
    // std::map compares the vectors byte by byte as unsigned values, with a prefix before its
    // extensions. That is exactly the order the tree is held to.
    std::map<Key, patnode *> model;
    // Records stay owned here until the Tree goes away, even when their add was refused or their
    // node was deleted. Node pointers therefore stay valid, and a second delete of the same node
    // touches live memory.
    std::vector<std::unique_ptr<InNode>> in_nodes;
    std::vector<std::unique_ptr<ByRef>> ref_nodes;

    // The offset is counted from the end of patnode, not from the start of the record: 3 for
    // InNode, the size of its pad, and 0 for ByRef.
    explicit Tree(bool ref, uint16_t max = kMaxKey) : by_ref(ref) {
        patricia_root_init(&root, ref, max, ref ? 0 : offsetof(InNode, key) - sizeof(patnode));
    }

    // Builds a record for the key but does not add it, so callers can test refused adds too. The
    // length has to be set before patricia_add. Growing the vector moves only the unique_ptr, so
    // the returned address holds.
    patnode *make(const Key &k) {
        if (by_ref) {
            auto r = std::make_unique<ByRef>();
            r->storage = k;
            r->key = r->storage.data();
            patricia_node_init_length(&r->node, static_cast<uint16_t>(k.size()));
            ref_nodes.push_back(std::move(r));
            return &ref_nodes.back()->node;
        }
        auto r = std::make_unique<InNode>();
        std::memcpy(r->key, k.data(), k.size());
        patricia_node_init_length(&r->node, static_cast<uint16_t>(k.size()));
        in_nodes.push_back(std::move(r));
        return &in_nodes.back()->node;
    }

    Key key_of(patnode *n) const {
        const uint8_t *p = patricia_key(&root, n);
        return Key(p, p + patricia_length(n));
    }
};

Key random_key(std::mt19937 &rng, size_t min_len, size_t max_len) {
    // A small alphabet makes shared prefixes and prefix keys common.
    std::uniform_int_distribution<size_t> len(min_len, max_len);
    // A first draw of 3 gives 0xff; otherwise a second draw supplies the byte and may itself be 3.
    // Keys thus use the five values 0, 1, 2, 3 and 0xff, the last one exercising the top bit.
    std::uniform_int_distribution<int> byte(0, 3);
    Key k(len(rng));
    for (auto &b : k) b = static_cast<uint8_t>(byte(rng) == 3 ? 0xff : byte(rng));
    return k;
}

// The expected answer of patricia_getnext for a key that need not be present. With {1} and {3}
// stored, asking for {1} gives {1} when inclusive and {3} when not; past the last key it gives
// null.
patnode *model_next(const Tree &t, const Key &k, bool inclusive) {
    auto it = inclusive ? t.model.lower_bound(k) : t.model.upper_bound(k);
    return it == t.model.end() ? nullptr : it->second;
}

// Compares node addresses rather than keys, so a walk that returned an equal key from a refused
// duplicate record would fail as well.
void check_walk(Tree &t) {
    std::vector<patnode *> seen;
    for (patnode *n = patricia_find_next(&t.root, nullptr); n; n = patricia_find_next(&t.root, n))
        seen.push_back(n);
    std::vector<patnode *> want;
    for (const auto &[k, n] : t.model) want.push_back(n);
    ASSERT_EQ(seen, want);
    ASSERT_EQ(t.root.count, t.model.size());
    ASSERT_EQ(patricia_isempty(&t.root) != 0, t.model.empty());
}

void random_ops(bool by_ref, size_t min_len, size_t max_len, unsigned seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << (by_ref ? " by reference" : " in node")
                                    << " lengths " << min_len << ".." << max_len);
    std::mt19937 rng(seed);
    Tree t(by_ref);
    std::uniform_int_distribution<int> op(0, 9);
    // Of the ten equally likely draws, three add, two delete, one looks up, two ask for a
    // successor, one walks while deleting and one checks the whole tree. Adds outweigh deletes so
    // the tree keeps being populated.
    for (int step = 0; step < 4000; ++step) {
        const Key k = random_key(rng, min_len, max_len);
        switch (op(rng)) {
            case 0:
            case 1:
            case 2: {
                patnode *n = t.make(k);
                // Must be worked out before the add. A duplicate has to be refused, and the model
                // then keeps pointing at the first node with that key.
                const bool fresh = !t.model.count(k);
                ASSERT_EQ(patricia_add(&t.root, n) != 0, fresh);
                if (fresh) t.model[k] = n;
                break;
            }
            case 3:
            case 4: {
                // Takes the nearest stored key at or above the random one, so a delete nearly
                // always has a target even when the exact key is absent.
                auto it = t.model.lower_bound(k);
                if (it == t.model.end()) break;
                ASSERT_NE(patricia_delete(&t.root, it->second), 0);
                ASSERT_EQ(patricia_delete(&t.root, it->second), 0) << "deleted twice";
                t.model.erase(it);
                break;
            }
            case 5: {
                auto it = t.model.find(k);
                ASSERT_EQ(patricia_get(&t.root, static_cast<uint16_t>(k.size()), k.data()),
                          it == t.model.end() ? nullptr : it->second);
                break;
            }
            case 6:
            case 7: {
                const bool inclusive = op(rng) < 5;
                patnode *got =
                    patricia_getnext(&t.root, static_cast<uint16_t>(k.size()), k.data(), inclusive);
                ASSERT_EQ(got, model_next(t, k, inclusive));
                break;
            }
            case 8: {
                // Walk while deleting nodes other than the current one.
                std::vector<Key> visited;
                for (patnode *n = patricia_find_next(&t.root, nullptr); n;
                     n = patricia_find_next(&t.root, n)) {
                    const Key cur = t.key_of(n);
                    if (!visited.empty()) {
                        // The model already reflects the deletions of earlier steps, so this
                        // proves that the walk neither skips a survivor nor returns a node deleted
                        // ahead of it.
                        ASSERT_EQ(n, model_next(t, visited.back(), false));
                    }
                    visited.push_back(cur);
                    if (op(rng) < 3 && t.model.size() > 1) {
                        auto victim = t.model.lower_bound(random_key(rng, min_len, max_len));
                        // A random key above every stored one wraps to the first node, which lies
                        // behind the walk or is the current node. Deletions thus happen on both
                        // sides of the walk position.
                        if (victim == t.model.end()) victim = t.model.begin();
                        // The current node is spared because the loop hands it to
                        // patricia_find_next for the next step.
                        if (victim->second != n) {
                            ASSERT_NE(patricia_delete(&t.root, victim->second), 0);
                            t.model.erase(victim);
                        }
                    }
                }
                break;
            }
            default:
                check_walk(t);
                break;
        }
    }
    check_walk(t);
}

TEST(Patricia, RandomVariableLengthInNode) {
    for (unsigned seed = 1; seed <= 4; ++seed) random_ops(false, 1, 6, seed);
}

TEST(Patricia, RandomVariableLengthByReference) {
    for (unsigned seed = 11; seed <= 14; ++seed) random_ops(true, 1, kMaxKey, seed);
}

TEST(Patricia, RandomSingleLength) {
    // Three bytes of five possible values allow only 125 keys, so 4000 steps hit duplicates and
    // exact matches often.
    random_ops(true, 3, 3, 21);
}

TEST(Patricia, ShorterPrefixFirstAndUnsignedOrder) {
    Tree t(true);
    const std::vector<Key> keys = {
        {0x02, 'z', 'z'}, {0x03, 'a', 'b', 'c'}, {0x80}, {0x03}, {0x7f, 0xff}};
    // The keys go in unsorted. With signed bytes 0x80 would sort before 0x02, and ordering by
    // length would put the one-byte keys first; the expected list rules out both.
    for (const auto &k : keys) ASSERT_NE(patricia_add(&t.root, t.make(k)), 0);
    std::vector<Key> order;
    for (patnode *n = patricia_find_next(&t.root, nullptr); n; n = patricia_find_next(&t.root, n))
        order.push_back(t.key_of(n));
    const std::vector<Key> want = {
        {0x02, 'z', 'z'}, {0x03}, {0x03, 'a', 'b', 'c'}, {0x7f, 0xff}, {0x80}};
    EXPECT_EQ(order, want);
}

size_t depth(const patnode *n) {
    if (!n) return 0;
    return 1 + std::max(depth(n->left), depth(n->right));
}

// Checks that each child points back to its parent and that no child has a larger spare than its
// parent, so spare acts as a heap priority. Key order is not looked at here; check_walk covers
// that.
bool heap_ordered(const patnode *n) {
    if (!n) return true;
    for (const patnode *c : {n->left, n->right})
        if (c && (c->parent != n || c->spare > n->spare || !heap_ordered(c))) return false;
    return true;
}

// Keys entered in ascending order, prefixes before their extensions, as learning enters them:
// each goes after the last node, and the tree stays ordered, balanced and searchable.
TEST(Patricia, AscendingKeysStayOrderedAndBalanced) {
    for (bool by_ref : {false, true}) {
        Tree t(by_ref);
        std::vector<Key> keys;
        // For each a this gives 50 two-byte keys and 8 longer ones, at b = 0, 7, ... 49, so 2320
        // keys in all. {a, b, 0xff} still sorts before {a, b + 1}, which keeps the list ascending.
        for (uint8_t a = 0; a < 40; ++a)
            for (uint8_t b = 0; b < 50; ++b) {
                keys.push_back({a, b});
                if (b % 7 == 0) keys.push_back({a, b, 0xff});
            }
        std::mt19937 rng(7);
        for (const Key &k : keys) {
            patnode *n = t.make(k);
            ASSERT_NE(patricia_add(&t.root, n), 0);
            t.model[k] = n;
            ASSERT_EQ(patricia_add(&t.root, t.make(k)), 0) << "the last key again";
            if (rng() % 5 == 0) {  // a removal between appends, as a notification makes one
                auto victim = t.model.lower_bound(random_key(rng, 1, 3));
                // The node just added is left in place, so the next key in the list still has it
                // as the last node to go after.
                if (victim != t.model.end() && victim->second != n) {
                    ASSERT_NE(patricia_delete(&t.root, victim->second), 0);
                    t.model.erase(victim);
                }
            }
        }
        check_walk(t);
        EXPECT_TRUE(heap_ordered(t.root.top));
        // Ascending input would turn a plain unbalanced search tree into one long chain, with a
        // depth near the node count. The bound of 60 is loose but far below that.
        EXPECT_LT(depth(t.root.top), 60u) << t.model.size() << " nodes";
        for (const auto &[k, n] : t.model) {
            ASSERT_EQ(patricia_get(&t.root, static_cast<uint16_t>(k.size()), k.data()), n);
            ASSERT_EQ(patricia_getnext(&t.root, static_cast<uint16_t>(k.size()), k.data(), 0),
                      model_next(t, k, false));
        }
        // A key below the last still finds its place.
        const Key low = {0, 3, 1};
        // The three-byte keys entered above all end in 0xff, so {0, 3, 1} cannot be a duplicate.
        // It belongs between {0, 3} and {0, 4}, far from the end of the tree.
        patnode *n = t.make(low);
        ASSERT_NE(patricia_add(&t.root, n), 0);
        t.model[low] = n;
        check_walk(t);
    }
}

TEST(Patricia, RejectsDuplicatesOverlongAndNull) {
    // The tree takes at most 4 bytes although the record buffer holds 12, so the five-byte key
    // below fits its record and is refused by the tree alone.
    Tree t(false, 4);
    EXPECT_NE(patricia_add(&t.root, t.make({1, 2})), 0);
    EXPECT_EQ(patricia_add(&t.root, t.make({1, 2})), 0);
    EXPECT_EQ(patricia_add(&t.root, t.make({1, 2, 3, 4, 5})), 0);
    EXPECT_EQ(patricia_add(&t.root, nullptr), 0);
    // This node was made but not added; deleting it must fail and leave the count untouched.
    EXPECT_EQ(patricia_delete(&t.root, t.make({9})), 0);
    EXPECT_EQ(patricia_get(&t.root, 5, "\1\2\3\4\5"), nullptr);
    EXPECT_EQ(t.root.count, 1u);
}

// Fixed-length keys, most significant byte first, as integer indices are stored.
template <size_t N>
void fixed_length(unsigned seed) {
    struct Rec {
        patnode node;
        uint8_t key[N];
    };
    std::mt19937_64 rng(seed);
    patroot root{};
    ASSERT_EQ(patricia_root_init(&root, 0, N, 0), &root);
    std::map<uint64_t, std::unique_ptr<Rec>> model;
    // Writes the most significant byte first so that byte order equals numeric order. For N = 4,
    // 0x00010203 becomes 00 01 02 03, the first byte coming from a shift by 24.
    auto encode = [](uint64_t v, uint8_t *out) {
        for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (N - 1 - i)));
    };
    const uint64_t range = 3000;
    for (int step = 0; step < 6000; ++step) {
        // The factor copies the small number into a high and a low part of the key, so keys differ
        // at both ends. For N = 4, 5 becomes 0x00050005; the largest, 2999, becomes 0x0bb70bb7 and
        // still fits 32 bits.
        const uint64_t v = rng() % range * (N == 8 ? 0x10000000001ull : 0x10001ull);
        uint8_t k[N];
        encode(v, k);
        if (step % 3 != 2) {
            if (model.count(v)) {
                ASSERT_NE(patricia_lookup(&root, k), nullptr);
                continue;
            }
            auto r = std::make_unique<Rec>();
            std::memcpy(r->key, k, N);
            patricia_node_init_length(&r->node, N);
            ASSERT_NE(patricia_add(&root, &r->node), 0);
            model[v] = std::move(r);
        } else {
            auto it = model.find(v);
            patnode *got = patricia_lookup(&root, k);
            if (it == model.end()) {
                ASSERT_EQ(got, nullptr);
            } else {
                ASSERT_EQ(got, &it->second->node);
                // The node must leave the tree before the erase below, because the model owns the
                // record and erasing frees it.
                ASSERT_NE(patricia_delete(&root, got), 0);
                model.erase(it);
            }
        }
        // Asks for the successor of v, whether v was just added, just deleted or not there at all.
        auto up = model.upper_bound(v);
        ASSERT_EQ(patricia_getnext(&root, N, k, 0),
                  up == model.end() ? nullptr : &up->second->node);
    }
    // Integers come out in ascending numeric order.
    auto it = model.begin();
    for (patnode *n = patricia_find_next(&root, nullptr); n; n = patricia_find_next(&root, n), ++it)
        ASSERT_EQ(n, &it->second->node);
    // Catches a walk that stops early, which the loop alone would not notice.
    EXPECT_EQ(it, model.end());
}

TEST(Patricia, FixedFourByteKeys) {
    fixed_length<4>(7);
}
TEST(Patricia, FixedEightByteKeys) {
    fixed_length<8>(8);
}

TEST(Patricia, CreatedRootIsTracked) {
    // Passing null makes patricia_root_init allocate the root itself, counted as one block of the
    // host module. Comparing with the count from before keeps the test independent of blocks that
    // already exist.
    const int64_t before = serkad_alloc_live_blocks(SERKAD_MODULE_HOST);
    patroot *r = patricia_root_init(nullptr, 0, 50, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(patricia_isempty(r));
    EXPECT_EQ(serkad_alloc_live_blocks(SERKAD_MODULE_HOST), before + 1);
    patricia_root_delete(r);
    EXPECT_EQ(serkad_alloc_live_blocks(SERKAD_MODULE_HOST), before);
}

}  // namespace
