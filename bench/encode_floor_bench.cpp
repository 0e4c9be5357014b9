// The encoding floor of a warm walk: what answering a GETBULK of 50 counter-table rows costs
// when nothing but BER and the socket work is done. A hand-written encoder writes each
// varbind (the row's OID, a Counter64) into a response PDU; one UDP round trip over loopback
// per PDU (request in, response out, both ends in this process) stands for the agent's
// receive and send. Reported per varbind; bench/run_bench.py sets serkad's warm walk beside it.
//
// - BM_EncodeVarbinds: the encoder alone, 50 varbinds a PDU.
// - BM_EncodeFloor: the encoder plus one round trip per PDU.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kRows = 50;
constexpr uint32_t kEntry[] = {1, 3, 6, 1, 4, 1, 32473, 7, 2, 1};

/* Writes backwards from the end of a buffer, as BER lengths are known only after the body. */
struct Writer {
    uint8_t *end;
    uint8_t *at;
    void byte(uint8_t b) { *--at = b; }
    void bytes(const void *p, size_t n) {
        at -= n;
        memcpy(at, p, n);
    }
    void length(size_t n) {
        if (n < 128) {
            byte(static_cast<uint8_t>(n));
            return;
        }
        int k = 0;
        for (; n; n >>= 8, ++k) byte(static_cast<uint8_t>(n));
        byte(static_cast<uint8_t>(0x80 | k));
    }
    void header(uint8_t tag, const uint8_t *body_end) {
        length(static_cast<size_t>(body_end - at));
        byte(tag);
    }
    void unsigned_body(uint64_t v) {
        do {
            byte(static_cast<uint8_t>(v));
            v >>= 8;
        } while (v);
        if (*at & 0x80) byte(0);
    }
    void integer(uint8_t tag, uint64_t v) {
        uint8_t *e = at;
        unsigned_body(v);
        header(tag, e);
    }
    void subid(uint32_t v) {
        byte(static_cast<uint8_t>(v & 0x7f));
        for (v >>= 7; v; v >>= 7) byte(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    }
};

/* Row k of a generated router: filter "bench-NNNNNN", counter "c-NNNN", type 2. */
void row_oid(int k, uint32_t column, uint32_t *oid, size_t *len) {
    char f[32], c[32];
    snprintf(f, sizeof f, "bench-%06d", k / 20);
    snprintf(c, sizeof c, "c-%04d", k % 20);
    size_t n = 0;
    for (uint32_t s : kEntry) oid[n++] = s;
    oid[n++] = column;
    oid[n++] = static_cast<uint32_t>(strlen(f));
    for (const char *p = f; *p; ++p) oid[n++] = static_cast<uint8_t>(*p);
    oid[n++] = static_cast<uint32_t>(strlen(c));
    for (const char *p = c; *p; ++p) oid[n++] = static_cast<uint8_t>(*p);
    oid[n++] = 2;
    *len = n;
}

struct Rows {
    uint32_t oid[kRows][48];
    size_t len[kRows];
    uint64_t count[kRows];
    Rows() {
        for (int k = 0; k < kRows; ++k) {
            row_oid(1000 + k, 4, oid[k], &len[k]);
            count[k] = 0x123456789ull + static_cast<uint64_t>(k) * 977;
        }
    }
};

/* A GetResponse of the rows, SNMPv2c community "public"; returns the message's length. */
size_t encode_response(const Rows &rows, uint32_t reqid, uint8_t *buf, size_t size) {
    Writer w{buf + size, buf + size};
    uint8_t *list_end = w.at;
    for (int k = kRows - 1; k >= 0; --k) {
        uint8_t *vb_end = w.at;
        w.integer(0x46, rows.count[k]);
        uint8_t *oid_end = w.at;
        const uint32_t *o = rows.oid[k];
        for (size_t i = rows.len[k]; i-- > 2;) w.subid(o[i]);
        w.byte(static_cast<uint8_t>(o[0] * 40 + o[1]));
        w.header(0x06, oid_end);
        w.header(0x30, vb_end);
    }
    w.header(0x30, list_end);
    w.integer(0x02, 0);  // error index
    w.integer(0x02, 0);  // error status
    w.integer(0x02, reqid);
    w.header(0xa2, buf + size);
    uint8_t *pdu = w.at;
    w.bytes("public", 6);
    w.header(0x04, pdu);
    w.integer(0x02, 1);  // version 2c
    w.header(0x30, buf + size);
    size_t n = static_cast<size_t>(buf + size - w.at);
    memmove(buf, w.at, n);
    return n;
}

void BM_EncodeVarbinds(benchmark::State &state) {
    Rows rows;
    std::array<uint8_t, 4096> buf{};
    uint32_t reqid = 1;
    for (auto _ : state) {
        size_t n = encode_response(rows, reqid++, buf.data(), buf.size());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.counters["per_varbind"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodeVarbinds);

int bound_socket(sockaddr_in *addr) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr->sin_port = 0;
    socklen_t len = sizeof *addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

void BM_EncodeFloor(benchmark::State &state) {
    sockaddr_in agent_addr{}, client_addr{};
    int agent = bound_socket(&agent_addr);
    int client = bound_socket(&client_addr);
    if (agent < 0 || client < 0) {
        state.SkipWithError("no loopback socket");
        return;
    }
    Rows rows;
    std::array<uint8_t, 4096> buf{};
    std::array<uint8_t, 4096> in{};
    /* A GETBULK request of the size snmpbulkwalk sends. */
    std::array<uint8_t, 64> request{};
    for (auto _ : state) {
        sendto(client, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&agent_addr),
               sizeof agent_addr);
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t got =
            recvfrom(agent, in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
        benchmark::DoNotOptimize(got);
        size_t n = encode_response(rows, static_cast<uint32_t>(in[0]), buf.data(), buf.size());
        sendto(agent, buf.data(), n, 0, reinterpret_cast<sockaddr *>(&from), flen);
        got = recv(client, in.data(), in.size(), 0);
        benchmark::DoNotOptimize(got);
    }
    close(agent);
    close(client);
    state.counters["per_varbind"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodeFloor);

}  // namespace
