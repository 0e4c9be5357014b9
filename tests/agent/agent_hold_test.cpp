// Held answers under the virtual clock (continued, continued with nothing, abandoned to the
// guard timer, cancelled), the value callback's answers, the NS_OID_MAX limit and answers
// given outside a handler call.
#include <gtest/gtest.h>

#include <optional>

#include "agent_fixture.h"

namespace toy {
namespace {

using serkad::agent::Oid;
using serkad::agent::PduKind;
using serkad::agent::RequestId;
using serkad::agent::VarResult;
using serkad::agent::VarType;
namespace driver = serkad::agent::driver;

// Instances under the counter descriptor: each string is its length followed by its character
// codes, then comes the integer. So 2, 97, 98 is "ab", 2, 99, 100 is "cd", and the last number
// tells the two rows apart.
const Oid kAbCd2 = {2, 97, 98, 2, 99, 100, 2};
const Oid kAbCd5 = {2, 97, 98, 2, 99, 100, 5};

// One request submitted to the core; its results once it completed.
struct Pending {
    // Stays unset until the completion callback runs, so testing it tells a request that is still
    // waiting from one that was answered.
    std::optional<std::vector<VarResult>> results;
    int completions = 0;
    RequestId id = 0;

    // The callback writes through this, so the object must stay where it is until the request has
    // completed, been cancelled or been forgotten by a reset.
    Pending(PduKind kind, std::vector<Oid> oids) {
        id = serkad::agent::submit(kind, oids, [this](RequestId, std::vector<VarResult> &&r) {
            results = std::move(r);
            ++completions;
        });
    }
    // Shows the first varbind's result alone; tests that ask for several varbinds read results
    // themselves. A completed request with no results also reads as "(pending)".
    std::string first() const {
        return results && !results->empty() ? driver::to_string(results->front()) : "(pending)";
    }
};

// Builds the expected string in the form that driver::to_string gives a result, so that a mismatch
// shows both the OID and the value.
std::string text(const Oid &o, const std::string &rest) {
    return serkad::agent::oid_to_string(o) + " = " + rest;
}

class Hold : public AgentTest {
  protected:
    // The base class must run first, because it empties the tables that are filled here. The last
    // argument of add_row is the row's number: a cell's value is that number times 16 plus the
    // column, so column 4 holds 20 in row 1 and 36 in row 2. The same number picks rows in
    // no_value and fail_value.
    void SetUp() override {
        AgentTest::SetUp();
        add_row(1, {{true, "ab", 0}, {true, "cd", 0}, {false, "", 2}}, 1);
        add_row(1, {{true, "ab", 0}, {true, "cd", 0}, {false, "", 5}}, 2);
        table(1).manual_hold = true;
    }
};

// What a continuation decides, for GET and GET-NEXT. Each case registers one column, holds the
// first lookup and continues it as told; later lookups (the row after) are continued with
// their rows.
TEST_F(Hold, ContinuationDecidesTheAnswer) {
    struct Case {
        const char *name;
        PduKind kind;
        // Left empty for GET-NEXT, which makes the query the bare column OID, so that the row
        // ending in 2 is the first one after it.
        Oid instance;
        bool with_row;
        bool no_value;
        bool fail_value;
        bool fail_entry_to_oev;
        // A GET-NEXT that finds a value answers under the row's OID, while endOfTable and genErr
        // keep the OID that was asked for. A row without a value is skipped, which is why "next
        // without value" ends at the second row with 36.
        std::string want;
    } cases[] = {
        {"get row", PduKind::Get, kAbCd2, true, false, false, false,
         text(at(1, 4, kAbCd2), "INTEGER: 20")},
        {"get nothing", PduKind::Get, kAbCd2, false, false, false, false,
         text(at(1, 4, kAbCd2), "noSuchInstance")},
        {"get without value", PduKind::Get, kAbCd2, true, true, false, false,
         text(at(1, 4, kAbCd2), "noSuchInstance")},
        {"get value fails", PduKind::Get, kAbCd2, true, false, true, false,
         text(at(1, 4, kAbCd2), "genErr")},
        {"next row",
         PduKind::GetNext,
         {},
         true,
         false,
         false,
         false,
         text(at(1, 4, kAbCd2), "INTEGER: 20")},
        {"next nothing",
         PduKind::GetNext,
         {},
         false,
         false,
         false,
         false,
         text(at(1, 4, {}), "endOfTable")},
        {"next without value",
         PduKind::GetNext,
         {},
         true,
         true,
         false,
         false,
         text(at(1, 4, kAbCd5), "INTEGER: 36")},
        {"next value fails",
         PduKind::GetNext,
         {},
         true,
         false,
         true,
         false,
         text(at(1, 4, {}), "genErr")},
        {"next entry-to-oev fails",
         PduKind::GetNext,
         {},
         true,
         false,
         false,
         true,
         text(at(1, 4, {}), "genErr")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one table, so the registrations, the recorded lookups and the failure
        // settings of the previous case have to go before the column is registered again. With
        // held emptied, index 0 is this case's first lookup.
        serkad::agent::reset();
        Table &t = table(1);
        t.held.clear();
        t.no_value.clear();
        t.fail_value.clear();
        if (c.no_value) t.no_value.insert(1);
        if (c.fail_value) t.fail_value.insert(1);
        t.fail_entry_to_oev = c.fail_entry_to_oev;
        ASSERT_TRUE(register_columns(1, {4}));

        Pending p(c.kind, {at(1, 4, c.instance)});
        ASSERT_EQ(t.held.size(), 1u);
        EXPECT_EQ(serkad::agent::held_count(), 1u);
        serkad_clock_advance(29ull * 1000000);  // well inside the guard time
        EXPECT_FALSE(p.results);

        ASSERT_EQ(continue_held(1, 0, c.with_row), 0);
        EXPECT_FALSE(p.results);  // never completed from inside the module's call
        // The first continuation has used up the hold, so a second one is refused even though the
        // request has not completed yet. The answer is delivered when the due timers run.
        EXPECT_EQ(continue_held(1, 0, c.with_row), -1);
        serkad_run_due_timers();
        // Index 0 is already continued, so this starts at 1. Running the timers can make the core
        // look up a further row, which adds to held; the size is therefore read again on every
        // pass. "next without value" needs this second lookup.
        for (size_t i = 1; !p.results && i < t.held.size(); ++i) {
            ASSERT_EQ(continue_held(1, i), 0);
            serkad_run_due_timers();
        }
        EXPECT_EQ(p.first(), c.want);
        EXPECT_EQ(p.completions, 1);
        EXPECT_EQ(serkad::agent::held_count(), 0u);
        serkad_clock_advance(60ull * 1000000);  // the guard timers are gone
        EXPECT_EQ(serkad::agent::held_expired(), 0u);
        EXPECT_EQ(p.completions, 1);
    }
}

TEST_F(Hold, AbandonedHoldIsGenErrAtTheGuardTime) {
    for (uint32_t guard : {30u, 5u}) {
        SCOPED_TRACE("guard " + std::to_string(guard));
        serkad::agent::reset();
        table(1).held.clear();
        // The first pass leaves the setting alone and so checks that the default is 30; the second
        // checks that a changed value takes effect.
        if (guard != 30) serkad_agent_set_guard_seconds(guard);
        EXPECT_EQ(serkad::agent::guard_seconds(), guard);
        ASSERT_TRUE(register_columns(1, {4, 5}));
        serkad_capture_clear();

        Pending get(PduKind::Get, {at(1, 4, kAbCd2), at(1, 5, kAbCd2)});
        Pending next(PduKind::GetNext, {at(1, 5, kAbCd2)});
        EXPECT_EQ(table(1).held.size(), 2u);  // one lookup for both varbinds of the GET
        EXPECT_EQ(serkad::agent::held_count(), 2u);

        // Stops one microsecond short of the deadline, at 29999999 for a guard of 30 seconds, so
        // the next step of 1 shows that the timer fires exactly on time.
        serkad_clock_advance(uint64_t{guard} * 1000000 - 1);
        EXPECT_FALSE(get.results);
        EXPECT_FALSE(next.results);
        serkad_clock_advance(1);
        ASSERT_TRUE(get.results);
        ASSERT_TRUE(next.results);
        EXPECT_EQ(driver::to_string((*get.results)[0]), text(at(1, 4, kAbCd2), "genErr"));
        EXPECT_EQ(driver::to_string((*get.results)[1]), text(at(1, 5, kAbCd2), "genErr"));
        EXPECT_EQ(next.first(), text(at(1, 5, kAbCd2), "genErr"));
        // Expiry is counted per hold and not per varbind: three varbinds fail here, but the two of
        // the GET shared one lookup.
        EXPECT_EQ(serkad::agent::held_expired(), 2u);
        EXPECT_EQ(serkad_agent_held_expired(), 2u);
        EXPECT_EQ(serkad::agent::held_count(), 0u);
        EXPECT_EQ(serkad::traces_containing("held answer not continued"), 2u);

        // The module's late continuations are refused and change nothing.
        EXPECT_EQ(continue_held(1, 0), -1);
        EXPECT_EQ(continue_held(1, 1), -1);
        EXPECT_EQ(serkad::traces_containing("no answer is held"), 2u);
        serkad_run_due_timers();
        EXPECT_EQ(get.completions, 1);
        EXPECT_EQ(next.completions, 1);
    }
}

// A late continue of a context that was answered long ago never reaches a later request:
// the freed context stays out of use while more requests come and go, so the later holds get
// other contexts, and the late continue is refused.
TEST_F(Hold, LateContinueNeverReachesALaterRequest) {
    ASSERT_TRUE(register_columns(1, {4}));
    Pending first(PduKind::Get, {at(1, 4, kAbCd2)});
    ASSERT_EQ(table(1).held.size(), 1u);
    // Kept to recognise the context by its address. It is compared with later ones and not read
    // through.
    const snmp_oev_t *stale = table(1).held[0].oev;
    ASSERT_EQ(continue_held(1, 0), 0);
    serkad_run_due_timers();
    ASSERT_TRUE(first.results);

    /* Many requests since, each held and answered: none may get the freed context. */
    for (int i = 0; i < 100; i++) {
        Pending p(PduKind::Get, {at(1, 4, kAbCd2)});
        // held keeps its old entries, so index 0 remains the first lookup throughout and the
        // newest is at the back. Before pass i it has 1 + i entries, and this request adds one.
        ASSERT_EQ(table(1).held.size(), 2u + i);
        EXPECT_NE(table(1).held.back().oev, stale) << "request " << i;
        ASSERT_EQ(continue_held(1, table(1).held.size() - 1), 0);
        serkad_run_due_timers();
    }
    Pending later(PduKind::Get, {at(1, 4, kAbCd2)});
    ASSERT_NE(table(1).held.back().oev, stale);
    EXPECT_EQ(continue_held(1, 0), -1) << "the late continue was taken";
    serkad_run_due_timers();
    // A return of -1 alone would not show that the newer hold was left untouched; the request
    // still waiting after the timers have run does.
    EXPECT_FALSE(later.results);
    EXPECT_EQ(first.completions, 1);
    // Answers the last request properly, as the fixture's TearDown expects no outstanding
    // requests.
    ASSERT_EQ(continue_held(1, table(1).held.size() - 1), 0);
    serkad_run_due_timers();
    EXPECT_TRUE(later.results);
}

TEST_F(Hold, DriverWaitsOutTheGuardOnTheVirtualClock) {
    ASSERT_TRUE(register_columns(1, {4}));
    // Nobody continues this lookup, so the blocking get can return only if the driver moves the
    // virtual clock on to the guard timer itself. The elapsed time must be exactly the default
    // guard.
    const uint64_t start = serkad_clock_now_usec();
    EXPECT_EQ(driver::to_string(driver::get(at(1, 4, kAbCd2))), text(at(1, 4, kAbCd2), "genErr"));
    EXPECT_EQ(serkad_clock_now_usec() - start, 30ull * 1000000);
}

TEST_F(Hold, CancelledRequestIsNeverAnswered) {
    ASSERT_TRUE(register_columns(1, {4}));
    Pending continued(PduKind::Get, {at(1, 4, kAbCd2)});
    Pending expired(PduKind::GetNext, {at(1, 4, {})});
    ASSERT_EQ(table(1).held.size(), 2u);
    // Cancelling ends the request at once but not its hold, so the two counts checked below
    // differ. The two holds then end in different ways: one is continued by the module, the other
    // runs into its guard.
    EXPECT_TRUE(serkad::agent::cancel(continued.id));
    EXPECT_TRUE(serkad::agent::cancel(expired.id));
    EXPECT_FALSE(serkad::agent::cancel(expired.id));
    EXPECT_EQ(serkad::agent::outstanding_requests(), 0u);
    EXPECT_EQ(serkad::agent::held_count(), 2u);  // still the module's until it lets go

    const uint64_t values = table(1).value_calls;
    // The module cannot know that the request was cancelled, so its continuation is still accepted
    // and simply releases the hold.
    EXPECT_EQ(continue_held(1, 0), 0);
    serkad_clock_advance(31ull * 1000000);
    EXPECT_EQ(serkad::agent::held_count(), 0u);
    // Just the GET-NEXT hold expired; the other one was continued before the guard time.
    EXPECT_EQ(serkad::agent::held_expired(), 1u);
    EXPECT_EQ(table(1).value_calls, values);  // nobody asked for the values
    EXPECT_EQ(continued.completions + expired.completions, 0);
}

TEST_F(Hold, HostResetForgetsHeldAnswersAndRegistrations) {
    ASSERT_TRUE(register_columns(1, {4}));
    // Any value other than the default would do: the check for 30 below then proves that the reset
    // restored it.
    serkad_agent_set_guard_seconds(9);
    Pending p(PduKind::Get, {at(1, 4, kAbCd2)});
    ASSERT_EQ(serkad::agent::held_count(), 1u);
    serkad_host_reset();
    // Chosen again after the reset, in the same order as in the fixture's SetUp.
    serkad_clock_use_virtual(100000ull * 1000000);
    EXPECT_EQ(serkad::agent::held_count(), 0u);
    EXPECT_EQ(serkad::agent::outstanding_requests(), 0u);
    EXPECT_TRUE(serkad::agent::registered_objects().empty());
    EXPECT_EQ(serkad::agent::guard_seconds(), 30u);
    EXPECT_EQ(continue_held(1, 0), -1);
    serkad_run_due_timers();
    EXPECT_EQ(p.completions, 0);
}

// Value callbacks without holding: success without a value, and genErr.
TEST_F(Hold, ValueCallbackAnswers) {
    for (Style style : {Style::Direct, Style::OevFlat}) {
        SCOPED_TRACE(static_cast<int>(style));
        serkad::agent::reset();
        Table &t = table(1);
        t.style = style;
        t.manual_hold = false;
        // With row 1 lacking a value, GET of it finds nothing, while GET-NEXT moves on to row 2,
        // whose column 4 is 2 * 16 + 4 = 36.
        t.no_value = {1};
        t.fail_value.clear();
        ASSERT_TRUE(register_columns(1, {4, 5}));
        EXPECT_EQ(driver::to_string(driver::get(at(1, 4, kAbCd2))),
                  text(at(1, 4, kAbCd2), "noSuchInstance"));
        EXPECT_EQ(driver::to_string(driver::get_next(at(1, 4, {}))),
                  text(at(1, 4, kAbCd5), "INTEGER: 36"));
        t.no_value = {1, 2};  // no row has a value: on to the next column, then past it
        EXPECT_EQ(driver::to_string(driver::get_next(at(1, 4, {}))),
                  text(at(1, 4, {}), "endOfTable"));
        t.no_value.clear();
        // Unlike a missing value, a failing one is not skipped: the GET-NEXT from row 1 reaches
        // row 2, stops there and reports genErr under the queried OID.
        t.fail_value = {2};
        EXPECT_EQ(driver::to_string(driver::get(at(1, 5, kAbCd5))),
                  text(at(1, 5, kAbCd5), "genErr"));
        EXPECT_EQ(driver::to_string(driver::get_next(at(1, 4, kAbCd2))),
                  text(at(1, 4, kAbCd2), "genErr"));
    }
}

// 11 sub-identifiers of column OID, then 3 + both name lengths: 57 + 57 fits, 57 + 58 not.
TEST_F(Hold, RowsOverTheOidLimitArePassedOverAndCounted) {
    for (Style style : {Style::Direct, Style::OevFlat, Style::OevStore}) {
        SCOPED_TRACE(static_cast<int>(style));
        serkad::agent::reset();
        reset_all();
        table(1).descriptor = kCounterDescriptor;
        table(1).style = style;
        serkad_capture_clear();
        // This reference and the next are read after more rows have been added, so add_row must
        // return references that later additions leave valid.
        const Row &fits = add_row(
            1, {{true, std::string(57, 'a'), 0}, {true, std::string(57, 'b'), 0}, {false, "", 2}},
            1);
        const Row &over = add_row(
            1, {{true, std::string(57, 'a'), 0}, {true, std::string(58, 'b'), 0}, {false, "", 2}},
            2);
        // Its first string has length 58, and the length is compared before the characters, so
        // this row sorts after both others. It is short enough to be served, at 11 + 59 + 2 + 1 =
        // 73 sub-identifiers.
        add_row(1, {{true, std::string(58, 'a'), 0}, {true, "c", 0}, {false, "", 3}}, 3);
        ASSERT_TRUE(register_columns(1, {4, 5}));
        ASSERT_EQ(at(1, 4, fits.instance).size(), 128u);
        ASSERT_EQ(at(1, 4, over.instance).size(), 129u);

        EXPECT_EQ(driver::get(at(1, 4, fits.instance)).type, VarType::Integer);
        EXPECT_EQ(serkad::agent::rows_passed_over(), 0u);
        EXPECT_EQ(driver::get(at(1, 4, over.instance)).type, VarType::NoSuchInstance);
        EXPECT_EQ(serkad::agent::rows_passed_over(), 1u);
        // Steps over the row that is too long and lands on row 3, which raises the count from 1 to
        // 2.
        VarResult r = driver::get_next(at(1, 4, fits.instance));
        EXPECT_EQ(r.type, VarType::Integer);
        EXPECT_EQ(r.integer, 3 * 16 + 4);
        EXPECT_EQ(serkad_agent_rows_passed_over(), 2u);

        std::vector<int32_t> walked;
        Oid entry = at(1, 4, {});
        // Drops the column number, leaving the entry OID, so the walk covers both registered
        // columns. It yields rows 1 and 3 of column 4 (20, 52) and then of column 5 (21, 53),
        // passing over the long row once in each column, which takes the count from 2 to 4.
        entry.pop_back();
        for (const VarResult &v : driver::walk(entry)) walked.push_back(v.integer);
        EXPECT_EQ(walked, (std::vector<int32_t>{20, 52, 21, 53}));
        EXPECT_EQ(serkad::agent::rows_passed_over(), 4u);
        EXPECT_EQ(serkad::traces_containing("passed over"), 4u);
    }
}

// A module that answers a varbind outside its handler call (of a request still waiting for a
// held answer), or a varbind of another request, is refused and changes nothing; invalid
// arguments to the index-value calls answer genErr.
ns_agent_req *g_saved_req;
ns_varbind *g_saved_vb;
// Sum of the three misdirected answers in saving_get. The test expects -3, which is -1 for each
// refusal.
int g_late_result;

// The first call stores its request and varbind. A later call tries to answer the stored pair,
// then the stored varbind under its own request, then its own varbind with no request. Every call
// ends by answering its own varbind with 1, so a wrongly accepted 7 would show up in the stored
// request's result.
int saving_get(uint32_t, uint32_t, const ns_oid_t *, ns_agent_req *req, ns_varbind *vbs) {
    if (g_saved_req != nullptr) {
        g_late_result = ns_mib_getint32(g_saved_req, g_saved_vb, 7) +
                        ns_mib_getint32(req, g_saved_vb, 7) + ns_mib_nosuchins(nullptr, vbs);
    } else {
        g_saved_req = req;
        g_saved_vb = vbs;
    }
    return ns_mib_getint32(req, vbs, 1);
}

int bad_oev_get(uint32_t, uint32_t oid_len, const ns_oid_t *oid, ns_agent_req *req,
                ns_varbind *vbs) {
    // The descriptors used elsewhere in these tests begin their components with 1 or 2; this one
    // begins with 3. The lookup finds no row, which on its own would not be an error, so genErr
    // points to the arguments.
    static const uint32_t kBad[] = {3, 4, 0, 2, 0, 0};
    return snmpEntry_get_oev(
        oid_len, oid, req, vbs, kBad, nullptr,
        [](snmp_oev_t *, void *) -> void * { return nullptr; },
        [](uint32_t, ns_agent_req *, ns_varbind *, void *) { return 0; });
}

// A get-next handler that steps back, or leaves its varbind unanswered.
int backwards_next(uint32_t, uint32_t, const ns_oid_t *, ns_agent_req *req, ns_varbind *vbs) {
    static const ns_oid_t kZero[] = {0};
    // Gives the same instance, 0, whatever was asked, so the answer lies after the bare column OID
    // but not after instance 0 or any higher one.
    ns_mib_getint32(req, vbs, 1);
    return ns_mib_next_instance(req, vbs, 1, kZero);
}
int silent_next(uint32_t, uint32_t, const ns_oid_t *, ns_agent_req *, ns_varbind *) {
    return 0;
}

TEST_F(Hold, GetNextAnswersThatDoNotFollowTheQueryAreGenErr) {
    ns_mib_reg rows[] = {{"qirFWFilter", saving_get, backwards_next, {}},
                         {"qirFWCounter", saving_get, silent_next, {}}};
    ASSERT_EQ(ns_mib_table_add(rows, 2), 0);
    serkad_capture_clear();
    // The bare column comes before instance 0, so this answer is accepted. The next two queries, 0
    // and 5, are equal to it and beyond it; both become genErr under the queried OID and leave one
    // trace apiece.
    EXPECT_EQ(driver::to_string(driver::get_next(at(0, 1, {}))), text(at(0, 1, {0}), "INTEGER: 1"));
    EXPECT_EQ(driver::to_string(driver::get_next(at(0, 1, {0}))), text(at(0, 1, {0}), "genErr"));
    EXPECT_EQ(driver::to_string(driver::get_next(at(0, 1, {5}))), text(at(0, 1, {5}), "genErr"));
    EXPECT_EQ(serkad::traces_containing("not after"), 2u);
    EXPECT_EQ(driver::to_string(driver::get_next(at(0, 2, {}))), text(at(0, 2, {}), "genErr"));
    EXPECT_EQ(serkad::traces_containing("gave no answer"), 1u);
}

TEST_F(Hold, AnswersOutsideTheCallAndBadArgumentsAreRefused) {
    // These globals outlive a test, so they are cleared here to make the next call of saving_get
    // the one that stores its arguments.
    g_saved_req = nullptr;
    g_late_result = 0;
    ns_mib_reg rows[] = {{"qirFWPackets", saving_get, saving_get, {}},
                         {"qirFWBytes", bad_oev_get, bad_oev_get, {}}};
    ASSERT_EQ(ns_mib_table_add(rows, 2), 0);
    ASSERT_TRUE(register_columns(1, {4}));
    const Oid q = at(0, 4, {0, 0});
    // The handler answers the first varbind at once and its arguments are stored, but the held
    // second varbind keeps the whole request open. That gives the next GET a live request to
    // misdirect answers to.
    Pending waiting(PduKind::Get, {q, at(1, 4, kAbCd2)});  // the second one is held
    ASSERT_EQ(table(1).held.size(), 1u);
    EXPECT_EQ(driver::get(q).integer, 1);
    EXPECT_EQ(g_late_result, -3);
    ASSERT_EQ(continue_held(1, 0), 0);
    serkad_run_due_timers();
    ASSERT_TRUE(waiting.results);
    // Still 1 and not 7, so the refused answers left the waiting request as it was.
    EXPECT_EQ(driver::to_string(waiting.results->at(0)), text(q, "INTEGER: 1"));
    EXPECT_EQ(driver::to_string(waiting.results->at(1)), text(at(1, 4, kAbCd2), "INTEGER: 20"));

    EXPECT_EQ(driver::get(at(0, 5, {0, 0})).type, VarType::GenErr);
    EXPECT_EQ(driver::get_next(at(0, 5, {0, 0})).type, VarType::GenErr);
}

}  // namespace
}  // namespace toy
