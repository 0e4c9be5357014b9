#!/usr/bin/env python3
"""make bench: the in-process benchmarks, then serkad against two net-snmp peers over real SNMP.

  run_bench.py BUILD_DIR [--rows N] [--rounds R] [--sizes A,B,..] [--skip-inprocess] [--out DIR]

1. Every Google Benchmark executable of BUILD_DIR/bench (not snmp_walk_bench, which needs a
   long time of its own), briefly.
2. Warm bulk walk of the counter table (GETBULK, 50 repetitions, N rows, default 100,000) on
   serkad (cache lifetime beyond the run, engine latency 0, one walk first to fill the cache)
   and on the peers bench/peer_agent container and raw, in interleaved rounds: agent CPU from
   /proc/PID/schedstat and allocation calls (bench/malloc_count.so) per varbind, and ratios.
3. The same per size (--sizes, default 1000,10000,100000) for the plot: CPU per varbind and RSS
   growth per counter of each agent; performance.png when gnuplot is installed.
4. Cold walk of 1,000 rows at engine latency 1 and 10 ms (cache lifetime 1 s, every row stale),
   against the ideal: the GETBULK PDUs that find stale rows x latency (and all PDUs x latency).
5. Start-up to every row visible at 1M counters, with RSS (bench/startup.py).
6. Random single-varbind GETNEXT at 1k and 1M counters: agent CPU per request.
7. The kernel firewall backend in a network namespace of its own (bench/nft_bench.py, as
   root): start-up against `nft -j list counters`, warm walk against the simulated router,
   GETs of counts read from the kernel by name.
"""
import argparse
import glob
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import startup  # noqa: E402

TABLE = "1.3.6.1.4.1.32473.7.2"
ENTRY = [1, 3, 6, 1, 4, 1, 32473, 7, 2, 1]


def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def rss_kb(pid):
    return startup.proc_kb(pid, "VmRSS")


RUNNING = []  # agents to stop when the run ends early


class Agent:
    """serkad or a peer, started with the allocation counter preloaded."""

    def __init__(self, build, kind, counters, tmp, latency_ms=0, cache_lifetime=86400):
        self.kind = kind
        self.dir = tempfile.mkdtemp(dir=tmp)
        self.port = startup.free_port()
        self.count_file = os.path.join(self.dir, "mallocs")
        env = dict(os.environ, MALLOC_COUNT_FILE=self.count_file,
                   LD_PRELOAD=os.path.join(build, "bench", "libmalloc_count.so"))
        if kind == "serkad":
            profile = os.path.join(self.dir, "router.json")
            subprocess.run([sys.executable, os.path.join(HERE, "gen_profile.py"), str(counters),
                            "--latency-ms", str(latency_ms), "-o", profile], check=True)
            cmd = [os.path.join(build, "host", "serkad"), "--router", profile, "--listen",
                   "udp:127.0.0.1:%d" % self.port, "--rundir", self.dir,
                   "--cache-lifetime", str(cache_lifetime)]
        else:
            cmd = [os.path.join(build, "bench", "peer_agent"), kind, str(self.port),
                   str(counters), "20", self.dir]
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, bufsize=0)
        RUNNING.append(self)
        for line in self.proc.stderr:
            if b"serving" in line:
                break
        else:
            raise SystemExit("%s did not start" % kind)
        subprocess.Popen(["cat"], stdin=self.proc.stderr, stdout=subprocess.DEVNULL)

    def mallocs(self):
        with open(self.count_file, "rb") as f:
            return struct.unpack("<Q", f.read(8))[0]

    def walk(self):
        """One bulk walk: (varbinds, seconds, agent CPU ns, allocation calls)."""
        c0, m0, t0 = cpu_ns(self.proc.pid), self.mallocs(), time.monotonic()
        r = subprocess.run(["snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Cr50", "-t", "30",
                            "127.0.0.1:%d" % self.port, TABLE], capture_output=True, text=True)
        t1 = time.monotonic()
        n = sum(1 for line in r.stdout.splitlines() if line.startswith("."))
        return n, t1 - t0, cpu_ns(self.proc.pid) - c0, self.mallocs() - m0

    def stop(self):
        if self in RUNNING:
            RUNNING.remove(self)
        self.proc.terminate()
        self.proc.wait()


# ---- a minimal SNMPv2c GETNEXT client (random rows, one varbind a request) ----

def ber_len(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, body):
    return bytes([tag]) + ber_len(len(body)) + body


def ber_int(v):
    return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def ber_oid(parts):
    out = bytearray([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(reversed(chunk))
    return tlv(0x06, bytes(out))


def getnext_packet(reqid, oid):
    vb = tlv(0x30, tlv(0x30, ber_oid(oid) + b"\x05\x00"))
    pdu = tlv(0xA1, ber_int(reqid) + ber_int(0) + ber_int(0) + vb)
    return tlv(0x30, ber_int(1) + tlv(0x04, b"public") + pdu)


def row_oid(column, k, per_filter=20):
    f, c = "bench-%06d" % (k // per_filter), "c-%04d" % (k % per_filter)
    return ENTRY + [column, len(f)] + list(f.encode()) + [len(c)] + list(c.encode()) + [2]


def random_getnext(agent, counters, requests, seed=1):
    rnd = random.Random(seed)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(30)
    c0 = cpu_ns(agent.proc.pid)
    for i in range(requests):
        s.sendto(getnext_packet(i + 1, row_oid(rnd.choice((4, 5, 7)), rnd.randrange(counters))),
                 ("127.0.0.1", agent.port))
        s.recv(65536)
    s.close()
    return (cpu_ns(agent.proc.pid) - c0) / requests


# ---- the parts ----

def inprocess(build):
    for exe in sorted(glob.glob(os.path.join(build, "bench", "*_bench"))):
        if os.path.basename(exe) == "snmp_walk_bench":
            continue
        print("\n== %s" % os.path.basename(exe), flush=True)
        subprocess.run([exe, "--benchmark_min_time=0.05"], check=False)


def warm(build, rows, rounds, tmp):
    agents = {k: Agent(build, k, rows, tmp) for k in ("serkad", "container", "raw")}
    try:
        for a in agents.values():
            a.walk()  # fills serkad's cache
        sums = {k: [0, 0, 0] for k in agents}
        for _ in range(rounds):
            for k, a in agents.items():
                n, _, cpu, mallocs = a.walk()
                sums[k][0] += n
                sums[k][1] += cpu
                sums[k][2] += mallocs
        growth = {k: rss_kb(a.proc.pid) for k, a in agents.items()}
    finally:
        for a in agents.values():
            a.stop()
    out = {}
    for k, (n, cpu, mallocs) in sums.items():
        out[k] = {"varbinds": n / rounds, "us_per_varbind": cpu / 1000 / max(n, 1),
                  "mallocs_per_varbind": mallocs / max(n, 1), "rss_kb": growth[k]}
    return out


def empty_rss(build, tmp):
    out = {}
    for k in ("serkad", "container", "raw"):
        a = Agent(build, k, 1, tmp)
        out[k] = rss_kb(a.proc.pid)
        a.stop()
    return out


def cold(build, latency_ms, tmp, rounds=2):
    a = Agent(build, "serkad", 1000, tmp, latency_ms=latency_ms, cache_lifetime=1)
    try:
        best = None
        for _ in range(rounds):
            time.sleep(1.2)  # every cached value stale
            n, secs, _, _ = a.walk()
            best = secs if best is None else min(best, secs)
    finally:
        a.stop()
    pdus = n // 50 + 1
    # Only the PDUs of the packet column find their rows stale: the byte column follows within
    # the cache lifetime, and the name and type columns read nothing.
    stale = -(-(n // 5) // 50)
    return {"varbinds": n, "seconds": best, "pdus": pdus, "stale_pdus": stale,
            "ideal_all": pdus * latency_ms / 1000, "ideal": stale * latency_ms / 1000}


def getnext_cpu(build, counters, tmp, requests=3000):
    a = Agent(build, "serkad", counters, tmp)
    try:
        random_getnext(a, counters, 500, seed=2)  # warms the cache and the process
        return random_getnext(a, counters, requests) / 1000
    finally:
        a.stop()


def plot(results, sizes, out_dir):
    data = os.path.join(out_dir, "performance.dat")
    with open(data, "w") as f:
        f.write("# rows serkad_us container_us raw_us serkad_B container_B raw_B\n")
        for n in sizes:
            r = results["sizes"][str(n)]
            f.write("%d %s %s\n" % (n, " ".join("%.3f" % r[k]["us_per_varbind"]
                                                for k in ("serkad", "container", "raw")),
                                    " ".join("%.0f" % r[k]["bytes_per_counter"]
                                             for k in ("serkad", "container", "raw"))))
    png = os.path.join(out_dir, "performance.png")
    script = """
set terminal png size 1000,420
set output '%s'
set multiplot layout 1,2
set logscale x
set xlabel 'rows (counters)'
set key below
set title 'warm bulk walk: agent CPU per varbind (us)'
plot '%s' u 1:2 w lp t 'serkad', '' u 1:3 w lp t 'net-snmp table\\_container', '' u 1:4 w lp t 'net-snmp raw handler'
set title 'RSS growth per counter (bytes)'
plot '%s' u 1:5 w lp t 'serkad', '' u 1:6 w lp t 'net-snmp table\\_container', '' u 1:7 w lp t 'net-snmp raw handler'
unset multiplot
""" % (png, data, data)
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        print("plot: %s" % png)
    except (OSError, subprocess.CalledProcessError):
        print("plot: gnuplot not installed; data in %s" % data)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        run()
    finally:
        for a in list(RUNNING):
            a.stop()


def run():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--skip-inprocess", action="store_true")
    ap.add_argument("--out", default=None, help="directory for results.json and the plot")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    out_dir = a.out or os.path.join(build, "bench")
    sizes = [int(s) for s in a.sizes.split(",") if s]
    results = {}
    if not a.skip_inprocess:
        inprocess(build)
    with tempfile.TemporaryDirectory(prefix="serkad-bench-") as tmp:
        print("\n== warm bulk walk, %d rows, %d interleaved rounds" % (a.rows, a.rounds))
        w = warm(build, a.rows, a.rounds, tmp)
        results["warm"] = w
        for k, r in w.items():
            print("%-10s %.3f us per varbind, %.2f allocation calls per varbind"
                  % (k, r["us_per_varbind"], r["mallocs_per_varbind"]))
        print("serkad agent CPU vs container %.2fx, vs raw %.2fx"
              % (w["serkad"]["us_per_varbind"] / w["container"]["us_per_varbind"],
                 w["serkad"]["us_per_varbind"] / w["raw"]["us_per_varbind"]))

        print("\n== per size (plot)")
        base = empty_rss(build, tmp)
        results["sizes"] = {}
        for n in sizes:
            r = warm(build, n, 1, tmp) if n != a.rows else w
            for k in r:
                r[k]["bytes_per_counter"] = (r[k]["rss_kb"] - base[k]) * 1024 / n
            results["sizes"][str(n)] = r
            print("%7d rows: " % n + "; ".join(
                "%s %.3f us/varbind %.0f B/counter"
                % (k, r[k]["us_per_varbind"], r[k]["bytes_per_counter"]) for k in r))
        plot(results, sizes, out_dir)

        print("\n== cold walk, 1,000 rows")
        results["cold"] = {}
        for lat in (1, 10):
            c = cold(build, lat, tmp)
            results["cold"][str(lat)] = c
            print("latency %2d ms: %.3f s for %d varbinds in %d GETBULK PDUs (%d with stale rows);"
                  " ideal %.2f s (%.2fx; all PDUs x latency: %.2f s)"
                  % (lat, c["seconds"], c["varbinds"], c["pdus"], c["stale_pdus"], c["ideal"],
                     c["seconds"] / c["ideal"], c["ideal_all"]))

        print("\n== start-up, 1M counters")
        m = startup.measure(build, 1000000, 20, tmp, status=False)
        results["startup_1m"] = m
        print("every row visible after %.2f s, RSS %d MiB, peak %d MiB"
              % (m["seconds"], m["rss_kb"] // 1024, m["hwm_kb"] // 1024))

        print("\n== random GETNEXT, agent CPU per request")
        g1k = getnext_cpu(build, 1000, tmp)
        g1m = getnext_cpu(build, 1000000, tmp)
        results["getnext"] = {"1k_us": g1k, "1m_us": g1m}
        print("1k %.1f us, 1M %.1f us: %.2fx" % (g1k, g1m, g1m / g1k))
    nft_out = os.path.join(out_dir, "nft_results.json")
    subprocess.run([sys.executable, os.path.join(HERE, "nft_bench.py"), build, "--out", nft_out],
                   check=False)
    if os.path.exists(nft_out):
        with open(nft_out) as f:
            results["nftables"] = json.load(f)
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    print("results: %s" % os.path.join(out_dir, "results.json"))


if __name__ == "__main__":
    main()
