// The agent statistics the module reports: every read by counter name of the counter table, and
// every page read of a walk, counted by outcome, with its latency and the held answer's time, on
// the virtual clock.
#include "agent_stats.h"
#include "async_fixture.h"

namespace async_test {
namespace {

using serkad::agent::Oid;
using serkad::agent::VarResult;

// Checks that the read statistics grow by exactly the expected amounts for each way a read can
// end. The fixture lets a simulated device with one filter be learned, then moves the virtual
// clock until those counts are stale. Learning has already moved the statistics, so the later
// tests provoke a read, let time pass and compare the live Snapshot with a copy taken before. The
// last test needs no device and reports its reads directly.
constexpr uint32_t kIndex = kFirstIndex;

class ReadStats : public AsyncFixture {
  protected:
    void SetUp() override {
        AsyncFixture::SetUp();
        sim::Filter r = filter_of("r", kIndex, {}, true);
        r.counters.push_back(sim::counter("pc", {}, {1000, 64000, 10, 640}));
        mib_fw_init();
        start(profile_with({r}));
        ASSERT_TRUE(run_until_idle(10));
        advance_usec(25 * kSec); /* the counts are stale, the walk's timer is done */
    }

    /* A GET of the packet count; the answer lands in `answer`. */
    void get_packets() {
        Oid oid = serkad::agent::object_oid("qirFWCounterPacketCount");
        // Each name goes into the index as its length and then its characters: "r" gives 1, 114
        // and "pc" gives 2, 112, 99.
        for (const char *s : {"r", "pc"}) {
            oid.push_back(static_cast<ns_oid_t>(strlen(s)));
            oid.insert(oid.end(), s, s + strlen(s));
        }
        oid.push_back(MIB_FW_TYPE_COUNTER);
        const Oid oids[] = {oid};
        // Cleared before the submit, because a true left by the previous case would hide an answer
        // that never came. The callback sets it whatever the results hold.
        answered = false;
        serkad::agent::submit(
            serkad::agent::PduKind::Get, oids,
            [this](serkad::agent::RequestId, std::vector<VarResult> &&) { answered = true; });
    }

    static const serkad::stats::Snapshot &stats() { return serkad::stats::current(); }
    static const serkad::stats::ReadKind &by_name() {
        return stats().reads[SERKAD_READ_ASYNC_NAME];
    }

    bool answered = false;
};

TEST_F(ReadStats, LearningCountsItsPageReads) {
    const serkad::stats::ReadKind &pages = stats().reads[SERKAD_READ_ASYNC_PAGE];
    // With no page read at all, the equalities below would hold as 0 == 0.
    EXPECT_GT(pages.sent, 0u);
    EXPECT_EQ(pages.answered, pages.sent);
    EXPECT_EQ(pages.latency[3], pages.answered); /* 5 ms: at most 8 ms */
    EXPECT_EQ(stats().engine.pending, 0u);
    EXPECT_GE(stats().pending_max, 1u);
}

TEST_F(ReadStats, EachOutcomeOfAReadByName) {
    struct Case {
        const char *what;
        std::optional<sim::Fault> fault;
        uint64_t wait_usec;
        // Growth caused by one read. The outcomes overlap: a refused send counts as sent and
        // send_failed, a bad answer as answered and read_failed.
        uint64_t sent, answered, send_failed, read_failed, expired;
        int cached;                      /* SERKAD_CACHED_*, or -1 */
        int latency_bucket, held_bucket; /* -1: none */
    };
    // A bad status word adds to no cached reason, while an unusable answer adds to
    // SERKAD_CACHED_FAILED. A lost read has no latency, as no answer came, but its requester was
    // still held, so held_time grows in bucket 15.
    const Case cases[] = {
        {"answered", std::nullopt, 5 * kMsec, 1, 1, 0, 0, 0, -1, 3, 3},
        {"refused", sim::Fault{.op = sim::Op::name_async, .code = ENOMEM}, 0, 1, 0, 1, 0, 0,
         SERKAD_CACHED_NOT_SENT, -1, -1},
        {"status word",
         sim::Fault{.op = sim::Op::name_async, .kind = sim::FaultKind::status, .status = 3},
         5 * kMsec, 1, 1, 0, 1, 0, -1, 3, 3},
        {"unusable",
         sim::Fault{.op = sim::Op::name_async, .kind = sim::FaultKind::error_at_read, .code = EIO},
         5 * kMsec, 1, 1, 0, 1, 0, SERKAD_CACHED_FAILED, 3, 3},
        {"lost", kLostNameReads, 21 * kSec, 1, 0, 0, 0, 1, SERKAD_CACHED_EXPIRED, -1, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::clear_faults();
        if (c.fault) sim::add_fault(*c.fault);
        // Otherwise the GET could be served from the previous case's counts and send no read. The
        // wait comes before the copy, so its own effects stay out of the differences.
        advance_usec(6 * kSec); /* past the cache lifetime */
        const serkad::stats::Snapshot before = stats();
        get_packets();
        advance_usec(c.wait_usec);
        serkad_run_due_timers();
        EXPECT_TRUE(answered);
        const serkad::stats::ReadKind &b = before.reads[SERKAD_READ_ASYNC_NAME], &n = by_name();
        EXPECT_EQ(n.sent - b.sent, c.sent);
        EXPECT_EQ(n.answered - b.answered, c.answered);
        EXPECT_EQ(n.send_failed - b.send_failed, c.send_failed);
        EXPECT_EQ(n.read_failed - b.read_failed, c.read_failed);
        EXPECT_EQ(n.expired - b.expired, c.expired);
        // A cached value of -1 equals no index, so such a case demands that no reason grows; the
        // bucket loop below works the same way.
        for (int r = 0; r < SERKAD_CACHED_REASONS; r++)
            EXPECT_EQ(stats().cached[r] - before.cached[r], r == c.cached ? 1u : 0u) << r;
        for (size_t i = 0; i < serkad::stats::kBuckets; i++) {
            EXPECT_EQ(n.latency[i] - b.latency[i], static_cast<int>(i) == c.latency_bucket)
                << "latency bucket " << i;
            EXPECT_EQ(stats().held_time[i] - before.held_time[i],
                      static_cast<int>(i) == c.held_bucket)
                << "held bucket " << i;
        }
        EXPECT_EQ(stats().held_total - before.held_total, c.held_bucket >= 0 ? 1u : 0u);
    }
    EXPECT_EQ(by_name().send_failed_by_code[0].code, ENOMEM);
    EXPECT_EQ(stats().engine.pending, 0u);
}

TEST_F(ReadStats, LostPageReadsExpireAndAreRetried) {
    sim::add_fault(kLostPages);
    const serkad::stats::ReadKind before = stats().reads[SERKAD_READ_ASYNC_PAGE];
    fw_refresh();
    advance_usec(22 * kSec);
    const serkad::stats::ReadKind &n = stats().reads[SERKAD_READ_ASYNC_PAGE];
    // The replacement for the expired read counts both as retried and as sent, hence 2 sent for 1
    // expired.
    EXPECT_EQ(n.expired - before.expired, 1u);
    EXPECT_EQ(n.retried - before.retried, 1u);
    EXPECT_EQ(n.sent - before.sent, 2u);
    sim::clear_faults();
    EXPECT_TRUE(run_until_idle(30));
}

/* A list's address comes back with a later read, of another kind: a failed unpacking counts
 * for the read that gave the list last. */
TEST(ReadStatsLists, AReusedListAddressCountsForItsNewestRead) {
    serkad_host_reset();
    serkad_time_t t{100, 0};
    // Only the two distinct addresses matter, as keys for the reads; no list is built here.
    alignas(8) static uint8_t storage[2];
    auto *a = reinterpret_cast<const ducolib_msg_list_t *>(&storage[0]);
    auto *b = reinterpret_cast<const ducolib_msg_list_t *>(&storage[1]);
    fw_read_sync_done(SERKAD_READ_SYNC_PAGE, 0, &t, &t, a);
    fw_read_sync_done(SERKAD_READ_SYNC_PAGE, 0, &t, &t, b);
    fw_read_sync_done(SERKAD_READ_SYNC_NAME, 0, &t, &t, a);
    // The newest read to give a was by name, so this failure counts there; b came from a page read
    // only, so its failure counts for pages.
    fw_read_unpack_failed(a, EIO);
    fw_read_unpack_failed(b, EIO);
    fw_read_unpack_failed(b, EIO); /* once per read */
    const auto &reads = serkad::stats::current().reads;
    EXPECT_EQ(reads[SERKAD_READ_SYNC_NAME].read_failed, 1u);
    EXPECT_EQ(reads[SERKAD_READ_SYNC_PAGE].read_failed, 1u);
    EXPECT_EQ(reads[SERKAD_READ_SYNC_PAGE].answered, 2u);
    fw_read_stats_release();
    serkad_host_reset();
}

}  // namespace
}  // namespace async_test
