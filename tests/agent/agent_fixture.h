/*
 * agent_fixture.h: the agent tests' fixture: a fresh host on the virtual clock, no
 * registrations, toy tables with the legacy (two-string) and counter (two-string-and-integer)
 * descriptors; everything is forgotten again afterwards.
 */
#ifndef TARVO_TESTS_AGENT_AGENT_FIXTURE_H
#define TARVO_TESTS_AGENT_AGENT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_core.h"
#include "agent_driver.h"
#include "serkad_host.h"
#include "toy_tables.h"

namespace toy {

inline const std::vector<uint32_t> kLegacyDescriptor = {1, 25, 0, 1, 25, 0, 2, 0, 0};
inline const std::vector<uint32_t> kCounterDescriptor = {1, 128, 0, 1, 128, 0, 2, 2, 0, 2, 0, 0};

class AgentTest : public testing::Test {
  protected:
    void SetUp() override {
        serkad_host_reset();
        serkad_clock_use_virtual(100000ull * 1000000);
        reset_tables();
    }
    void TearDown() override {
        EXPECT_EQ(serkad::agent::outstanding_requests(), 0u);
        serkad::agent::reset();
        reset_all();
        serkad_host_reset();
    }

    /* No registrations; the toy tables empty, with the legacy descriptor in slot 0 and the
     * counter descriptor in slots 1 and 2. */
    static void reset_tables() {
        serkad::agent::reset();
        reset_all();
        table(0).descriptor = kLegacyDescriptor;
        table(1).descriptor = kCounterDescriptor;
        table(2).descriptor = kCounterDescriptor;
    }

    static serkad::agent::Oid oid(const std::string &text) {
        serkad::agent::Oid out;
        EXPECT_TRUE(serkad::agent::parse_oid(text, out)) << text;
        return out;
    }
    /* The full OID of a slot's column and an instance. */
    static serkad::agent::Oid at(int slot, uint32_t column, const serkad::agent::Oid &instance) {
        serkad::agent::Oid o = serkad::agent::object_oid(slot_object(slot, column));
        o.insert(o.end(), instance.begin(), instance.end());
        return o;
    }
};

/* Test names of the serving styles, for suites instantiated over them. */
inline std::string style_name(const testing::TestParamInfo<Style> &info) {
    switch (info.param) {
        case Style::Direct:
            return "Direct";
        case Style::OevFlat:
            return "OevFlat";
        case Style::OevStore:
            return "OevStore";
    }
    return "?";
}

}  // namespace toy

#endif
