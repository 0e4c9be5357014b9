// The pending-request set, and the store's deletions resuming the counter-name requests that
// wait on the counters they delete.
#include "store_fixture.h"

namespace store_test {
namespace {

// Exercises the set of pending requests on its own and then through the store, where deleting
// counters or filters must end the right requests. The fixture builds heap records, which the
// tests add to the set, the deferred queue or both; a record left in neither has to be deleted by
// the test. Resumed requests are recorded by store_agent, and the tests tell them apart by the
// addresses of these static events, whose contents they never read.
snmp_oev_t held_a, held_b, held_c, held_d;

class Requests : public StoreTest {
  protected:
    /* A registered-style counter-name request: heap record owning its names and pair. */
    fw_stats_req *cname_req(fw_filter_entry *f, fw_counter_entry *c, snmp_oev_t *oev) {
        // pair and fields end with this call, so the record must hold its own copy of the pair: a
        // resume callback below reads req->ptrs->counter long afterwards.
        fw_ptrs pair{f, c};
        fw_stats_req fields{};
        fields.kind = FW_REQ_KIND_CNAME;
        fields.state = FW_REQ_STATE_SENT;
        fields.oevs = oev;
        fields.ptrs = &pair;
        // The counter name is "c" even when the pair points at another counter, so tests with
        // counters a, b or d depend on requests being matched by the pair's pointers.
        return fw_stats_req_new(&fields, f != nullptr ? fw_filter_name(f) : "none", "c", nullptr);
    }
    // Has no names and no pair; the tag is what ties such a request to a filter, as when a walk
    // tagged "f" ends with filter f.
    fw_stats_req *index_req(const char *tag) {
        fw_stats_req fields{};
        fields.kind = FW_REQ_KIND_INDEX;
        return fw_stats_req_new(&fields, nullptr, nullptr, tag);
    }
    std::vector<fw_stats_req *> members() {
        std::vector<fw_stats_req *> out;
        // The next entry is found from the current record, so nothing may be deleted during this
        // walk.
        for (fw_stats_req *r = fw_stats_first(); r != nullptr; r = fw_stats_next_entry(r)) {
            out.push_back(r);
        }
        return out;
    }
};

TEST_F(Requests, EmptySetBeforeAnyRequest) {
    fw_stats_req probe{};
    EXPECT_EQ(fw_stats_first(), nullptr);
    EXPECT_EQ(fw_stats_lookup(&probe), nullptr);
    EXPECT_EQ(fw_stats_next_entry(&probe), nullptr);
    EXPECT_EQ(fw_stats_next_entry(nullptr), nullptr);
    fw_stats_delete_all_entries();
    // The probe is on the stack, so removal must not free it. Before any request was added it also
    // logs nothing, unlike removing a non-member later on.
    fw_stats_remove_entry(&probe);
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(events("SNMP_PATRICIA_ERROR"), 0u);
}

struct AddCase {
    const char *id;
    std::vector<int> adds; /* which of three records, in order */
    uint32_t count;
    // One event for each add of a record that is already a member: 0, 1, 0, 2, 1 leaves 3 members
    // and logs 2 events.
    size_t lookup_events;
};

class RequestAdds : public Requests, public testing::WithParamInterface<AddCase> {};

TEST_P(RequestAdds, DuplicatesAreRefusedAndCountedOnce) {
    const AddCase &c = GetParam();
    fw_stats_req *recs[3] = {index_req("a"), index_req("b"), index_req("c")};
    // A refused duplicate still returns the record, so the caller can't tell from the result that
    // it was already there.
    for (int i : c.adds) EXPECT_EQ(fw_stats_add(recs[i]), recs[i]);
    EXPECT_EQ(fw_stats_request_count, c.count);
    EXPECT_EQ(members().size(), c.count);
    EXPECT_EQ(events("SNMP_PATRICIA_ERROR: fw_stats_add: patricia lookup failure"),
              c.lookup_events);
    for (int i : c.adds) EXPECT_EQ(fw_stats_lookup(recs[i]), recs[i]);
    for (fw_stats_req *r : recs) {
        // A record that was never added belongs to no set, so it is freed here; in "once" those
        // are b and c.
        if (fw_stats_lookup(r) == nullptr) fw_stats_delete_entry(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestAdds,
                         testing::Values(AddCase{"once", {0}, 1, 0}, AddCase{"twice", {0, 0}, 1, 1},
                                         AddCase{"three_times", {1, 1, 1}, 1, 2},
                                         AddCase{"three_records", {0, 1, 2}, 3, 0},
                                         AddCase{"mixed", {0, 1, 0, 2, 1}, 3, 2}),
                         [](const testing::TestParamInfo<AddCase> &i) {
                             return std::string(i.param.id);
                         });

TEST_F(Requests, RemoveKeepsTheRecordDeleteFreesIt) {
    fw_stats_req *a = fw_stats_add(index_req("a"));
    fw_stats_req *b = fw_stats_add(index_req("b"));
    fw_stats_remove_entry(a);
    EXPECT_EQ(fw_stats_request_count, 1u);
    EXPECT_EQ(fw_stats_lookup(a), nullptr);
    EXPECT_EQ(members(), std::vector<fw_stats_req *>{b});
    fw_stats_remove_entry(a); /* not a member any more */
    // The failed removal must not lower the count, which still stands for b.
    EXPECT_EQ(fw_stats_request_count, 1u);
    EXPECT_EQ(events("SNMP_PATRICIA_ERROR: fw_stats_remove_entry: patricia delete failure"), 1u);

    /* Deleting a record that is in no set frees it all the same. */
    fw_stats_delete_entry(a);
    EXPECT_EQ(fw_stats_request_count, 1u);
    fw_stats_delete_entry(nullptr);
}

TEST_F(Requests, DeleteAlsoLeavesTheQueueAndTraces) {
    fw_stats_req *a = index_req("tagged");
    fw_stats_queue_add(a);
    fw_stats_add(a);
    ASSERT_EQ(fw_stats_queue_count, 1u);
    // The record is in both containers, and this one call must take it out of each before freeing
    // it, or the queue would keep a dangling pointer.
    fw_stats_delete_entry(a);
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(fw_stats_queue_count, 0u);
    EXPECT_EQ(fw_stats_queue_first(), nullptr);
    EXPECT_EQ(traces("fw_stats_delete_entry: fw_stats_req:"), 1u);
    // An index request has a null ptrs, so the trace has to print nulls for the filter and counter
    // without following it.
    EXPECT_EQ(traces("ptrs:(nil), ptrs->filter:(nil), ptrs->counter:(nil)"), 1u);
}

TEST_F(Requests, DeleteAllLeavesQueuedOnlyRecordsAndResumesNothing) {
    fw_filter_entry *f = add("f", 1, {entry("c", DFW_TYPE_COUNTER)});
    fw_stats_add(cname_req(f, counter(f, "c", 2), &held_a));
    fw_stats_add(index_req("p"));
    // Queued but never added to the pending set, so deleting all pending entries must not reach
    // it.
    fw_stats_req *queued = fw_stats_queue_add(index_req("q"));
    fw_stats_delete_all_entries();
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(fw_stats_queue_first(), queued);
    EXPECT_TRUE(store_agent::resumes().empty()) << "the agent is gone; nothing is resumed";
}

/* Which pending requests a counter's deletion resumes and drops. */
struct CancelCase {
    const char *id;
    int kind;          /* of the pending request */
    bool same_filter;  /* its pair's filter is the counter's filter */
    bool same_counter; /* its pair's counter is the counter */
    // True also means that the request leaves the pending set; false means that it stays a member.
    bool resumed;
};

class RequestCancel : public Requests, public testing::WithParamInterface<CancelCase> {};

TEST_P(RequestCancel, OnlyCounterNameRequestsOfThatPairAreResumed) {
    const CancelCase &c = GetParam();
    fw_filter_entry *f = add("f", 1, {entry("c", DFW_TYPE_COUNTER), entry("d", DFW_TYPE_COUNTER)});
    fw_filter_entry *g = add("g", 2, {entry("c", DFW_TYPE_COUNTER)});
    fw_counter_entry *target = counter(f, "c", 2);
    // Both halves of the pair must match. For "cname_other_filter" the pair is deliberately mixed,
    // g with a counter of f, so that only the filter differs.
    fw_stats_req *r =
        cname_req(c.same_filter ? f : g, c.same_counter ? target : counter(f, "d", 2), &held_a);
    // cname_req builds only counter-name requests, so the kind is changed afterwards. The index
    // case thus keeps a fully matching pair and is spared by its kind alone.
    r->kind = static_cast<uint8_t>(c.kind);
    fw_stats_add(r);

    fw_stats_filter_counter_delete(f, target);
    EXPECT_EQ(store_agent::resumes().size(), c.resumed ? 1u : 0u);
    EXPECT_EQ(fw_stats_request_count, c.resumed ? 0u : 1u);
    if (c.resumed) {
        EXPECT_EQ(store_agent::resumes()[0].oev, &held_a);
        // Compares the address only; the request has already been dropped, so r must not be
        // followed here.
        EXPECT_EQ(store_agent::resumes()[0].entry, r);
    } else {
        EXPECT_EQ(fw_stats_lookup(r), r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestCancel,
    testing::Values(CancelCase{"cname_same_pair", FW_REQ_KIND_CNAME, true, true, true},
                    CancelCase{"cname_other_counter", FW_REQ_KIND_CNAME, true, false, false},
                    CancelCase{"cname_other_filter", FW_REQ_KIND_CNAME, false, true, false},
                    CancelCase{"index_same_pair", FW_REQ_KIND_INDEX, true, true, false}),
    [](const testing::TestParamInfo<CancelCase> &i) { return std::string(i.param.id); });

/* A counter's deletion leaves the filter's page walk alone; the filter's deletion ends it. */
TEST_F(Requests, IndexRequestWithoutPairStaysUntilItsFilterGoes) {
    fw_filter_entry *f = add("f", 1, {entry("c", DFW_TYPE_COUNTER)});
    fw_stats_req *walk = fw_stats_add(index_req("f"));
    fw_stats_filter_counter_delete(f, counter(f, "c", 2));
    EXPECT_EQ(fw_stats_lookup(walk), walk);
    fw_filter_delete(f);
    EXPECT_EQ(fw_stats_request_count, 0u);
    // The walk is counted as ended and not resumed: it has no held event to hand back to the
    // agent.
    EXPECT_EQ(fw_engine_figures().walks_ended, 1u);
    EXPECT_TRUE(store_agent::resumes().empty());
}

/* Deleting by filter index resumes the requests of the deleted counters only, each while its
 * counter is still in the store. */
TEST_F(Requests, IndexDeletionResumesOnlyTheDeletedCountersRequests) {
    fw_filter_entry *f = add("f", 1, {entry("a", DFW_TYPE_COUNTER)});
    // Adds b to the same filter under index 2, so deleting index 1 takes a and leaves the filter
    // with one counter.
    ASSERT_NE(add("f", 2, {entry("b", DFW_TYPE_COUNTER)}), nullptr);
    fw_counter_entry *a = counter(f, "a", 2);
    fw_counter_entry *b = counter(f, "b", 2);
    fw_stats_req *ra = fw_stats_add(cname_req(f, a, &held_a));
    fw_stats_req *ra2 = fw_stats_add(cname_req(f, a, &held_b));
    fw_stats_req *rb = fw_stats_add(cname_req(f, b, &held_c));
    int still_stored = 0;
    // Runs in the middle of the deletion. Finding the pair's own counter by name proves that both
    // the request and the counter are still usable at that moment.
    store_agent::on_resume([&](const store_agent::Resume &r) {
        auto *req = static_cast<fw_stats_req *>(r.entry);
        if (fw_counter_lookup_name(&f->counters, "a", 2) == req->ptrs->counter) still_stored++;
    });

    fw_filter_index_counters_delete(f, 1, 1);
    ASSERT_EQ(store_agent::resumes().size(), 2u);
    EXPECT_EQ(still_stored, 2) << "resumed before the counter was released";
    std::vector<snmp_oev_t *> oevs{store_agent::resumes()[0].oev, store_agent::resumes()[1].oev};
    // The order in which the two requests on a are resumed is not part of the check, so both lists
    // are sorted first.
    std::sort(oevs.begin(), oevs.end());
    std::vector<snmp_oev_t *> want{&held_a, &held_b};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(oevs, want);
    (void)ra; /* freed with their counter: only rb is left */
    (void)ra2;
    EXPECT_EQ(fw_stats_first(), rb);
    EXPECT_EQ(fw_stats_request_count, 1u);
    EXPECT_EQ(fw_filter_lookup("f"), f) << "b of index 2 keeps the filter";

    // Drops the two earlier resumes, so the size below counts only what deleting the filter
    // causes.
    store_agent::clear_resumes();
    // Belongs to g and has no counter in its pair. Deleting f must resume the request on b and
    // leave this one pending, although g also has a counter named "b".
    fw_stats_req *other =
        fw_stats_add(cname_req(add("g", 3, {entry("b", DFW_TYPE_COUNTER)}), nullptr, &held_d));
    fw_filter_delete(f);
    ASSERT_EQ(store_agent::resumes().size(), 1u);
    EXPECT_EQ(store_agent::resumes()[0].oev, &held_c);
    EXPECT_EQ(fw_stats_lookup(other), other);
}

}  // namespace
}  // namespace store_test
