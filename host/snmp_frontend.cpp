/*
 * snmp_frontend.cpp: net-snmp agent library front end of serkad (see snmp_frontend.h).
 *
 * One handler is registered at the module's subtree root with HANDLER_CAN_GETBULK. Each
 * handler call becomes one agent_core request over the varbinds of the call: GET, GET-NEXT, or
 * for GETBULK one walk per varbind of as many rows as it has repetitions left (agent_core asks
 * for the rows of all walks together, so held reads of a GETBULK overlap).
 *
 * Held answers: the varbinds of the call are marked delegated and a delegated cache is kept
 * with the agent_core request id. On completion the cache is checked (the agent may have
 * dropped the PDU) and the varbinds filled, a GETBULK's repetition slots one after another.
 * A walk that ends in this subtree leaves its next slot named after its last answer and
 * ASN_NULL, so net-snmp hands it to the next subtree. finish() then runs
 * netsnmp_check_outstanding_agent_requests, without which a completed delegated answer is
 * never sent.
 *
 * SET (master role): the listener's packet callback is wrapped, so a SET is answered with an
 * error before net-snmp's agent sees it; net-snmp would queue it, and every later request,
 * behind any held answer. In both roles a SET that still reaches the access check is refused
 * there.
 *
 * Log lines: net-snmp logs some faults of a single datagram (a bad PDU type, a bad version), so
 * anyone who can send a packet could flood the log. Its lines pass at most kLogBurst per
 * kLogWindowUsec; the others are counted, and their number is said once the window ends.
 *
 * Invariants: every pending entry owns one delegated cache and one outstanding agent_core
 * request; answers given to net-snmp are strictly greater than the query for GET-NEXT and lie
 * inside the subtree; net-snmp's fds are re-read after every call into the library, so a
 * socket it closed is never left registered with the loop under a number another owner reuses.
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

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "agent_core.h"
#include "serkad_host.h"
#include "snmp_agent_stats.h"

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

namespace {

namespace agent = serkad::agent;

constexpr const char *kAppName = "serkad";
constexpr size_t kMaxConfLine = STRINGMAX - 1; /* net-snmp cuts a line there */
constexpr size_t kMaxConfBytes = 1 << 20;
constexpr uint64_t kLogBurst = 20;
constexpr uint64_t kLogWindowUsec = 60 * 1000000ull;

struct Pending {
    agent::RequestId id = 0;
    netsnmp_delegated_cache *cache = nullptr;
    std::vector<netsnmp_request_info *> reqs; /* in the order of the agent_core varbinds */
    std::vector<uint32_t> rows;               /* GETBULK: rows of each request's walk */
    bool bulk = false;
    bool get = false;
};

/* Shared between a submit() and its completion, which may run inside submit(): inside it the
 * results answer the call's varbinds at once, after it those of its Pending. Rounds are
 * pooled (the completion holds a plain pointer), so an answer at once allocates none. */
struct Round {
    bool in_submit = true;
    bool done = false;
    bool get = false;
    bool bulk = false;
    netsnmp_agent_request_info *reqinfo = nullptr;             /* in submit */
    const std::vector<netsnmp_request_info *> *reqs = nullptr; /* in submit */
    const std::vector<uint32_t> *rows = nullptr;               /* in submit */
    Pending *pending = nullptr;                                /* set once the round is held */
};

struct State {
    bool running = false;
    bool master = true;
    std::string agentx_socket;
    std::function<void(bool)> on_agentx;
    bool agentx_connected = false;
    netsnmp_callback packet_handler = nullptr; /* net-snmp's, wrapped by on_packet */
    std::string log_partial;                   /* net-snmp log text before its newline */
    uint64_t log_window_start = 0;             /* host clock */
    uint64_t log_window_lines = 0;             /* lines logged in the window */
    uint64_t log_window_held = 0;              /* lines held back in the window */
    netsnmp_handler_registration *reg = nullptr;
    std::map<agent::RequestId, std::unique_ptr<Pending>> pending;
    std::vector<std::unique_ptr<Round>> rounds; /* every round made; free ones below */
    std::vector<Round *> free_rounds;
    /* Scratch of one handler call (net-snmp never calls the handler from inside it). */
    std::vector<netsnmp_request_info *> call_reqs;
    std::vector<agent::Oid> call_oids;
    std::vector<uint32_t> call_rows;
    std::set<int> fds;          /* net-snmp fds joined to the loop */
    netsnmp_large_fd_set probe; /* scratch for snmp_select_info2 */
    bool probe_ready = false;
    Stats stats;
};

State g;

/* ---- OIDs ---- */

void to_agent_oid(const oid *name, size_t len, agent::Oid &out) {
    out.resize(len);
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<ns_oid_t>(name[i]);
}

bool inside_root(const agent::Oid &o) {
    auto root = agent::root_oid();
    return o.size() > root.size() && std::equal(root.begin(), root.end(), o.begin());
}

/* ---- net-snmp fds and the host loop ---- */

void on_snmp_fd(int fd, int, void *);

void sync_fds() {
    if (!g.probe_ready) return;
    int numfds = 0, block = 1;
    timeval tv{1, 0};
    NETSNMP_LARGE_FD_ZERO(&g.probe);
    snmp_select_info2(&numfds, &g.probe, &tv, &block);
    std::set<int> now;
    for (int fd = 0; fd < numfds; ++fd)
        if (NETSNMP_LARGE_FD_ISSET(fd, &g.probe)) now.insert(fd);
    for (int fd : g.fds)
        if (!now.count(fd)) serkad_loop_remove_fd(fd);
    for (int fd : now)
        if (!g.fds.count(fd)) serkad_loop_add_fd(fd, SERKAD_FD_READ, &on_snmp_fd, nullptr);
    g.fds = std::move(now);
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

/* ---- Answers ---- */

void set_value(netsnmp_variable_list *vb, const agent::VarResult &r) {
    switch (r.type) {
        case agent::VarType::Integer: {
            long v = r.integer;
            snmp_set_var_typed_value(vb, ASN_INTEGER, &v, sizeof v);
            break;
        }
        case agent::VarType::OctetString:
            snmp_set_var_typed_value(vb, ASN_OCTET_STR, r.octets.data(), r.octets.size());
            break;
        case agent::VarType::Counter64: {
            counter64 c{};
            c.high = static_cast<u_long>(r.counter64 >> 32);
            c.low = static_cast<u_long>(r.counter64 & 0xffffffffu);
            snmp_set_var_typed_value(vb, ASN_COUNTER64, &c, sizeof c);
            break;
        }
        default:
            break;
    }
}

bool is_value(agent::VarType t) {
    return t == agent::VarType::Integer || t == agent::VarType::OctetString ||
           t == agent::VarType::Counter64;
}

/* Leaves the varbind for the next subtree: net-snmp hands an ASN_NULL GET-NEXT varbind on. */
void pass_on(netsnmp_variable_list *vb) {
    snmp_set_var_typed_value(vb, ASN_NULL, nullptr, 0);
}

/* Fills a GET-NEXT varbind with its answer: true when it got a value; otherwise it is left
 * for the next subtree (or carries genErr). */
bool apply_next(netsnmp_agent_request_info *reqinfo, netsnmp_request_info *r,
                const agent::VarResult &res) {
    netsnmp_variable_list *vb = r->requestvb;
    if (res.type == agent::VarType::GenErr) {
        netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
        return false;
    }
    oid name[MAX_OID_LEN];
    const size_t len = std::min<size_t>(res.oid.size(), MAX_OID_LEN);
    std::copy_n(res.oid.begin(), len, name);
    bool increasing =
        len == res.oid.size() && snmp_oid_compare(name, len, vb->name, vb->name_length) > 0;
    if (!is_value(res.type) || !inside_root(res.oid) || !increasing) {
        pass_on(vb);
        return false;
    }
    snmp_set_var_objid(vb, name, len);
    set_value(vb, res);
    return true;
}

/* Fills the repetition slots of each GETBULK request from its walk's rows (rows[i] results
 * each, in turn). After each answer the request moves to its next slot, named after the
 * answer; a walk that ends leaves that slot to the next subtree. */
void apply_walks(netsnmp_agent_request_info *reqinfo,
                 const std::vector<netsnmp_request_info *> &reqs, const std::vector<uint32_t> &rows,
                 const std::vector<agent::VarResult> &results) {
    size_t at = 0;
    for (size_t i = 0; i < reqs.size(); ++i) {
        netsnmp_request_info *r = reqs[i];
        r->delegated = 0;
        const size_t end = at + rows[i];
        for (size_t k = at; k < end; ++k) {
            if (k >= results.size()) {
                netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
                break;
            }
            if (!apply_next(reqinfo, r, results[k])) break;
            netsnmp_variable_list *vb = r->requestvb;
            if (r->repeat <= 0 || !vb->next_variable) break;
            netsnmp_variable_list *next = vb->next_variable;
            snmp_set_var_objid(next, vb->name, vb->name_length);
            r->requestvb = next;
            r->repeat--;
            pass_on(next);
        }
        at = end;
    }
}

/* Fills the varbinds of a GET or GET-NEXT. */
void apply(netsnmp_agent_request_info *reqinfo, const std::vector<netsnmp_request_info *> &reqs,
           std::vector<agent::VarResult> &results, bool get) {
    for (size_t i = 0; i < reqs.size(); ++i) {
        netsnmp_request_info *r = reqs[i];
        netsnmp_variable_list *vb = r->requestvb;
        r->delegated = 0;
        if (i >= results.size()) {
            netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
            continue;
        }
        agent::VarResult &res = results[i];
        if (get) {
            if (is_value(res.type))
                set_value(vb, res);
            else if (res.type == agent::VarType::NoSuchInstance)
                netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
            else if (res.type == agent::VarType::GenErr)
                netsnmp_set_request_error(reqinfo, r, SNMP_ERR_GENERR);
            else
                netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHOBJECT);
            continue;
        }
        apply_next(reqinfo, r, res);
    }
}

Round *take_round() {
    if (g.free_rounds.empty()) {
        g.rounds.push_back(std::make_unique<Round>());
        return g.rounds.back().get();
    }
    Round *r = g.free_rounds.back();
    g.free_rounds.pop_back();
    *r = Round{};
    return r;
}

void give_round(Round *r) {
    g.free_rounds.push_back(r);
}

void answer_call(netsnmp_agent_request_info *reqinfo,
                 const std::vector<netsnmp_request_info *> &reqs, const std::vector<uint32_t> &rows,
                 std::vector<agent::VarResult> &results, bool get, bool bulk) {
    if (bulk)
        apply_walks(reqinfo, reqs, rows, results);
    else
        apply(reqinfo, reqs, results, get);
}

void on_complete(Round &round, std::vector<agent::VarResult> &results) {
    Pending *p = round.pending;
    give_round(&round);
    if (!p) return;
    auto it = g.pending.find(p->id);
    if (it == g.pending.end()) return;
    std::unique_ptr<Pending> own = std::move(it->second);
    g.pending.erase(it);
    g.stats.outstanding = g.pending.size();
    netsnmp_delegated_cache *c = netsnmp_handler_check_cache(own->cache);
    if (!c) { /* net-snmp no longer knows the PDU: nothing to fill */
        ++g.stats.stale;
        netsnmp_free_delegated_cache(own->cache);
        return;
    }
    answer_call(c->reqinfo, own->reqs, own->rows, results, own->get, own->bulk);
    netsnmp_free_delegated_cache(c);
}

/* Submits the call's varbinds as one request; answers them at once, or holds them until it
 * completes. */
void run(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
         netsnmp_agent_request_info *reqinfo, netsnmp_request_info *head,
         const std::vector<netsnmp_request_info *> &reqs, bool get, bool bulk) {
    if (reqs.empty()) return;
    std::vector<agent::Oid> &oids = g.call_oids;
    std::vector<uint32_t> &rows = g.call_rows;
    if (oids.size() < reqs.size()) oids.resize(reqs.size());
    rows.clear();
    for (size_t i = 0; i < reqs.size(); ++i) {
        netsnmp_request_info *r = reqs[i];
        to_agent_oid(r->requestvb->name, r->requestvb->name_length, oids[i]);
        if (bulk) rows.push_back(r->repeat > 0 ? static_cast<uint32_t>(r->repeat) + 1 : 1);
    }
    std::span<const agent::Oid> asked(oids.data(), reqs.size());
    Round *round = take_round();
    *round = Round{true, false, get, bulk, reqinfo, &reqs, &rows, nullptr};
    auto done = [round](agent::RequestId, std::vector<agent::VarResult> &&results) {
        round->done = true;
        if (round->in_submit)
            answer_call(round->reqinfo, *round->reqs, *round->rows, results, round->get,
                        round->bulk);
        else
            on_complete(*round, results);
    };
    agent::RequestId id =
        bulk ? agent::submit_walks(asked, rows, done)
             : agent::submit(get ? agent::PduKind::Get : agent::PduKind::GetNext, asked, done);
    round->in_submit = false;
    if (round->done) {
        give_round(round);
        return;
    }
    ++g.stats.held;
    auto p = std::make_unique<Pending>();
    p->id = id;
    p->reqs = reqs;
    p->rows = rows;
    p->bulk = bulk;
    p->get = get;
    for (netsnmp_request_info *r : p->reqs) r->delegated = REQUEST_IS_DELEGATED;
    p->cache = netsnmp_create_delegated_cache(handler, reginfo, reqinfo, head, nullptr);
    round->pending = p.get();
    g.pending[id] = std::move(p);
    g.stats.outstanding = g.pending.size();
}

int handle(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
           netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    ++g.stats.requests;
    std::vector<netsnmp_request_info *> &reqs = g.call_reqs;
    reqs.clear();
    for (netsnmp_request_info *r = requests; r; r = r->next)
        if (!r->processed) reqs.push_back(r);
    switch (reqinfo->mode) {
        case MODE_GET:
            /* A subagent's inclusive pre-pass of an AgentX GetNext arrives as MODE_GET; a
             * hold here would end the request as a GET. Leave it for the GET-NEXT pass. */
            if (reqinfo->asp && reqinfo->asp->pdu && reqinfo->asp->pdu->command != SNMP_MSG_GET)
                return SNMP_ERR_NOERROR;
            run(handler, reginfo, reqinfo, requests, reqs, true, false);
            break;
        case MODE_GETNEXT:
            run(handler, reginfo, reqinfo, requests, reqs, false, false);
            break;
        case MODE_GETBULK:
            run(handler, reginfo, reqinfo, requests, reqs, false, true);
            break;
        default:
            for (netsnmp_request_info *r : reqs)
                netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOTWRITABLE);
            break;
    }
    return SNMP_ERR_NOERROR;
}

/* SETs are refused before net-snmp queues them: a queued SET stalls every later request
 * behind a held answer. */
int reject_set(int, int, void *serverarg, void *) {
    auto *vp = static_cast<view_parameters *>(serverarg);
    if (vp && vp->pdu && vp->pdu->command == SNMP_MSG_SET) {
        vp->errorcode = VACM_NOACCESS;
        ++g.stats.sets_refused;
    }
    return SNMP_ERR_NOERROR;
}

/* Answers a SET at once with an error: noAccess (SNMPv2c, SNMPv3) or noSuchName (SNMPv1, its
 * equivalent), the first varbind named. A manager that may not even read gets what net-snmp
 * gives it: no answer over v1 and v2c or for an unknown context, authorizationError over v3. */
void answer_set(netsnmp_session *session, netsnmp_pdu *pdu) {
    ++g.stats.sets_refused;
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

/* Ends the log window once it has passed, saying how many lines it held back. */
void roll_log_window(uint64_t now) {
    if (now - g.log_window_start < kLogWindowUsec) return;
    if (g.log_window_held)
        serkad_log(SERKAD_LOG_WARNING, "net-snmp: %llu log lines in the last %llu s not shown",
                   static_cast<unsigned long long>(g.log_window_held),
                   static_cast<unsigned long long>(kLogWindowUsec / 1000000));
    g.log_window_start = now;
    g.log_window_lines = 0;
    g.log_window_held = 0;
}

/* net-snmp's log lines into the daemon's log, one line each (net-snmp may write a line in
 * parts), at most kLogBurst per window. */
int on_netsnmp_log(int, int, void *serverarg, void *) {
    auto *m = static_cast<snmp_log_message *>(serverarg);
    if (!m || !m->msg) return 0;
    g.log_partial += m->msg;
    for (size_t nl; (nl = g.log_partial.find('\n')) != std::string::npos;) {
        std::string line = g.log_partial.substr(0, nl);
        g.log_partial.erase(0, nl + 1);
        if (line.empty()) continue;
        ++g.stats.log_lines;
        roll_log_window(serkad_clock_now_usec());
        if (g.log_window_lines < kLogBurst) {
            ++g.log_window_lines;
            serkad_log(m->priority, "net-snmp: %s", line.c_str());
        } else {
            ++g.log_window_held;
            ++g.stats.log_lines_held;
        }
    }
    return 0;
}

void flush_netsnmp_log() {
    if (!g.log_partial.empty()) serkad_log(SERKAD_LOG_INFO, "net-snmp: %s", g.log_partial.c_str());
    g.log_partial.clear();
}

constexpr int kAgentxRetrySeconds = 5;

/* AgentX connection opened (SNMPD_CALLBACK_INDEX_START) or closed (..._STOP). */
int on_agentx_session(int, int minor, void *, void *) {
    const bool up = minor == SNMPD_CALLBACK_INDEX_START;
    if (up == g.agentx_connected) return 0;
    g.agentx_connected = up;
    if (up)
        serkad_log(SERKAD_LOG_INFO, "AgentX: connected to the master at %s",
                   g.agentx_socket.c_str());
    else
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

void register_tables_in_sysor() {
    auto root = agent::root_oid();
    std::set<uint32_t> tables;
    for (const agent::ObjectInfo &o : agent::registered_objects())
        if (o.oid.size() > root.size()) tables.insert(static_cast<uint32_t>(o.oid[root.size()]));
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

/* Lines whose settings the daemon owns: the listeners (UDP only, from --listen), the AgentX
 * role and socket (--agentx), SMUX (off), where state is written (the runtime directory) and
 * the handlers of its subtree (another one there, such as bulk_to_next, breaks held answers). */
constexpr const char *kRefusedTokens[] = {"agentaddress", "master",     "agentxsocket",
                                          "smuxsocket",   "smuxpeer",   "persistentdir",
                                          "agentxperms",  "clientaddr", "injecthandler"};

bool refused_token(std::string token) {
    for (char &ch : token) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return std::find(std::begin(kRefusedTokens), std::end(kRefusedTokens), token) !=
           std::end(kRefusedTokens);
}

/* The words of a setting's arguments as net-snmp reads them: blank-separated, a word that
 * starts with a quote runs to the matching quote. */
std::vector<std::string> arg_words(std::string_view rest) {
    std::vector<std::string> words;
    size_t i = 0;
    for (;;) {
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        if (i >= rest.size()) return words;
        std::string w;
        if (rest[i] == '"' || rest[i] == '\'') {
            const char quote = rest[i++];
            while (i < rest.size() && rest[i] != quote) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                w += rest[i++];
            }
            if (i < rest.size()) ++i;
        } else {
            while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i])))
                w += rest[i++];
        }
        words.push_back(std::move(w));
    }
}

/* Arguments net-snmp's parsers read past the end of, and crash: none at all (most settings),
 * createUser naming an authentication protocol without a pass phrase, a trap sink's options
 * without a host after them. */
std::string check_args(std::string token, std::string_view rest) {
    const std::string given = token;
    for (char &ch : token) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::vector<std::string> w = arg_words(rest);
    if (w.empty()) return "'" + given + "' needs a value";
    if (token == "createuser") {
        size_t user = w.size() >= 2 && w[0] == "-e" ? 2 : 0;
        if (w.size() == user + 2)
            return "createUser: the authentication protocol '" + w[user + 1] +
                   "' needs a pass phrase";
    } else if (token == "trapsink" || token == "trap2sink" || token == "informsink") {
        size_t i = 0;
        while (i < w.size() && !w[i].empty() && w[i][0] == '-')
            i += w[i] == "-profile" || w[i] == "-name" || w[i] == "-tag" || w[i] == "-s" ? 2 : 1;
        if (i >= w.size()) return "'" + given + "' needs a HOST after its options";
    }
    return {};
}

}  // namespace

std::string read_conf_file(const std::string &path, std::vector<std::string> *lines) {
    /* Only a regular file of bounded size: a directory reads as empty, a device never ends. */
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "--snmp-conf " + path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "--snmp-conf " + path + ": not a regular file";
    if (st.st_size > static_cast<off_t>(kMaxConfBytes))
        return "--snmp-conf " + path + ": larger than " + std::to_string(kMaxConfBytes) + " bytes";
    std::ifstream in(path);
    if (!in) return "--snmp-conf " + path + ": " + std::strerror(errno);
    std::string line;
    size_t lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        const std::string where = path + ":" + std::to_string(lineno) + ": ";
        if (line.size() > kMaxConfLine)
            return where + "line longer than " + std::to_string(kMaxConfLine) + " bytes";
        /* net-snmp reads a line up to its first NUL byte: what follows would go unchecked. */
        if (line.find('\0') != std::string::npos) return where + "NUL byte in the line";
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        size_t e = line.find_last_not_of(" \t\r");
        std::string text = line.substr(b, e - b + 1);
        /* net-snmp splits a line at blanks and '=', and a first word "[type]" names the
         * handlers that the next word is looked up in. */
        constexpr const char *kDelims = " \t=";
        size_t t0 = text.find_first_not_of(kDelims);
        if (t0 == std::string::npos) return where + "no setting on the line";
        size_t end = text.find_first_of(kDelims, t0);
        std::string token = text.substr(t0, end - t0);
        if (token.front() == '[') {
            size_t t1 = text.find_first_not_of(kDelims, t0 + token.size());
            if (token.size() < 3 || token.back() != ']' || t1 == std::string::npos)
                return where + "'" + token + "' must be [TYPE] followed by a setting";
            end = text.find_first_of(kDelims, t1);
            token = text.substr(t1, end - t1);
        }
        if (refused_token(token))
            return where + "'" + token +
                   "' is serkad's own setting (--listen, --agentx, the runtime directory, its "
                   "handlers)";
        if (std::string e = check_args(token, end == std::string::npos
                                                  ? std::string_view()
                                                  : std::string_view(text).substr(end + 1));
            !e.empty())
            return where + e;
        if (lines) lines->push_back(std::move(text));
    }
    if (in.bad()) return "--snmp-conf " + path + ": cannot be read";
    return {};
}

std::string check_listen(const std::string &listen) {
    std::string rest;
    if (listen.rfind("udp:", 0) == 0)
        rest = listen.substr(4);
    else if (listen.rfind("udp6:", 0) == 0)
        rest = listen.substr(5);
    else
        return "--listen '" + listen +
               "': only UDP listeners are served (udp:ADDRESS:PORT or udp6:[ADDRESS]:PORT)";
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size())
        return "--listen '" + listen + "': expected udp:ADDRESS:PORT";
    std::string port = rest.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoul(port) > 65535)
        return "--listen '" + listen + "': bad port '" + port + "'";
    std::string host = rest.substr(0, colon);
    for (char ch : host)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == ':' || ch == '[' ||
              ch == ']' || ch == '-'))
            return "--listen '" + listen + "': bad address '" + host + "'";
    return {};
}

std::string check_community(const std::string &community) {
    if (community.empty() || community.size() > 255)
        return "--community must have 1 to 255 characters";
    for (unsigned char ch : community)
        if (ch < 0x21 || ch > 0x7e || ch == '"' || ch == '\'' || ch == '#' || ch == '\\')
            return "--community may hold only printable characters without blanks, quotes, "
                   "'#' or '\\'";
    return {};
}

std::string community_source(const std::string &listen) {
    bool v6 = listen.rfind("udp6:", 0) == 0;
    std::string rest = listen.substr(v6 ? 5 : 4);
    std::string host = rest.substr(0, rest.rfind(':'));
    if (!host.empty() && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || host == "0.0.0.0" || host == "::") return v6 ? "::1" : "127.0.0.1";
    return host;
}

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
    std::string dir = config.rundir + "/snmp";
    /* cert_indexes made here keeps net-snmp from announcing that it created it. */
    if (!make_private_dir(dir, error) || !make_private_dir(dir + "/cert_indexes", error))
        return false;

    /* No MIB files, no configuration files, no persistent state outside the runtime dir. */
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
    g.log_window_start = serkad_clock_now_usec();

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
    if (!g.master) {
        g.agentx_socket = config.agentx_socket;
        g.on_agentx = config.on_agentx;
        g.agentx_connected = false;
        snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START,
                               &on_agentx_session, nullptr);
        snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_STOP,
                               &on_agentx_session, nullptr);
    }
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_ACM_CHECK_INITIAL, &reject_set,
                           nullptr);
    if (!config.snmp_conf.empty()) {
        std::vector<std::string> lines;
        if (std::string e = read_conf_file(config.snmp_conf, &lines); !e.empty()) {
            *error = e;
            snmp_shutdown(kAppName);
            return false;
        }
        for (const std::string &l : lines) config_line(l);
    }

    auto root = agent::root_oid();
    std::vector<oid> root_oid(root.begin(), root.end());
    g.reg = netsnmp_create_handler_registration("qirFirewallMIB", &handle, root_oid.data(),
                                                root_oid.size(),
                                                HANDLER_CAN_RONLY | HANDLER_CAN_GETBULK);
    if (!g.reg || netsnmp_register_handler(g.reg) != MIB_REGISTERED_OK) {
        g.reg = nullptr; /* freed by net-snmp on failure */
        *error = "cannot register the firewall subtree with the SNMP agent";
        snmp_shutdown(kAppName);
        return false;
    }
    if (!register_agent_stats(error)) {
        snmp_shutdown(kAppName);
        return false;
    }

    register_tables_in_sysor();

    init_snmp(kAppName);
    if (g.master && init_master_agent() != 0) {
        *error = "cannot listen on " + config.listen;
        snmp_shutdown(kAppName);
        flush_netsnmp_log();
        return false;
    }
    if (g.master) {
        if (!main_session || !main_session->callback) {
            *error = "no SNMP listener on " + config.listen;
            snmp_shutdown(kAppName);
            return false;
        }
        g.packet_handler = main_session->callback;
        main_session->callback = &on_packet;
    } else if (!g.agentx_connected) {
        serkad_log(SERKAD_LOG_WARNING, "AgentX: no master at %s yet; retrying every %d s",
                   config.agentx_socket.c_str(), kAgentxRetrySeconds);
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
    roll_log_window(serkad_clock_now_usec());
    snmp_timeout();
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
    sync_fds();
}

void stop() {
    if (!g.running) return;
    for (auto &[id, p] : g.pending) {
        agent::cancel(id);
        netsnmp_free_delegated_cache(p->cache);
    }
    g.pending.clear();
    g.free_rounds.clear();
    g.rounds.clear();
    g.stats.outstanding = 0;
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
    Stats s = g.stats;
    if (g.running) {
        s.malformed = snmp_get_statistic(STAT_SNMPINASNPARSEERRS);
        s.bad_versions = snmp_get_statistic(STAT_SNMPINBADVERSIONS);
    }
    return s;
}

}  // namespace serkad::snmp
