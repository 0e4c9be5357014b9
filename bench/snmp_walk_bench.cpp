/*
 * snmp_walk_bench.cpp: whole walks of the counter table over real SNMP.
 *
 * Starts serkad (loopback, a free port, a private runtime directory) on a generated router of
 * 200 filters with 10 counters each (2,000 rows, 10,000 values in the counter table) and walks
 * the table with GETBULK through net-snmp's client library, as a poller would. Two daemons:
 * one whose cache lifetime outlasts the run (every answer from the cache), and one with a
 * lifetime of 1 s and a forwarding-engine latency of 0 (every packet and byte count is a held
 * answer, resumed on the next loop turn). Run by hand: ./build/default/bench/snmp_walk_bench
 */
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kFilters = 200;
constexpr int kCounters = 10;
const oid kCounterTable[] = {1, 3, 6, 1, 4, 1, 32473, 7, 2};

int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("no free UDP port");
    close(fd);
    return ntohs(a.sin_port);
}

std::string write_profile(const std::filesystem::path &dir) {
    std::string path = (dir / "router.json").string();
    std::ofstream out(path);
    out << "{\"platform\": {\"model\": 1000}, \"engine\": {\"latency_ms\": 0}, \"filters\": [";
    for (int f = 0; f < kFilters; ++f) {
        out << (f ? "," : "") << "{\"name\": \"bench-filter-" << f << "\", \"index\": " << f + 1
            << ", \"counters\": [";
        for (int c = 0; c < kCounters; ++c)
            out << (c ? "," : "") << "{\"name\": \"counter-" << c
                << "\", \"type\": \"counter\", \"local\": {\"packets\": " << f * 100 + c
                << ", \"bytes\": " << f * 10000 + c << ", \"pps\": 10, \"bps\": 1000}}";
        out << "]}";
    }
    out << "]}\n";
    return path;
}

/* One serkad child; ended with SIGTERM when the benchmark process exits. */
struct Daemon {
    pid_t pid = -1;
    int port = 0;
    std::filesystem::path dir;
    netsnmp_session *session = nullptr;

    explicit Daemon(const char *cache_lifetime) {
        char tmpl[] = "/tmp/serkad-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        std::string profile = write_profile(dir);
        port = free_udp_port();
        std::string listen = "udp:127.0.0.1:" + std::to_string(port);
        std::string rundir = (dir / "run").string();
        pid = fork();
        if (pid == 0) {
            if (!freopen("/dev/null", "w", stderr)) _exit(127);
            execl(TARVO_SERKAD, TARVO_SERKAD, "--router", profile.c_str(), "--listen",
                  listen.c_str(), "--rundir", rundir.c_str(), "--cache-lifetime", cache_lifetime,
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        netsnmp_session s;
        snmp_sess_init(&s);
        s.version = SNMP_VERSION_2c;
        std::string peer = "127.0.0.1:" + std::to_string(port);
        s.peername = const_cast<char *>(peer.c_str());
        s.community = reinterpret_cast<u_char *>(const_cast<char *>("public"));
        s.community_len = 6;
        s.timeout = 5000000;
        s.retries = 0;
        session = snmp_open(&s);
        if (!session) throw std::runtime_error("snmp_open");
        /* Served once the whole router is learnt: a walk returns every value. */
        for (int i = 0; i < 300; ++i) {
            if (walk(25) == kFilters * kCounters * 5) return;
            usleep(100000);
        }
        throw std::runtime_error("serkad did not serve the generated router");
    }

    ~Daemon() {
        if (session) snmp_close(session);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    /* Values of the counter table, walked with GETBULK of `reps` repetitions. */
    size_t walk(long reps) {
        std::vector<oid> name(std::begin(kCounterTable), std::end(kCounterTable));
        size_t values = 0;
        for (;;) {
            netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GETBULK);
            pdu->non_repeaters = 0;
            pdu->max_repetitions = reps;
            snmp_add_null_var(pdu, name.data(), name.size());
            netsnmp_pdu *resp = nullptr;
            if (snmp_synch_response(session, pdu, &resp) != STAT_SUCCESS || !resp) return 0;
            bool done = resp->errstat != SNMP_ERR_NOERROR || !resp->variables;
            for (netsnmp_variable_list *v = resp->variables; v && !done; v = v->next_variable) {
                if (v->type == SNMP_ENDOFMIBVIEW || v->name_length < std::size(kCounterTable) ||
                    snmp_oid_compare(v->name, std::size(kCounterTable), kCounterTable,
                                     std::size(kCounterTable)) != 0) {
                    done = true;
                    break;
                }
                ++values;
                name.assign(v->name, v->name + v->name_length);
            }
            snmp_free_pdu(resp);
            if (done) return values;
        }
    }
};

/* The client library: no MIB files, its state in a directory of its own. */
void init_client() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("MIBS", "", 1);
    std::filesystem::create_directories("/tmp/serkad-bench-client/cert_indexes");
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR,
                          "/tmp/serkad-bench-client");
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    init_snmp("snmp_walk_bench");
}

Daemon &cached() {
    static Daemon d("86400");
    return d;
}

Daemon &held() {
    static Daemon d("1");
    return d;
}

/* With `stale`, every walk starts after the cache lifetime: each count is read again. */
void walk_bench(benchmark::State &state, Daemon &d, bool stale = false) {
    const long reps = state.range(0);
    size_t values = 0;
    for (auto _ : state) {
        if (stale) {
            state.PauseTiming();
            usleep(1100000);
            state.ResumeTiming();
        }
        values = d.walk(reps);
        if (values != kFilters * kCounters * 5) state.SkipWithError("incomplete walk");
    }
    state.counters["values"] = static_cast<double>(values);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values));
}

void BM_CounterTableWalkCached(benchmark::State &state) {
    init_client();
    walk_bench(state, cached());
}
BENCHMARK(BM_CounterTableWalkCached)
    ->Arg(10)
    ->Arg(25)
    ->Arg(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CounterTableWalkHeld(benchmark::State &state) {
    init_client();
    walk_bench(state, held(), true);
}
BENCHMARK(BM_CounterTableWalkHeld)
    ->Arg(25)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
