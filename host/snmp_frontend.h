/*
 * snmp_frontend.h: serkad's SNMP front end on net-snmp's agent library.
 *
 * Serves the module's subtree (agent_core's root_oid) through the agent framework's dispatch
 * core: GET, GET-NEXT and GETBULK, with held answers as net-snmp delegated requests. Two roles:
 *  - embedded master agent (default): UDP listeners only, SNMPv2c read-only community whose
 *    source is the listen address (loopback unless told otherwise), SMUX off, no state written
 *    outside the runtime directory;
 *    it also serves the system group and sysORTable (net-snmp's own MIB code), with sysDescr
 *    and sysObjectID set by the daemon and sysContact, sysName, sysLocation from net-snmp's
 *    own configuration lines;
 *  - AgentX subagent of a system snmpd (agentx_socket set); access control is the master's,
 *    and the module's tables are announced in the master's sysORTable.
 * SET is answered at once with an error (master) or refused at the initial access check,
 * never queued behind a held answer. Extra net-snmp configuration lines (SNMPv3 users and the
 * like) can come from a file. net-snmp's own log lines go to the daemon's log.
 *
 * Lifecycle: start() once, then before every event-loop step prepare() (joins net-snmp's
 * sockets to the loop and gives the longest wait), after it finish() (net-snmp timers and the
 * answers completed during the step); stop() cancels held answers and shuts net-snmp down.
 */
#ifndef TARVO_HOST_SNMP_FRONTEND_H
#define TARVO_HOST_SNMP_FRONTEND_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace serkad::snmp {

struct Config {
    std::string listen = "udp:127.0.0.1:16161";
    std::string community = "public";
    std::string agentx_socket; /* non-empty: AgentX subagent role */
    std::string snmp_conf;     /* file of net-snmp configuration lines, or empty */
    std::string rundir;        /* private runtime directory (exists, mode 0700) */
    std::string sys_descr;     /* master role: sysDescr.0 */
    /* AgentX role: called each time the master connection opens (true) or closes (false). */
    std::function<void(bool connected)> on_agentx;
};

/* sysObjectID.0 of the standalone agent: the daemon's product OID under the enterprise. */
extern const char *const kSysObjectId;

/* Checks a listen address: only udp: / udp6: transports. "" or the reason. */
std::string check_listen(const std::string &listen);
/* Checks a community string: 1 to 255 printable characters, no blanks or quotes. */
std::string check_community(const std::string &community);
/* The source address a community is bound to for a listen address (its host part; loopback
 * for a wildcard address). */
std::string community_source(const std::string &listen);

/* Reads a --snmp-conf file into its configuration lines (comments and blank lines dropped).
 * "" or the reason (FILE:LINE first for a line): unreadable or not a regular file of at most
 * 1 MiB, a line over 1023 bytes (net-snmp's limit), a NUL byte, a line without a setting or
 * its value, arguments net-snmp's parser would crash on, or a line that would change what the
 * daemon owns (listeners, AgentX role and socket, SMUX, the state directory). */
std::string read_conf_file(const std::string &path, std::vector<std::string> *lines);

/* Starts net-snmp in the configured role. false and *error on failure. */
bool start(const Config &config, std::string *error);
/* Before a loop step: joins net-snmp's fds to the event loop; returns the longest wait in ms. */
int prepare(int max_wait_ms);
/* After a loop step: net-snmp's timers and alarms, then the answers completed meanwhile. */
void finish();
/* Cancels held answers and shuts net-snmp down. */
void stop();
bool running();

struct Stats {
    uint64_t requests = 0; /* handler calls */
    uint64_t held = 0;     /* handler calls or GETBULK rounds that had to wait */
    uint64_t stale = 0;    /* completions whose net-snmp request was already gone */
    uint64_t sets_refused = 0;
    uint64_t outstanding = 0;    /* held now */
    uint64_t malformed = 0;      /* datagrams net-snmp could not decode */
    uint64_t bad_versions = 0;   /* datagrams of an SNMP version not served */
    uint64_t log_lines = 0;      /* net-snmp log lines */
    uint64_t log_lines_held = 0; /* of which not shown: over the rate limit */
};
Stats stats();

}  // namespace serkad::snmp

#endif
