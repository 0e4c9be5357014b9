/*
 * The SNMP front end's answers into net-snmp's varbinds: a GET-NEXT answer is taken only when
 * it is a value inside the module's subtree and greater than its query, otherwise the varbind
 * is left to the next subtree; a GETBULK walk fills its repetitions in order and stops at the
 * first answer that does not move on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snmp_frontend_parts.h"

namespace {

namespace agent = serkad::agent;
using serkad::snmp::detail::apply;
using serkad::snmp::detail::apply_walks;

// Tests write OIDs relative to the module's root, so they do not depend on where that root lies.
agent::Oid under_root(std::initializer_list<ns_oid_t> tail) {
    auto root = agent::root_oid();
    agent::Oid o(root.begin(), root.end());
    o.insert(o.end(), tail);
    return o;
}

agent::VarResult counter(const agent::Oid &o, uint64_t v) {
    agent::VarResult r;
    r.oid = o;
    r.type = agent::VarType::Counter64;
    r.counter64 = v;
    return r;
}

/* One GET-NEXT or GETBULK request over a chain of `n` varbinds, the first named `query`. */
struct Request {
    netsnmp_agent_request_info info{};
    netsnmp_request_info req{};
    netsnmp_variable_list *vars = nullptr;

    Request(const agent::Oid &query, size_t n, int mode) {
        std::vector<oid> name(query.begin(), query.end());
        // All n varbinds start with the query's name and a null value. A slot that apply_walks
        // does not reach therefore still shows the query's OID, which the walk cases rely on.
        for (size_t i = 0; i < n; ++i)
            snmp_varlist_add_variable(&vars, name.data(), name.size(), ASN_NULL, nullptr, 0);
        info.mode = mode;
        req.requestvb = vars;
        // net-snmp counts the repetitions after the first, so three varbinds mean a repeat of 2
        // and a single one means 0.
        req.repeat = static_cast<int>(n) - 1;
    }
    // The request owns the whole chain, while req.requestvb only borrows its head.
    ~Request() { snmp_free_varbind(vars); }
    // A copy would free the same chain a second time.
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    /* What each varbind holds: "OID = value", "OID = (next subtree)" or "(unset)". */
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (netsnmp_variable_list *v = vars; v != nullptr; v = v->next_variable) {
            agent::Oid o(v->name, v->name + v->name_length);
            // A Counter64 is held as two 32-bit halves, joined here into one number. A varbind of
            // another type is shown as left to the next subtree.
            std::string s = agent::oid_to_string(o) + " = ";
            if (v->type == ASN_COUNTER64)
                s += std::to_string((uint64_t{v->val.counter64->high} << 32) |
                                    v->val.counter64->low);
            else
                s += "(next subtree)";
            out.push_back(s);
        }
        return out;
    }
};

std::string show(const agent::Oid &o, const std::string &v) {
    return agent::oid_to_string(o) + " = " + v;
}

struct NextCase {
    const char *name;
    agent::VarResult answer;
    bool taken;
};

class ApplyNext : public ::testing::TestWithParam<NextCase> {};

TEST_P(ApplyNext, TakesOnlyAValueAfterTheQueryInsideTheSubtree) {
    const agent::Oid query = under_root({2, 1, 4, 5});
    Request r(query, 1, MODE_GETNEXT);
    std::vector<netsnmp_request_info *> reqs{&r.req};
    std::vector<agent::VarResult> results{GetParam().answer};
    apply(&r.info, reqs, results, false);
    // A taken answer renames the varbind to the answer's OID and sets its value. A declined one
    // must leave the query's name in place, since the search goes on from there.
    const std::string want =
        GetParam().taken ? show(GetParam().answer.oid, "7") : show(query, "(next subtree)");
    EXPECT_EQ(r.shown(), std::vector<std::string>{want});
    // Declining an answer is not an error, so the status stays 0 in both outcomes.
    EXPECT_EQ(r.req.status, 0);
}

agent::VarResult not_a_value() {
    agent::VarResult r = counter(under_root({2, 1, 4, 6}), 7);
    r.type = agent::VarType::EndOfTable;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ApplyNext,
    ::testing::Values(NextCase{"Greater", counter(under_root({2, 1, 4, 5, 1}), 7), true},
                      NextCase{"NextColumn", counter(under_root({2, 1, 5}), 7), true},
                      NextCase{"Equal", counter(under_root({2, 1, 4, 5}), 7), false},
                      NextCase{"Smaller", counter(under_root({2, 1, 4, 4, 9}), 7), false},
                      NextCase{"OutsideTheSubtree", counter(agent::Oid{1, 3, 6, 1, 9}, 7), false},
                      NextCase{"NotAValue", not_a_value(), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ApplyNext, GenErrIsTheVarbindsError) {
    Request r(under_root({2, 1, 4}), 1, MODE_GETNEXT);
    std::vector<netsnmp_request_info *> reqs{&r.req};
    // Only the OID is set. The type a VarResult starts with counts as a failure, so a result
    // nobody filled in becomes genErr.
    agent::VarResult err;
    err.oid = under_root({2, 1, 4});
    std::vector<agent::VarResult> results{err};
    apply(&r.info, reqs, results, false);
    EXPECT_EQ(r.req.status, SNMP_ERR_GENERR);
}

/* A GETBULK walk's rows fill the repetitions in order; the first row that does not follow the
 * one before ends the walk there, its slot left to the next subtree. */
TEST(ApplyWalks, RepetitionsStrictlyIncreaseAndStopAtARowThatDoesNotMoveOn) {
    const agent::Oid q = under_root({2, 1, 4});
    const agent::Oid a = under_root({2, 1, 4, 1}), b = under_root({2, 1, 4, 2}),
                     c = under_root({2, 1, 4, 3});
    agent::VarResult end = not_a_value(), err;
    err.oid = b;
    struct Case {
        const char *name;
        std::vector<agent::VarResult> rows;
        std::vector<std::string> want;
        // The number of rows the walk is said to have, passed apart from the rows themselves so
        // that the two can disagree.
        uint32_t walk_rows = 3;
        int status = 0;
    };
    // Where a walk stops after a good row, the next slot takes that row's OID, so the next subtree
    // continues from there, and later slots keep the query's name. In "repeated row" the second
    // slot is named a, the third stays q, and row c is ignored although it is greater than a. A
    // walk that announces two rows and delivers two ends normally with status 0; one that
    // announces three and delivers one is a genErr. Rows accepted before an error keep their
    // values.
    const Case cases[] = {
        {"in order",
         {counter(a, 1), counter(b, 2), counter(c, 3)},
         {show(a, "1"), show(b, "2"), show(c, "3")}},
        {"repeated row",
         {counter(a, 1), counter(a, 2), counter(c, 3)},
         {show(a, "1"), show(a, "(next subtree)"), show(q, "(next subtree)")}},
        {"row going back",
         {counter(b, 1), counter(a, 2), counter(c, 3)},
         {show(b, "1"), show(b, "(next subtree)"), show(q, "(next subtree)")}},
        {"walk ending in the subtree",
         {counter(a, 1), counter(b, 2), end},
         {show(a, "1"), show(b, "2"), show(b, "(next subtree)")}},
        {"walk of fewer rows than repetitions",
         {counter(a, 1), counter(b, 2)},
         {show(a, "1"), show(b, "2"), show(b, "(next subtree)")},
         2},
        {"genErr after a row",
         {counter(a, 1), err},
         {show(a, "1"), show(a, "(next subtree)"), show(q, "(next subtree)")},
         2,
         SNMP_ERR_GENERR},
        {"rows missing",
         {counter(a, 1)},
         {show(a, "1"), show(a, "(next subtree)"), show(q, "(next subtree)")},
         3,
         SNMP_ERR_GENERR},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Request r(q, 3, MODE_GETBULK);
        // One request covers all three varbinds, so there is one row count, and the results are a
        // flat list.
        std::vector<netsnmp_request_info *> reqs{&r.req};
        std::vector<uint32_t> rows{k.walk_rows};
        apply_walks(&r.info, reqs, rows, k.rows);
        EXPECT_EQ(r.shown(), k.want);
        EXPECT_EQ(r.req.status, k.status);
    }
}

}  // namespace
