// Walks of several rows in one request (GETBULK) over held answers: rows whose held answers name
// their row are asked for together; a held answer that comes back at another row starts the
// rows after it again; a walk waits out the guard time once, not once per row.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent_fixture.h"

namespace toy {
namespace {

using serkad::agent::Oid;
using serkad::agent::RequestId;
using serkad::agent::VarResult;
using serkad::agent::VarType;
namespace driver = serkad::agent::driver;

constexpr int kRows = 6;
constexpr uint32_t kColumn = 4;

struct Walk {
    std::optional<std::vector<VarResult>> results;
    RequestId id = 0;
    explicit Walk(uint32_t rows) {
        std::vector<Oid> oids{serkad::agent::object_oid(slot_object(1, kColumn))};
        std::vector<uint32_t> counts{rows};
        id = serkad::agent::submit_walks(
            oids, counts,
            [this](RequestId, std::vector<VarResult> &&r) { results = std::move(r); });
    }
};

class Walks : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        for (int i = 1; i <= kRows; ++i)
            add_row(1, {{true, "ab", 0}, {true, "c" + std::to_string(i), 0}, {false, "", 2}}, i);
        ASSERT_TRUE(register_columns(1, {kColumn}));
    }
    static const Row *row(int id) {
        for (auto &[key, r] : table(1).rows)
            if (r.id == id) return &r;
        return nullptr;
    }
    /* What the walk answers row by row, without holds: the rows from `first_id` on. */
    static std::vector<std::string> rows_from(int first_id, size_t n) {
        std::vector<std::string> out;
        for (int id = first_id; out.size() < n; ++id) {
            if (id > kRows) {
                out.push_back("endOfTable");
                continue;
            }
            out.push_back(driver::to_string(
                {at(1, kColumn, row(id)->instance), VarType::Integer, id * 16 + 4, 0, {}}));
        }
        return out;
    }
    static std::vector<std::string> texts(const std::vector<VarResult> &rs) {
        std::vector<std::string> out;
        for (const VarResult &r : rs)
            out.push_back(r.type == VarType::EndOfTable ? "endOfTable" : driver::to_string(r));
        return out;
    }
    /* Continues every manual hold not yet continued, newest last, and runs what follows. */
    static void continue_all(size_t from) {
        for (size_t i = from; i < table(1).held.size(); ++i) continue_held(1, i);
        serkad_run_due_timers();
    }
};

TEST_F(Walks, HeldRowsThatNameTheirRowAreAskedForTogether) {
    table(1).manual_hold = true;
    table(1).name_held_rows = true;
    Walk w(4);
    ASSERT_EQ(table(1).held.size(), 4u) << "the rows after a held one were not asked for";
    for (size_t i = 4; i-- > 0;) continue_held(1, i);  // answers in any order
    serkad_run_due_timers();
    ASSERT_TRUE(w.results);
    EXPECT_EQ(texts(*w.results), rows_from(1, 4));
}

TEST_F(Walks, WithoutANamedRowEachRowWaitsForTheOneBefore) {
    table(1).manual_hold = true;
    Walk w(3);
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(table(1).held.size(), n);
        ASSERT_FALSE(w.results);
        continue_all(n - 1);
    }
    ASSERT_TRUE(w.results);
    EXPECT_EQ(texts(*w.results), rows_from(1, 3));
}

TEST_F(Walks, AnswerAtAnotherRowStartsTheRowsAfterItAgain) {
    table(1).manual_hold = true;
    table(1).name_held_rows = true;
    Walk w(3);
    ASSERT_EQ(table(1).held.size(), 3u);
    // The first row's answer comes back at row 2 (the row it held for went away meanwhile):
    // the rows started after row 1 are asked again after row 2, and their old holds answer
    // nothing.
    ASSERT_EQ(snmpEntry_continue_oev(table(1).held[0].oev, const_cast<Row *>(row(2))), 0);
    serkad_run_due_timers();
    ASSERT_EQ(table(1).held.size(), 5u);
    continue_all(1);
    ASSERT_TRUE(w.results);
    EXPECT_EQ(texts(*w.results), rows_from(2, 3));
}

TEST_F(Walks, ErrorEndsTheWalkAndRowsPastTheEndAreEndOfTable) {
    table(1).hold_every = 1;
    table(1).name_held_rows = true;
    table(1).fail_value = {3};
    std::vector<VarResult> rs = driver::get_bulk(
        std::vector<Oid>{serkad::agent::object_oid(slot_object(1, kColumn))}, 0, 4);
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_EQ(rs[1].type, VarType::Integer);
    EXPECT_EQ(rs[2].type, VarType::GenErr);
    EXPECT_EQ(rs[3].type, VarType::EndOfTable);
    table(1).fail_value.clear();
    rs = driver::get_bulk(std::vector<Oid>{at(1, kColumn, row(5)->instance)}, 0, 3);
    EXPECT_EQ(texts(rs), rows_from(6, 3));
}

/* Two walks in one request, one crossing into the next column and one past the table's last
 * row, with some rows held: each walk's rows are those of asking row by row. */
TEST_F(Walks, WalksAcrossColumnsAndPastTheEndAreThoseOfAskingRowByRow) {
    ASSERT_TRUE(register_columns(1, {kColumn, kColumn + 1}));
    table(1).name_held_rows = true;
    const std::vector<Oid> starts{at(1, kColumn, row(4)->instance),
                                  at(1, kColumn + 1, row(3)->instance)};
    for (int hold_every : {0, 2, 1}) {
        SCOPED_TRACE("hold every " + std::to_string(hold_every));
        table(1).hold_every = hold_every;
        std::vector<VarResult> bulk = driver::get_bulk(starts, 0, 6);
        ASSERT_EQ(bulk.size(), 12u);
        for (size_t w = 0; w < starts.size(); ++w) {
            std::vector<std::string> got, want;
            Oid q = starts[w];
            bool ended = false;
            for (size_t k = 0; k < 6; ++k) {
                got.push_back(bulk[k * 2 + w].type == VarType::EndOfTable
                                  ? "endOfTable"
                                  : driver::to_string(bulk[k * 2 + w]));
                VarResult next = ended ? VarResult{} : driver::get_next(q);
                ended = ended || next.type == VarType::EndOfTable;
                want.push_back(ended ? "endOfTable" : driver::to_string(next));
                q = next.oid;
            }
            EXPECT_EQ(got, want) << "walk " << w;
        }
    }
}

TEST_F(Walks, AbandonedRowsAreGivenUpAtOneGuardTime) {
    table(1).manual_hold = true;
    table(1).name_held_rows = true;
    const uint64_t t0 = serkad_clock_now_usec();
    Walk w(5);
    while (!w.results && serkad_clock_now_usec() - t0 < 200ull * 1000000) {
        uint64_t due = 0;
        if (serkad_next_timer_due(&due) == 0) break;
        serkad_clock_advance(due - serkad_clock_now_usec());
    }
    ASSERT_TRUE(w.results);
    EXPECT_LE(serkad_clock_now_usec() - t0, 30ull * 1000000);
    EXPECT_EQ(w.results->front().type, VarType::GenErr);
    EXPECT_EQ(w.results->back().type, VarType::EndOfTable);
}

}  // namespace
}  // namespace toy
