// Impossible states stop the daemon with the insist line naming the unit, line and condition.
#include <functional>

#include "store_fixture.h"

namespace store_test {
namespace {

// One broken precondition. `call` gets a filter that holds a single plain counter named c, and a
// valid time, so each case spoils just the one argument or field it is about.
struct InsistCase {
    const char *id;
    std::function<void(fw_filter_entry *f, const serkad_time_t *now)> call;
    const char *line; /* regular expression of the logged line */
};

class Insist : public StoreTest, public testing::WithParamInterface<InsistCase> {};

TEST_P(Insist, StopsWithTheCondition) {
    // In the threadsafe style the child process runs the test binary again from the start, so
    // SetUp and the add below are repeated there before the statement that must die.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fw_filter_entry *f = add("f", 1, {entry("c", DFW_TYPE_COUNTER)});
    ASSERT_NE(f, nullptr);
    const InsistCase &c = GetParam();
    // The expression is matched against the child's stderr, so the log is switched to stderr
    // inside the statement. Outside it the line could not be matched.
    EXPECT_DEATH(
        {
            serkad_log_to_stderr(1);
            c.call(f, &now_);
        },
        c.line);
}

// Zero-filled bytes whose only role is a non-null entry pointer. It satisfies the check on the two
// entries, so the missing time is what stops the call.
uint8_t raw_entry[DFW_CNTR_STATS_SIZE];

INSTANTIATE_TEST_SUITE_P(
    Cases, Insist,
    testing::Values(
        InsistCase{"no_entries",
                   [](fw_filter_entry *f, const serkad_time_t *now) {
                       cache_counter_data(fw_counter_first(&f->counters), "c", 0, nullptr, nullptr,
                                          now);
                   },
                   "fw_cache.cpp:[0-9]+: insist '\\(l_cntrv != NULL\\) \\|\\| \\(r_cntrv != "
                   "NULL\\)' failed"},
        InsistCase{"no_time",
                   [](fw_filter_entry *f, const serkad_time_t *) {
                       cache_counter_data(fw_counter_first(&f->counters), "c", 0, raw_entry,
                                          nullptr, nullptr);
                   },
                   "fw_cache.cpp:[0-9]+: insist 'now != NULL' failed"},
        InsistCase{"no_counter_name",
                   [](fw_filter_entry *, const serkad_time_t *) {
                       // The buffer has full size, which leaves the null name as the only thing
                       // wrong with the call.
                       uint8_t key[FW_CKEY_MAX];
                       fw_counter_key_build(nullptr, 2, key, sizeof key);
                   },
                   "fw_store.cpp:[0-9]+: insist 'counter_name != NULL' failed"},
        InsistCase{"type_out_of_range",
                   [](fw_filter_entry *f, const serkad_time_t *) {
                       fw_counter_entry *c = fw_counter_first(&f->counters);
                       // The key of counter c is 1, 'c', type high byte, type low byte, so bytes 2
                       // and 3 turn MIB type 2 into 7. Deletion works out the slot from the key,
                       // and 7 has none.
                       c->ckey[2] = 0;
                       c->ckey[3] = 7;
                       fw_counter_delete(f, c);
                   },
                   "fw_store.cpp:[0-9]+: insist 'typ < MIB_DFWC_TYPE_MAX' failed"},
        InsistCase{"legacy_entry_missing",
                   [](fw_filter_entry *, const serkad_time_t *) {
                       fw_ptrs ptrs{};
                       fw_counter_index_old_init_ptrs(nullptr, &ptrs);
                   },
                   "fw_store.cpp:[0-9]+: insist 'idx != NULL' failed"}),
    [](const testing::TestParamInfo<InsistCase> &i) { return std::string(i.param.id); });

}  // namespace
}  // namespace store_test
