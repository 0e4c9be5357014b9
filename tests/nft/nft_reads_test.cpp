// Reads over the kernel's ruleset: what the module's three tables answer, asynchronous answers
// matched by sequence number, page walks that never dump per page, and the read-only guard.
// Every ruleset and packet here stays in the test binary's private network namespace (unshare of
// CLONE_NEWNET in nft_fixture.cpp); sh() refuses to run nft anywhere else.
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include "fw_module.h"
#include "nft_fixture.h"
#include "nft_internal.h"
#include "serkad_host.h"

namespace nft_test {
namespace {

namespace nd = ducolib_nft::detail;

// The counts differ from one counter to the next, so a wrong value in a test also tells which
// counter it was taken from.
const std::string kRuleset = R"(
table inet filter {
    counter web_in { packets 10 bytes 1000 }
    chain input {
        type filter hook input priority 0; policy accept;
        tcp dport 22 counter packets 7 bytes 700 comment "ssh_in"
        tcp dport 9 limit rate over 10/second counter packets 3 bytes 120 drop comment "flood"
    }
}
table ip nat {
    counter c1 { packets 1 bytes 60 }
}
)";

// Builds the full OID of one cell: root, table, 1, column, then both names as a length followed by
// one number per byte, then the type if there is one. Table 2, column 4, "ip/nat", "c1", type 2
// gives 2.1.4.6.105.112.47.110.97.116.2.99.49.2 after the root. The length in front keeps pairs
// such as "ab", "c" and "a", "bc" apart.
agent::Oid row_oid(int table, int column, const std::string &filter, const std::string &counter,
                   std::optional<int> type) {
    agent::Oid o(agent::root_oid().begin(), agent::root_oid().end());
    o.insert(o.end(), {static_cast<ns_oid_t>(table), 1, static_cast<ns_oid_t>(column),
                       static_cast<ns_oid_t>(filter.size())});
    // Read as unsigned so that a byte above 127 does not turn into a negative number and then a
    // huge part of the OID.
    for (unsigned char ch : filter) o.push_back(ch);
    o.push_back(static_cast<ns_oid_t>(counter.size()));
    for (unsigned char ch : counter) o.push_back(ch);
    if (type) o.push_back(static_cast<ns_oid_t>(*type));
    return o;
}

class NftReadsTest : public NftTest {};

TEST_F(NftReadsTest, TheThreeTablesAnswerTheKernelsCountsAndPolicersOutOfProfile) {
    start_backend(kRuleset);
    start_module();
    std::map<agent::Oid, uint64_t> values;
    for (int table : {1, 2, 3})
        for (const agent::VarResult &r : walk(table))
            if (r.type == agent::VarType::Counter64) values[r.oid] = r.counter64;
    struct Case {
        const char *what;
        int table, column;
        const char *filter, *counter;
        // Left empty for table 1, whose rows are found by the two names alone. Tables 2 and 3 have
        // the type, 2 or 3, as the last part of the index.
        std::optional<int> type;
        // The kernel's counter stands behind the limit, so it has counted just the packets over
        // the rate. That is why "flood" shows 3 and 120 as out of profile, while offered and
        // transmitted stay at 0.
        uint64_t value;
    } cases[] = {
        {"legacy packets of a named counter", 1, 4, "inet/filter", "web_in", {}, 10},
        {"legacy bytes of a rule counter", 1, 5, "inet/filter", "ssh_in", {}, 700},
        {"legacy packets of a policer: out of profile", 1, 4, "inet/filter", "flood", {}, 3},
        {"counter table packets", 2, 4, "ip/nat", "c1", 2, 1},
        {"counter table bytes", 2, 5, "inet/filter", "ssh_in", 2, 700},
        {"counter table policer packets: out of profile", 2, 4, "inet/filter", "flood", 3, 3},
        {"counter table policer bytes", 2, 5, "inet/filter", "flood", 3, 120},
        {"extension offered packets", 3, 1, "inet/filter", "flood", 3, 0},
        {"extension offered bytes", 3, 2, "inet/filter", "flood", 3, 0},
        {"extension out-of-profile packets", 3, 3, "inet/filter", "flood", 3, 3},
        {"extension out-of-profile bytes", 3, 4, "inet/filter", "flood", 3, 120},
        {"extension transmitted packets", 3, 5, "inet/filter", "flood", 3, 0},
        {"extension transmitted bytes", 3, 6, "inet/filter", "flood", 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto it = values.find(row_oid(c.table, c.column, c.filter, c.counter, c.type));
        ASSERT_NE(it, values.end());
        EXPECT_EQ(it->second, c.value);
    }
    // Only the policer has a row in the extension table.
    size_t extension_rows = 0;
    // The number right after the root is the table, and the comparison adds 1 or 0. One policer
    // with six columns gives 6; a row for an ordinary counter would push the sum higher.
    for (const auto &[oid, v] : values) extension_rows += oid[agent::root_oid().size()] == 3;
    EXPECT_EQ(extension_rows, 6u);
}

/* Answers of asynchronous reads, as the statistics callback gets them. */
struct Answer {
    // The pointer the caller gave with the read. Answers are matched by it, as they need not come
    // in the order of the reads.
    void *request = nullptr;
    int rc = 0;
    std::vector<Row> rows;
};
// Lets the plain callback function reach the running fixture. on_stats() writes through it without
// a check, so it has to be set before the first read and may be cleared only once the handle is
// closed.
std::vector<Answer> *answers_seen = nullptr;

void on_stats(ducolib_handle_t *h, void *, void *msg) {
    Answer a;
    ducolib_msg_list_t *list = nullptr;
    // Starts at 1, so finding 0 later proves that the library has written it.
    uint16_t status = 1;
    a.rc = ducolib_dfwsm_get_async_cb(h, msg, &list, 0, &status, &a.request);
    EXPECT_EQ(status, 0);
    // Done after a failed answer too; the rows are then expected to be empty.
    a.rows = rows_of(h, list);
    answers_seen->push_back(std::move(a));
}

// Opens a handle of its own, registers on_stats() on it and notes each table's index by name, so
// the tests can start reads by filter name and wait for the answers to gather.
class NftAsyncTest : public NftTest {
  protected:
    void SetUp() override {
        NftTest::SetUp();
        // A skip in the base class ends only that function. Without this return the rest would run
        // with no backend prepared.
        if (IsSkipped()) return;
        answers_seen = &answers_;
        start_backend(kRuleset);
        h_ = ducolib_open(DUCOLIB_OPEN_FW);
        ASSERT_GE(ducolib_dfwstatsm_async_register(h_, 0, on_stats), 0);
        for (const Header &x : walk_headers(h_)) index_[x.name] = x.index;
    }
    void TearDown() override {
        // The handle is still null when the test was skipped. It is closed before the pointer
        // above is cleared, so that no callback finds it null.
        if (h_ != nullptr) ducolib_close(h_);
        answers_seen = nullptr;
        NftTest::TearDown();
    }
    // A filter name that is not in the map yields index 0, which no table has, and the library
    // refuses the read with ENOENT. The list parameter has to be passed, but the rows arrive
    // through the callback.
    int read(const char *filter, const char *name, uint8_t type, void *request) {
        ducolib_msg_list_t *out = nullptr;
        return ducolib_dfwsm_get_by_filter_index_counter_name_async(
            h_, index_[filter], name, RTSTATS_WHO_REMOTE, type, &out, 0, request);
    }
    // Waits for a total since the start of the test, not for n further answers.
    bool answered(size_t n) {
        return run_until([&] { return answers_.size() >= n; });
    }

    ducolib_handle_t *h_ = nullptr;
    std::map<std::string, uint32_t> index_;
    std::vector<Answer> answers_;
};

TEST_F(NftAsyncTest, AnswersComeOnTheLoopMatchedToTheirRequests) {
    // The values do not matter; the addresses serve as four different request pointers.
    int a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(read("ip/nat", "c1", DFW_TYPE_COUNTER, &a), 0);
    ASSERT_EQ(read("inet/filter", "flood", DFW_TYPE_POLICER, &b), 0);
    // An unknown counter in a known filter is accepted, and its ENOENT comes later through the
    // callback. An unknown filter, as in the last read, is refused at once and brings no answer.
    ASSERT_EQ(read("inet/filter", "missing", DFW_TYPE_COUNTER, &c), 0);
    ASSERT_EQ(read("inet/filter", "web_in", DFW_TYPE_COUNTER, &d), 0);
    EXPECT_EQ(read("no/such", "c1", DFW_TYPE_COUNTER, &d), ENOENT);
    EXPECT_TRUE(answers_.empty()) << "answers come from the event loop, never inside the call";
    ASSERT_TRUE(answered(4));
    std::map<void *, Answer> by_request;
    for (Answer &x : answers_) by_request[x.request] = x;
    ASSERT_EQ(by_request.size(), 4u);
    EXPECT_EQ(by_request[&a].rows, (std::vector<Row>{{"c1", 0, 0, 1, 60}}));
    EXPECT_EQ(by_request[&b].rows, (std::vector<Row>{{"flood", 1, 0, 3, 120}}));
    EXPECT_EQ(by_request[&c].rc, ENOENT);
    EXPECT_EQ(by_request[&d].rows, (std::vector<Row>{{"web_in", 0, 0, 10, 1000}}));
    // c1, flood and web_in went to the kernel. "missing" was answered without asking it, so 4
    // answers stand against 3 reads.
    EXPECT_EQ(ducolib_nft::status().reads_async, 3u);
}

TEST_F(NftAsyncTest, ALateOrRepeatedAnswerIsDroppedNeverTakenForAnotherRead) {
    int first = 0, second = 0;
    nd::Backend &b = nd::live();
    // Noted before the read, which takes this number for its request, so the test can use it again
    // by hand.
    const uint32_t first_seq = b.next_seq;
    ASSERT_EQ(read("ip/nat", "c1", DFW_TYPE_COUNTER, &first), 0);
    ASSERT_TRUE(answered(1));
    // The kernel answers the first read's sequence number again, now that a second read waits.
    ASSERT_EQ(read("inet/filter", "ssh_in", DFW_TYPE_COUNTER, &second), 0);
    char buf[8192];
    const nd::TableRec *nat = nd::table_at(index_["ip/nat"]);
    ASSERT_NE(nat, nullptr);
    // The kernel copies a request's sequence number into its answer, so asking again with the old
    // number yields an answer to a read that is already finished.
    nd::build_counter_request(buf, first_seq, *nat, nat->counters.front());
    ASSERT_EQ(nd::send_request(b.async.fd, reinterpret_cast<const nlmsghdr *>(buf)), 0);
    // And one nobody asked for.
    nd::build_counter_request(buf, b.next_seq + 1000, *nat, nat->counters.front());
    ASSERT_EQ(nd::send_request(b.async.fd, reinterpret_cast<const nlmsghdr *>(buf)), 0);
    ASSERT_TRUE(answered(2));
    // Both extra answers have to be counted as dropped before the total is checked; otherwise one
    // could still be on its way.
    ASSERT_TRUE(run_until([] { return ducolib_nft::status().answers_stale == 2; }));
    ASSERT_EQ(answers_.size(), 2u);
    EXPECT_EQ(answers_[1].request, &second);
    EXPECT_EQ(answers_[1].rows, (std::vector<Row>{{"ssh_in", 0, 0, 7, 700}}));
}

// The kernel answers a request as it is sent, so the asynchronous answer holds 7 and waits unread
// in the socket. The later direct read sees more. Passing on the 7 afterwards would make the
// counter run backwards.
TEST_F(NftAsyncTest, AnAnswerOlderThanAReadAfterItNeverGoesBack) {
    int request = 0;
    ASSERT_EQ(read("inet/filter", "ssh_in", DFW_TYPE_COUNTER, &request), 0);  // answered: 7
    ASSERT_EQ(sh("python3 -c \"import socket\ntry: socket.create_connection(('127.0.0.1', 22), 1)\n"
                 "except OSError: pass\""),
              0);
    ducolib_msg_list_t *list = nullptr;
    ASSERT_EQ(ducolib_dfwsm_get_by_filter_index_counter_name(h_, index_["inet/filter"], "ssh_in",
                                                             RTSTATS_WHO_REMOTE, DFW_TYPE_COUNTER,
                                                             &list, 0, 0, 0),
              0);
    const std::vector<Row> now = rows_of(h_, list);
    ASSERT_EQ(now.size(), 1u);
    // Makes sure the packet was counted. Were it still 7, the comparison at the end would hold
    // without proving anything.
    ASSERT_GT(now[0].packets, 7u);
    ASSERT_TRUE(answered(1));
    // The waiting answer is delivered with the newer counts in place of its own.
    EXPECT_EQ(answers_[0].rows, now);
}

// The backend asks the kernel for the counters of a page one by one and joins the results into a
// single answer. The page counts as one asynchronous read.
TEST_F(NftAsyncTest, APageIsOneRequestPerCounterAndNoDump) {
    std::string many = "table ip big {\n";
    for (int i = 0; i < 40; i++)
        many += "    counter k" + std::to_string(i) + " { packets " + std::to_string(i) +
                " bytes 1 }\n";
    many += "}\n";
    ASSERT_EQ(nft_load(many), "");
    Header big;
    for (const Header &x : walk_headers(h_))
        if (x.name == "ip/big") big = x;
    ASSERT_NE(big.index, 0u);
    // Taken after the walk, which needed a dump to learn the new table. From here on no more are
    // expected.
    const ducolib_nft::Status before = ducolib_nft::status();
    std::vector<Row> all;
    int request = 0;
    // Pages of 16 start at 0, 16 and 32 and bring 16, 16 and 8 rows, 40 together.
    for (uint32_t start = 0; start < 48; start += 16) {
        ducolib_msg_list_t *out = nullptr;
        ASSERT_EQ(
            ducolib_dfwsm_get_by_index_async(h_, big.index, RTSTATS_WHO_REMOTE, DUCOLIB_DFWSM_GET,
                                             start, DFW_TYPE_COUNTER, 0, &out, &request),
            0);
        // The target is worked out before the wait begins, so this asks for exactly one more
        // answer than there is now.
        ASSERT_TRUE(answered(answers_.size() + 1));
        ASSERT_EQ(answers_.back().rc, 0);
        all.insert(all.end(), answers_.back().rows.begin(), answers_.back().rows.end());
    }
    ASSERT_EQ(all.size(), 40u);
    for (int i = 0; i < 40; i++) {
        // Counters keep the order of the ruleset. Sorted by name, k10 would come before k2 and the
        // check would fail.
        EXPECT_EQ(all[i].name, "k" + std::to_string(i));
        EXPECT_EQ(all[i].packets, static_cast<uint64_t>(i));
    }
    const ducolib_nft::Status after = ducolib_nft::status();
    EXPECT_EQ(after.dumps, before.dumps);
    EXPECT_EQ(after.reads_async - before.reads_async, 3u);
}

// If the kernel drops answers because the buffer is full, the reads behind them would wait for
// ever. They must be ended with ENOBUFS, and reads whose answer did arrive must not be ended a
// second time.
TEST_F(NftAsyncTest, AnOverrunOfTheAnswerSocketAnswersEveryReadOnce) {
    const int small = 2048;
    // Shrunk on the open socket, before any read is sent.
    ASSERT_EQ(setsockopt(nd::live().async.fd, SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof small), 0);
    std::vector<int> requests(200);
    // The loop does not run between these reads, so the answers pile up in the small buffer until
    // it overflows. The addresses of the vector's elements tell the 200 requests apart.
    for (int &r : requests) ASSERT_EQ(read("inet/filter", "ssh_in", DFW_TYPE_COUNTER, &r), 0);
    ASSERT_TRUE(answered(requests.size()));
    // Gives a second answer to the same read time to turn up before they are counted.
    run_until([] { return false; }, 100);
    ASSERT_EQ(answers_.size(), requests.size());
    std::set<void *> seen;
    size_t lost = 0;
    for (const Answer &a : answers_) {
        EXPECT_TRUE(seen.insert(a.request).second) << "answered twice";
        if (a.rc == ENOBUFS) {
            lost++;
        } else {
            EXPECT_EQ(a.rows, (std::vector<Row>{{"ssh_in", 0, 0, 7, 700}}));
        }
    }
    // Without at least one lost answer the overrun did not happen and the test would prove
    // nothing.
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(ducolib_nft::status().answers_lost, lost);
    // No lost part may stay on the waiting list, where a later answer could be matched to it.
    EXPECT_TRUE(nd::live().parts_by_seq.empty());
}

// A large table is learnt page by page from what the backend holds already. A dump per page would
// read all 3000 counters again for each page.
TEST_F(NftReadsTest, LearningATableOfManyCountersTakesNoDumpOfItsOwn) {
    std::string many = "table inet big {\n";
    for (int i = 0; i < 3000; i++) many += "    counter k" + std::to_string(i) + " { }\n";
    many += "}\n";
    start_backend(many);
    // Taken after start_backend(), so its first dump is included and the module's start must add
    // none.
    const uint64_t dumps = ducolib_nft::status().dumps;
    start_module();
    fw_filter_entry *f = fw_filter_lookup("inet/big");
    ASSERT_NE(f, nullptr);
    size_t n = 0;
    tarvo_test::for_each_counter(f, [&](fw_counter_entry *, const char *, uint16_t) { n++; });
    EXPECT_EQ(n, 3000u);
    // Nothing changed since the backend's first dump: the refresh walk takes none; pages never.
    EXPECT_EQ(ducolib_nft::status().dumps, dumps);
    // A change, and the next walk dumps once.
    ASSERT_EQ(sh("nft add counter inet big extra"), 0);
    // The extra counter makes the learnt state old. The first walk takes one dump, and the second,
    // with no change in between, takes none.
    for (const Header &h : walk_headers(fw_cookie)) EXPECT_NE(h.index, 0u);
    EXPECT_EQ(ducolib_nft::status().dumps, dumps + 1);
    walk_headers(fw_cookie);
    EXPECT_EQ(ducolib_nft::status().dumps, dumps + 1);
}

// A socket pair stands in for the netlink socket, so this needs neither a namespace nor a kernel
// ruleset. What send_request() lets through can be received at the other end, and what it refuses
// must not show up there.
TEST(NftGuard, OnlyReadRequestsReachTheSocket) {
    int sv[2];
    // Datagrams keep their bounds, so one receive gives one whole request.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    struct Case {
        const char *what;
        uint16_t type;
        uint16_t flags;
        // A message type is the subsystem shifted left by 8 bits plus the message. The message
        // alone does not decide: GETOBJ_RESET is named as a read but sets counters to zero, and
        // GETTABLE is refused with the create flag, in another subsystem or without the request
        // flag.
        bool passes;
    } cases[] = {
        {"table dump", NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_GETTABLE, NLM_F_REQUEST | NLM_F_DUMP,
         true},
        {"one object", NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_GETOBJ, NLM_F_REQUEST, true},
        {"generation", NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_GETGEN, NLM_F_REQUEST, true},
        {"new table", NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWTABLE, NLM_F_REQUEST | NLM_F_CREATE,
         false},
        {"delete rule", NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_DELRULE, NLM_F_REQUEST, false},
        {"reset counters", NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_GETOBJ_RESET, NLM_F_REQUEST, false},
        {"batch begin", NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, false},
        {"batch end", NFNL_MSG_BATCH_END, NLM_F_REQUEST, false},
        {"get with create", NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_GETTABLE,
         NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, false},
        {"other subsystem", 1 << 8 | NFT_MSG_GETTABLE, NLM_F_REQUEST, false},
        {"not a request", NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_GETTABLE, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer is used as an nlmsghdr, so it needs that type's alignment, which a plain char
        // array is not sure to have.
        alignas(nlmsghdr) char buf[64] = {};
        auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
        // The 16 bytes of header plus 4 for the nfnetlink header that follows it, 20 in all.
        nlh->nlmsg_len = sizeof(nlmsghdr) + 4;
        nlh->nlmsg_type = c.type;
        nlh->nlmsg_flags = c.flags;
        EXPECT_EQ(nd::send_request(sv[0], nlh), c.passes ? 0 : EPERM);
        char in[64];
        // Must not block: after a refused request nothing arrives, and the expected result is -1.
        // A request that passed has to come through at its full length.
        const ssize_t got = recv(sv[1], in, sizeof in, MSG_DONTWAIT);
        EXPECT_EQ(got, c.passes ? static_cast<ssize_t>(nlh->nlmsg_len) : -1);
    }
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
}  // namespace nft_test
