/*
 * snmp_frontend_parts.h: what the SNMP front end's units tell one another.
 *
 * snmp_frontend.cpp owns net-snmp's set-up, its fds and the role; snmp_handler.cpp answers the
 * module's subtree and owns the held answers; snmp_log.cpp carries net-snmp's log lines into the
 * daemon's log under a rate limit; snmp_conf.cpp checks the settings and --snmp-conf files;
 * snmp_agentx.cpp says why a subagent cannot reach its master.
 * All of them run on the event loop's thread only.
 */
#ifndef TARVO_HOST_SNMP_FRONTEND_PARTS_H
#define TARVO_HOST_SNMP_FRONTEND_PARTS_H

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

#include <string>
#include <vector>

#include "agent_core.h"
#include "snmp_frontend.h"

namespace serkad::snmp::detail {

/* The front end's counters; stats() adds net-snmp's own. */
extern Stats g_stats;

/* The handler registered at the module's subtree root. */
int handle(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
           netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests);
/* Cancels every held answer and frees its delegated cache (at stop). */
void cancel_held();

/* Fills the varbinds of a GET or GET-NEXT from their results; a GET-NEXT answer that is not a
 * value, lies outside the subtree or is not greater than its query is left to the next subtree. */
void apply(netsnmp_agent_request_info *reqinfo, const std::vector<netsnmp_request_info *> &reqs,
           std::vector<serkad::agent::VarResult> &results, bool get);
/* Fills the repetition slots of each GETBULK request from its walk's rows (rows[i] results
 * each, in turn). */
void apply_walks(netsnmp_agent_request_info *reqinfo,
                 const std::vector<netsnmp_request_info *> &reqs, const std::vector<uint32_t> &rows,
                 const std::vector<serkad::agent::VarResult> &results);

/* A subagent's master: watched from the start (its socket, the retry period); each failed
 * connection attempt looked into and its reason logged when new (snmp_agentx.cpp); a
 * connection made. */
void agentx_watch(const std::string &socket, int retry_seconds);
void agentx_unreachable();
void agentx_reached();

/* net-snmp's logging callback (SNMP_CALLBACK_LOGGING). */
int on_netsnmp_log(int, int, void *serverarg, void *);
/* Starts the log's rate limit afresh (at start). */
void reset_log();
/* Once the window has passed: says how many lines it held back and starts the next. */
void roll_log_window();
/* Writes what net-snmp left without its newline. */
void flush_netsnmp_log();

}  // namespace serkad::snmp::detail

#endif
