/*
 * snmp_frontend.cpp: net-snmp agent library front end of serkad (see snmp_frontend.h).
 *
 * This unit sets net-snmp up in its role, joins its sockets to the host loop and refuses SETs;
 * the subtree's handler and its held answers are in snmp_handler.cpp, net-snmp's log lines in
 * snmp_log.cpp, the checks of the settings in snmp_conf.cpp.
 *
 * SET (master role): the listener's packet callback is wrapped, so a SET is answered with an
 * error before net-snmp's agent sees it; net-snmp would queue it, and every later request,
 * behind any held answer. In both roles a SET that still reaches the access check is refused
 * there.
 *
 * Invariant: net-snmp's fds are re-read after every call into the library, so a socket it
 * closed is never left registered with the loop under a number another owner reuses.
 */
#include "snmp_frontend.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/agent/agent_callbacks.h>
#include <net-snmp/agent/agent_sysORTable.h>
// clang-format on

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "agent_core.h"
#include "serkad_host.h"
#include "snmp_agent_stats.h"
#include "snmp_frontend_parts.h"

/* net-snmp's agent library exports these without an installed header: the access-control
 * configuration tokens, the system group and sysORTable MIB code, and the first listener's
 * session. */
extern "C" {
void init_vacm_conf(void);
void init_system_mib(void);
void init_sysORTable(void);
extern netsnmp_session *main_session;
}

namespace serkad::snmp {

/* products.serkad under the enterprise (the module's MIB names it qirSerkad). */
const char *const kSysObjectId = "1.3.6.1.4.1.32473.1.1";

namespace detail {
Stats g_stats;
}

namespace {

namespace agent = serkad::agent;
using namespace detail;

constexpr const char *kAppName = "serkad";
constexpr int kAgentxRetrySeconds = 5;

struct State {
    bool running = false;
    bool master = true;
    std::string agentx_socket;
    std::function<void(bool)> on_agentx;
    bool agentx_connected = false;
    netsnmp_callback packet_handler = nullptr; /* net-snmp's, wrapped by on_packet */
    netsnmp_handler_registration *reg = nullptr;
    std::vector<int> fds;       /* net-snmp fds joined to the loop, ascending */
    std::vector<int> fds_now;   /* sync_fds' scratch, kept for its buffer */
    netsnmp_large_fd_set probe; /* scratch for snmp_select_info2 */
    bool probe_ready = false;
};

State g;

/* ---- net-snmp fds and the host loop ---- */

void on_snmp_fd(int fd, int, void *);

void sync_fds() {
    if (!g.probe_ready) return;
    int numfds = 0, block = 1;
    timeval tv{1, 0};
    NETSNMP_LARGE_FD_ZERO(&g.probe);
    snmp_select_info2(&numfds, &g.probe, &tv, &block);
    std::vector<int> &now = g.fds_now;  // ascending, as the loop below finds them
    now.clear();
    for (int fd = 0; fd < numfds; ++fd)
        if (NETSNMP_LARGE_FD_ISSET(fd, &g.probe)) now.push_back(fd);
    if (now == g.fds) return;
    for (int fd : g.fds)
        if (!std::binary_search(now.begin(), now.end(), fd)) serkad_loop_remove_fd(fd);
    for (int fd : now)
        if (!std::binary_search(g.fds.begin(), g.fds.end(), fd))
            serkad_loop_add_fd(fd, SERKAD_FD_READ, &on_snmp_fd, nullptr);
    g.fds.swap(now);
}

void on_snmp_fd(int fd, int, void *) {
    netsnmp_large_fd_set ready;
    netsnmp_large_fd_set_init(&ready, fd + 1);
    NETSNMP_LARGE_FD_ZERO(&ready);
    NETSNMP_LARGE_FD_SET(fd, &ready);
    snmp_read2(&ready);
    netsnmp_large_fd_set_cleanup(&ready);
    sync_fds();
}

/* SETs are refused before net-snmp queues them: a queued SET stalls every later request
 * behind a held answer. */
int reject_set(int, int, void *serverarg, void *) {
    auto *vp = static_cast<view_parameters *>(serverarg);
    if (vp && vp->pdu && vp->pdu->command == SNMP_MSG_SET) {
        vp->errorcode = VACM_NOACCESS;
        ++g_stats.sets_refused;
    }
    return SNMP_ERR_NOERROR;
}

/* Answers a SET at once with an error: noAccess (SNMPv2c, SNMPv3) or noSuchName (SNMPv1, its
 * equivalent), the first varbind named. A manager that may not even read gets what net-snmp
 * gives it: no answer over v1 and v2c or for an unknown context, authorizationError over v3. */
void answer_set(netsnmp_session *session, netsnmp_pdu *pdu) {
    ++g_stats.sets_refused;
    pdu->command = SNMP_MSG_GET; /* may this manager read? */
    const int access = check_access(pdu);
    pdu->command = SNMP_MSG_SET;
    const bool v3 = pdu->version == SNMP_VERSION_3;
    if (access == VACM_NOSUCHCONTEXT) snmp_increment_statistic(STAT_SNMPUNKNOWNCONTEXTS);
    if (access != 0 && (!v3 || access == VACM_NOSUCHCONTEXT)) return;
    netsnmp_pdu *answer = snmp_clone_pdu(pdu);
    if (!answer) return;
    answer->command = SNMP_MSG_RESPONSE;
    if (access != 0) {
        answer->errstat = SNMP_ERR_AUTHORIZATIONERROR;
        answer->errindex = 0;
    } else {
        answer->errstat = pdu->version == SNMP_VERSION_1 ? SNMP_ERR_NOSUCHNAME : SNMP_ERR_NOACCESS;
        answer->errindex = answer->variables ? 1 : 0;
    }
    snmp_increment_statistic(STAT_SNMPOUTPKTS);
    if (!snmp_send(session, answer)) snmp_free_pdu(answer);
}

/* The listener's packet callback: SETs answered here, everything else to net-snmp's agent.
 * The library frees the PDU after the callback; the agent works on its own copy. */
int on_packet(int op, netsnmp_session *session, int reqid, netsnmp_pdu *pdu, void *magic) {
    if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && !magic && pdu &&
        pdu->command == SNMP_MSG_SET) {
        answer_set(session, pdu);
        return 1;
    }
    return g.packet_handler(op, session, reqid, pdu, magic);
}

/* AgentX connection opened (SNMPD_CALLBACK_INDEX_START) or closed (..._STOP). */
int on_agentx_session(int, int minor, void *, void *) {
    const bool up = minor == SNMPD_CALLBACK_INDEX_START;
    if (up == g.agentx_connected) return 0;
    g.agentx_connected = up;
    if (up) {
        agentx_reached();
        serkad_log(SERKAD_LOG_INFO, "AgentX: connected to the master at %s",
                   g.agentx_socket.c_str());
    } else
        serkad_log(SERKAD_LOG_WARNING,
                   "AgentX: disconnected from the master at %s; retrying every %d s",
                   g.agentx_socket.c_str(), kAgentxRetrySeconds);
    if (g.on_agentx) g.on_agentx(up);
    return 0;
}

/* The module's tables in sysORTable: one entry per table it registered. */
struct TableDescr {
    uint32_t table;
    const char *descr;
};
constexpr TableDescr kTableDescr[] = {
    {1, "qirFirewallsTable: firewall filter counters by filter and counter name"},
    {2, "qirFirewallCounterTable: firewall filter counters by filter, counter name and type"},
    {3, "qirFWCntrXTable: policer offered, out-of-profile and transmitted counts"},
};

/* The children of the subtree root under which the module registered objects (its tables). */
std::set<uint32_t> module_children() {
    auto root = agent::root_oid();
    std::set<uint32_t> children;
    for (const agent::ObjectInfo &o : agent::registered_objects())
        if (o.oid.size() > root.size()) children.insert(static_cast<uint32_t>(o.oid[root.size()]));
    return children;
}

void register_tables_in_sysor() {
    auto root = agent::root_oid();
    const std::set<uint32_t> tables = module_children();
    for (const TableDescr &t : kTableDescr) {
        if (!tables.count(t.table)) continue;
        std::vector<oid> table_oid(root.begin(), root.end());
        table_oid.push_back(t.table);
        register_sysORTable(table_oid.data(), table_oid.size(), t.descr);
    }
}

/* Feeds one configuration line to net-snmp, as if read from its files. */
void config_line(const std::string &line) {
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    netsnmp_config(buf.data());
}

bool make_private_dir(const std::string &path, std::string *error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

namespace {

/* No MIB files, no configuration files, no persistent state outside the runtime directory;
 * net-snmp's log lines to the daemon's log. */
bool set_up_library(const Config &config, std::string *error) {
    std::string dir = config.rundir + "/snmp";
    /* cert_indexes made here keeps net-snmp from announcing that it created it. */
    if (!make_private_dir(dir, error) || !make_private_dir(dir + "/cert_indexes", error))
        return false;
    ::setenv("MIBS", "", 1);
    ::setenv("MIBDIRS", "", 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, dir.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, dir.c_str());
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID,
                           NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, &on_netsnmp_log, nullptr);
    snmp_enable_calllog();
    reset_log();
    return true;
}

/* The role: a master agent on its listener with its community, the system group and
 * sysORTable, or an AgentX subagent that reconnects by itself; SETs refused in both. */
void set_up_role(const Config &config) {
    if (g.master) {
        netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS,
                              config.listen.c_str());
        add_to_init_list(const_cast<char *>("-smux")); /* SMUX would open TCP 127.0.0.1:199 */
    } else {
        netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
        netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                              config.agentx_socket.c_str());
    }
    init_agent(kAppName);
    if (!g.master) {
        /* After init_agent, which resets the AgentX defaults: reconnect by itself. */
        netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL,
                           kAgentxRetrySeconds);
        g.agentx_socket = config.agentx_socket;
        g.on_agentx = config.on_agentx;
        g.agentx_connected = false;
        agentx_watch(config.agentx_socket, kAgentxRetrySeconds);
        snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START,
                               &on_agentx_session, nullptr);
        snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP,
                               &on_agentx_session, nullptr);
    } else {
        init_vacm_conf();
        bool v6 = config.listen.rfind("udp6:", 0) == 0;
        config_line(std::string(v6 ? "rocommunity6 " : "rocommunity ") + config.community + " " +
                    community_source(config.listen));
        /* The system group and sysORTable; before the --snmp-conf lines, which may set
         * sysContact, sysName, sysLocation (or sysDescr) with net-snmp's own settings. */
        init_system_mib();
        init_sysORTable();
        if (!config.sys_descr.empty()) config_line("sysdescr " + config.sys_descr);
        config_line(std::string("sysobjectid ") + kSysObjectId);
    }
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_ACM_CHECK_INITIAL, &reject_set,
                           nullptr);
}

/* The --snmp-conf lines, the subtree's handler, the agent statistics and the sysORTable
 * entries. */
bool register_all(const Config &config, std::string *error) {
    if (!config.snmp_conf.empty()) {
        std::vector<std::string> lines;
        if (std::string e = read_conf_file(config.snmp_conf, &lines); !e.empty()) {
            *error = e;
            return false;
        }
        for (const std::string &l : lines) config_line(l);
    }
    /* A master agent registers the subtree root once. A subagent registers each of the
     * module's tables on its own: at every connect it registers again every piece of a
     * registration that another one inside it splits (here the statistics group), each under
     * the registration's root, and the master refuses the repeats as duplicates. */
    auto root = agent::root_oid();
    std::vector<std::vector<oid>> subtrees;
    if (g.master) {
        subtrees.emplace_back(root.begin(), root.end());
    } else {
        for (uint32_t child : module_children()) {
            subtrees.emplace_back(root.begin(), root.end());
            subtrees.back().push_back(child);
        }
    }
    g.reg = nullptr;
    for (const std::vector<oid> &subtree : subtrees) {
        netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
            "qirFirewallMIB", &handle, subtree.data(), subtree.size(),
            HANDLER_CAN_RONLY | HANDLER_CAN_GETBULK);
        if (!reg || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
            /* freed by net-snmp on failure */
            *error = "cannot register the firewall subtree with the SNMP agent";
            return false;
        }
        if (!g.reg) g.reg = reg;
    }
    if (!register_agent_stats(error)) return false;
    register_tables_in_sysor();
    return true;
}

/* Why the listen address cannot be bound, from a bind of our own (net-snmp does not say). */
std::string bind_error(const std::string &listen) {
    const bool v6 = listen.rfind("udp6:", 0) == 0;
    const std::string rest = listen.substr(v6 ? 5 : 4);
    const size_t colon = rest.rfind(':');
    std::string host = rest.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = v6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
        rc != 0)
        return ::gai_strerror(rc);
    std::string why;
    const int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0) why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(found);
    return why;
}

/* The master's listener, with its packet callback wrapped to answer SETs. */
bool open_listener(const Config &config, std::string *error) {
    if (init_master_agent() != 0) {
        const std::string why = bind_error(config.listen);
        *error = "cannot listen on " + config.listen + (why.empty() ? "" : ": " + why);
        snmp_shutdown(kAppName);
        flush_netsnmp_log();
        return false;
    }
    if (!main_session || !main_session->callback) {
        *error = "no SNMP listener on " + config.listen;
        snmp_shutdown(kAppName);
        return false;
    }
    g.packet_handler = main_session->callback;
    main_session->callback = &on_packet;
    return true;
}

}  // namespace

bool start(const Config &config, std::string *error) {
    if (g.running) {
        *error = "SNMP front end already started";
        return false;
    }
    g.master = config.agentx_socket.empty();
    if (g.master) {
        if (std::string e = check_listen(config.listen); !e.empty()) {
            *error = e;
            return false;
        }
        if (std::string e = check_community(config.community); !e.empty()) {
            *error = e;
            return false;
        }
    }
    if (!set_up_library(config, error)) return false;
    set_up_role(config);
    if (!register_all(config, error)) {
        snmp_shutdown(kAppName);
        return false;
    }
    init_snmp(kAppName);
    if (g.master) {
        if (!open_listener(config, error)) return false;
    } else if (!g.agentx_connected) {
        agentx_unreachable(); /* said already when net-snmp's first attempt failed */
    }
    netsnmp_large_fd_set_init(&g.probe, FD_SETSIZE);
    g.probe_ready = true;
    g.running = true;
    sync_fds();
    return true;
}

int prepare(int max_wait_ms) {
    if (!g.running) return max_wait_ms;
    if (max_wait_ms < 0 || max_wait_ms > 1000) max_wait_ms = 1000;
    if (max_wait_ms == 0) {
        sync_fds();
        return 0;
    }
    int numfds = 0, block = 0;
    /* The library only lowers this; never hand it {0, 0}. */
    timeval tv{max_wait_ms / 1000, (max_wait_ms % 1000) * 1000};
    NETSNMP_LARGE_FD_ZERO(&g.probe);
    snmp_select_info2(&numfds, &g.probe, &tv, &block);
    sync_fds();
    if (block) return max_wait_ms;
    long ms = tv.tv_sec * 1000L + (tv.tv_usec + 999) / 1000;
    return static_cast<int>(std::clamp<long>(ms, 0, max_wait_ms));
}

void finish() {
    if (!g.running) return;
    roll_log_window();
    snmp_timeout();
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
    sync_fds();
}

void stop() {
    if (!g.running) return;
    cancel_held();
    for (int fd : g.fds) serkad_loop_remove_fd(fd);
    g.fds.clear();
    snmp_shutdown(kAppName);
    flush_netsnmp_log();
    netsnmp_large_fd_set_cleanup(&g.probe);
    g.probe_ready = false;
    g.reg = nullptr;
    g.packet_handler = nullptr;
    g.agentx_connected = false;
    g.running = false;
}

bool running() {
    return g.running;
}

Stats stats() {
    Stats s = g_stats;
    if (g.running) {
        s.malformed = snmp_get_statistic(STAT_SNMPINASNPARSEERRS);
        s.bad_versions = snmp_get_statistic(STAT_SNMPINBADVERSIONS);
    }
    return s;
}

}  // namespace serkad::snmp
