/*
 * read_test.cpp: synchronous reads against the record layouts: pages and grouping per object,
 * paging by object position, local and remote halves, enhanced-mode filters, reads by counter
 * name, the next-greater header walk, multi-message lists, traffic under the virtual clock, the
 * time synchronous reads take, and the library's checks of what callers hand back.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "evlib.h"
#include "router_fixture.h"

namespace {

// Sets up filters in the simulated router, reads them back through the library's synchronous calls
// and compares the result with literal expectations. Here page and by_name make the read and pass
// a returned list to seen, which unpacks and releases it and turns the raw records into Seen
// values. SetUp runs the base fixture first, because that resets the simulator and the clock, and
// then opens h_; TearDown closes h_ before the base checks that everything came back. Tests that
// need the raw list or a header call the library directly and must release what they get.
struct Seen {
    std::string name;
    uint16_t type;
    uint8_t subtype;
    uint64_t packets;
    uint64_t bytes;
    bool operator==(const Seen &) const = default;
};

// Lets gtest print a Seen when a comparison fails. The subtype is cast to int because a uint8_t
// would be streamed as a character; c1's local entry prints as {c1 t0 s0 1/10}.
std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << "{" << s.name << " t" << s.type << " s" << int(s.subtype) << " " << s.packets
              << "/" << s.bytes << "}";
}

/* One filter holding every kind twice over, local and remote counts told apart. */
sim::Filter mixed_filter(uint32_t index) {
    // The third and fourth values are the enhanced bits and the template index, both zero for a
    // plain filter. ReadErrors sets the enhanced bits afterwards on its own copy.
    sim::Filter f{"mixed", index, 0, 0, {}};
    // Where a remote half is given, it is the local one plus 100 packets and 1000 bytes, so p1's
    // first pair is 2/20 locally and 102/1020 remotely and a mixed-up source shows at once. The
    // last policer has no remote half. Kinds are interleaved so that a read by type has to skip
    // objects in between.
    f.counters = {
        sim::counter("c1", {1, 10}, {101, 1010}),
        sim::policer("p1", {{{2, 20}, {3, 30}, {4, 40}}},
                     {{{102, 1020}, {103, 1030}, {104, 1040}}}),
        sim::hpolicer("h1", {{{5, 50}, {6, 60}}}, {{{105, 1050}, {106, 1060}}}),
        sim::type4("t1", {{{7, 70}, {8, 80}}}, {{{107, 1070}, {108, 1080}}}),
        sim::counter("c2", {9, 90}, {109, 1090}),
        sim::policer("p2", {{{11, 110}, {12, 120}, {13, 130}}}),
    };
    return f;
}

class ReadTest : public RouterTest {
  protected:
    void SetUp() override {
        RouterTest::SetUp();
        sim::start_empty();
        h_ = open_sync();
    }
    void TearDown() override {
        ducolib_close(h_);
        RouterTest::TearDown();
    }

    // Consumes the list: take_entries releases both the unpacked array and the list, so a caller
    // must finish with the raw messages before calling this.
    std::vector<Seen> seen(ducolib_msg_list_t *list) {
        std::vector<Seen> out;
        for (const auto &e : take_entries(h_, list)) {
            EXPECT_EQ(dfw_cntr_name_flag(e.data()), 1);
            // The name is built from pointer and length, so the comparison also covers the length
            // stored in the record.
            out.push_back({std::string(dfw_cntr_name(e.data()), dfw_cntr_name_len(e.data())),
                           dfw_cntr_type(e.data()), dfw_cntr_subtype(e.data()),
                           dfw_cntr_packets(e.data()), dfw_cntr_bytes(e.data())});
        }
        return out;
    }

    // Reads one page and replaces out with its entries. On an error the code is returned and out
    // keeps what an earlier read put there, so callers should look at out only after a 0.
    int page(uint32_t fidx, uint8_t who, uint32_t start, uint8_t type, uint8_t ext,
             std::vector<Seen> &out) {
        ducolib_msg_list_t *list = nullptr;
        int rc =
            ducolib_dfwsm_get_by_index(h_, fidx, who, DUCOLIB_DFWSM_GET, start, type, ext, &list);
        // The list pointer starts as null and a failed read must leave it so, which is why there
        // is nothing to release on this path.
        if (rc != 0) {
            EXPECT_EQ(list, nullptr);
            return rc;
        }
        EXPECT_NE(list, nullptr);
        // The first message has to be looked at before seen releases the list. EXPECT_NE does not
        // stop the function, hence the separate test of the pointer before it is used.
        const uint8_t *first = ducolib_msg_list_get_by_index(list, 0);
        EXPECT_NE(first, nullptr);
        if (first) {
            EXPECT_EQ(dfw_stats_msg_filter_index(first), fidx);
        }
        out = seen(list);
        return 0;
    }

    // Same contract as page, but for one named object. The library takes the extended flag after
    // the list pointer here, not before it, so the argument order differs from the page read.
    int by_name(uint32_t fidx, const char *name, uint8_t who, uint8_t type, uint8_t ext,
                std::vector<Seen> &out) {
        ducolib_msg_list_t *list = nullptr;
        int rc = ducolib_dfwsm_get_by_filter_index_counter_name(h_, fidx, name, who, type, &list, 0,
                                                                ext, 0);
        if (rc != 0) {
            EXPECT_EQ(list, nullptr);
            return rc;
        }
        out = seen(list);
        return 0;
    }

    ducolib_handle_t *h_ = nullptr;
};

// The extended flag widens a policer from one entry to three, subtypes 0 to 2. Hierarchical and
// type-4 objects give two entries with or without it.
TEST_F(ReadTest, PagesGroupEntriesPerObjectByType) {
    ASSERT_EQ(sim::add_filter(mixed_filter(9)), "");
    struct Case {
        const char *name;
        uint8_t who, type, ext;
        std::vector<Seen> want;
    };
    // The numbers of a row are source (1 local, 2 remote), type and extended flag. An object
    // without counts for the source still appears, as p2 does with three zero entries. In the last
    // two rows the requested type selects the same objects whether it is 2 or 4, and the entries
    // keep their own type: 2 for h1 and 4 for t1.
    const std::vector<Case> cases = {
        {"counters local", 1, 0, 0, {{"c1", 0, 0, 1, 10}, {"c2", 0, 0, 9, 90}}},
        {"counters remote", 2, 0, 1, {{"c1", 0, 0, 101, 1010}, {"c2", 0, 0, 109, 1090}}},
        {"policers plain", 1, 1, 0, {{"p1", 1, 0, 2, 20}, {"p2", 1, 0, 11, 110}}},
        {"policers extended",
         1,
         1,
         1,
         {{"p1", 1, 0, 2, 20},
          {"p1", 1, 1, 3, 30},
          {"p1", 1, 2, 4, 40},
          {"p2", 1, 0, 11, 110},
          {"p2", 1, 1, 12, 120},
          {"p2", 1, 2, 13, 130}}},
        {"policers extended remote, missing half counts 0",
         2,
         1,
         1,
         {{"p1", 1, 0, 102, 1020},
          {"p1", 1, 1, 103, 1030},
          {"p1", 1, 2, 104, 1040},
          {"p2", 1, 0, 0, 0},
          {"p2", 1, 1, 0, 0},
          {"p2", 1, 2, 0, 0}}},
        {"type 2 lists hierarchical and type-4 objects",
         1,
         2,
         0,
         {{"h1", 2, 0, 5, 50}, {"h1", 2, 1, 6, 60}, {"t1", 4, 0, 7, 70}, {"t1", 4, 1, 8, 80}}},
        {"type 4 reads as type 2",
         2,
         4,
         1,
         {{"h1", 2, 0, 105, 1050},
          {"h1", 2, 1, 106, 1060},
          {"t1", 4, 0, 107, 1070},
          {"t1", 4, 1, 108, 1080}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Seen> got;
        ASSERT_EQ(page(9, c.who, 0, c.type, c.ext, got), 0);
        EXPECT_EQ(got, c.want);
    }
}

// Counters and hierarchical policers alternate, so the position among listed objects differs from
// the position in the filter. Start 3 with type 0 gives c3, although c3 is the seventh object
// added.
TEST_F(ReadTest, StartCountsListedObjectsAndPagesHoldAtMostPageObjects) {
    sim::Filter f{"many", 4, 0, 0, {}};
    for (int i = 0; i < 5; i++) {
        f.counters.push_back(sim::counter("c" + std::to_string(i), {uint64_t(i), 0}));
        f.counters.push_back(sim::hpolicer("h" + std::to_string(i), {}));
    }
    ASSERT_EQ(sim::add_filter(f), "");
    // The limit counts objects, not entries: two counters fill a page with two entries, while two
    // hierarchical policers would give four.
    sim::set_page_objects(2);
    auto names = [](const std::vector<Seen> &v) {
        std::vector<std::string> out;
        for (const auto &s : v) out.push_back(s.name + "/" + std::to_string(s.subtype));
        return out;
    };
    std::vector<Seen> got;
    ASSERT_EQ(page(4, 1, 0, 0, 0, got), 0);
    EXPECT_EQ(names(got), (std::vector<std::string>{"c0/0", "c1/0"}));
    ASSERT_EQ(page(4, 1, 3, 0, 0, got), 0);
    EXPECT_EQ(names(got), (std::vector<std::string>{"c3/0", "c4/0"}));
    // Start 4 is the last hierarchical policer, so the page holds one object, and that object
    // brings both of its subtypes.
    ASSERT_EQ(page(4, 1, 4, 2, 0, got), 0);
    EXPECT_EQ(names(got), (std::vector<std::string>{"h4/0", "h4/1"}));
    // Past the end: success, and a list naming the filter with no entries.
    ASSERT_EQ(page(4, 1, 5, 0, 0, got), 0);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(page(4, 1, 1000, 2, 1, got), 0);
    EXPECT_TRUE(got.empty());
}

TEST_F(ReadTest, ReadErrors) {
    sim::Filter enh = mixed_filter(20);
    enh.name = "enh";
    // The same counters as filter 9 with an enhanced bit added: local reads of filter 20 now fail
    // with ENOENT, while a remote read still finds c1 and c2.
    enh.enhanced = sim::kEnhancedC08;
    ASSERT_EQ(sim::add_filter(mixed_filter(9)), "");
    ASSERT_EQ(sim::add_filter(enh), "");
    std::vector<Seen> got;
    EXPECT_EQ(page(10, 1, 0, 0, 0, got), ENOENT) << "unknown filter";
    EXPECT_EQ(page(20, 1, 0, 0, 0, got), ENOENT) << "enhanced filter has no local half";
    EXPECT_EQ(page(20, 2, 0, 0, 0, got), 0);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(page(9, 3, 0, 0, 0, got), EINVAL) << "bad source";
    EXPECT_EQ(page(9, 1, 0, 3, 0, got), EINVAL) << "bad type";
    EXPECT_EQ(by_name(9, "nope", 1, 0, 0, got), ENOENT);
    EXPECT_EQ(by_name(9, "p1", 1, 0, 0, got), ENOENT) << "named object not of the listed kinds";
    EXPECT_EQ(by_name(11, "c1", 1, 0, 0, got), ENOENT);
    EXPECT_EQ(by_name(20, "c1", 1, 0, 0, got), ENOENT);
    ducolib_msg_list_t *list = nullptr;
    // The page helper fixes the operation argument, so an invalid one has to be passed to the
    // library directly. One list variable serves both calls and must still be null after them.
    EXPECT_EQ(ducolib_dfwsm_get_by_index(h_, 9, 1, DUCOLIB_DFWSM_GET + 1, 0, 0, 0, &list), EINVAL);
    EXPECT_EQ(ducolib_dfwsm_get_by_filter_index_counter_name(h_, 9, nullptr, 1, 0, &list, 0, 0, 0),
              EINVAL);
    EXPECT_EQ(list, nullptr);
}

// The lookup takes the first object that matches both name and requested type. With type 0, c1
// gives 1/10 and not the later 500/5000; with type 1, the same name leads to the policer with
// 600/6000.
TEST_F(ReadTest, ByNameGivesTheNamedObjectsGroupFirstInObjectOrder) {
    sim::Filter f = mixed_filter(9);
    f.counters.push_back(sim::counter("c1", {500, 5000}));      // a second c1: not the one read
    // Two of the three count pairs are left out and so are zero, which is why the extended read
    // below expects 0/0 for subtypes 1 and 2.
    f.counters.push_back(sim::policer("c1", {{{600, 6000}}}));  // same name, other kind
    ASSERT_EQ(sim::add_filter(f), "");
    std::vector<Seen> got;
    ASSERT_EQ(by_name(9, "c1", 1, 0, 0, got), 0);
    EXPECT_EQ(got, (std::vector<Seen>{{"c1", 0, 0, 1, 10}}));
    ASSERT_EQ(by_name(9, "c1", 1, 1, 1, got), 0);
    EXPECT_EQ(got,
              (std::vector<Seen>{{"c1", 1, 0, 600, 6000}, {"c1", 1, 1, 0, 0}, {"c1", 1, 2, 0, 0}}));
    // Type 2 also finds a type-4 object by name, and both subtypes come back without the extended
    // flag.
    ASSERT_EQ(by_name(9, "t1", 2, 2, 0, got), 0);
    EXPECT_EQ(got, (std::vector<Seen>{{"t1", 4, 0, 107, 1070}, {"t1", 4, 1, 108, 1080}}));
    ASSERT_EQ(by_name(9, "p1", 2, 1, 0, got), 0);
    EXPECT_EQ(got, (std::vector<Seen>{{"p1", 1, 0, 102, 1020}}));
}

TEST_F(ReadTest, CountsGrowWithTheVirtualClock) {
    // Start values followed by growth per second: 1000 packets and 64000 bytes, rising by 10
    // packets and 640 bytes a second.
    sim::Count c{1000, 64000, 10, 640};
    ASSERT_EQ(sim::add_filter({"f", 3, 0, 0, {sim::counter("c", c, {0, 0, 1, 100})}}), "");
    serkad_clock_advance(2500000);  // 2.5 s
    std::vector<Seen> got;
    ASSERT_EQ(page(3, 1, 0, 0, 0, got), 0);
    // After 2.5 s the local half is 1000 + 2.5 * 10 = 1025 packets and 64000 + 2.5 * 640 = 65600
    // bytes.
    EXPECT_EQ(got, (std::vector<Seen>{{"c", 0, 0, 1025, 65600}}));
    ASSERT_EQ(page(3, 2, 0, 0, 0, got), 0);
    // The remote half grows by 1 packet and 100 bytes a second from zero. The 2.5 packets are cut
    // down to 2, while the bytes come out even at 250.
    EXPECT_EQ(got, (std::vector<Seen>{{"c", 0, 0, 2, 250}}));
    // Asks the simulator itself for the local half, without a library read, and must agree with
    // what the page read returned.
    auto now = sim::counts(3, "c", false);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->packets, 1025u);
    // A change elsewhere in the filter keeps the counter's clock origin.
    ASSERT_EQ(sim::add_counter(3, sim::counter("d", {})), "");
    ASSERT_EQ(page(3, 1, 0, 0, 0, got), 0);
    // Had adding d restarted the growth of c, this would read 1000/64000 again.
    EXPECT_EQ(got[0], (Seen{"c", 0, 0, 1025, 65600}));
}

// Kept at namespace scope because the callback makes no use of its context argument. The test that
// arms the timer has to zero it first.
int g_timer_runs = 0;
void count_timer(evContext, void *, struct timespec, struct timespec) {
    g_timer_runs++;
}

TEST_F(ReadTest, SyncReadsTakeTheirTimeOnTheVirtualClockWithoutRunningTimers) {
    ASSERT_EQ(sim::add_filter({"f", 3, 0, 0, {sim::counter("c", {1000, 64000, 10, 640})}}), "");
    sim::set_sync_read_ms(250);
    g_timer_runs = 0;
    // A one-shot timer, since its interval is zero, due 100 ms from now. The read below takes 250
    // ms, so the timer falls due in the middle of it and must still wait.
    ASSERT_EQ(__evSetTimer(global_ctx, count_timer, nullptr,
                           __evAddTime(__evNowTime(), __evConsTime(0, 100000000)),
                           __evConsTime(0, 0), nullptr),
              0);
    std::vector<Seen> got;
    ASSERT_EQ(page(3, 1, 0, 0, 0, got), 0);
    // Counts taken at the end of the read would show 1002 packets, as 250 ms at 10 a second adds
    // 2.5.
    EXPECT_EQ(got, (std::vector<Seen>{{"c", 0, 0, 1000, 64000}})) << "counts of the read's start";
    EXPECT_EQ(serkad_clock_now_usec(), kStartUsec + 250000);
    EXPECT_EQ(g_timer_runs, 0);
    // Failing reads take the time too; argument errors and header fetches do not.
    EXPECT_EQ(by_name(3, "nope", 1, 0, 0, got), ENOENT);
    // Makes reads by name fail with EIO until the fault is cleared by its id. The read it hits
    // still has to use up its 250 ms.
    sim::Fault eio;
    eio.op = sim::Op::name;
    eio.code = EIO;
    int id = sim::add_fault(eio);
    EXPECT_EQ(by_name(3, "c", 2, 0, 0, got), EIO);
    sim::clear_fault(id);
    // Three reads have run by now, the page, the unknown name and the injected failure: 3 * 250 ms
    // = 750000 microseconds.
    EXPECT_EQ(serkad_clock_now_usec(), kStartUsec + 750000);
    EXPECT_EQ(ducolib_dfwsm_get_by_filter_index_counter_name(h_, 3, "c", 1, 0, nullptr, 0, 0, 0),
              EINVAL);
    uint8_t header[DFW_FHDR_SIZE] = {};
    ASSERT_EQ(ducolib_dfw_get_fheader_by_index(h_, 0, DUCOLIB_FHDR_NEXT, header), 0);
    ducolib_free_dfh_var(header);
    EXPECT_EQ(serkad_clock_now_usec(), kStartUsec + 750000);
    EXPECT_EQ(g_timer_runs, 0);
    // The overdue timer runs when due timers are asked for, and the return value counts it.
    EXPECT_EQ(serkad_run_due_timers(), 1u);
    EXPECT_EQ(g_timer_runs, 1);

    // On the real clock the setting does nothing: a read of an hour's setting returns at once.
    sim::set_sync_read_ms(3600000);
    // Has to come after the virtual-clock checks above, since from here on the time no longer
    // stands still between calls.
    serkad_clock_use_real();
    ASSERT_EQ(by_name(3, "c", 1, 0, 0, got), 0);
    EXPECT_EQ(got.size(), 1u);
}

// A page holds 16 objects here, so the 20 counters are cut to c0 through c15. At 3 entries a
// message that makes five full messages and a sixth with one entry.
TEST_F(ReadTest, ListsSplitOverMessagesUnpackIntoOneArray) {
    sim::Filter f{"big", 6, 0, 0, {}};
    for (int i = 0; i < 20; i++) f.counters.push_back(sim::counter("c" + std::to_string(i), {}));
    ASSERT_EQ(sim::add_filter(f), "");
    sim::set_entries_per_message(3);
    ducolib_msg_list_t *list = nullptr;
    ASSERT_EQ(ducolib_dfwsm_get_by_index(h_, 6, 1, DUCOLIB_DFWSM_GET, 0, 0, 0, &list), 0);
    // 16 objects of the page in messages of 3 entries: six messages, each naming the filter.
    for (int m = 0; m < 6; m++) {
        const uint8_t *msg = ducolib_msg_list_get_by_index(list, m);
        ASSERT_NE(msg, nullptr) << m;
        EXPECT_EQ(dfw_stats_msg_filter_index(msg), 6u);
    }
    // An index past the last message or below zero gives null, so a caller can walk the messages
    // until null.
    EXPECT_EQ(ducolib_msg_list_get_by_index(list, 6), nullptr);
    EXPECT_EQ(ducolib_msg_list_get_by_index(list, -1), nullptr);
    // Unpacking must join the messages in order, and it also releases the list, so it comes after
    // the checks on single messages.
    auto got = seen(list);
    ASSERT_EQ(got.size(), 16u);
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].name, "c" + std::to_string(i));
}

// Filters are added as 5, 70000, 900 but must be walked by index. The match is strictly greater,
// and the starting index need not exist: both 5 and 899 lead to 900.
TEST_F(ReadTest, HeaderWalkFindsTheNextGreaterIndexWithItsFields) {
    ASSERT_EQ(sim::add_filter({"a", 5, 0, 0, {}}), "");
    ASSERT_EQ(sim::add_filter({"tmpl-inst", 70000, sim::kEnhancedB20, 5000000, {}}), "");
    ASSERT_EQ(sim::add_filter({std::string(1024, 'n'), 900, 0, 0, {}}), "");
    struct Want {
        uint32_t after, index;
        std::string name;
        bool enhanced;
        uint32_t tmpl;
    };
    const std::vector<Want> walk = {{0, 5, "a", false, 0},
                                    {5, 900, std::string(1024, 'n'), false, 0},
                                    {899, 900, std::string(1024, 'n'), false, 0},
                                    {900, 70000, "tmpl-inst", true, 5000000}};
    uint8_t header[DFW_FHDR_SIZE];
    for (const Want &w : walk) {
        SCOPED_TRACE(w.after);
        // The header is filled with a junk pattern so that a field the fetch failed to set would
        // show, such as flags or a template index of 0. The pointers must then be cleared, because
        // a nonzero name field counts as storage not yet released.
        std::memset(header, 0xa5, sizeof header);
        dfw_fhdr_clear_ptrs(header);
        ASSERT_EQ(ducolib_dfw_get_fheader_by_index(h_, w.after, DUCOLIB_FHDR_NEXT, header), 0);
        EXPECT_EQ(dfw_fhdr_index(header), w.index);
        EXPECT_EQ(dfw_fhdr_name(header), w.name);
        EXPECT_EQ(dfw_fhdr_is_enhanced(header) != 0, w.enhanced);
        EXPECT_EQ(dfw_fhdr_template_index(header), w.tmpl);
        ducolib_free_dfh_var(header);
        // Releasing also zeroes the name field, which leaves the header ready for another fetch.
        EXPECT_EQ(rec_get32(header, DFW_FHDR_NAME_OFF), 0u);
    }
    dfw_fhdr_clear_ptrs(header);
    EXPECT_EQ(ducolib_dfw_get_fheader_by_index(h_, 70000, DUCOLIB_FHDR_NEXT, header), ENOENT);
    EXPECT_EQ(ducolib_dfw_get_fheader_by_index(h_, 0, DUCOLIB_FHDR_NEXT + 1, header), EINVAL);
}

// Four bits spread over three flag bytes, two of them in the B byte. The header starts zeroed and
// the byte is compared whole, so a stray second flag in it would fail too.
TEST_F(ReadTest, EachEnhancedBitSetsItsHeaderFlag) {
    struct Case {
        uint8_t bits;
        size_t off;
        uint8_t mask;
    };
    const Case cases[] = {{sim::kEnhancedA20, DFW_FHDR_FLAGS_A_OFF, 0x20},
                          {sim::kEnhancedB02, DFW_FHDR_FLAGS_B_OFF, 0x02},
                          {sim::kEnhancedB20, DFW_FHDR_FLAGS_B_OFF, 0x20},
                          {sim::kEnhancedC08, DFW_FHDR_FLAGS_C_OFF, 0x08}};
    uint32_t index = 10;
    for (const Case &c : cases) {
        ASSERT_EQ(sim::add_filter({"e" + std::to_string(index), index, c.bits, 0, {}}), "");
        uint8_t header[DFW_FHDR_SIZE] = {};
        // Asking for the next index after index - 1 lands on the filter just added, because the
        // ones from earlier rounds have lower indexes. The third round, for example, asks after 11
        // and gets 12.
        ASSERT_EQ(ducolib_dfw_get_fheader_by_index(h_, index - 1, DUCOLIB_FHDR_NEXT, header), 0);
        EXPECT_EQ(header[c.off], c.mask) << int(c.bits);
        EXPECT_TRUE(dfw_fhdr_is_enhanced(header));
        ducolib_free_dfh_var(header);
        index++;
    }
}

// The expected number of reports is a running total: 1 after the second fetch, 2 after the
// repeated header release, 4 after the array and list misuse and 5 after the closed handle.
TEST_F(ReadTest, MisuseIsReportedNotActedOn) {
    ASSERT_EQ(sim::add_filter({"a", 5, 0, 0, {sim::counter("c", {})}}), "");
    uint8_t header[DFW_FHDR_SIZE] = {};
    ASSERT_EQ(ducolib_dfw_get_fheader_by_index(h_, 0, DUCOLIB_FHDR_NEXT, header), 0);
    // A second fetch into a header still holding the name: reported (the storage leaks).
    uint8_t saved[DFW_FHDR_SIZE];
    // Keeps the first fetch's name pointer, which the second fetch overwrites. Without this copy
    // the test could not release that storage and the fixture's final check would fail.
    std::memcpy(saved, header, sizeof header);
    ASSERT_EQ(ducolib_dfw_get_fheader_by_index(h_, 0, DUCOLIB_FHDR_NEXT, header), 0);
    ASSERT_EQ(sim::reports().size(), 1u);
    EXPECT_NE(sim::reports()[0].find("never released"), std::string::npos);
    ducolib_free_dfh_var(header);
    uint8_t copy[DFW_FHDR_SIZE];
    // Copied before the release, because releasing clears the pointer in saved itself. The copy
    // still holds the old pointer and so can present it a second time.
    std::memcpy(copy, saved, sizeof saved);
    ducolib_free_dfh_var(saved);
    EXPECT_EQ(rec_get32(saved, DFW_FHDR_NAME_OFF), 0u);
    ducolib_free_dfh_var(copy);  // the same storage again
    EXPECT_EQ(sim::reports().size(), 2u);

    ducolib_msg_list_t *list = nullptr;
    ASSERT_EQ(ducolib_dfwsm_get_by_index(h_, 5, 1, DUCOLIB_DFWSM_GET, 0, 0, 0, &list), 0);
    uint8_t *array = nullptr;
    uint32_t bytes = 0;
    ASSERT_EQ(ducolib_dfwsm_list_get_counters(h_, list, &array, &bytes), 0);
    EXPECT_EQ(bytes, uint32_t{DFW_CNTR_STATS_SIZE});
    // Unpacking allocates an array next to the list, and the two are counted and released
    // separately.
    sim::Outstanding o = sim::outstanding();
    EXPECT_EQ(o.lists, 1);
    EXPECT_EQ(o.arrays, 1);
    ducolib_msg_free(h_, array);
    ducolib_msg_free(h_, array);
    ducolib_msg_list_free(h_, list);
    EXPECT_EQ(ducolib_dfwsm_list_get_counters(h_, list, &array, &bytes), EINVAL);
    EXPECT_EQ(sim::reports().size(), 4u);
    // The refused second release must not be counted: the totals are back at zero, not below it.
    EXPECT_EQ(sim::outstanding(), sim::Outstanding{});

    // A second handle is used up here because TearDown still has to close h_.
    ducolib_handle_t *other = open_sync();
    ducolib_close(other);
    EXPECT_EQ(ducolib_dfwsm_get_by_index(other, 5, 1, DUCOLIB_DFWSM_GET, 0, 0, 0, &list), EBADF);
    EXPECT_EQ(sim::reports().size(), 5u);
    // Reports left standing would make the fixture's release check fail, even though all of them
    // were provoked on purpose.
    sim::clear_reports();
}

TEST_F(ReadTest, CallsAreRecorded) {
    ASSERT_EQ(sim::add_filter(mixed_filter(9)), "");
    std::vector<Seen> got;
    // Starts the record afresh so that the two reads below are entries 0 and 1, oldest first. The
    // failed one is recorded as well, with its return code.
    sim::clear_calls();
    ASSERT_EQ(page(9, 2, 1, 1, 1, got), 0);
    EXPECT_EQ(by_name(9, "x", 1, 0, 0, got), ENOENT);
    ASSERT_EQ(sim::calls().size(), 2u);
    const sim::Call &c = sim::calls()[0];
    EXPECT_EQ(c.op, sim::Op::page);
    EXPECT_EQ(c.filter_index, 9u);
    EXPECT_EQ(c.who, 2);
    EXPECT_EQ(c.start, 1u);
    EXPECT_EQ(c.type, 1);
    EXPECT_EQ(c.ext, 1);
    EXPECT_EQ(sim::calls()[1].counter_name, "x");
    EXPECT_EQ(sim::calls()[1].rc, ENOENT);
}

/* A daemon serves reads without end: off, the record stays empty; on, it keeps the last
 * kCallRecordMax calls. */
TEST_F(ReadTest, CallRecordKeepsNothingWhenOffAndAtMostItsBoundWhenOn) {
    ASSERT_EQ(sim::add_filter(mixed_filter(9)), "");
    std::vector<Seen> got;
    // The fixture turns recording on in SetUp, so it has to be switched off here explicitly.
    sim::record_calls(false);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(by_name(9, "x", 1, 0, 0, got), ENOENT);
    EXPECT_TRUE(sim::calls().empty());

    sim::record_calls(true);
    // This page read marks the oldest entry. The kCallRecordMax name reads after it make one call
    // too many, so the page read must be the one dropped, leaving a name read at the front.
    ASSERT_EQ(page(9, 2, 1, 1, 1, got), 0);
    for (size_t i = 0; i < sim::kCallRecordMax; i++)
        ASSERT_EQ(by_name(9, "x", 1, 0, 0, got), ENOENT);
    EXPECT_EQ(sim::calls().size(), sim::kCallRecordMax);
    EXPECT_EQ(sim::calls().front().op, sim::Op::name) << "the oldest call made room";
}

}  // namespace
