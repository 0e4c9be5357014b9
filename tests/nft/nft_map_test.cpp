// How tables, named counters, commented rule counters and policers of the kernel's ruleset
// become filters and counters: names, order, pages, indices and reads.
// Every ruleset here is loaded in the test binary's private network namespace (unshare of
// CLONE_NEWNET in nft_fixture.cpp); sh() refuses to run nft anywhere else.
#include <algorithm>

#include "fw_module.h"
#include "nft_fixture.h"
#include "nft_internal.h"
#include "serkad_host.h"
#include "zurn.h"

namespace nft_test {
namespace {

namespace nd = ducolib_nft::detail;

// One byte over the 127-byte limit that the log message names, so the shortest name that is passed
// over. It serves as a rule comment.
const std::string kLong128(128, 'x');
// A counter object's name well past the same limit, so that objects and rule comments are both
// tried with an overlong name.
const std::string kLong200(200, 'y');

// Each entry tries one naming rule. Named objects and commented rules with a counter of their own
// become counters; "refers" points at an object, "no_counter" counts nothing and the rule for port
// 54 has no comment, so these three give no name. "dns" is claimed by the object and again by a
// rule in either chain. "flood" stands for a rule with a limit in input and for a plain counter in
// output; being of different types, the two live side by side. The last table's filter name is
// "ip/" and 125 letters, 128 bytes.
const std::string kRuleset = R"(
table inet filter {
    counter web_in { }
    counter dns { packets 5 bytes 300 }
    counter )" + kLong200 + R"( { }
    chain input {
        type filter hook input priority 0; policy accept;
        tcp dport 22 counter packets 7 bytes 700 comment "ssh_in"
        counter name "web_in" comment "refers"
        tcp dport 9 limit rate over 10/second counter packets 3 bytes 120 drop comment "flood"
        udp dport 53 counter comment "dns"
        counter comment ")" + kLong128 +
                             R"("
        tcp dport 80 accept comment "no_counter"
        udp dport 54 counter
    }
    chain output {
        type filter hook output priority 0; policy accept;
        udp dport 53 counter comment "dns"
        tcp dport 9 counter packets 9 bytes 900 comment "flood"
    }
}
table ip nat {
    counter c1 { packets 1 bytes 60 }
}
table ip6 empty {
}
table ip )" + std::string(125, 't') +
                             R"( {
    counter lost { }
}
)";

class NftMapTest : public NftTest {};

// The ruleset holds four tables, but the walk gives three headers because the one with the
// overlong name is passed over. Indices belong to the filter's name, not to the kernel's table
// handle, which is why they outlive a reload.
TEST_F(NftMapTest, TablesAreFiltersWithStableIndicesInTheLearntBlock) {
    start_backend(kRuleset);
    std::vector<Header> walk = walk_headers(conv_async_cookie);
    ASSERT_EQ(walk.size(), 3u);
    std::vector<std::string> names;
    for (const Header &h : walk) {
        names.push_back(h.name);
        EXPECT_GE(h.index, 1u);
        EXPECT_LE(h.index, 56491u);
    }
    // Sorted so that this check does not depend on the order in which the walk hands out the
    // tables.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"inet/filter", "ip/nat", "ip6/empty"}));

    // Re-created by a ruleset that starts with flush ruleset: new table handles, same indices.
    ASSERT_EQ(nft_load("flush ruleset\n" + kRuleset), "");
    std::vector<Header> again = walk_headers(conv_async_cookie);
    ASSERT_EQ(again.size(), walk.size());
    // Compared position by position, so the reload must keep the order of the walk as well as the
    // indices.
    for (size_t i = 0; i < walk.size(); i++) {
        EXPECT_EQ(again[i].name, walk[i].name);
        EXPECT_EQ(again[i].index, walk[i].index);
    }
    // A table gone and back keeps its index; a new one gets a new index.
    ASSERT_EQ(sh("nft delete table ip nat && nft add table ip other && nft add table ip nat"), 0);
    // "other" was created while "nat" was gone. Had the deletion released nat's index, "other"
    // could have taken it and "nat" would have come back under a new one.
    std::vector<Header> third = walk_headers(conv_async_cookie);
    ASSERT_EQ(third.size(), 4u);
    // Zero means not found: indices start at 1, so a table missing from the walk fails one of the
    // comparisons below.
    uint32_t nat = 0, other = 0;
    for (const Header &h : third) {
        if (h.name == "ip/nat") nat = h.index;
        if (h.name == "ip/other") other = h.index;
    }
    for (const Header &h : walk) {
        if (h.name == "ip/nat") {
            EXPECT_EQ(nat, h.index);
        }
    }
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, nat);
    // The index passed in is the one to continue after, as 0 is for the start of a walk. After the
    // last table there is nothing left, and ENOENT ends the walk.
    EXPECT_EQ(fetch_header(conv_async_cookie, third.back().index).rc, ENOENT);
}

// When the low block is used up, new filters get indices from a second block that starts at 14 *
// 4194304 = 58720256. The test checks the last low index, the first high one and the one after it.
TEST_F(NftMapTest, IndicesPastTheLowBlockComeFromBlock14AndAreLearnt) {
    start_backend("table ip first {\n counter a {\n }\n}\n");
    // Leaves a single index in the low block. It has to come after start_backend(), which has
    // already given "first" its index, and before the tables below are added: "last" then takes
    // 56491 and "past" has to go to the high block.
    nd::live().next_low = nd::kLowLastIndex;
    ASSERT_EQ(sh("nft add table ip last && nft add counter ip last b && "
                 "nft add table ip past && nft add counter ip past c"),
              0);
    start_module();  // its refresh walk dumps the ruleset again
    fw_filter_entry *last = fw_filter_lookup("ip/last");
    fw_filter_entry *past = fw_filter_lookup("ip/past");
    ASSERT_NE(last, nullptr);
    ASSERT_NE(past, nullptr);
    EXPECT_EQ(last->index, 56491u);
    EXPECT_EQ(past->index, 58720256u);
    // Through a notification too.
    ASSERT_EQ(sh("nft add table ip later && nft add counter ip later d"), 0);
    // Here the module is already running, so the new table reaches it through the monitor and the
    // event loop and not through a walk at start.
    ASSERT_TRUE(run_until([] { return fw_filter_lookup("ip/later") != nullptr; }));
    // The filter's entry can exist before its counters have been read. The loop settles first, and
    // the entry is looked up again before its counters are checked.
    settle();
    fw_filter_entry *later = fw_filter_lookup("ip/later");
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->index, 58720257u);
    EXPECT_NE(fw_counter_first(&later->counters), nullptr);
}

// Reads whole pages of one filter by type and compares them row by row. A row is the name, 0 for a
// counter or 1 for a policer, the part of the policer, packets and bytes.
TEST_F(NftMapTest, CountersPoliciersDuplicatesAndOverlongNames) {
    start_backend(kRuleset);
    uint32_t filter = 0;
    for (const Header &h : walk_headers(conv_async_cookie))
        if (h.name == "inet/filter") filter = h.index;
    ASSERT_NE(filter, 0u);
    ducolib_msg_list_t *list = nullptr;
    ASSERT_EQ(ducolib_dfwsm_get_by_index(conv_async_cookie, filter, RTSTATS_WHO_REMOTE,
                                         DUCOLIB_DFWSM_GET, 0, DFW_TYPE_COUNTER, 0, &list),
              0);
    // Named objects come first, then rule counters in the order of the chains. "dns" shows the
    // object's 5 and 300, so the object kept the name against both rules. "flood" shows 9 and 900
    // from output, because the rule in input has a limit and is listed as a policer.
    EXPECT_EQ(rows_of(conv_async_cookie, list), (std::vector<Row>{{"web_in", 0, 0, 0, 0},
                                                                  {"dns", 0, 0, 5, 300},
                                                                  {"ssh_in", 0, 0, 7, 700},
                                                                  {"flood", 0, 0, 9, 900}}));
    ASSERT_EQ(ducolib_dfwsm_get_by_index(conv_async_cookie, filter, RTSTATS_WHO_REMOTE,
                                         DUCOLIB_DFWSM_GET, 0, DFW_TYPE_POLICER, 1, &list),
              0);
    // On a page a policer takes three rows. The kernel has one counter for the rule, so its 3
    // packets and 120 bytes fill the first row and the other two stay at zero.
    EXPECT_EQ(
        rows_of(conv_async_cookie, list),
        (std::vector<Row>{{"flood", 1, 0, 3, 120}, {"flood", 1, 1, 0, 0}, {"flood", 1, 2, 0, 0}}));
    // The local half lists the same counters with nothing counted.
    ASSERT_EQ(ducolib_dfwsm_get_by_index(conv_async_cookie, filter, RTSTATS_WHO_LOCAL,
                                         DUCOLIB_DFWSM_GET, 1, DFW_TYPE_COUNTER, 0, &list),
              0);
    EXPECT_EQ(
        rows_of(conv_async_cookie, list),
        (std::vector<Row>{{"dns", 0, 0, 0, 0}, {"ssh_in", 0, 0, 0, 0}, {"flood", 0, 0, 0, 0}}));

    // Passed over, each logged once: the second "dns" of input and output, the overlong rule
    // comment and counter object.
    EXPECT_EQ(ducolib_nft::status().names_passed_over, 5u);
    EXPECT_EQ(serkad::log_containing("counter dns of chain input rule"), 1u);
    EXPECT_EQ(serkad::log_containing("counter dns of chain output rule"), 1u);
    EXPECT_EQ(serkad::log_containing("passed over: the name is taken"), 2u);
    // The three are the rule comment of 128 bytes, the counter object of 200 and the table's
    // filter name of 128. With the two taken names they make up the total of 5.
    EXPECT_EQ(serkad::log_containing("passed over: the name is longer than 127 bytes"), 3u);
    EXPECT_EQ(serkad::log_containing("table ip/ttt"), 1u);  // a filter name of 128 bytes
    fetch_header(conv_async_cookie, 0);                     // a refresh dump logs nothing again
    EXPECT_EQ(ducolib_nft::status().names_passed_over, 5u);
    EXPECT_EQ(serkad::log_containing("passed over"), 5u);
}

// Hands the library pointers it did not give out, then one it has already taken back. Calls that
// return a code refuse with EBADF or EINVAL, the others just return, and all of them leave a
// report.
TEST_F(NftMapTest, ForeignAndStalePointersAreReportedNeverUsed) {
    start_backend(kRuleset);
    // Readable memory of the test's own, so a pointer into it is foreign but not wild: a library
    // that did follow it would not be stopped by a crash, and the missing report would show it.
    uint8_t junk[256] = {};
    auto *fake_handle = reinterpret_cast<ducolib_handle_t *>(junk);
    auto *fake_list = reinterpret_cast<ducolib_msg_list_t *>(junk);
    ducolib_msg_list_t *list = nullptr;
    EXPECT_EQ(ducolib_dfwsm_get_by_index(fake_handle, 1, RTSTATS_WHO_REMOTE, DUCOLIB_DFWSM_GET, 0,
                                         DFW_TYPE_COUNTER, 0, &list),
              EBADF);
    uint8_t *array = nullptr;
    uint32_t bytes = 0;
    EXPECT_EQ(ducolib_dfwsm_list_get_counters(conv_async_cookie, fake_list, &array, &bytes),
              EINVAL);
    ducolib_msg_list_free(conv_async_cookie, fake_list);
    ducolib_msg_free(conv_async_cookie, junk);
    ducolib_msg_idl_release(conv_async_cookie, junk, nullptr);
    uint8_t header[DFW_FHDR_SIZE] = {};
    // The foreign pointer is hidden one level down, in the header's name field, which holds it in
    // 32 bits. The header itself is the caller's, so the check has to be made on the pointer read
    // out of it.
    rec_put32(header, DFW_FHDR_NAME_OFF, zurn_ptr32(junk));
    ducolib_free_dfh_var(header);
    // A list released twice.
    ASSERT_EQ(ducolib_dfwsm_get_by_index(conv_async_cookie, 1, RTSTATS_WHO_REMOTE,
                                         DUCOLIB_DFWSM_GET, 0, DFW_TYPE_COUNTER, 0, &list),
              0);
    ducolib_msg_list_free(conv_async_cookie, list);
    // The first release was valid and leaves no report; this one is told apart as "twice", not as
    // "unknown".
    ducolib_msg_list_free(conv_async_cookie, list);
    // One report each for the handle, the list given to get_counters, the list freed, the message
    // freed, the message released, the name in the header and the second release: 7.
    EXPECT_EQ(nd::live().reports.size(), 7u);
    for (const std::string &r : nd::live().reports) {
        EXPECT_TRUE(r.find("unknown") != std::string::npos || r.find("twice") != std::string::npos)
            << r;
    }
    // These reports were provoked on purpose, so they are not left in the backend after the test.
    nd::live().reports.clear();
}

// A read by name looks the counter up in what the last dump learnt, then asks the kernel for its
// present counts. The table of cases checks the return code, the rows and how many requests the
// read cost.
TEST_F(NftMapTest, ReadByNameIsOneRoundTripWithTheKernelsCounts) {
    start_backend(kRuleset);
    uint32_t filter = 0, nat = 0;
    for (const Header &h : walk_headers(conv_async_cookie)) {
        if (h.name == "inet/filter") filter = h.index;
        if (h.name == "ip/nat") nat = h.index;
    }
    // Traffic after the dump: only a read that asks the kernel sees it.
    ASSERT_EQ(sh("nft add rule inet filter input udp dport 5353 counter comment mdns"), 0);
    ASSERT_EQ(sh("python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                 "for i in range(3): s.sendto(b'abcd', ('127.0.0.1', 5353))\""),
              0);
    // Needed before the reads below: a name the backend has not learnt is answered with ENOENT,
    // and "mdns" was added after the first dump.
    fetch_header(conv_async_cookie, 0);  // the refresh dump learns the new rule
    // The dump has seen 3 packets and this is the fourth. A read served from the dump would show
    // 3. A packet is 20 bytes of IP header, 8 of UDP and 4 of data, so 4 packets give 4 * 32 = 128
    // bytes.
    ASSERT_EQ(sh("python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                 "s.sendto(b'abcd', ('127.0.0.1', 5353))\""),
              0);
    struct Case {
        const char *what;
        uint32_t filter;
        const char *name;
        uint8_t who;
        uint8_t type;
        int rc;
        std::vector<Row> rows;
        // How far reads_sync must rise. It is 0 where no kernel request is needed: the local half,
        // whose counts are zero, names that were not learnt and arguments that are refused.
        uint64_t round_trips;
    } cases[] = {
        {"named counter",
         nat,
         "c1",
         RTSTATS_WHO_REMOTE,
         DFW_TYPE_COUNTER,
         0,
         {{"c1", 0, 0, 1, 60}},
         1},
        {"rule counter",
         filter,
         "ssh_in",
         RTSTATS_WHO_REMOTE,
         DFW_TYPE_COUNTER,
         0,
         {{"ssh_in", 0, 0, 7, 700}},
         1},
        {"traffic since the dump",
         filter,
         "mdns",
         RTSTATS_WHO_REMOTE,
         DFW_TYPE_COUNTER,
         0,
         {{"mdns", 0, 0, 4, 4 * 32}},
         1},
        {"policer",
         filter,
         "flood",
         RTSTATS_WHO_REMOTE,
         DFW_TYPE_POLICER,
         0,
         {{"flood", 1, 0, 3, 120}},
         1},
        {"counter of a policer's name",
         filter,
         "flood",
         RTSTATS_WHO_REMOTE,
         DFW_TYPE_COUNTER,
         0,
         {{"flood", 0, 0, 9, 900}},
         1},
        {"local half",
         filter,
         "ssh_in",
         RTSTATS_WHO_LOCAL,
         DFW_TYPE_COUNTER,
         0,
         {{"ssh_in", 0, 0, 0, 0}},
         0},
        {"refers to a named counter",
         filter,
         "refers",
         RTSTATS_WHO_REMOTE,
         DFW_TYPE_COUNTER,
         ENOENT,
         {},
         0},
        {"unknown counter", filter, "nothing", RTSTATS_WHO_REMOTE, DFW_TYPE_COUNTER, ENOENT, {}, 0},
        {"unknown filter", 9999, "c1", RTSTATS_WHO_REMOTE, DFW_TYPE_COUNTER, ENOENT, {}, 0},
        {"bad type", filter, "dns", RTSTATS_WHO_REMOTE, 3, EINVAL, {}, 0},
        {"bad source", filter, "dns", 3, DFW_TYPE_COUNTER, EINVAL, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, so one case's requests do not count towards the next.
        const uint64_t before = ducolib_nft::status().reads_sync;
        ducolib_msg_list_t *list = nullptr;
        // A failed expectation lets the loop go on, so one wrong case does not hide the others.
        // The list starts as null, and a refused read must leave no rows for rows_of() to find.
        EXPECT_EQ(ducolib_dfwsm_get_by_filter_index_counter_name(
                      conv_async_cookie, c.filter, c.name, c.who, c.type, &list, 0, 0, 0),
                  c.rc);
        EXPECT_EQ(rows_of(conv_async_cookie, list), c.rows);
        EXPECT_EQ(ducolib_nft::status().reads_sync - before, c.round_trips);
    }
}

}  // namespace
}  // namespace nft_test
