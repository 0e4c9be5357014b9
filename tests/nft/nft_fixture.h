// Shared set-up of the kernel-firewall tests: a private network namespace for the whole test
// binary (unshare at the first test; nothing outside it is touched), rulesets loaded with nft,
// the host on its virtual clock with the backend started, and the module loaded the way serkad
// loads it. Allocation accounting and the backend's hand-outs are back at their start when a
// test ends, and the namespace's ruleset is flushed.
#ifndef TARVO_TESTS_NFT_FIXTURE_H
#define TARVO_TESTS_NFT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent_core.h"
#include "ducolib.h"
#include "ducolib_nft.h"
#include "module_support.h"

namespace nft_test {

namespace agent = serkad::agent;

/* "" once this process runs in a network namespace of its own, else why it cannot. */
std::string private_netns();
/* True once this process has left the network namespace it started in for its private one. */
bool in_private_netns();
/* Runs a shell command (nft, ip, traffic) in the private namespace; its exit status. Outside it
 * the command is refused and the test fails, so no test can touch this machine's ruleset. */
int sh(const std::string &command);
/* Loads ruleset text with nft -f; "" or nft's complaint. */
std::string nft_load(const std::string &ruleset);
/* Output of nft with these arguments. */
std::string nft_output(const std::string &args);

/* A filter header fetched by index (next greater): index and name, or rc. */
struct Header {
    int rc = 0;
    uint32_t index = 0;
    std::string name;
};
Header fetch_header(ducolib_handle_t *h, uint32_t after);
/* Every header of a walk from 0. */
std::vector<Header> walk_headers(ducolib_handle_t *h);

/* One statistics entry as the module sees it. */
struct Row {
    std::string name;
    uint16_t type = 0;
    uint8_t subtype = 0;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    bool operator==(const Row &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Row &r);
/* Entries of a list, released with it. */
std::vector<Row> rows_of(ducolib_handle_t *h, ducolib_msg_list_t *list);

class NftTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /* Loads the ruleset and starts the backend on it. */
    void start_backend(const std::string &ruleset, ducolib_nft::Options options = {});
    /* Loads the module and lets its first learning finish, as serkad does. */
    void start_module();
    /* Runs the event loop (fd events, deferred work, timers on the virtual clock moved by 1 ms a
     * step) until `done` or `real_ms` of real time passed. */
    bool run_until(const std::function<bool()> &done, int real_ms = 3000);
    /* Runs the loop until no statistics request is pending or queued. */
    void settle();
    /* The module's table walk: every row of a table entry (1 legacy, 2 counter, 3 policer). */
    std::vector<agent::VarResult> walk(int table);

    ducolib_handle_t *gen_handle_ = nullptr;
    bool module_loaded_ = false;

  private:
    tarvo_test::AllocBaseline baseline_;
};

}  // namespace nft_test

#endif
