/*
 * notify_test.cpp: notifications encoded by the router and decoded back through the library
 * (filter-program messages, configuration objects with header blob and filter state), the
 * message filter from rts_filter_parse and ducolib_async_register_filters, release accounting
 * of notifications, and the notifications of changes and reloads as each learning mode's
 * callback receives them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "router_fixture.h"

namespace {

// Sends notifications from a simulated router and checks what each library handle's callback gets.
// Most tests register record on one or more handles, cause messages through sim calls, then run
// the due timers or advance the virtual clock, because delivery happens on the event loop. record
// decodes each message into a Note, stores it in g_notes under its handle and releases the
// message; the tests compare the notes directly or as the short strings of briefs. Message filters
// are text expressions that parse writes to a temporary file for the library's parser, and
// register_filter installs the result on a handle.
struct Note {
    uint8_t kind = 0, op = 0;
    uint16_t major = 0, minor = 0;
    uint32_t msg_index = 0;
    std::string name;  // program name, or decoded header name; "-" when absent
    bool has_state = false;
    uint32_t state_index = 0;
    uint8_t state = 0;
    int decode_rc = -1;  // ducolib_dfwfhm_decode, -1 when not tried
    uint32_t template_index = 0;
    bool enhanced = false;
    uint64_t at_usec = 0;
};

/* Short form for comparing sequences: "K op minor index name state". */
std::string brief(const Note &n) {
    // A filter-program message has no minor type and no state, so its form is shorter, for example
    // "prog op1 300 acl-in".
    if (n.kind == IDL_KIND_FILTER)
        return "prog op" + std::to_string(n.op) + " " + std::to_string(n.msg_index) + " " + n.name;
    // Uses the index from the decoded state, not the one in the message. Without a state, index
    // and state show as 0; for example "obj op1 m21 300 acl-in s0" is an added filter that is not
    // yet consistent.
    return "obj op" + std::to_string(n.op) + " m" + std::to_string(n.minor) + " " +
           std::to_string(n.state_index) + " " + n.name + " s" + std::to_string(n.state);
}

// Keyed by handle, so one callback can serve several registrations. Reading g_notes[h] creates an
// empty entry, so a test that checks g_notes.empty() must not look up a handle after the last
// clear.
std::map<ducolib_handle_t *, std::vector<Note>> g_notes;
bool g_release = true;

// Copies everything it needs out of the message before releasing it, so a Note stays valid
// afterwards. What is absent keeps its default: "-" for the name, -1 for decode_rc, false for
// has_state.
void record(ducolib_handle_t *h, void *, uint8_t *msg, void *ctx) {
    Note n;
    n.kind = idl_msg_kind(msg);
    n.op = idl_msg_op(msg);
    n.msg_index = idl_msg_filter_index(msg);
    n.at_usec = serkad_clock_now_usec();
    n.name = "-";
    if (n.kind == IDL_KIND_FILTER) {
        if (const uint8_t *prog = idl_msg_program(msg))
            n.name = reinterpret_cast<const char *>(prog + IDL_PROGRAM_NAME_OFF);
    } else {
        n.major = idl_msg_major(msg);
        n.minor = idl_msg_minor(msg);
        // The decoded state is a separate allocation that has to be freed here. Null means that
        // the message carries none, or that decoding failed.
        if (uint8_t *st = ducolib_dfwfsm_decode(msg)) {
            n.has_state = true;
            n.state_index = dfw_fstate_index(st);
            n.state = dfw_fstate_state(st);
            zurn_free(st, 1);
        }
        // Without a blob no decoding is tried and decode_rc stays -1, which the tests use to tell
        // a missing header from a bad one.
        if (idl_msg_blob(msg) != nullptr) {
            uint8_t header[DFW_FHDR_SIZE] = {};
            n.decode_rc = ducolib_dfwfhm_decode(idl_msg_blob(msg), idl_msg_blob_len(msg), header);
            if (n.decode_rc == 0) {
                if (dfw_fhdr_name(header)) n.name = dfw_fhdr_name(header);
                n.template_index = dfw_fhdr_template_index(header);
                n.enhanced = dfw_fhdr_is_enhanced(header);
                // Header and state of one object must name the same filter. An object sent with a
                // readable header but without a state would fail here unless its index is 0.
                EXPECT_EQ(dfw_fhdr_index(header), n.state_index);
                // A successful decode can leave allocated parts in the header, so they are
                // released after the fields have been copied. A failed decode does not get here.
                ducolib_free_dfh_var(header);
            }
        }
    }
    g_notes[h].push_back(n);
    // Each delivered message has to be handed back with the context it came with; until then it
    // counts in sim::outstanding().messages.
    if (g_release) ducolib_msg_idl_release(h, msg, ctx);
}

// Lists the handle's notes in order of arrival, so comparing the result checks the sequence as
// well as the contents.
std::vector<std::string> briefs(ducolib_handle_t *h) {
    std::vector<std::string> out;
    for (const Note &n : g_notes[h]) out.push_back(brief(n));
    return out;
}

// Passes configuration objects of major type 15 with minor type 21 or 23, the two that the tests
// see for a filter and for its state.
const char kModuleFilter[] =
    "((gencfg_t->gencfg_major_type == 15) && ((gencfg_t->gencfg_minor_type == 21) || "
    "(gencfg_t->gencfg_minor_type == 23)))";

// Starts an empty router and keeps track of the handles and the temporary file that each test
// uses, so that TearDown can undo them.
class NotifyTest : public RouterTest {
  protected:
    void SetUp() override {
        RouterTest::SetUp();
        g_notes.clear();
        g_release = true;
        sim::start_empty();
        // The process id keeps test programs that run at the same time from writing to the same
        // file.
        path_ = testing::TempDir() + "router_filter_" + std::to_string(getpid()) + ".txt";
    }
    void TearDown() override {
        // Handles are closed here and not in the tests. A test that closes one itself must take it
        // out of opened_ first, or it would be closed twice.
        for (ducolib_handle_t *h : opened_) ducolib_close(h);
        std::remove(path_.c_str());
        g_notes.clear();
        RouterTest::TearDown();
    }

    ducolib_handle_t *open_handle() {
        ducolib_handle_t *h = ducolib_open(DUCOLIB_OPEN_FW);
        opened_.push_back(h);
        return h;
    }

    // The library's parser reads a file, so the text is written to path_ first, replacing what was
    // there. Returns the parser's code, 0 or an errno value, and the compiled filter goes into
    // buf, which must hold RTS_FILTER_BUF_SIZE bytes.
    int parse(const std::string &text, uint8_t *buf) {
        FILE *f = std::fopen(path_.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        return rts_filter_parse(path_.c_str(), buf, RTS_FILTER_BUF_SIZE);
    }

    /* The three learning modes' registrations, as the module makes them. */
    void register_modes() {
        dfwm_ = open_handle();
        ASSERT_EQ(ducolib_dfwm_async_register(dfwm_, 0, record), 0);
        // Uses the router's own shared handle, which is not in opened_ and is not closed by the
        // fixture.
        ASSERT_EQ(ducolib_gencfg_async_register(conv_async_cookie, 0, record), 0);
        gencfg_ = open_handle();
        ASSERT_EQ(ducolib_set_async_context(gencfg_, global_ctx), 0);
        ASSERT_EQ(ducolib_set_async_mode(gencfg_, DUCOLIB_ASYNC_MODE_IDL), 0);
        ASSERT_EQ(ducolib_gencfg_async_register(gencfg_, 0, record), 0);
        // Of the three registrations this one alone gets a message filter.
        register_filter(gencfg_, kModuleFilter);
    }

    // Compiles the text and installs it on the handle. The registration record holds the buffer as
    // a 32-bit value from zurn_ptr32, so the buffer comes from zurn_malloc and not from the stack.
    void register_filter(ducolib_handle_t *h, const char *text) {
        auto *buf =
            static_cast<uint8_t *>(zurn_malloc(2, 0, 1, RTS_FILTER_BUF_SIZE, __FILE__, __LINE__));
        ASSERT_EQ(parse(text, buf), 0);
        uint8_t reg[FILTER_REG_SIZE] = {};
        // Marks the buffer as holding a parsed filter. A record without this flag takes the
        // handle's filter away instead of setting one.
        rec_put32(reg, FILTER_REG_FLAGS_OFF, FILTER_REG_FLAG_PARSED);
        rec_put32(reg, FILTER_REG_TLV_OFF, zurn_ptr32(buf));
        ASSERT_EQ(ducolib_async_register_filters(h, reg), 0);
        // Freed directly after registration, while the filter goes on being applied to later
        // messages, so the library must not depend on this buffer any more.
        zurn_free(buf, 1);
    }

    std::string path_;
    std::vector<ducolib_handle_t *> opened_;
    ducolib_handle_t *dfwm_ = nullptr;
    ducolib_handle_t *gencfg_ = nullptr;
};

TEST_F(NotifyTest, FilterProgramMessageDecodesBack) {
    ducolib_handle_t *h = open_handle();
    ASSERT_EQ(ducolib_dfwm_async_register(h, 0, record), 0);
    sim::send_filter_message(IDL_OP_CHANGE, 4242, "acl-in");
    sim::send_filter_message(IDL_OP_ADD, 7, nullptr);
    EXPECT_TRUE(g_notes[h].empty()) << "delivered from the event loop, not inside the call";
    // A message that is waiting for the event loop is not outstanding yet; it counts from delivery
    // until release.
    EXPECT_EQ(sim::outstanding().messages, 0);
    serkad_run_due_timers();
    ASSERT_EQ(g_notes[h].size(), 2u);
    const Note &n = g_notes[h][0];
    EXPECT_EQ(n.kind, IDL_KIND_FILTER);
    EXPECT_EQ(n.op, IDL_OP_CHANGE);
    EXPECT_EQ(n.msg_index, 4242u);
    EXPECT_EQ(n.name, "acl-in");
    EXPECT_EQ(g_notes[h][1].name, "-") << "a message without a program";
    EXPECT_EQ(sim::stats().notifications_delivered, 2u);
}

// One object description is changed step by step and sent four times before anything is delivered.
// The four notes must still differ, so each send has to encode the fields as they are at that
// moment.
TEST_F(NotifyTest, ConfigurationObjectDecodesBack) {
    ducolib_handle_t *h = open_handle();
    ASSERT_EQ(ducolib_gencfg_async_register(h, 0, record), 0);
    sim::ObjectMessage m;
    m.op = IDL_OP_ADD;
    m.minor = IDL_MINOR_FILTER;
    m.state_index = 301;
    m.state = 0;
    m.header = sim::HeaderFields{"acl-in-ge0", 301, sim::kEnhancedB02, 5000000};
    sim::send_object(m);
    m.op = IDL_OP_CHANGE;
    m.minor = IDL_MINOR_FILTER_STATE;
    m.state = DFW_FSTATE_CONSISTENT;
    // Gives the message an index of its own, so 99 is expected there while the state keeps 301.
    // The first object leaves it unset and both show 301.
    m.msg_filter_index = 99;
    m.header->name.reset();
    sim::send_object(m);
    // The state is dropped together with a blob that cannot be decoded, so record does not get as
    // far as comparing the header's index with the missing state.
    m.has_state = false;
    m.corrupt_blob = true;
    sim::send_object(m);
    // With no header there is no blob at all. The foreign major type 16 is still delivered,
    // because this handle has no message filter.
    m.header.reset();
    m.major = 16;
    sim::send_object(m);
    serkad_run_due_timers();
    ASSERT_EQ(g_notes[h].size(), 4u);
    const Note &a = g_notes[h][0];
    EXPECT_EQ(a.kind, IDL_KIND_GENCFG);
    EXPECT_EQ(a.op, IDL_OP_ADD);
    EXPECT_EQ(a.major, IDL_MAJOR_FIREWALL);
    EXPECT_EQ(a.minor, IDL_MINOR_FILTER);
    EXPECT_EQ(a.msg_index, 301u);
    EXPECT_TRUE(a.has_state);
    EXPECT_EQ(a.state_index, 301u);
    EXPECT_EQ(a.state, 0);
    EXPECT_EQ(a.decode_rc, 0);
    EXPECT_EQ(a.name, "acl-in-ge0");
    EXPECT_EQ(a.template_index, 5000000u);
    EXPECT_TRUE(a.enhanced);
    const Note &b = g_notes[h][1];
    EXPECT_EQ(b.minor, IDL_MINOR_FILTER_STATE);
    EXPECT_EQ(b.msg_index, 99u);
    EXPECT_EQ(b.state, DFW_FSTATE_CONSISTENT);
    EXPECT_EQ(b.decode_rc, 0);
    EXPECT_EQ(b.name, "-") << "header without a name";
    const Note &c = g_notes[h][2];
    EXPECT_FALSE(c.has_state) << "no filter state: ducolib_dfwfsm_decode gives null";
    EXPECT_NE(c.decode_rc, 0) << "a blob that does not decode";
    const Note &d = g_notes[h][3];
    EXPECT_EQ(d.major, 16);
    EXPECT_EQ(d.decode_rc, -1) << "no blob";
}

TEST_F(NotifyTest, HeaderBlobDecodingRejectsBadBlobs) {
    std::vector<uint8_t> blob = sim::encode_header_blob({"x", 5, 0, 0});
    uint8_t header[DFW_FHDR_SIZE] = {};
    // One byte missing gives EMSGSIZE, whereas four bytes, a null blob or a changed first byte
    // give EINVAL.
    EXPECT_EQ(ducolib_dfwfhm_decode(blob.data(), uint32_t(blob.size()) - 1, header), EMSGSIZE);
    EXPECT_EQ(ducolib_dfwfhm_decode(blob.data(), 4, header), EINVAL);
    EXPECT_EQ(ducolib_dfwfhm_decode(nullptr, 0, header), EINVAL);
    blob[0] = 'X';
    EXPECT_EQ(ducolib_dfwfhm_decode(blob.data(), uint32_t(blob.size()), header), EINVAL);
    // After all these failures the name pointer is still 0: a rejected blob leaves nothing in the
    // header that would have to be freed.
    EXPECT_EQ(rec_get32(header, DFW_FHDR_NAME_OFF), 0u);
    // A name of 1024 characters must survive encoding and decoding without being cut.
    std::vector<uint8_t> big = sim::encode_header_blob({std::string(1024, 'b'), 6, 0, 0});
    ASSERT_EQ(ducolib_dfwfhm_decode(big.data(), uint32_t(big.size()), header), 0);
    EXPECT_EQ(std::strlen(dfw_fhdr_name(header)), 1024u);
    ducolib_free_dfh_var(header);
    uint8_t msg[IDL_MSG_SIZE] = {};
    // A filter-program message has no filter state, so decoding one gives null, the same as for a
    // null message.
    msg[IDL_MSG_KIND_OFF] = IDL_KIND_FILTER;
    EXPECT_EQ(ducolib_dfwfsm_decode(msg), nullptr);
    EXPECT_EQ(ducolib_dfwfsm_decode(nullptr), nullptr);
}

// The first message is kept by the callback. The second is released correctly, then a second time,
// and after that the kept one is released with a null context; the last two calls must each leave
// a report.
TEST_F(NotifyTest, ReleaseAccounting) {
    ducolib_handle_t *h = open_handle();
    ASSERT_EQ(ducolib_dfwm_async_register(
                  h, 0,
                  [](ducolib_handle_t *hh, void *, uint8_t *msg, void *ctx) {
                      g_notes[hh].push_back({});
                      // Static so that the pointer kept during the first delivery is still there
                      // in the second, and because the lambda cannot capture.
                      static uint8_t *kept;
                      if (g_notes[hh].size() == 1) {
                          kept = msg;  // released later
                          return;
                      }
                      ducolib_msg_idl_release(hh, msg, ctx);
                      ducolib_msg_idl_release(hh, msg, ctx);       // twice
                      ducolib_msg_idl_release(hh, kept, nullptr);  // wrong context
                  }),
              0);
    sim::send_filter_message(IDL_OP_ADD, 1, "a");
    serkad_run_due_timers();
    EXPECT_EQ(sim::outstanding().messages, 1);
    EXPECT_NE(sim::check_released().find("1 notifications not released"), std::string::npos);
    sim::send_filter_message(IDL_OP_ADD, 2, "b");
    serkad_run_due_timers();
    // The release with the wrong context is reported but still counts, so the kept message is no
    // longer outstanding.
    EXPECT_EQ(sim::outstanding().messages, 0);
    std::vector<std::string> reps = sim::reports();
    ASSERT_EQ(reps.size(), 2u);
    EXPECT_NE(reps[0].find("released twice or never delivered"), std::string::npos);
    EXPECT_NE(reps[1].find("another context"), std::string::npos);
    // These reports were provoked by the test itself and are removed once checked.
    sim::clear_reports();
}

TEST_F(NotifyTest, MessageFilterSelectsFirewallFiltersAndStates) {
    // This handle has no filter and shows that all six objects were really sent; the other one
    // shows which of them the filter lets through.
    ducolib_handle_t *all = open_handle();
    ASSERT_EQ(ducolib_gencfg_async_register(all, 0, record), 0);
    ducolib_handle_t *sel = open_handle();
    ASSERT_EQ(ducolib_gencfg_async_register(sel, 0, record), 0);
    register_filter(sel, kModuleFilter);
    struct Case {
        uint16_t major, minor;
        bool passes;
    };
    const Case cases[] = {{15, 21, true},  {15, 23, true},  {15, 22, false},
                          {16, 21, false}, {14, 23, false}, {15, 0, false}};
    for (const Case &c : cases) {
        sim::ObjectMessage m;
        m.major = c.major;
        m.minor = c.minor;
        // Makes each index tell its case: major 15 and minor 21 give 15021, major 15 and minor 23
        // give 15023. Those two are the expected result, in that order.
        m.state_index = 1000u * c.major + c.minor;
        sim::send_object(m);
    }
    serkad_run_due_timers();
    EXPECT_EQ(g_notes[all].size(), std::size(cases));
    std::vector<uint32_t> want, got;
    for (const Case &c : cases)
        if (c.passes) want.push_back(1000u * c.major + c.minor);
    for (const Note &n : g_notes[sel]) got.push_back(n.state_index);
    EXPECT_EQ(got, want);
    // Four of the six objects were held back, all on the filtered handle.
    EXPECT_EQ(sim::stats().notifications_filtered, 4u);
    // A registration without the parsed flag removes the filter.
    uint8_t reg[FILTER_REG_SIZE] = {};
    ASSERT_EQ(ducolib_async_register_filters(sel, reg), 0);
    sim::send_object({});
    serkad_run_due_timers();
    EXPECT_EQ(g_notes[sel].size(), want.size() + 1);
}

TEST_F(NotifyTest, FilterExpressions) {
    struct Case {
        const char *text;
        int rc;
    };
    // The first three must compile, including a hexadecimal constant and a negation. The others
    // are refused with EINVAL: empty text, an unclosed bracket, an unknown field, a number beyond
    // 32 bits, a dangling operator, trailing text, and a field with no comparison.
    const Case cases[] = {
        {kModuleFilter, 0},
        {"gencfg_t->gencfg_op != 3", 0},
        {"!(idl_t->idl_kind == 0x48) || gencfg_t->gencfg_filter_index >= 100", 0},
        {"", EINVAL},
        {"((gencfg_t->gencfg_major_type == 15)", EINVAL},
        {"gencfg_t->gencfg_colour == 1", EINVAL},
        {"gencfg_t->gencfg_op == 99999999999", EINVAL},
        {"gencfg_t->gencfg_op == 1 &&", EINVAL},
        {"gencfg_t->gencfg_op == 1 junk", EINVAL},
        {"gencfg_t->gencfg_op", EINVAL},
    };
    uint8_t buf[RTS_FILTER_BUF_SIZE];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text, buf), c.rc);
    }
    // The brackets are balanced and the comparison is valid, so it is the nesting depth of 40 that
    // is refused.
    std::string deep(40, '(');
    EXPECT_EQ(parse(deep + "gencfg_t->gencfg_op == 1" + std::string(40, ')'), buf), EINVAL);
    // 301 comparisons joined by "||" are valid syntax, so the parser can fail on the size of its
    // output alone.
    std::string longest = "1==1";
    for (int i = 0; i < 300; i++) longest += "||1==1";
    EXPECT_EQ(parse(longest, buf), ENOSPC) << "more code than the 2048-byte buffer holds";
    EXPECT_EQ(parse(std::string(5000, ' ') + "1==1", buf), EFBIG) << "not a filter file";
    EXPECT_EQ(rts_filter_parse("/nonexistent/dir/file", buf, sizeof buf), ENOENT);
    // The file still holds the oversized text from before, yet the result is ENOBUFS and not
    // EFBIG: a buffer that is too small is refused before the file's size counts.
    EXPECT_EQ(rts_filter_parse(path_.c_str(), buf, 100), ENOBUFS);
    std::string link = path_ + ".link";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    EXPECT_EQ(rts_filter_parse(link.c_str(), buf, sizeof buf), ELOOP) << "links are not followed";
    // TearDown removes path_ but does not know about the link.
    unlink(link.c_str());
    // A registration whose buffer does not hold a parsed filter is refused.
    ducolib_handle_t *h = open_handle();
    std::memset(buf, 0, sizeof buf);
    uint8_t reg[FILTER_REG_SIZE] = {};
    rec_put32(reg, FILTER_REG_FLAGS_OFF, FILTER_REG_FLAG_PARSED);
    auto *zbuf = static_cast<uint8_t *>(zurn_malloc(2, 0, 1, sizeof buf, __FILE__, __LINE__));
    rec_put32(reg, FILTER_REG_TLV_OFF, zurn_ptr32(zbuf));
    EXPECT_EQ(ducolib_async_register_filters(h, reg), EINVAL);
    zurn_free(zbuf, 1);
}

TEST_F(NotifyTest, ChangesReachEachLearningModeOnItsChannel) {
    register_modes();
    const sim::Filter f{"acl-in", 300, 0, 0, {sim::counter("c", {})}};
    ASSERT_EQ(sim::add_filter(f, sim::Notify::yes), "");
    // One microsecond before the latency ends: the change itself has been announced, the
    // consistent state has not.
    serkad_clock_advance(4999);
    const std::vector<std::string> at_once = {"obj op1 m21 300 acl-in s0"};
    EXPECT_EQ(briefs(dfwm_), (std::vector<std::string>{"prog op1 300 acl-in"}));
    EXPECT_EQ(briefs(conv_async_cookie), at_once);
    EXPECT_EQ(briefs(gencfg_), at_once);
    serkad_clock_advance(1);  // the engine latency: the filter's state is consistent
    // In these strings op1 is an add, op2 a change and op3 a delete. Minor 21 is the filter, minor
    // 23 its state, which comes without a name and here with state 1, consistent.
    const std::vector<std::string> both = {"obj op1 m21 300 acl-in s0", "obj op2 m23 300 - s1"};
    EXPECT_EQ(briefs(conv_async_cookie), both);
    EXPECT_EQ(briefs(gencfg_), both);
    g_notes.clear();
    // Change and delete happen at the same virtual time. Each gives its own message at once, but a
    // single state object follows after the latency.
    ASSERT_EQ(sim::add_counter(300, sim::counter("d", {}), sim::Notify::yes), "");
    ASSERT_EQ(sim::delete_filter(300), "");
    serkad_clock_advance(5000);
    EXPECT_EQ(briefs(dfwm_),
              (std::vector<std::string>{"prog op2 300 acl-in", "prog op3 300 acl-in"}));
    EXPECT_EQ(briefs(gencfg_),
              (std::vector<std::string>{"obj op2 m21 300 acl-in s0", "obj op3 m21 300 acl-in s0",
                                        "obj op2 m23 300 - s1"}));
    // Count changes are no configuration change: nothing is sent.
    g_notes.clear();
    // Without the Notify argument the add is silent as well, so the map must stay empty for all
    // handles.
    ASSERT_EQ(sim::add_filter(f), "");
    ASSERT_EQ(sim::change_filter(300, {sim::counter("c", {5, 5})}), "");
    serkad_clock_advance(10000);
    EXPECT_TRUE(g_notes.empty());
}

// The add has queued notifications that have not been delivered when the router stops. They must
// be discarded, even when the clock runs on for another 100 ms.
TEST_F(NotifyTest, NotificationsStopWithTheRouter) {
    register_modes();
    ASSERT_EQ(sim::add_filter({"a", 1, 0, 0, {}}, sim::Notify::yes), "");
    opened_.clear();  // stop() closes them
    sim::stop();
    EXPECT_EQ(conv_async_cookie, nullptr);
    serkad_clock_advance(100000);
    EXPECT_TRUE(g_notes.empty());
}

}  // namespace

namespace {

// Loads one profile, registers the three modes, then loads a second one and checks that just the
// differences are announced, deletes first, then changes, then adds.
TEST_F(NotifyTest, ReloadSendsTheDifferenceToEachMode) {
    const char *before = R"({"filters": [
        {"name": "keep", "index": 1, "counters": [{"name": "c", "type": "counter",
                                                   "local": {"packets": 1}}]},
        {"name": "grow", "index": 2, "counters": [{"name": "c", "type": "counter"}]},
        {"name": "gone", "index": 3},
        {"name": "old-name", "index": 4}]})";
    // Against the first profile, filter 1 differs in its counts alone, 2 gains a policer, 3 is
    // gone, 4 has a new name and 9 is new.
    const char *after = R"({"filters": [
        {"name": "keep", "index": 1, "counters": [{"name": "c", "type": "counter",
                                                   "local": {"packets": 50}}]},
        {"name": "grow", "index": 2, "counters": [{"name": "c", "type": "counter"},
                                                  {"name": "d", "type": "policer"}]},
        {"name": "new-name", "index": 4, "template_index": 5000000},
        {"name": "fresh", "index": 9, "enhanced": true}]})";
    ASSERT_EQ(sim::load_text(before), "");  // a reload of the empty router: its adds go unheard
    // Lets the state notifications of the first load run out before anyone is registered, so they
    // cannot mix with those of the second.
    serkad_clock_advance(5000);
    register_modes();
    ASSERT_EQ(sim::load_text(after), "");
    serkad_clock_advance(5000);
    // A new name under the same index is not a change: filter 4 is deleted as "old-name" and added
    // again as "new-name".
    EXPECT_EQ(briefs(dfwm_),
              (std::vector<std::string>{"prog op3 3 gone", "prog op3 4 old-name", "prog op2 2 grow",
                                        "prog op1 4 new-name", "prog op1 9 fresh"}));
    // The three state objects come after the latency, for filters 2, 4 and 9. The deleted filter 3
    // gets none, and filter 1 does not appear because its counts alone changed.
    const std::vector<std::string> objects = {"obj op3 m21 3 gone s0",  "obj op3 m21 4 old-name s0",
                                              "obj op2 m21 2 grow s0",  "obj op1 m21 4 new-name s0",
                                              "obj op1 m21 9 fresh s0", "obj op2 m23 2 - s1",
                                              "obj op2 m23 4 - s1",     "obj op2 m23 9 - s1"};
    EXPECT_EQ(briefs(conv_async_cookie), objects) << "consistency mode";
    EXPECT_EQ(briefs(gencfg_), objects) << "generic-configuration mode";
    // Positions 3 and 4 in the list are the adds of filters 4 and 9; the short strings do not show
    // the template index and the enhanced flag, so they are checked separately.
    const Note &added = g_notes[gencfg_][3];
    EXPECT_EQ(added.template_index, 5000000u);
    EXPECT_TRUE(g_notes[gencfg_][4].enhanced);
    // The unchanged filter took the new counts without a notification.
    auto c = sim::counts(1, "c", false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->packets, 50u);
    // A reload of the same profile sends nothing.
    g_notes.clear();
    ASSERT_EQ(sim::load_text(after), "");
    serkad_clock_advance(5000);
    EXPECT_TRUE(g_notes.empty());
}

}  // namespace

namespace {

// Sends the same four objects through each expression and compares the indices that get through,
// so the compiled filters are tested by their effect.
TEST_F(NotifyTest, FilterExpressionsEvaluateWithPrecedence) {
    struct Msg {
        uint8_t op;
        uint16_t minor;
        uint32_t index;
    };
    const std::vector<Msg> msgs = {{1, 21, 50}, {3, 21, 150}, {2, 23, 99}, {1, 22, 100}};
    struct Case {
        const char *text;
        std::vector<uint32_t> passes;  // indices of msgs that pass
    };
    // The fourth case tells the precedence apart. With "&&" binding tighter than "||", op 1 is
    // enough and 50 and 100 pass; grouped the other way, minor 22 would be needed as well and 100
    // alone would pass. In the sixth case all four objects have kind 72, so the index decides.
    const std::vector<Case> cases = {
        {"gencfg_t->gencfg_op != 3", {50, 99, 100}},
        {"gencfg_t->gencfg_filter_index >= 100", {150, 100}},
        {"!(gencfg_t->gencfg_filter_index < 0x64)", {150, 100}},
        {"gencfg_t->gencfg_op == 1 || gencfg_t->gencfg_op == 3 && gencfg_t->gencfg_minor_type == "
         "22",
         {50, 100}},
        {"(gencfg_t->gencfg_op == 1 || gencfg_t->gencfg_op == 3) && gencfg_t->gencfg_minor_type "
         "== 21",
         {50, 150}},
        {"idl_t->idl_kind == 72 && gencfg_t->gencfg_filter_index <= 99", {50, 99}},
        {"gencfg_t->gencfg_major_type > 15", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        g_notes.clear();
        // A new handle for each case, so no filter or note from the previous expression is left on
        // it.
        ducolib_handle_t *h = open_handle();
        ASSERT_EQ(ducolib_gencfg_async_register(h, 0, record), 0);
        register_filter(h, c.text);
        for (const Msg &m : msgs) {
            sim::ObjectMessage o;
            o.op = m.op;
            o.minor = m.minor;
            o.state_index = m.index;
            sim::send_object(o);
        }
        serkad_run_due_timers();
        std::vector<uint32_t> got;
        // No separate message index is set on these objects, so the message carries the state's
        // index and can be compared with the table.
        for (const Note &n : g_notes[h]) got.push_back(n.msg_index);
        EXPECT_EQ(got, c.passes);
        ducolib_close(h);
        // The handle was the last one opened, so removing the last entry keeps TearDown from
        // closing it a second time.
        opened_.pop_back();
    }
}

}  // namespace

namespace {

TEST_F(NotifyTest, FaultsOfDecodingParsingAndFilterRegistration) {
    ducolib_handle_t *h = open_handle();
    ASSERT_EQ(ducolib_gencfg_async_register(h, 0, record), 0);
    auto fault = [](sim::Op op, int code) {
        sim::Fault f;
        f.op = op;
        f.code = code;
        f.times = 1;
        return sim::add_fault(f);
    };
    fault(sim::Op::fhm_decode, EIO);
    fault(sim::Op::fsm_decode, EINVAL);
    sim::ObjectMessage m;
    m.state_index = 5;
    m.header = sim::HeaderFields{"a", 5, 0, 0};
    sim::send_object(m);
    sim::send_object(m);
    serkad_run_due_timers();
    ASSERT_EQ(g_notes[h].size(), 2u);
    EXPECT_FALSE(g_notes[h][0].has_state) << "filter-state decode fault: null";
    EXPECT_EQ(g_notes[h][0].decode_rc, EIO);
    EXPECT_TRUE(g_notes[h][1].has_state) << "each fault hits once";
    EXPECT_EQ(g_notes[h][1].decode_rc, 0);

    uint8_t buf[RTS_FILTER_BUF_SIZE];
    int id = fault(sim::Op::filter_parse, EIO);
    EXPECT_EQ(parse(kModuleFilter, buf), EIO);
    EXPECT_EQ(sim::fault_hits(id), 1u);
    fault(sim::Op::register_filters, ENOMEM);
    auto *zbuf = static_cast<uint8_t *>(zurn_malloc(2, 0, 1, sizeof buf, __FILE__, __LINE__));
    ASSERT_EQ(parse(kModuleFilter, zbuf), 0);
    uint8_t reg[FILTER_REG_SIZE] = {};
    rec_put32(reg, FILTER_REG_FLAGS_OFF, FILTER_REG_FLAG_PARSED);
    rec_put32(reg, FILTER_REG_TLV_OFF, zurn_ptr32(zbuf));
    EXPECT_EQ(ducolib_async_register_filters(h, reg), ENOMEM);
    zurn_free(zbuf, 1);
    // Not registered: a foreign object still reaches the callback.
    sim::ObjectMessage foreign;
    foreign.major = 16;
    sim::send_object(foreign);
    serkad_run_due_timers();
    EXPECT_EQ(g_notes[h].size(), 3u);
}

}  // namespace
