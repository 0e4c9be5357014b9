/*
 * snmp_agent_stats.h: the agent-statistics group (qirFWAgentStats, the module's subtree .4)
 * served by serkad's SNMP front end from host/agent_stats.h.
 */
#ifndef TARVO_HOST_SNMP_AGENT_STATS_H
#define TARVO_HOST_SNMP_AGENT_STATS_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace serkad::snmp {

/* One served object: its OID below the group's root, and its value. */
struct StatsObject {
    enum class Type { Counter64, Gauge32, Unsigned32, Text } type = Type::Counter64;
    std::vector<uint32_t> suffix;
    uint64_t number = 0;
    std::string text;
};

/* Every object of the group now, in OID order. */
std::vector<StatsObject> agent_stats_objects();

/* The same counts as the "agent_statistics" object of `fwctl status --json`. */
nlohmann::json agent_stats_json();

/* Registers the group with net-snmp (after init_agent). false and *error on failure. */
bool register_agent_stats(std::string *error);

}  // namespace serkad::snmp

#endif
