// The deferred queue: oldest first, re-queuing under an old id, refused ids.
#include "store_fixture.h"

namespace store_test {
namespace {

class Queue : public StoreTest {
  protected:
    fw_stats_req *index_req(const char *tag) {
        fw_stats_req fields{};
        fields.kind = FW_REQ_KIND_INDEX;
        return fw_stats_req_new(&fields, nullptr, nullptr, tag);
    }
    /* Tags of the queued records in queue order. */
    std::vector<std::string> order() {
        std::vector<std::string> out;
        for (fw_stats_req *r = fw_stats_queue_first(); r != nullptr;
             r = fw_stats_queue_next_entry(r)) {
            out.emplace_back(r->tag);
        }
        return out;
    }
};

TEST_F(Queue, EmptyBeforeTheFirstRecord) {
    fw_stats_req probe{};
    EXPECT_EQ(fw_stats_queue_first(), nullptr);
    EXPECT_EQ(fw_stats_queue_lookup(1), nullptr);
    EXPECT_EQ(fw_stats_queue_next_entry(&probe), nullptr);
    fw_stats_queue_remove_entry(&probe);
    fw_stats_queue_delete_entry_by_queue_id(1);
    EXPECT_EQ(fw_stats_queue_count, 0u);
}

/* A script of queue operations on records a, b, c, d and the queue it leaves. */
struct QueueStep {
    char op; /* 'q' queue at the end, 'r' remove, 'o' re-queue under its own id, 'i' queue
                under `qid` */
    char rec;
    uint32_t qid = 0;
};
struct QueueCase {
    const char *id;
    std::vector<QueueStep> steps;
    std::vector<std::string> order;
    std::vector<uint32_t> qids; /* of a, b, c, d afterwards */
    size_t lookup_events;
};

class QueueOrder : public Queue, public testing::WithParamInterface<QueueCase> {};

TEST_P(QueueOrder, OldestFirst) {
    const QueueCase &c = GetParam();
    fw_stats_req *recs[4] = {index_req("a"), index_req("b"), index_req("c"), index_req("d")};
    for (const QueueStep &s : c.steps) {
        fw_stats_req *r = recs[s.rec - 'a'];
        switch (s.op) {
            case 'q':
                EXPECT_EQ(fw_stats_queue_add(r), r);
                break;
            case 'r':
                fw_stats_queue_remove_entry(r);
                break;
            case 'o':
                EXPECT_EQ(fw_stats_queue_add_with_qid(r, r->qid), r);
                break;
            default:
                EXPECT_EQ(fw_stats_queue_add_with_qid(r, s.qid), r);
                break;
        }
    }
    EXPECT_EQ(order(), c.order);
    EXPECT_EQ(fw_stats_queue_count, c.order.size());
    for (int i = 0; i < 4; i++) EXPECT_EQ(recs[i]->qid, c.qids[i]) << recs[i]->tag;
    EXPECT_EQ(events("SNMP_PATRICIA_ERROR: fw_stats_queue_add_with_qid: patricia lookup failure"),
              c.lookup_events);
    for (fw_stats_req *r : recs) {
        if (fw_stats_queue_lookup(r->qid) != r) fw_stats_queue_delete_entry(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueOrder,
    testing::Values(
        QueueCase{
            "in_turn", {{'q', 'a'}, {'q', 'b'}, {'q', 'c'}}, {"a", "b", "c"}, {1, 2, 3, 0}, 0},
        /* a is dispatched, b and c wait, a expires and goes back ahead of them */
        QueueCase{"requeue_old_id",
                  {{'q', 'a'}, {'q', 'b'}, {'r', 'a'}, {'q', 'c'}, {'o', 'a'}},
                  {"a", "b", "c"},
                  {1, 2, 3, 0},
                  0},
        /* a page answered is queued again at the end, under a new id */
        QueueCase{"next_page_at_end",
                  {{'q', 'a'}, {'q', 'b'}, {'r', 'a'}, {'q', 'a'}},
                  {"b", "a"},
                  {3, 2, 0, 0},
                  0},
        QueueCase{"remove_not_queued",
                  {{'q', 'a'}, {'r', 'b'}, {'r', 'a'}, {'r', 'a'}},
                  {},
                  {1, 0, 0, 0},
                  0},
        QueueCase{"taken_id_refused",
                  {{'q', 'a'}, {'q', 'b'}, {'i', 'c', 2}},
                  {"a", "b"},
                  {1, 2, 0, 0},
                  1},
        QueueCase{"own_id_while_queued", {{'q', 'a'}, {'o', 'a'}}, {"a"}, {1, 0, 0, 0}, 1},
        /* an id taken ahead of the counter is passed over: b takes the next free one */
        QueueCase{"next_id_taken",
                  {{'i', 'c', 2}, {'q', 'a'}, {'q', 'b'}, {'q', 'd'}},
                  {"a", "c", "b", "d"},
                  {1, 3, 2, 4},
                  0},
        QueueCase{"explicit_id_moves",
                  {{'q', 'a'}, {'q', 'b'}, {'i', 'a', 9}},
                  {"b", "a"},
                  {9, 2, 0, 0},
                  0}),
    [](const testing::TestParamInfo<QueueCase> &i) { return std::string(i.param.id); });

TEST_F(Queue, LookupAndDeleteById) {
    fw_stats_req *a = fw_stats_queue_add(index_req("a"));
    fw_stats_req *b = fw_stats_queue_add(index_req("b"));
    EXPECT_EQ(fw_stats_queue_lookup(1), a);
    EXPECT_EQ(fw_stats_queue_lookup(2), b);
    EXPECT_EQ(fw_stats_queue_lookup(3), nullptr);
    fw_stats_queue_delete_entry_by_queue_id(1);
    fw_stats_queue_delete_entry_by_queue_id(7);
    EXPECT_EQ(order(), std::vector<std::string>{"b"});
    EXPECT_EQ(fw_stats_queue_count, 1u);
}

/* After 2^32 ids the count starts again at 1: never 0 (never queued), never an id in use. */
TEST_F(Queue, IdsWrapPastZeroAndIdsInUse) {
    fw_stats_req *old = fw_stats_queue_add(index_req("old"));
    ASSERT_EQ(old->qid, 1u);
    fw_stats_queue_set_last_id(UINT32_MAX - 1);
    fw_stats_req *a = fw_stats_queue_add(index_req("a"));
    fw_stats_req *b = fw_stats_queue_add(index_req("b"));
    EXPECT_EQ(a->qid, UINT32_MAX);
    EXPECT_EQ(b->qid, 2u);
    EXPECT_EQ(fw_stats_queue_count, 3u);
    EXPECT_EQ(order(), (std::vector<std::string>{"old", "b", "a"}));
    for (fw_stats_req *r : {old, a, b}) fw_stats_queue_delete_entry(r);
}

TEST_F(Queue, DeletingAQueuedRecordThatIsAlsoPendingLeavesBoth) {
    fw_stats_req *a = fw_stats_queue_add(index_req("a"));
    fw_stats_add(a);
    fw_stats_queue_delete_entry(a);
    EXPECT_EQ(fw_stats_queue_count, 0u);
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(fw_stats_first(), nullptr);
}

}  // namespace
}  // namespace store_test
