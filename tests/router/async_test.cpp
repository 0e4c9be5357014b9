/*
 * async_test.cpp: asynchronous reads answered on the event loop after the engine latency under
 * the virtual clock, with the request identity and status word, and every fault on demand
 * (errors at send and at read, dropped, late, duplicated and reordered answers, status words),
 * sync and async.
 */
#include <cerrno>
#include <string>
#include <vector>

#include "router_fixture.h"

namespace {

// Drives a simulated router through the library's read calls and checks what comes back and at
// which microsecond of the virtual clock. The asynchronous tests send a read, advance the clock
// and let on_answer unpack the message into g_answers, which they then compare with the request
// pointer and the time of sending. Nothing arrives unless the clock is advanced, so arrival times
// can be checked exactly. Faults are armed before the call they are meant to hit and cleared
// before the next case. The last tests check synchronous reads, open and registration calls and
// the slow-read helpers directly by return code, without g_answers.
struct Answer {
    int rc;
    uint16_t status;
    void *request;
    uint32_t filter_index;
    std::vector<std::string> names;
    uint64_t at_usec;
};

// Global because the library takes the callback as a plain function pointer, which has no way to
// reach the fixture. SetUp and TearDown both empty it so that no answer leaks from one test into
// the next.
std::vector<Answer> g_answers;

// Unpacks one answer completely and frees what it was given before returning, so the tests look at
// copies. A failed answer is recorded too, with its error in rc, an empty names list and
// filter_index 0.
void on_answer(ducolib_handle_t *h, void *, void *msg) {
    ducolib_msg_list_t *list = nullptr;
    // Starts at a value no test expects, so a status word left unwritten by the library shows up
    // as a mismatch instead of passing for 0.
    uint16_t status = 0xffff;
    void *request = nullptr;
    Answer a{};
    a.rc = ducolib_dfwsm_get_async_cb(h, msg, &list, 0, &status, &request);
    a.status = status;
    a.request = request;
    a.at_usec = serkad_clock_now_usec();
    // On an error there is no list to read, so neither the filter index nor the counters are
    // touched.
    if (a.rc == 0 && list != nullptr) {
        a.filter_index = dfw_stats_msg_filter_index(ducolib_msg_list_get_by_index(list, 0));
        uint8_t *array = nullptr;
        uint32_t bytes = 0;
        // The counters come back as a separately allocated array whose size is given in bytes;
        // dfw_cntr_count turns that into a number of records. Array and list each need their own
        // free.
        if (ducolib_dfwsm_list_get_counters(h, list, &array, &bytes) == 0) {
            for (size_t i = 0; i < dfw_cntr_count(bytes); i++)
                a.names.push_back(dfw_cntr_name(dfw_cntr_at(array, i)));
            ducolib_msg_free(h, array);
        }
        ducolib_msg_list_free(h, list);
    }
    g_answers.push_back(a);
}

// Fixture with a 5 ms engine latency, two filters and on_answer registered on the shared handle
// conv_async_cookie. With that latency a plain read sent at time t is answered at t + 5000
// microseconds.
class AsyncTest : public RouterTest {
  protected:
    void SetUp() override {
        RouterTest::SetUp();
        g_answers.clear();
        sim::start_empty();
        sim::set_latency_ms(5);
        // Filter 9 mixes two counters with a policer, so a page read of type 0 can be seen to
        // return "a" and "b" without "p". add_filter reports success as an empty string.
        ASSERT_EQ(sim::add_filter({"f",
                                   9,
                                   0,
                                   0,
                                   {sim::counter("a", {1, 1}), sim::counter("b", {2, 2}),
                                    sim::policer("p", {})}}),
                  "");
        // Filter 10 is an enhanced one: a local read of it is accepted but answered with ENOENT.
        // It also serves as the other filter when faults are limited by index.
        ASSERT_EQ(sim::add_filter({"g", 10, sim::kEnhancedA20, 0, {sim::counter("a", {})}}), "");
        ASSERT_NE(conv_async_cookie, nullptr);
        // Without this registration the answers to reads on this handle would count as unclaimed
        // and g_answers would stay empty.
        ASSERT_EQ(ducolib_dfwstatsm_async_register(conv_async_cookie, 0, on_answer), 0);
    }
    void TearDown() override {
        g_answers.clear();
        RouterTest::TearDown();
    }
    // Sends a page read on the shared handle and returns the library's code, 0 meaning that the
    // read was accepted. The defaults ask for type 0 from source 2, which are also the values the
    // selective fault test matches against.
    int send_page(uint32_t fidx, void *request, uint8_t type = 0, uint8_t who = 2) {
        // Deliberately a non-null pointer that is not a list: the check below can then tell a call
        // that clears the output from one that leaves it alone. It must not be dereferenced.
        ducolib_msg_list_t *list = reinterpret_cast<ducolib_msg_list_t *>(this);
        int rc = ducolib_dfwsm_get_by_index_async(conv_async_cookie, fidx, who, DUCOLIB_DFWSM_GET,
                                                  0, type, 0, &list, request);
        EXPECT_EQ(list, nullptr) << "an asynchronous read hands no list back at once";
        return rc;
    }
    // Reads one counter by name. An unknown name still returns 0 here and brings its ENOENT with
    // the answer, while a null name is refused at once.
    int send_name(uint32_t fidx, const char *name, void *request) {
        ducolib_msg_list_t *list = nullptr;
        return ducolib_dfwsm_get_by_filter_index_counter_name_async(conv_async_cookie, fidx, name,
                                                                    2, 0, &list, 0, request);
    }
    // Only the addresses matter: they are passed as request pointers and compared when the answer
    // returns. The values are not read.
    int tag_[4] = {};
};

TEST_F(AsyncTest, AnswersComeAfterTheLatencyWithTheirIdentity) {
    uint64_t t0 = serkad_clock_now_usec();
    ASSERT_EQ(send_page(9, &tag_[0]), 0);
    ASSERT_EQ(send_name(9, "b", &tag_[1]), 0);
    EXPECT_EQ(sim::outstanding().answers, 2);
    // Stops one microsecond short of the 5000 latency, so the next step of 1 pins the arrival to
    // the exact microsecond.
    serkad_clock_advance(4999);
    EXPECT_TRUE(g_answers.empty()) << "nothing before the latency";
    serkad_clock_advance(1);
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[0].rc, 0);
    EXPECT_EQ(g_answers[0].status, 0);
    EXPECT_EQ(g_answers[0].request, &tag_[0]);
    EXPECT_EQ(g_answers[0].filter_index, 9u);
    // The page read leaves out the policer "p" of the same filter, because type 0 was asked for.
    EXPECT_EQ(g_answers[0].names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(g_answers[0].at_usec, t0 + 5000);
    EXPECT_EQ(g_answers[1].request, &tag_[1]);
    EXPECT_EQ(g_answers[1].names, (std::vector<std::string>{"b"}));
    EXPECT_EQ(sim::outstanding().answers, 0);
    EXPECT_EQ(sim::stats().answers_delivered, 2u);
}

// Tells a count taken at sending from one taken at answering. The counter starts at 0 and grows by
// 1000 packets a second, so after a latency of 2 s it must read 2000; a count taken at sending
// would give 0.
TEST_F(AsyncTest, CountsAreTakenWhenTheAnswerIsMade) {
    ASSERT_EQ(sim::change_filter(9, {sim::counter("a", {}, {0, 0, 1000, 0})}, sim::Notify::no), "");
    sim::set_latency_ms(2000);
    uint64_t seen = 0;
    // A lambda that is passed as a plain function pointer cannot capture, so it reaches the local
    // result through this static pointer. It is set again on each run because seen lives on the
    // stack.
    static uint64_t *out;
    out = &seen;
    ASSERT_EQ(ducolib_dfwstatsm_async_register(
                  conv_async_cookie, 0,
                  [](ducolib_handle_t *h, void *, void *msg) {
                      ducolib_msg_list_t *list = nullptr;
                      uint16_t st = 0;
                      void *rq = nullptr;
                      ASSERT_EQ(ducolib_dfwsm_get_async_cb(h, msg, &list, 0, &st, &rq), 0);
                      uint8_t *array = nullptr;
                      uint32_t bytes = 0;
                      ASSERT_EQ(ducolib_dfwsm_list_get_counters(h, list, &array, &bytes), 0);
                      *out = dfw_cntr_packets(array);
                      ducolib_msg_free(h, array);
                      ducolib_msg_list_free(h, list);
                  }),
              0);
    ASSERT_EQ(send_page(9, nullptr), 0);
    serkad_clock_advance(2000000);
    EXPECT_EQ(seen, 2000u);
}

// Separates two ways to fail. A missing filter, a bad type or a null name is refused by the send
// itself and queues nothing; the later two reads are accepted and fail in their answers. That is
// why exactly two answers arrive after five sends.
TEST_F(AsyncTest, RefusedAtOnceWhatTheEngineCannotAnswer) {
    EXPECT_EQ(send_page(99, &tag_[0]), ENOENT);
    EXPECT_EQ(send_page(9, &tag_[0], 3), EINVAL);
    EXPECT_EQ(send_name(9, nullptr, &tag_[0]), EINVAL);
    // Unknown names and local reads of an enhanced filter are answered, with the error.
    ASSERT_EQ(send_name(9, "zz", &tag_[0]), 0);
    ASSERT_EQ(send_page(10, &tag_[1], 0, RTSTATS_WHO_LOCAL), 0);
    serkad_clock_advance(5000);
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[0].rc, ENOENT);
    EXPECT_EQ(g_answers[0].request, &tag_[0]);
    EXPECT_EQ(g_answers[1].rc, ENOENT);
}

// An answer can be lost in two ways that are counted apart: its handle was closed while it was on
// the way (answers_dropped), or the handle is open but has no callback (answers_unclaimed).
TEST_F(AsyncTest, AnswersOnAClosedHandleOrWithoutCallbackAreDropped) {
    ducolib_handle_t *h = ducolib_open(DUCOLIB_OPEN_FW);
    ducolib_msg_list_t *list = nullptr;
    ASSERT_EQ(ducolib_dfwsm_get_by_index_async(h, 9, 2, DUCOLIB_DFWSM_GET, 0, 0, 0, &list, nullptr),
              0);
    ASSERT_EQ(send_page(9, nullptr), 0);
    // Closed while its read is still outstanding. The read sent on the shared handle must be
    // unaffected, which is why one answer is still expected below.
    ducolib_close(h);
    serkad_clock_advance(10000);
    EXPECT_EQ(g_answers.size(), 1u);
    sim::Stats st = sim::stats();
    EXPECT_EQ(st.answers_dropped, 1u);
    // The new handle gets no callback on purpose and stays open past the latency, so its answer
    // finds nobody to take it.
    h = ducolib_open(DUCOLIB_OPEN_FW);
    ASSERT_EQ(ducolib_dfwsm_get_by_index_async(h, 9, 2, DUCOLIB_DFWSM_GET, 0, 0, 0, &list, nullptr),
              0);
    serkad_clock_advance(10000);
    EXPECT_EQ(sim::stats().answers_unclaimed, 1u);
    ducolib_close(h);
}

// One row of the fault table. When answered is false the last three fields are not looked at.
// after_usec counts from the send, not from the start of the test.
struct FaultCase {
    const char *name;
    sim::Fault fault;
    int send_rc;          // what the send returns
    bool answered;        // an answer arrives (within 30 s)
    int answer_rc;        // ducolib_dfwsm_get_async_cb's result
    uint16_t status;      // its status word
    uint64_t after_usec;  // when it arrives
};

TEST_F(AsyncTest, EachFaultOfTheAsyncReads) {
    using K = sim::FaultKind;
    auto f = [](sim::Op op, K kind, int code = sim::Fault{}.code) {
        sim::Fault x;
        x.op = op;
        x.kind = kind;
        x.code = code;
        return x;
    };
    sim::Fault late = f(sim::Op::page_async, K::late);
    late.late_ms = 20001;
    sim::Fault status = f(sim::Op::name_async, K::status);
    status.status = 7;
    const std::vector<FaultCase> cases = {
        {"no buffers at send", f(sim::Op::page_async, K::error_at_send, ENOBUFS), ENOBUFS, false, 0,
         0, 0},
        {"no memory at send", f(sim::Op::page_async, K::error_at_send, ENOMEM), ENOMEM, false, 0, 0,
         0},
        {"try again at send", f(sim::Op::name_async, K::error_at_send, EAGAIN), EAGAIN, false, 0, 0,
         0},
        {"no such filter at send", f(sim::Op::page_async, K::error_at_send, 2), 2, false, 0, 0, 0},
        {"other error at send", f(sim::Op::page_async, K::error_at_send, EIO), EIO, false, 0, 0, 0},
        {"dropped", f(sim::Op::page_async, K::drop), 0, false, 0, 0, 0},
        {"late", late, 0, true, 0, 0, 20001000},
        {"status word", status, 0, true, 0, 7, 5000},
        {"error at read", f(sim::Op::name_async, K::error_at_read, EIO), 0, true, EIO, 0, 5000},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_answers.clear();
        int id = sim::add_fault(c.fault);
        uint64_t t0 = serkad_clock_now_usec();
        int rc = c.fault.op == sim::Op::page_async ? send_page(9, &tag_[2])
                                                   : send_name(9, "a", &tag_[2]);
        EXPECT_EQ(rc, c.send_rc);
        EXPECT_EQ(sim::fault_hits(id), 1u);
        if (c.answered) {
            serkad_clock_advance(c.after_usec - 1);
            EXPECT_TRUE(g_answers.empty());
            serkad_clock_advance(1);
        } else {
            serkad_clock_advance(30000000);
        }
        ASSERT_EQ(g_answers.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(g_answers[0].rc, c.answer_rc);
            EXPECT_EQ(g_answers[0].status, c.status);
            EXPECT_EQ(g_answers[0].request, &tag_[2]);
            EXPECT_EQ(g_answers[0].at_usec, t0 + c.after_usec);
        }
        sim::clear_fault(id);
    }
}

// The copy follows the original by late_ms: with 5 ms latency and 3000 ms delay the arrivals are
// at 5000 and 3005000 microseconds. Both carry the same request pointer and the same counters, and
// both count as outstanding from the send on.
TEST_F(AsyncTest, ADuplicatedAnswerComesTwiceWithItsIdentity) {
    sim::Fault dup{.op = sim::Op::page_async, .kind = sim::FaultKind::duplicate, .late_ms = 3000};
    sim::add_fault(dup);
    uint64_t t0 = serkad_clock_now_usec();
    ASSERT_EQ(send_page(9, &tag_[0]), 0);
    EXPECT_EQ(sim::outstanding().answers, 2);
    serkad_clock_advance(3005000);
    ASSERT_EQ(g_answers.size(), 2u);
    for (const Answer &a : g_answers) {
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.request, &tag_[0]);
        EXPECT_EQ(a.names, (std::vector<std::string>{"a", "b"}));
    }
    EXPECT_EQ(g_answers[0].at_usec, t0 + 5000);
    EXPECT_EQ(g_answers[1].at_usec, t0 + 3005000);
    EXPECT_EQ(sim::stats().answers_duplicated, 1u);
    EXPECT_EQ(sim::outstanding().answers, 0);
}

// A reordered answer waits for a later read and arrives right after that read's answer. If no read
// follows, late_ms bounds the wait.
TEST_F(AsyncTest, AReorderedAnswerComesAfterTheNextOneOrAtItsBound) {
    sim::Fault reorder{
        .op = sim::Op::page_async, .kind = sim::FaultKind::reorder, .times = 1, .late_ms = 10000};
    sim::add_fault(reorder);
    ASSERT_EQ(send_page(9, &tag_[0]), 0);
    // One second is far beyond the 5 ms latency, so the answer is being held and is not merely
    // slow.
    serkad_clock_advance(1000000);
    EXPECT_TRUE(g_answers.empty()) << "held back until the next read";
    ASSERT_EQ(send_name(9, "a", &tag_[1]), 0);
    serkad_clock_advance(5000);
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[0].request, &tag_[1]);
    EXPECT_EQ(g_answers[1].request, &tag_[0]);
    // Both arrive in the same microsecond, so the order within g_answers is what shows the swap.
    EXPECT_EQ(g_answers[0].at_usec, g_answers[1].at_usec);

    // Nothing sent after it: it comes at its bound, with the engine latency.
    g_answers.clear();
    // The fault was limited to one hit and has used it up; clearing and adding it again gives a
    // fresh count.
    sim::clear_faults();
    sim::add_fault(reorder);
    uint64_t t0 = serkad_clock_now_usec();
    ASSERT_EQ(send_page(9, &tag_[2]), 0);
    EXPECT_EQ(sim::outstanding().answers, 1);
    // The bound and the latency add up here: 10000 ms + 5 ms = 10005000 microseconds. This step
    // ends one microsecond earlier.
    serkad_clock_advance(10004999);
    EXPECT_TRUE(g_answers.empty());
    serkad_clock_advance(1);
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].request, &tag_[2]);
    EXPECT_EQ(g_answers[0].at_usec, t0 + 10005000);
    // The statistics run through the whole test, so this counts the held answers of both halves.
    EXPECT_EQ(sim::stats().answers_reordered, 2u);
    EXPECT_EQ(sim::outstanding().answers, 0);
}

TEST_F(AsyncTest, FaultsSelectByEveryTimesFilterAndSource) {
    sim::Fault f;
    f.op = sim::Op::page_async;
    f.kind = sim::FaultKind::error_at_send;
    f.code = EAGAIN;
    // With every = 2 and times = 2 the second and fourth reads fail. The sixth would be due as
    // well, but the two hits are used up by then, so it succeeds.
    f.every = 2;
    f.times = 2;
    f.filter_index = 9;
    f.who = 2;
    int id = sim::add_fault(f);
    std::vector<int> rcs;
    for (int i = 0; i < 6; i++) rcs.push_back(send_page(9, nullptr));
    EXPECT_EQ(rcs, (std::vector<int>{0, EAGAIN, 0, EAGAIN, 0, 0}));
    EXPECT_EQ(sim::fault_hits(id), 2u);
    sim::clear_faults();
    // A times of 0 does not switch the fault off: the matching read at the end still fails. The
    // two reads before it differ in filter or in source and must pass.
    f.times = 0;
    f.every = 1;
    id = sim::add_fault(f);
    EXPECT_EQ(send_page(10, nullptr), 0) << "other filter";
    EXPECT_EQ(send_page(9, nullptr, 0, RTSTATS_WHO_LOCAL), 0) << "other source";
    EXPECT_EQ(send_page(9, nullptr), EAGAIN);
    ASSERT_EQ(sim::describe_faults().size(), 1u);
    EXPECT_NE(sim::describe_faults()[0].find("page_async error_at_send code 11"), std::string::npos)
        << sim::describe_faults()[0];
    serkad_clock_advance(100000);
}

// The same kinds of fault on calls that return their result directly. An error at send fails the
// call and leaves no list; an error at read lets the call succeed and fails when the counters are
// unpacked.
TEST_F(AsyncTest, FaultsOfTheSynchronousCalls) {
    ducolib_handle_t *h = ducolib_open(DUCOLIB_OPEN_FW);
    ASSERT_NE(h, nullptr);
    ducolib_msg_list_t *list = nullptr;
    sim::Fault f;
    f.op = sim::Op::page;
    f.kind = sim::FaultKind::error_at_send;
    f.code = ENOMEM;
    int id = sim::add_fault(f);
    EXPECT_EQ(ducolib_dfwsm_get_by_index(h, 9, 1, DUCOLIB_DFWSM_GET, 0, 0, 0, &list), ENOMEM);
    EXPECT_EQ(list, nullptr);
    sim::clear_fault(id);
    f.kind = sim::FaultKind::error_at_read;
    f.code = EIO;
    f.op = sim::Op::name;
    id = sim::add_fault(f);
    ASSERT_EQ(ducolib_dfwsm_get_by_filter_index_counter_name(h, 9, "a", 1, 0, &list, 0, 0, 0), 0);
    uint8_t *array = nullptr;
    // Starts at a non-zero value so the check below proves that a failed unpacking resets the size
    // as well.
    uint32_t bytes = 7;
    EXPECT_EQ(ducolib_dfwsm_list_get_counters(h, list, &array, &bytes), EIO);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(bytes, 0u);
    ducolib_msg_list_free(h, list);
    sim::clear_faults();

    struct Case {
        sim::Op op;
        int code;
    };
    // Both faults are armed together. They do not get in each other's way, because each is tied to
    // its own operation: the page read below succeeds and then fails to unpack.
    for (Case c : {Case{sim::Op::fheader, EAGAIN}, Case{sim::Op::list_counters, ENOBUFS}}) {
        f = sim::Fault{};
        f.op = c.op;
        f.code = c.code;
        sim::add_fault(f);
    }
    uint8_t header[DFW_FHDR_SIZE] = {};
    EXPECT_EQ(ducolib_dfw_get_fheader_by_index(h, 0, DUCOLIB_FHDR_NEXT, header), EAGAIN);
    // A failed header read leaves the name pointer at 0, so the caller has no name to release.
    EXPECT_EQ(rec_get32(header, DFW_FHDR_NAME_OFF), 0u);
    ASSERT_EQ(ducolib_dfwsm_get_by_index(h, 9, 1, DUCOLIB_DFWSM_GET, 0, 0, 0, &list), 0);
    EXPECT_EQ(ducolib_dfwsm_list_get_counters(h, list, &array, &bytes), ENOBUFS);
    ducolib_msg_list_free(h, list);
    sim::clear_faults();

    // An unpacking fault of one filter hits that filter's lists only.
    f = sim::Fault{};
    f.op = sim::Op::list_counters;
    f.code = EIO;
    f.filter_index = 10;
    id = sim::add_fault(f);
    for (uint32_t fidx : {9u, 10u}) {
        ASSERT_EQ(ducolib_dfwsm_get_by_index(h, fidx, 2, DUCOLIB_DFWSM_GET, 0, 0, 0, &list), 0);
        EXPECT_EQ(ducolib_dfwsm_list_get_counters(h, list, &array, &bytes), fidx == 10 ? EIO : 0)
            << "filter " << fidx;
        ducolib_msg_free(h, array);
        ducolib_msg_list_free(h, list);
    }
    // Unpacking the list of filter 9 did not match and must not count as a hit, although it is the
    // same operation.
    EXPECT_EQ(sim::fault_hits(id), 1u);
    sim::clear_faults();
    ducolib_close(h);
}

// Checks for each call that an injected failure gives a negative result, or null for open, with
// the code in errno. The names are also converted in both directions between text and operation.
TEST_F(AsyncTest, FaultsOfOpenAndRegistration) {
    struct Case {
        sim::Op op;
        const char *name;
    };
    const Case cases[] = {{sim::Op::open, "open"},
                          {sim::Op::register_stats, "register_stats"},
                          {sim::Op::register_dfwm, "register_dfwm"},
                          {sim::Op::register_gencfg, "register_gencfg"},
                          {sim::Op::set_context, "set_context"},
                          {sim::Op::set_mode, "set_mode"}};
    // Does nothing, since no message is delivered here; the registration calls just need a
    // callback that is not null.
    auto idl = [](ducolib_handle_t *, void *, uint8_t *, void *) {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim::op_from_name(c.name), c.op);
        EXPECT_EQ(sim::op_name(c.op), c.name);
        // Opened before the fault is added. In the open case the fault has a single hit, and this
        // call would otherwise use it up.
        ducolib_handle_t *h = ducolib_open(DUCOLIB_OPEN_FW);
        ASSERT_NE(h, nullptr);
        sim::Fault f;
        f.op = c.op;
        f.code = ENOMEM;
        f.times = 1;
        sim::add_fault(f);
        int rc = 0;
        switch (c.op) {
            case sim::Op::open: {
                ducolib_handle_t *x = ducolib_open(DUCOLIB_OPEN_FW);
                EXPECT_EQ(x, nullptr);
                // Open reports failure as a null handle, so it is mapped to a negative value to
                // share the checks after the switch.
                rc = -1;
                break;
            }
            case sim::Op::register_stats:
                rc = ducolib_dfwstatsm_async_register(h, 0, on_answer);
                break;
            case sim::Op::register_dfwm:
                rc = ducolib_dfwm_async_register(h, 0, idl);
                break;
            case sim::Op::register_gencfg:
                rc = ducolib_gencfg_async_register(h, 0, idl);
                break;
            case sim::Op::set_context:
                rc = ducolib_set_async_context(h, global_ctx);
                break;
            case sim::Op::set_mode:
                rc = ducolib_set_async_mode(h, DUCOLIB_ASYNC_MODE_IDL);
                break;
            default:
                break;
        }
        EXPECT_LT(rc, 0);
        EXPECT_EQ(errno, ENOMEM);
        sim::clear_faults();
        ducolib_close(h);
    }
    EXPECT_EQ(ducolib_open(3), nullptr) << "unknown client";
    ducolib_handle_t *h = ducolib_open(DUCOLIB_OPEN_FW);
    EXPECT_LT(ducolib_set_async_mode(h, 1), 0);
    EXPECT_LT(ducolib_dfwm_async_register(h, 0, nullptr), 0);
    ducolib_close(h);
}

TEST_F(AsyncTest, SlowReadHelpers) {
    // Seconds and microseconds: from 100.000000 to 101.500000 is 1500 ms, which is the expected
    // difference.
    serkad_time_t a{100, 0}, b{101, 500000};
    uint32_t diff = 0;
    EXPECT_NE(wait_too_long(&a, &b, &diff), 0);
    EXPECT_EQ(diff, 1500u);
    // Raising the limit to 2000 ms makes the same 1500 ms acceptable, yet the difference is still
    // written.
    sim::set_slow_read_ms(2000);
    EXPECT_EQ(wait_too_long(&a, &b, &diff), 0);
    EXPECT_EQ(diff, 1500u);
    EXPECT_EQ(wait_too_long(&b, &a, &diff), 0) << "end before start";
    EXPECT_EQ(diff, 0u);
    trace_rtsock_tmo("get_fw_counter", 1500);
    EXPECT_EQ(serkad::traces_containing("get_fw_counter"), 1u);
    // A result of 0 is not reported, so one report is expected from these two calls. The 105 in
    // the trace is ENOBUFS on Linux.
    check_rtsock_rc("fw_init", 0, "open");
    check_rtsock_rc("fw_init", ENOBUFS, "page");
    EXPECT_EQ(sim::stats().check_rtsock_reports, 1u);
    EXPECT_EQ(serkad::traces_containing("fw_init: page: routing socket error 105"), 1u);
    EXPECT_EQ(dfwlib_sync_counter_names_from_kernel(), 1);
    sim::set_sync_counter_names_from_kernel(0);
    EXPECT_EQ(dfwlib_sync_counter_names_from_kernel(), 0);
}

}  // namespace
