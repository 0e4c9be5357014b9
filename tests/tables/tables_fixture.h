// Shared set-up of the table tests: the host in test mode (virtual clock, captures), a simulated
// router started from a profile, the module loaded with its forwarding plane up, and SNMP
// requests through the in-process agent. A model of the three tables computed from the profile
// gives the exact walk each table must return. Allocation accounting, the router's hand-outs
// and the module's pending requests must be back at their start when a test ends.
#ifndef TARVO_TESTS_TABLES_FIXTURE_H
#define TARVO_TESTS_TABLES_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core.h"
#include "agent_driver.h"
#include "ducolib_sim.h"
#include "fw_module.h"
#include "module_support.h"
#include "serkad_host.h"

namespace tables_test {

namespace sim = ducolib_sim;
namespace agent = serkad::agent;
namespace driver = serkad::agent::driver;

using tarvo_test::kMsec;
using tarvo_test::kSec;
using tarvo_test::kStartUsec;
constexpr uint16_t kPolicerStatsModel = 1000; /* in fw_policer_stats_models */
constexpr char kXTableHook[] = "snmp_ph_is_qirFWCntrXTable_supported";

enum class Table { legacy = 1, counter = 2, policer = 3 };

/* The entry OID of a table (every column's OID begins with it). */
agent::Oid entry_oid(Table t);
/* Column OID of a registered object name. */
agent::Oid column(std::string_view object);
/* Instance of (filter, counter[, type]): string lengths, characters, then the type. */
agent::Oid instance(std::string_view filter, std::string_view counter,
                    std::optional<uint16_t> type = {});
agent::Oid oid(std::string_view object, std::string_view filter, std::string_view counter,
               std::optional<uint16_t> type = {});

/* A platform in fw_policer_stats_models with enhanced policers configured and the policer
 * extension table allowed: every counter field is filled by reads. */
sim::Profile base_profile();
/* The rows a walk of the table's whole entry must give for a profile whose counts do not grow,
 * in order: column by column, rows by instance. Values of type-4 objects are not modelled. */
std::vector<agent::VarResult> expected_walk(const sim::Profile &profile, Table t);

/* A router fault on `op`: hits every `every`-th matching call, at most `times` (0: always). */
sim::Fault fault(sim::Op op, sim::FaultKind kind, int code = sim::Fault{}.code, uint32_t every = 1,
                 uint32_t times = 0);

/* "OID = TYPE: value" lines, for readable comparisons. */
std::vector<std::string> lines(const std::vector<agent::VarResult> &rows);
::testing::AssertionResult strictly_increasing(const std::vector<agent::VarResult> &rows);

class TablesTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /* Starts the router, loads the module, brings the forwarding plane up and lets the
     * learning finish. */
    void start(const sim::Profile &profile);
    /* Runs the clock from timer to timer until no statistics request is pending or queued. */
    void settle();
    /* Moves the clock past the cache lifetime: every cached value is stale. */
    void age_cache();

    /* A request submitted to the agent while the test drives the clock itself. */
    struct Submitted {
        agent::RequestId id = 0;
        std::optional<std::vector<agent::VarResult>> results;
    };
    Submitted &submit(agent::PduKind kind, const agent::Oid &oid);
    /* Advances the clock in 1 ms steps until the request completed or `max_usec` passed;
     * returns the time taken. */
    uint64_t run_until_done(Submitted &s, uint64_t max_usec);

    std::vector<std::unique_ptr<Submitted>> submitted_;

  private:
    tarvo_test::AllocBaseline baseline_;
};

}  // namespace tables_test

#endif
