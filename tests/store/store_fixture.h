// Shared set-up of the store tests: the host in test mode (virtual clock, captures), the
// simulated router started empty with message lists built from entries, the module's own
// handle, and allocation accounting that must be back at its start when a test ends.
#ifndef TARVO_TESTS_STORE_FIXTURE_H
#define TARVO_TESTS_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fw_module.h"
#include "module_support.h"
#include "serkad_host.h"
#include "store_agent.h"

namespace store_test {

constexpr uint32_t kNowSec = 100000;

/* One statistics entry as the router sends it. */
struct Entry {
    std::string name; /* cut to 127 characters in the record */
    uint16_t type = DFW_TYPE_COUNTER;
    uint8_t subtype = 0;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint8_t name_flag = 1;
};
Entry entry(std::string name, uint16_t type, uint64_t packets = 0, uint64_t bytes = 0,
            uint8_t subtype = 0);
/* The entry's 156 record bytes. */
void encode_entry(const Entry &e, uint8_t out[DFW_CNTR_STATS_SIZE]);
/* A name of n characters. */
std::string name_of(size_t n, char c = 'f');

class StoreTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /* A list for the filter index, released at the end of the test. */
    ducolib_msg_list_t *list(uint32_t filter_index, const std::vector<Entry> &entries);
    ducolib_msg_list_t *failing_list(uint32_t filter_index, int code);
    /* fw_filter_add of one page (no list for an empty vector). */
    fw_filter_entry *add(const std::string &name, uint32_t filter_index,
                         const std::vector<Entry> &local, const std::vector<Entry> &remote = {},
                         int32_t *ncounters = nullptr);
    fw_counter_entry *counter(fw_filter_entry *filter, const std::string &name, uint16_t mib_type);
    /* Filter names in store order. */
    std::vector<std::string> filter_names();
    /* Counters as "name/MIB type" in the filter's key order. */
    std::vector<std::string> counter_names(fw_filter_entry *filter);
    /* Captured traces and events whose text contains `part`. */
    size_t traces(const std::string &part) { return serkad::traces_containing(part); }
    size_t events(const std::string &part) { return serkad::events_containing(part); }

    serkad_time_t now_{kNowSec, 0};

  private:
    std::vector<ducolib_msg_list_t *> lists_;
    tarvo_test::AllocBaseline baseline_;
};

}  // namespace store_test

#endif
