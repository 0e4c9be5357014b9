/*
 * Gives each store test a fresh store and checks afterwards that nothing of it is left. SetUp
 * starts the host and the empty router, clears the recorded resumes and notes the allocations
 * before it opens the module's handle. A test then describes its pages as entries, which are
 * encoded into raw records, wrapped in message lists and passed to fw_filter_add. TearDown works
 * backwards: store contents first, then the lists, then the module, and only after that the
 * allocation check. The remaining helpers read the store back as names that a test can compare.
 */
#include "store_fixture.h"

#include <algorithm>

#include "ducolib_sim.h"

namespace store_test {

Entry entry(std::string name, uint16_t type, uint64_t packets, uint64_t bytes, uint8_t subtype) {
    Entry e;
    e.name = std::move(name);
    e.type = type;
    e.subtype = subtype;
    e.packets = packets;
    e.bytes = bytes;
    return e;
}

void encode_entry(const Entry &e, uint8_t out[DFW_CNTR_STATS_SIZE]) {
    // Clearing first ends the name with a zero byte and leaves the bytes no field covers at 0, so
    // equal entries give equal records.
    memset(out, 0, DFW_CNTR_STATS_SIZE);
    // A longer name is cut so that its last byte stays zero: of 130 characters 127 are copied. A
    // page therefore can't carry a counter name over the limit.
    memcpy(out + DFW_CNTR_NAME_OFF, e.name.data(),
           std::min(e.name.size(), size_t{DFW_CNTR_NAME_SIZE - 1}));
    rec_put16(out, DFW_CNTR_TYPE_OFF, e.type);
    rec_put8(out, DFW_CNTR_NAME_FLAG_OFF, e.name_flag);
    rec_put8(out, DFW_CNTR_SUBTYPE_OFF, e.subtype);
    rec_put64(out, DFW_CNTR_PACKETS_OFF, e.packets);
    rec_put64(out, DFW_CNTR_BYTES_OFF, e.bytes);
}

std::string name_of(size_t n, char c) {
    return std::string(n, c);
}

void StoreTest::SetUp() {
    // The virtual clock starts at the same second as now_, so the time a test passes in agrees
    // with the host's own time.
    tarvo_test::host_start(uint64_t{kNowSec} * tarvo_test::kSec);
    ducolib_sim::reset();
    ducolib_sim::start_empty();
    store_agent::clear_resumes();
    if (fw_dtf_options == nullptr) fw_dtf_options = serkad_get_trace_handle();
    mib_fw_params = 0;
    // Taken before the handle is opened, so the handle and all that the test allocates must be
    // gone again when TearDown compares.
    baseline_ = tarvo_test::AllocBaseline::take();
    fw_cookie = ducolib_open(DUCOLIB_OPEN_FW);
    // A failure here skips the test body, but TearDown still runs.
    ASSERT_NE(fw_cookie, nullptr);
}

void StoreTest::TearDown() {
    // Requests and queued entries go before the filters. Each loop fetches the first element anew,
    // since the one before it has been deleted.
    fw_stats_delete_all_entries();
    while (fw_stats_req *q = fw_stats_queue_first()) fw_stats_queue_delete_entry(q);
    while (fw_filter_entry *f = fw_filter_first()) fw_filter_delete(f);
    EXPECT_EQ(fw_filter_count, 0);
    /* The lists go back through the module's handle, before the teardown closes it. */
    for (ducolib_msg_list_t *l : lists_) ducolib_msg_list_free(fw_cookie, l);
    lists_.clear();
    // Releases what the module still holds. The counts and the allocation baseline only mean
    // something after this step.
    tarvo_test::module_release_all();
    EXPECT_EQ(fw_stats_request_count, 0u);
    EXPECT_EQ(fw_stats_queue_count, 0u);
    baseline_.expect_back();
    tarvo_test::expect_router_released();
    serkad_host_reset();
}

ducolib_msg_list_t *StoreTest::list(uint32_t filter_index, const std::vector<Entry> &entries) {
    // The records lie back to back without a header: entry i starts at i times the record size.
    std::vector<uint8_t> bytes(entries.size() * DFW_CNTR_STATS_SIZE);
    for (size_t i = 0; i < entries.size(); i++) {
        encode_entry(entries[i], bytes.data() + i * DFW_CNTR_STATS_SIZE);
    }
    ducolib_msg_list_t *l = ducolib_sim::make_list_raw(filter_index, bytes);
    lists_.push_back(l);
    return l;
}

// Stands for a page whose unpacking reports `code`. It is released at the end like a good list.
ducolib_msg_list_t *StoreTest::failing_list(uint32_t filter_index, int code) {
    ducolib_msg_list_t *l = ducolib_sim::make_failing_list(filter_index, code);
    lists_.push_back(l);
    return l;
}

// Both lists carry the same index and the filter is never marked remote-only. Tests that need
// differing indexes or the flag call fw_filter_add themselves.
fw_filter_entry *StoreTest::add(const std::string &name, uint32_t filter_index,
                                const std::vector<Entry> &local, const std::vector<Entry> &remote,
                                int32_t *ncounters) {
    ducolib_msg_list_t *l = local.empty() ? nullptr : list(filter_index, local);
    ducolib_msg_list_t *r = remote.empty() ? nullptr : list(filter_index, remote);
    // A caller that sees -1 knows that fw_filter_add didn't write the count.
    int32_t n = -1;
    fw_filter_entry *f = fw_filter_add(l, r, &n, &now_, filter_index, name.c_str(), 0);
    if (ncounters != nullptr) *ncounters = n;
    return f;
}

fw_counter_entry *StoreTest::counter(fw_filter_entry *filter, const std::string &name,
                                     uint16_t mib_type) {
    // Lets a test pass on the result of a failed add and get a failed expectation instead of a
    // crash.
    if (filter == nullptr) return nullptr;
    return fw_counter_lookup_name(&filter->counters, name.c_str(), mib_type);
}

std::vector<std::string> StoreTest::filter_names() {
    std::vector<std::string> out;
    // The step to the next filter starts from f, so f must stay in the tree while the walk goes
    // on.
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_next_entry(f)) {
        out.emplace_back(fw_filter_name(f));
    }
    return out;
}

std::vector<std::string> StoreTest::counter_names(fw_filter_entry *filter) {
    std::vector<std::string> out;
    tarvo_test::for_each_counter(filter, [&](fw_counter_entry *, const char *name, uint16_t type) {
        out.push_back(std::string(name) + "/" + std::to_string(type));
    });
    return out;
}

}  // namespace store_test
