// Changes of the kernel's ruleset while the backend runs: monitor events coalesced into one
// notification per table, an overrun answered by a full resync, dumps interrupted by a change
// taken again, and the discontinuity times of counters created anew.
// Every nft change here is made in the test binary's private network namespace (unshare of
// CLONE_NEWNET in nft_fixture.cpp); sh() refuses to run nft anywhere else.
#include "fw_module.h"
#include "nft_fixture.h"
#include "nft_internal.h"
#include "serkad_host.h"

namespace nft_test {
namespace {

namespace nd = ducolib_nft::detail;

// The module sees three entries in inet/filter, with the policer "flood" among them, and one in
// ip/nat. The totals in the tests below are these plus what was added, such as 3 + 5000 = 5003.
const std::string kRuleset = R"(
table inet filter {
    counter web_in { }
    chain input {
        type filter hook input priority 0; policy accept;
        tcp dport 22 counter comment "ssh_in"
        tcp dport 9 limit rate over 10/second counter drop comment "flood"
    }
}
table ip nat {
    counter c1 { }
}
)";

// Counts what the module has learnt, not what the kernel holds, and takes policers in with the
// counters. For a filter that was deleted the tests expect 0.
size_t counters_of(const char *filter) {
    size_t n = 0;
    tarvo_test::for_each_counter(fw_filter_lookup(filter),
                                 [&](fw_counter_entry *, const char *, uint16_t) { n++; });
    return n;
}

class NftMonitorTest : public NftTest {
  protected:
    // The buffer size and the dump hook are settings of the backend's namespace, not of the
    // fixture, and would carry over into the next test. The size goes back to 8 << 20 = 8388608
    // bytes.
    void TearDown() override {
        nd::set_monitor_rcvbuf(8 << 20);
        nd::set_dump_hook(nullptr);
        NftTest::TearDown();
    }
    // Takes the total since the start, not an increase, so callers read the count before their
    // change and add to it. More than n also ends the wait; tests that need an exact number
    // compare it after quiet().
    bool notified(uint64_t n) {
        return run_until([&] { return ducolib_nft::status().notifications >= n; });
    }
    /* Lets the loop run on for a while: nothing more may come. */
    void quiet() {
        // The condition is never met, so the loop runs for the full limit of 300.
        run_until([] { return false; }, 300);
    }
};

// All 10000 additions go to the kernel as one load. They touch two tables, so two notifications
// are due however many events arrive.
TEST_F(NftMonitorTest, ABurstOfTenThousandChangesIsOneNotificationPerTable) {
    start_backend(kRuleset);
    start_module();
    const uint64_t before = ducolib_nft::status().notifications;
    std::string burst;
    for (int i = 0; i < 5000; i++) {
        burst += "add counter inet filter k" + std::to_string(i) + "\n";
        burst += "add counter ip nat m" + std::to_string(i) + "\n";
    }
    ASSERT_EQ(nft_load(burst), "");
    ASSERT_TRUE(notified(before + 2));
    // notified() returns at the second notification. A third would show only if the loop goes on
    // running before the exact comparison.
    quiet();
    settle();
    EXPECT_EQ(ducolib_nft::status().notifications, before + 2);
    EXPECT_GE(ducolib_nft::status().monitor_events, 10000u);
    // Op 2 stands for a changed filter here; the next test sees 1 for an added and 3 for a deleted
    // one.
    EXPECT_EQ(serkad::traces_containing("filter: inet/filter, op: 2"), 1u);
    EXPECT_EQ(serkad::traces_containing("filter: ip/nat, op: 2"), 1u);
    EXPECT_EQ(counters_of("inet/filter"), 5003u);
    EXPECT_EQ(counters_of("ip/nat"), 5001u);
}

TEST_F(NftMonitorTest, TablesAddedAndDeletedReachTheModule) {
    start_backend(kRuleset);
    start_module();
    uint64_t n = ducolib_nft::status().notifications;
    ASSERT_EQ(sh("nft add table ip6 extra && nft add counter ip6 extra e1"), 0);
    ASSERT_TRUE(notified(n + 1));
    // Adding the table and adding its counter are two separate transactions. Time is left for a
    // late second notification, and the trace must still show the addition once.
    quiet();
    settle();
    EXPECT_EQ(counters_of("ip6/extra"), 1u);
    EXPECT_EQ(serkad::traces_containing("filter: ip6/extra, op: 1"), 1u);
    n = ducolib_nft::status().notifications;
    ASSERT_EQ(sh("nft delete table ip nat"), 0);
    ASSERT_TRUE(notified(n + 1));
    settle();
    EXPECT_EQ(serkad::traces_containing("filter: ip/nat, op: 3"), 1u);
    EXPECT_EQ(counters_of("ip/nat"), 0u);
    // Counts alone never notify.
    n = ducolib_nft::status().notifications;
    // Whether or not the connection succeeds, its first packet passes the rule for port 22 and
    // moves "ssh_in". The ruleset itself is unchanged, so there is nothing to notify.
    ASSERT_EQ(sh("python3 -c \"import socket\ntry: socket.create_connection(('127.0.0.1', 22), 1)\n"
                 "except OSError: pass\""),
              0);
    quiet();
    EXPECT_EQ(ducolib_nft::status().notifications, n);
}

// When the kernel drops events because the monitor's buffer is full, the backend cannot know which
// ones, so it compares a full dump with what it had learnt.
TEST_F(NftMonitorTest, AnOverrunOfTheMonitorIsAFullResync) {
    // Set before start_backend() so that the monitor starts out with the small buffer.
    nd::set_monitor_rcvbuf(4096);
    start_backend(kRuleset);
    start_module();
    // The deletion travels in the same load as the flood of additions, so its own event may be
    // among the lost ones. Finding ip/nat gone and all 3000 new counters present shows that the
    // state was rebuilt.
    std::string burst = "delete table ip nat\n";
    for (int i = 0; i < 3000; i++) burst += "add counter inet filter k" + std::to_string(i) + "\n";
    ASSERT_EQ(nft_load(burst), "");
    ASSERT_TRUE(run_until([] { return ducolib_nft::status().overruns >= 1; }));
    ASSERT_TRUE(run_until([] { return fw_filter_lookup("ip/nat") == nullptr; }));
    settle();
    EXPECT_EQ(counters_of("inet/filter"), 3003u);
    EXPECT_GE(serkad::log_containing("monitor overrun"), 1u);
}

// The 2000 counters make the dump long enough to take several messages, and the hook changes the
// ruleset while it is under way. Mixed old and new parts must not be used, so the dump is started
// again.
TEST_F(NftMonitorTest, ADumpThatAChangeInterruptsIsTakenAgain) {
    std::string many = kRuleset + "table ip big {\n";
    for (int i = 0; i < 2000; i++) many += "    counter k" + std::to_string(i) + " { }\n";
    many += "}\n";
    start_backend(many);
    ASSERT_EQ(sh("nft add table ip trigger"), 0);  // the walk's start dumps again
    // Adding a table that exists succeeds in nft, so the command does not fail if the hook runs
    // for the repeated dump too.
    nd::set_dump_hook([] { ASSERT_EQ(sh("nft add table ip late"), 0); });
    const uint64_t retried = ducolib_nft::status().dumps_retried;
    std::vector<Header> walk = walk_headers(conv_async_cookie);  // index 0: a fresh dump
    // A lower bound, since the dump may be interrupted more than once before it gets through.
    EXPECT_GE(ducolib_nft::status().dumps_retried, retried + 1);
    bool late = false;
    for (const Header &h : walk) late = late || h.name == "ip/late";
    EXPECT_TRUE(late);
    // The tables are inet/filter, ip/nat, ip/big, ip/trigger and ip/late, each listed once
    // although the dump was repeated.
    EXPECT_EQ(walk.size(), 5u);
}

// Follows the time from which a counter's values are continuous. It is 0 for counters found at the
// start, moves when an object is created anew or reset, and stays when the object merely counts
// on.
TEST_F(NftMonitorTest, CountersCreatedAnewGetTheirDiscontinuityTime) {
    start_backend(kRuleset);
    start_module();
    using K = ducolib_nft::EpochKey;
    const ducolib_nft::Epochs at_start = ducolib_nft::epochs();
    // The key's last part is the type, 2 for a counter and 3 for a policer.
    EXPECT_EQ(at_start, (ducolib_nft::Epochs{{K{"ip/nat", "c1", 2}, 0},
                                             {K{"inet/filter", "flood", 3}, 0},
                                             {K{"inet/filter", "ssh_in", 2}, 0},
                                             {K{"inet/filter", "web_in", 2}, 0}}));
    // The test clock moves by hand. Without this step the reload would carry the same time as the
    // start, and the check for a later time could not hold.
    serkad_clock_advance(10 * tarvo_test::kSec);
    uint64_t n = ducolib_nft::status().notifications;
    ASSERT_EQ(nft_load("flush ruleset\n" + kRuleset), "");
    ASSERT_TRUE(notified(n + 2));
    const uint64_t reloaded = serkad_clock_now_usec();
    // After the flush all names are the same but the objects behind them are new, so the policer
    // and the three counters must have left 0.
    for (const auto &[k, t] : ducolib_nft::epochs()) {
        SCOPED_TRACE(k.filter + " " + k.counter);
        EXPECT_GT(t, tarvo_test::kStartUsec);
        EXPECT_LE(t, reloaded);
    }
    const uint64_t c1 = ducolib_nft::epochs().at(K{"ip/nat", "c1", 2});
    serkad_clock_advance(10 * tarvo_test::kSec);
    n = ducolib_nft::status().notifications;
    ASSERT_EQ(sh("nft add counter ip nat c2"), 0);
    ASSERT_TRUE(notified(n + 1));
    EXPECT_GT(ducolib_nft::epochs().at(K{"ip/nat", "c2", 2}), c1);
    // Adding c2 notifies the whole table, but c1 is still the same object and keeps its time.
    EXPECT_EQ(ducolib_nft::epochs().at(K{"ip/nat", "c1", 2}), c1);
    // Counts reset in place: the same object, counting again from zero.
    ASSERT_EQ(sh("nft add rule inet filter input tcp dport 22 counter name web_in && "
                 "python3 -c \"import socket\ntry: socket.create_connection(('127.0.0.1', 22), 1)\n"
                 "except OSError: pass\""),
              0);
    // Moved on so that a reset can be told from the reload by its time.
    serkad_clock_advance(10 * tarvo_test::kSec);
    // A reset shows as a count that went down, so the backend must first have seen web_in above
    // zero. The rule for port 22 has no verdict, which lets the packet go on to the new rule that
    // counts in web_in.
    fetch_header(conv_async_cookie, 0);  // counts of the dump: web_in moved
    ASSERT_EQ(ducolib_nft::epochs().at(K{"inet/filter", "web_in", 2}),
              ducolib_nft::epochs().at(K{"inet/filter", "ssh_in", 2}));
    ASSERT_EQ(sh("nft reset counter inet filter web_in >/dev/null"), 0);
    // Read after the reset but before the loop has run, so this is still the old time. No header
    // is fetched afterwards: the loop alone has to bring the change.
    const uint64_t web_in = ducolib_nft::epochs().at(K{"inet/filter", "web_in", 2});
    ASSERT_TRUE(run_until([&] {
        return ducolib_nft::epochs().at(K{"inet/filter", "web_in", 2}) != web_in;
    }));
    EXPECT_GT(ducolib_nft::epochs().at(K{"inet/filter", "web_in", 2}), c1);
    n = ducolib_nft::status().notifications;
    ASSERT_EQ(sh("nft delete counter ip nat c2"), 0);
    ASSERT_TRUE(notified(n + 1));
    // A deleted counter loses its entry, so its old time is not kept for a later counter of the
    // same name.
    EXPECT_EQ(ducolib_nft::epochs().count(K{"ip/nat", "c2", 2}), 0u);
    settle();
}

}  // namespace
}  // namespace nft_test
