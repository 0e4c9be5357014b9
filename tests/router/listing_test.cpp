/*
 * listing_test.cpp: what the daemon reads of the running router without copying it whole: the
 * counts kept with every change, one filter by index, and bounded pages that together list
 * every filter and counter once, in order; and the full copy, which the router does not keep.
 */
#include <malloc.h>

#include "router_fixture.h"

namespace {

/* A router of `filters` filters, filter i holding i % 7 counters (some none). */
sim::Profile sized_profile(uint32_t filters) {
    sim::Profile p;
    p.apply_platform = false;
    for (uint32_t i = 1; i <= filters; ++i) {
        sim::Filter f{"f-" + std::to_string(i), i * 3, 0, 0, {}};
        for (uint32_t c = 0; c < i % 7; ++c)
            f.counters.push_back(c % 2 ? sim::policer("p" + std::to_string(c), {})
                                       : sim::counter("c" + std::to_string(c), {}));
        p.filters.push_back(std::move(f));
    }
    return p;
}

size_t counted(const sim::Profile &p) {
    size_t n = 0;
    for (const sim::Filter &f : p.filters) n += f.counters.size();
    return n;
}

TEST_F(RouterTest, CounterCountFollowsEveryChange) {
    ASSERT_EQ(sim::start(sized_profile(40)), "");
    EXPECT_EQ(sim::counter_count(), counted(sim::current()));
    ASSERT_EQ(sim::add_filter({"new", 1000, 0, 0, {sim::counter("a", {}), sim::counter("b", {})}}),
              "");
    ASSERT_EQ(sim::change_filter(
                  3, {sim::counter("x", {}), sim::counter("y", {}), sim::counter("z", {})}),
              "");
    ASSERT_EQ(sim::add_counter(6, sim::counter("more", {})), "");
    ASSERT_EQ(sim::delete_filter(9), "");
    EXPECT_EQ(sim::counter_count(), counted(sim::current()));
    ASSERT_EQ(sim::reload(sized_profile(13)), "");
    EXPECT_EQ(sim::counter_count(), counted(sim::current()));
    EXPECT_EQ(sim::filter_at(6)->name, "f-2");
    EXPECT_FALSE(sim::filter_at(7).has_value());
    sim::stop();
    EXPECT_EQ(sim::counter_count(), 0u);
}

/* Pages of any size list every filter and counter exactly once, in index and object order,
 * and stay within their bounds. */
TEST_F(RouterTest, ListPagesCoverTheRouterOnceWithinTheirBounds) {
    ASSERT_EQ(sim::start(sized_profile(60)), "");
    const sim::Profile whole = sim::current();
    for (const auto &[max_counters, max_filters] : std::vector<std::pair<size_t, size_t>>{
             {1, 100}, {5, 2}, {7, 100}, {1000, 3}, {1000, 1000}}) {
        std::vector<std::pair<uint32_t, std::string>> listed; /* (filter index, counter) */
        std::vector<uint32_t> filters_seen;
        uint32_t from = 0, at = 0;
        for (int pages = 0;; ++pages) {
            ASSERT_LT(pages, 1000);
            sim::ListPage page = sim::list_filters(from, at, max_counters, max_filters);
            size_t objects = 0;
            for (const sim::ListedFilter &f : page.filters) {
                if (filters_seen.empty() || filters_seen.back() != f.index)
                    filters_seen.push_back(f.index);
                EXPECT_EQ(f.counters_total, sim::filter_at(f.index)->counters.size());
                objects += std::max<size_t>(f.counters.size(), f.counters_total ? 0 : 1);
                for (size_t i = 0; i < f.counters.size(); ++i) {
                    EXPECT_EQ(f.counters[i].name,
                              sim::filter_at(f.index)->counters[f.first + i].name);
                    listed.emplace_back(f.index, f.counters[i].name);
                }
            }
            EXPECT_LE(objects, max_counters);
            EXPECT_LE(page.filters.size(), max_filters);
            if (!page.next) break;
            std::tie(from, at) = *page.next;
        }
        std::vector<std::pair<uint32_t, std::string>> want;
        std::vector<uint32_t> want_filters;
        for (const sim::Filter &f : whole.filters) {
            want_filters.push_back(f.index);
            for (const sim::Counter &c : f.counters) want.emplace_back(f.index, c.name);
        }
        EXPECT_EQ(listed, want) << max_counters << "/" << max_filters;
        EXPECT_EQ(filters_seen, want_filters) << max_counters << "/" << max_filters;
    }
    /* From an index between filters, and past the last. */
    EXPECT_EQ(sim::list_filters(4, 0, 10, 10).filters.front().index, 6u);
    EXPECT_TRUE(sim::list_filters(1000, 0, 10, 10).filters.empty());
}

/* The copy is the caller's: once it goes, the router holds no copy of its configuration. */
TEST_F(RouterTest, FullCopyIsNotKeptByTheRouter) {
    ASSERT_EQ(sim::start(sized_profile(20000)), "");
    const size_t before = mallinfo2().uordblks;
    { EXPECT_EQ(sim::current().filters.size(), 20000u); }
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 64 * 1024) << "bytes kept after the copy went: " << after - before;
}

}  // namespace
