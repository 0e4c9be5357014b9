/*
 * fault_rule_test.cpp: a fault is refused alike by a router profile and by fwctl's `fault set`
 * in the daemon, in the same words, and add_fault takes none of them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ducolib_sim.h"
#include "serkad_daemon.h"

namespace {

namespace sim = ducolib_sim;

struct Case {
    const char *profile;             // the fault's members after "op" and "kind"
    std::vector<std::string> words;  // fwctl's words after `fault set`
    const char *key;                 // the profile key refused; "" when accepted
    const char *why;                 // the refusal both give
};

// The refused numbers sit just outside their limits, and the two accepted cases at the end sit on
// them: 3600000 for the delay and 4095 for the code. The delay is spelled late_ms in a profile but
// late in fwctl's words.
const Case kCases[] = {
    {R"("op": "page", "kind": "error_at_send", "code": 0)",
     {"page", "error_at_send", "code=0"},
     "code",
     "must be an errno value, not 0"},
    {R"("op": "page", "kind": "error_at_send", "code": 4096)",
     {"page", "error_at_send", "code=4096"},
     "code",
     "must be at most 4095"},
    {R"("op": "page_async", "kind": "status", "status": 0)",
     {"page_async", "status", "status=0"},
     "status",
     "must not be 0"},
    {R"("op": "name_async", "kind": "late", "late_ms": 3600001)",
     {"name_async", "late", "late=3600001"},
     "late_ms",
     "must be at most 3600000"},
    {R"("op": "name", "kind": "error_at_read", "every": 0)",
     {"name", "error_at_read", "every=0"},
     "every",
     "must be at least 1"},
    {R"("op": "name", "kind": "error_at_read", "who": 0)",
     {"name", "error_at_read", "who=0"},
     "who",
     "must be 1 (local) or 2 (remote)"},
    {R"("op": "name", "kind": "error_at_read", "who": 3)",
     {"name", "error_at_read", "who=3"},
     "who",
     "must be at most 2"},
    {R"("op": "page", "kind": "drop")",
     {"page", "drop"},
     "kind",
     "a drop fault is one of an asynchronous read (page_async or name_async)"},
    {R"("op": "fheader", "kind": "late", "late_ms": 10)",
     {"fheader", "late", "late=10"},
     "kind",
     "a late fault is one of an asynchronous read (page_async or name_async)"},
    {R"("op": "name_async", "kind": "late", "late_ms": 3600000, "who": 2, "filter": 7)",
     {"name_async", "late", "late=3600000", "who=2", "filter=7"},
     "",
     ""},
    {R"("op": "page", "kind": "error_at_send", "code": 4095, "every": 3, "times": 1)",
     {"page", "error_at_send", "code=4095", "every=3", "times=1"},
     "",
     ""},
};

TEST(FaultRule, ProfileAndFaultSetRefuseTheSameFaultsInTheSameWords) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.profile);
        // Faults live in state shared by the whole process, and an accepted case leaves one
        // behind. Without this the count of one below would depend on the cases before it.
        sim::clear_faults();
        const std::string text = std::string("{\"faults\": [{") + c.profile + "}]}";
        sim::ParseResult parsed = sim::parse_profile(text, "p.json");
        serkad::control::Reply reply = serkad::daemon::fault_set(c.words);
        if (*c.key == '\0') {
            // This has to stop the test on failure, because the parsed profile is dereferenced
            // below.
            ASSERT_TRUE(parsed.profile) << parsed.error;
            EXPECT_TRUE(reply.ok) << reply.error;
            // The one fault comes from fault_set; parsing a profile only returns its faults and
            // installs none.
            ASSERT_EQ(sim::describe_faults().size(), 1u);
            EXPECT_EQ(sim::check_fault(parsed.profile->faults->at(0)), "");
            continue;
        }
        // The first case gives "p.json:1: faults[0].code: must be an errno value, not 0".
        EXPECT_EQ(parsed.error, std::string("p.json:1: faults[0].") + c.key + ": " + c.why);
        EXPECT_FALSE(reply.ok);
        // Only the reason has to match here; the reply may put its own words around it, as it has
        // no file or key path to name.
        EXPECT_NE(reply.error.find(c.why), std::string::npos) << reply.error;
        EXPECT_TRUE(sim::describe_faults().empty());
    }
    // The last case is accepted, so its fault would otherwise still be installed for the tests
    // that follow.
    sim::clear_faults();
}

// add_fault applies the same rule to a fault built in code: it is refused, nothing is added.
TEST(FaultRule, AddFaultRefusesWhatTheRuleRefuses) {
    sim::clear_faults();
    sim::Fault drop_on_sync;
    drop_on_sync.op = sim::Op::name;
    drop_on_sync.kind = sim::FaultKind::drop;
    sim::Fault no_code;
    // The other members keep their defaults, and a default Fault is accepted at the end of this
    // test, so the zero code alone causes the refusal.
    no_code.code = 0;
    sim::Fault far_late;
    far_late.op = sim::Op::page_async;
    far_late.kind = sim::FaultKind::late;
    // One millisecond over the longest delay, on an operation that does allow a late fault.
    far_late.late_ms = 3600001;
    for (const sim::Fault &f : {drop_on_sync, no_code, far_late}) {
        EXPECT_NE(sim::check_fault(f), "");
        // A refusal is -1 and an accepted fault gives a value of at least 0, so 0 counts as
        // success.
        EXPECT_EQ(sim::add_fault(f), -1);
    }
    EXPECT_TRUE(sim::describe_faults().empty());
    std::string key;
    // The optional second argument receives the name of the offending member, the same name a
    // profile error puts after faults[0].
    EXPECT_EQ(sim::check_fault(drop_on_sync, &key),
              "a drop fault is one of an asynchronous read (page_async or name_async)");
    EXPECT_EQ(key, "kind");
    EXPECT_GE(sim::add_fault(sim::Fault{}), 0);
    // The next test expects an empty fault list without clearing it first, so the accepted fault
    // must go.
    sim::clear_faults();
}

// fwctl's own words: a value that is no number, and a key it does not take.
TEST(FaultRule, FaultSetNamesAWordItCannotRead) {
    // The late_ms case shows that a profile's key is not taken as a fwctl word, even though it
    // names a real setting there.
    const struct {
        std::vector<std::string> words;
        const char *why;
    } cases[] = {
        {{"page", "error_at_send", "code=x"}, "fault setting 'code=x' is not KEY=NUMBER"},
        {{"page", "error_at_send", "late_ms=5"}, "fault setting 'late_ms=5' is unknown"},
        {{"page", "error_at_send", "bogus=5"}, "fault setting 'bogus=5' is unknown"},
        {{"nosuchop", "drop"}, "unknown router operation 'nosuchop'"},
    };
    for (const auto &c : cases) {
        serkad::control::Reply reply = serkad::daemon::fault_set(c.words);
        EXPECT_FALSE(reply.ok);
        // rfind from position 0 matches only at the start, so the reply must begin with these
        // words but may go on after them.
        EXPECT_EQ(reply.error.rfind(c.why, 0), 0u) << reply.error;
    }
    EXPECT_TRUE(sim::describe_faults().empty());
}

}  // namespace
