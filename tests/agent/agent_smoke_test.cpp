// The agent framework end to end over small toy tables: registration, the instance layouts of
// the two descriptors, GET, GET-NEXT and walks in each way a table can serve.
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace toy {
namespace {

using serkad::agent::Oid;
using serkad::agent::VarType;
namespace driver = serkad::agent::driver;

TEST_F(AgentTest, RegistryMapsKnownNamesAndRefusesUnknownOnes) {
    EXPECT_EQ(serkad::agent::oid_to_string(serkad::agent::object_oid("qirFWBytes")),
              "1.3.6.1.4.1.32473.7.1.1.5");
    EXPECT_EQ(serkad::agent::oid_to_string(serkad::agent::object_oid("qirFWCounterPacketCount")),
              "1.3.6.1.4.1.32473.7.2.1.4");
    EXPECT_EQ(
        serkad::agent::oid_to_string(serkad::agent::object_oid("qirFWCntrPolicerTxByteCount")),
        "1.3.6.1.4.1.32473.7.3.1.6");
    EXPECT_TRUE(serkad::agent::object_oid("qirFWNoSuch").empty());

    // The lambda captures nothing, so it converts to the plain function pointer that both handler
    // fields take.
    auto get = [](uint32_t, uint32_t, const ns_oid_t *, ns_agent_req *, ns_varbind *) { return 0; };
    ns_mib_reg rows[] = {{"qirFWPackets", get, get, {}}, {"qirFWNoSuch", get, get, {}}};
    EXPECT_EQ(ns_mib_table_add(rows, 2), -1);
    EXPECT_TRUE(serkad::agent::registered_objects().empty());  // all or nothing
    // A known name is not enough: a row without its second handler is refused.
    ns_mib_reg no_next[] = {{"qirFWPackets", get, nullptr, {}}};
    EXPECT_EQ(ns_mib_table_add(no_next, 1), -1);
    // A count of zero is an error too, not an empty success.
    EXPECT_EQ(ns_mib_table_add(rows, 0), -1);

    // An empty list stands for all columns of the slot, here 4 to 8 of the counter table.
    ASSERT_TRUE(register_columns(1, {}));
    // Slot 0 is registered after slot 1 and its columns are given backwards, yet the list below
    // must come out in OID order, with column 1 before column 5.
    ASSERT_TRUE(register_columns(0, {5, 1}));
    std::vector<std::string> names;
    for (const auto &o : serkad::agent::registered_objects()) names.push_back(o.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"qirFWFilter", "qirFWBytes", "qirFWCounterPacketCount",
                                        "qirFWCounterByteCount", "qirFWCounterDisplayFilterName",
                                        "qirFWCounterDisplayName", "qirFWCounterDisplayType"}));
}

TEST_F(AgentTest, InstanceExamplesDecodeToTheirKeysAndBack) {
    struct Case {
        std::vector<uint32_t> descriptor;
        Oid instance;
        // Strings keep their length byte in the key, and the integer takes two bytes, high byte
        // first, so the last sub-identifier 2 becomes 0, 2.
        std::vector<uint8_t> key;
    } cases[] = {
        {kLegacyDescriptor, {2, 97, 98, 2, 99, 100}, {2, 'a', 'b', 2, 'c', 'd'}},
        {kCounterDescriptor, {2, 97, 98, 2, 99, 100, 2}, {2, 'a', 'b', 2, 'c', 'd', 0, 2}},
    };
    for (const Case &c : cases) {
        uint8_t key[512];
        int n = oidc2key(c.instance.data(), static_cast<uint32_t>(c.instance.size()), key,
                         sizeof key, c.descriptor.data(), OIDC2KEY_EXACT, nullptr, nullptr);
        ASSERT_EQ(n, static_cast<int>(c.key.size()));
        EXPECT_EQ(std::vector<uint8_t>(key, key + n), c.key);
        ns_oid_t back[64];
        // Turning the key back into sub-identifiers must give the instance it came from, so
        // neither direction may lose a length or a leading zero byte.
        int m = key2oidc(key, static_cast<size_t>(n), back, std::size(back), c.descriptor.data());
        EXPECT_EQ(Oid(back, back + m), c.instance);

        snmp_oev_t oev;
        // The descriptor has to be loaded into the value first, because key2oevalue is given no
        // descriptor of its own to split the key by.
        ASSERT_EQ(snmpEntry_init_oev(c.descriptor.data(), &oev), 0);
        int overflow = 1;
        ASSERT_EQ(key2oevalue(key, static_cast<size_t>(n), &oev, &overflow), 0);
        EXPECT_EQ(overflow, 0);
        // A string component includes its length byte, so "ab" is three bytes long here, not two.
        EXPECT_EQ(std::vector<uint8_t>(oev.comp[0].bytes, oev.comp[0].bytes + oev.comp[0].len),
                  (std::vector<uint8_t>{2, 'a', 'b'}));
        EXPECT_EQ(std::vector<uint8_t>(oev.comp[1].bytes, oev.comp[1].bytes + oev.comp[1].len),
                  (std::vector<uint8_t>{2, 'c', 'd'}));
        // Only the counter descriptor has a third component, so index 2 may be read for that case
        // alone.
        if (c.descriptor == kCounterDescriptor) {
            EXPECT_EQ(snmp_oev_uint(&oev, 2), 2u);
        }
    }
}

// Each way of serving gives the same answers for the same rows.
class AgentStyles : public AgentTest, public testing::WithParamInterface<Style> {};

TEST_P(AgentStyles, GetGetNextAndWalkOverTwoTables) {
    // The handlers read the style on each call, so both tables must be switched to the style under
    // test before the first query.
    for (int slot : {0, 1}) table(slot).style = GetParam();
    // A row's value is its id times 16 plus the column: row 1 gives 1 * 16 + 4 = 20 in column 4
    // and 21 in column 5.
    add_row(0, {{true, "ab", 0}, {true, "cd", 0}}, 1);
    add_row(0, {{true, "b", 0}, {true, "", 0}}, 2);
    add_row(1, {{true, "ab", 0}, {true, "cd", 0}, {false, "", 2}}, 3);
    add_row(1, {{true, "ab", 0}, {true, "cd", 0}, {false, "", 5}}, 4);
    ASSERT_TRUE(register_columns(0, {4, 5}));
    ASSERT_TRUE(register_columns(1, {4}));

    serkad::agent::VarResult r = driver::get(at(1, 4, {2, 97, 98, 2, 99, 100, 5}));
    EXPECT_EQ(r.type, VarType::Integer);
    EXPECT_EQ(r.integer, 4 * 16 + 4);
    // Column 4 is registered but has no row ending in 3, so the instance is missing. Column 5 of
    // slot 1 was not registered, so there the object itself is missing.
    EXPECT_EQ(driver::get(at(1, 4, {2, 97, 98, 2, 99, 100, 3})).type, VarType::NoSuchInstance);
    EXPECT_EQ(driver::get(at(1, 5, {2, 97, 98, 2, 99, 100, 5})).type, VarType::NoSuchObject);

    // The query stops after the first string, so it sorts before the full row that begins with it,
    // and that row is the answer.
    r = driver::get_next(at(0, 4, {2, 97, 98}));
    EXPECT_EQ(r.oid, at(0, 4, {2, 97, 98, 2, 99, 100}));
    EXPECT_EQ(r.integer, 1 * 16 + 4);

    std::vector<std::string> seen;
    for (const auto &v :
         driver::walk(Oid(serkad::agent::root_oid().begin(), serkad::agent::root_oid().end())))
        seen.push_back(driver::to_string(v));
    // The length comes first in the instance, so "b" (1.98) sorts before "ab" (2.97.98) although
    // it was added later. A column is finished before the next one starts, and the walk passes
    // from the first table into the second.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "1.3.6.1.4.1.32473.7.1.1.4.1.98.0 = INTEGER: 36",
                        "1.3.6.1.4.1.32473.7.1.1.4.2.97.98.2.99.100 = INTEGER: 20",
                        "1.3.6.1.4.1.32473.7.1.1.5.1.98.0 = INTEGER: 37",
                        "1.3.6.1.4.1.32473.7.1.1.5.2.97.98.2.99.100 = INTEGER: 21",
                        "1.3.6.1.4.1.32473.7.2.1.4.2.97.98.2.99.100.2 = INTEGER: 52",
                        "1.3.6.1.4.1.32473.7.2.1.4.2.97.98.2.99.100.5 = INTEGER: 68",
                    }));
    EXPECT_EQ(driver::get_next(at(1, 4, {2, 97, 98, 2, 99, 100, 5})).type, VarType::EndOfTable);
}

// On the real clock the driver runs the event loop until the held answers are continued.
TEST_F(AgentTest, DriverOnTheRealClockWaitsForHeldAnswers) {
    serkad_clock_use_real();
    // With 1, each lookup is held and continued from the event loop, so no answer is ready when
    // the handler returns.
    table(1).hold_every = 1;
    add_row(1, {{true, "ab", 0}, {true, "cd", 0}, {false, "", 2}}, 3);
    ASSERT_TRUE(register_columns(1, {4, 8}));
    std::vector<std::string> seen;
    // Column 8 has a row as well, but the walk starts at column 4's object and must stop at the
    // end of that column.
    for (const auto &v : driver::walk(serkad::agent::object_oid("qirFWCounterPacketCount")))
        seen.push_back(driver::to_string(v));
    EXPECT_EQ(
        seen,
        (std::vector<std::string>{"1.3.6.1.4.1.32473.7.2.1.4.2.97.98.2.99.100.2 = INTEGER: 52"}));
    EXPECT_EQ(driver::get(at(1, 8, {2, 97, 98, 2, 99, 100, 2})).integer, 3 * 16 + 8);
    // The walk needs one lookup to find the row and another to learn that nothing follows it in
    // the column, and the GET adds a third.
    EXPECT_GE(table(1).lookups, 3u);
    EXPECT_EQ(serkad::agent::held_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Serving, AgentStyles,
                         testing::Values(Style::Direct, Style::OevFlat, Style::OevStore),
                         style_name);

}  // namespace
}  // namespace toy
