// Tree operations at store scale: 20,000 filter-like keys (length byte, name) held by
// reference, as the filter tree holds them; lookups also at 2,000 and 200,000 keys to show
// their logarithmic growth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "patricia.h"

namespace {

constexpr size_t kKeys = 20000;
constexpr size_t kMaxKeys = 200000;

// The tree calls receive only the node's address, so the key is found by its place relative to the
// node. Keep `key` directly behind `node`.
struct Rec {
    patnode node;
    const uint8_t *key;
};

// Owns the key bytes, the nodes and the root. Once filled, the tree links into `recs`, so a copied
// Fixture or a resized `recs` would leave those links pointing at the old nodes.
struct Fixture {
    std::vector<std::vector<uint8_t>> keys;
    std::vector<Rec> recs;
    patroot root{};

    explicit Fixture(size_t n = kKeys) {
        std::mt19937 rng(1);
        for (size_t i = 0; i < n; ++i) {
            // The running number keeps names distinct even when the random part repeats, so no
            // insert meets a duplicate. "filter-17-5" has 11 characters and gives a 12-byte key.
            const std::string name =
                "filter-" + std::to_string(rng() % 1000) + "-" + std::to_string(i);
            std::vector<uint8_t> k{static_cast<uint8_t>(name.size())};
            k.insert(k.end(), name.begin(), name.end());
            keys.push_back(std::move(k));
        }
        // Sized once, before any node is initialised, so that no node moves later.
        recs.resize(n);
        patricia_root_init(&root, 1, 128, 0);
        for (size_t i = 0; i < n; ++i) {
            recs[i].key = keys[i].data();
            // The length given includes the leading length byte.
            patricia_node_init_length(&recs[i].node, static_cast<uint16_t>(keys[i].size()));
        }
    }
    void fill() {
        for (auto &r : recs) patricia_add(&root, &r.node);
    }
    // Deletes in creation order, not key order, and expects each record to be in the tree, so it
    // must follow fill().
    void empty() {
        for (auto &r : recs) patricia_delete(&root, &r.node);
    }
};

void BM_InsertDelete(benchmark::State &state) {
    Fixture f;
    for (auto _ : state) {
        f.fill();
        f.empty();
    }
    // One item is an insert together with its delete.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
}
BENCHMARK(BM_InsertDelete)->Unit(benchmark::kMillisecond);

void BM_Get(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    Fixture f(n);
    f.fill();
    size_t i = 0;
    for (auto _ : state) {
        // Cycles through stored keys, so these lookups measure hits only.
        const auto &k = f.keys[i++ % n];
        benchmark::DoNotOptimize(patricia_get(&f.root, static_cast<uint16_t>(k.size()), k.data()));
    }
    f.empty();
}
BENCHMARK(BM_Get)->Arg(2000)->Arg(kKeys)->Arg(kMaxKeys);

void BM_GetNext(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    Fixture f(n);
    f.fill();
    size_t i = 0;
    for (auto _ : state) {
        const auto &k = f.keys[i++ % n];
        benchmark::DoNotOptimize(
            patricia_getnext(&f.root, static_cast<uint16_t>(k.size()), k.data(), 0));
    }
    f.empty();
}
BENCHMARK(BM_GetNext)->Arg(2000)->Arg(kKeys)->Arg(kMaxKeys);

void BM_WalkAll(benchmark::State &state) {
    Fixture f;
    f.fill();
    for (auto _ : state) {
        // A null start yields the first node; each later call continues from the node before it
        // until null ends the walk.
        for (patnode *n = patricia_find_next(&f.root, nullptr); n;
             n = patricia_find_next(&f.root, n))
            benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
    f.empty();
}
BENCHMARK(BM_WalkAll)->Unit(benchmark::kMicrosecond);

}  // namespace
