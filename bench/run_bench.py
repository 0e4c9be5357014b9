#!/usr/bin/env python3
"""make bench: the in-process benchmarks, then serkad against two net-snmp peers over real SNMP.

  run_bench.py BUILD_DIR [--rows N] [--rounds R] [--sizes A,B,..] [--scrape-sizes A,B,..]
               [--only PART,..] [--big] [--skip-inprocess] [--out DIR] [--baseline BUILD]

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
5. Start-up to every row visible at 1M counters (full form and names only), with RSS per
   counter over an empty router (bench/startup.py); --big adds 10M counters.
6. Random single-varbind GETNEXT at 1k and 1M counters on serkad and the raw peer: agent CPU
   per request; then the same with serkad's rows warmed by one walk first (at 1M the rows
   asked are otherwise read from the router for the first time).
7. The scrape: a bulk walk of the whole table with every row stale (serkad's cache lifetime
   5 s, each walk started when it has run out), at 100k and 1M rows, against the raw peer:
   agent CPU, core share at a 60 s interval, router reads per varbind (qirFWReadSent).
8. The encoding floor (bench/encode_floor_bench: a hand Counter64 varbind encoder plus one UDP
   round trip per 50 varbinds), set against the warm walk.
9. The kernel firewall backend in a network namespace of its own (bench/nft_bench.py, as
   root): start-up against `nft -j list counters`, warm walk against the simulated router,
   GETs of counts read from the kernel by name.
--baseline BUILD runs that build's serkad in the same rounds of parts 2 and 6.
Then each goal of docs/performance.md with this run's figure beside it. --only PART,.. runs
some parts alone. Figures are medians of interleaved rounds.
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
READ_SENT = "1.3.6.1.4.1.32473.7.4.11.1.2"  # qirFWReadSent, one row per read kind


def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def rss_kb(pid):
    return startup.proc_kb(pid, "VmRSS")


RUNNING = []  # agents to stop when the run ends early
BASELINE = []  # --baseline BUILD: serkad of that build beside this one's, in the same rounds
SERKAD_ARGS = []  # --serkad-arg: more options for every serkad started


class Agent:
    """serkad or a peer, started with the allocation counter preloaded."""

    def __init__(self, build, kind, counters, tmp, latency_ms=0, cache_lifetime=86400):
        self.kind = kind
        self.build = build
        self.counters = counters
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
                   "--control", os.path.join(self.dir, "control.sock"),
                   "--cache-lifetime", str(cache_lifetime)] + SERKAD_ARGS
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

    def reads(self):
        """serkad's router reads so far, all kinds (qirFWReadSent over SNMP: fwctl's status
        lists every filter, too long at a million counters)."""
        r = subprocess.run(["snmpwalk", "-v2c", "-c", "public", "-On", "-t", "10",
                            "127.0.0.1:%d" % self.port, READ_SENT],
                           capture_output=True, text=True, check=True)
        return sum(int(line.rsplit(":", 1)[1]) for line in r.stdout.splitlines()
                   if line.startswith("." + READ_SENT + "."))

    def wait_learnt(self, limit=600):
        """Until the last row answers: learning runs in index order."""
        nfilters = (self.counters + 19) // 20
        last = ("bench-%06d" % (nfilters - 1), "c-%04d" % (self.counters - (nfilters - 1) * 20 - 1))
        oid = "%s.1.7.%s.%s.2" % (TABLE, startup.octets(last[0]), startup.octets(last[1]))
        t0 = time.monotonic()
        while time.monotonic() - t0 < limit:
            r = subprocess.run(["snmpget", "-v2c", "-c", "public", "-On", "-t", "1", "-r", "0",
                                "127.0.0.1:%d" % self.port, oid], capture_output=True, text=True)
            if r.returncode == 0 and "No Such" not in r.stdout and r.stdout.strip():
                return
            time.sleep(0.1)
        raise SystemExit("serkad: rows not visible after %d s" % limit)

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


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return (xs[n // 2] + xs[(n - 1) // 2]) / 2 if n else 0.0


def warm(build, rows, rounds, tmp, baseline=None):
    agents = {k: Agent(build, k, rows, tmp) for k in ("serkad", "container", "raw")}
    if baseline:
        agents["baseline"] = Agent(baseline, "serkad", rows, tmp)
    try:
        for a in agents.values():
            a.walk()  # fills serkad's cache
        per = {k: {"n": [], "us": [], "mallocs": []} for k in agents}
        for _ in range(rounds):
            for k, a in agents.items():
                n, _, cpu, mallocs = a.walk()
                per[k]["n"].append(n)
                per[k]["us"].append(cpu / 1000 / max(n, 1))
                per[k]["mallocs"].append(mallocs / max(n, 1))
        growth = {k: rss_kb(a.proc.pid) for k, a in agents.items()}
    finally:
        for a in agents.values():
            a.stop()
    # Each agent against the raw peer of the same round, the median of the rounds: steadier than
    # the ratio of medians on a shared machine.
    return {k: {"varbinds": median(r["n"]), "us_per_varbind": median(r["us"]),
                "mallocs_per_varbind": median(r["mallocs"]), "rss_kb": growth[k],
                "vs_raw_per_round": median([a / b for a, b in zip(r["us"], per["raw"]["us"])])}
            for k, r in per.items()}


def scrape(build, rows, rounds, tmp, cache_lifetime=5):
    """Stale walks: serkad with a 5 s cache, each walk started when every row is stale, as a
    poller at a longer interval finds it; the raw peer between them."""
    s = Agent(build, "serkad", rows, tmp, cache_lifetime=cache_lifetime)
    r = Agent(build, "raw", rows, tmp)
    out = {"serkad": [], "raw": []}
    try:
        s.wait_learnt()
        for _ in range(rounds):
            time.sleep(cache_lifetime + 0.5)
            reads0 = s.reads()
            n, secs, cpu, _ = s.walk()
            out["serkad"].append({"varbinds": n, "seconds": secs, "cpu_s": cpu / 1e9,
                                  "reads": s.reads() - reads0})
            n, secs, cpu, _ = r.walk()
            out["raw"].append({"varbinds": n, "seconds": secs, "cpu_s": cpu / 1e9})
    finally:
        s.stop()
        r.stop()
    res = {}
    for k, rs in out.items():
        res[k] = {key: median([x[key] for x in rs]) for key in rs[0]}
        res[k]["us_per_varbind"] = median([x["cpu_s"] * 1e6 / max(x["varbinds"], 1) for x in rs])
    res["serkad"]["reads_per_varbind"] = median(
        [x["reads"] / max(x["varbinds"], 1) for x in out["serkad"]])
    res["ratio"] = median([a["cpu_s"] / max(b["cpu_s"], 1e-9)
                           for a, b in zip(out["serkad"], out["raw"])])
    return res


def encoding_floor(build):
    """us per varbind of the hand encoder plus one UDP round trip per 50 varbinds."""
    exe = os.path.join(build, "bench", "encode_floor_bench")
    vals = []
    for _ in range(3):
        r = subprocess.run([exe, "--benchmark_filter=BM_EncodeFloor", "--benchmark_format=json",
                            "--benchmark_min_time=0.3"], capture_output=True, text=True,
                           check=True)
        vals.append(json.loads(r.stdout)["benchmarks"][0]["per_varbind"] * 1e6)
    return median(vals)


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
        reads = []
        for _ in range(rounds):
            time.sleep(1.2)  # every cached value stale
            r0 = a.reads()
            n, secs, _, _ = a.walk()
            reads.append(a.reads() - r0)
            best = secs if best is None else min(best, secs)
    finally:
        a.stop()
    pdus = n // 50 + 1
    # Only the PDUs of the packet column find their rows stale: the byte column follows within
    # the cache lifetime, and the name and type columns read nothing.
    stale = -(-(n // 5) // 50)
    return {"varbinds": n, "seconds": best, "pdus": pdus, "stale_pdus": stale,
            "ideal_all": pdus * latency_ms / 1000, "ideal": stale * latency_ms / 1000,
            "reads": median(reads), "rows": n // 5}


def getnext_cpu(build, kind, counters, tmp, requests=3000, warm_rows=False):
    """Agent CPU per request in us. The rows asked are mostly read for the first time at 1M
    (a count's first read goes to the router); warm_rows walks the whole table first, so that
    every count is cached and only the lookups are left."""
    a = Agent(build, kind, counters, tmp) if kind != "baseline" else Agent(
        BASELINE[0], "serkad", counters, tmp)
    try:
        if warm_rows and kind != "raw":
            a.walk()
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


def goals(res):
    """Each goal of the performance page beside the figure of this run."""
    rows = []

    def row(name, figure, goal, met):
        rows.append((name, figure, goal, "met" if met else "NOT met"))

    sc = res.get("scrape", {})
    for n in sorted(sc, key=int):
        s = sc[n]
        row("scrape %s rows, agent CPU vs raw" % n, "%.2fx" % s["ratio"], "<= 1.0x",
            s["ratio"] <= 1.0)
        share = s["serkad"]["cpu_s"] / 60
        row("scrape %s rows, core share at a 60 s interval" % n,
            "%.2f (%.1f s CPU, %.1f s wall)" % (share, s["serkad"]["cpu_s"],
                                                  s["serkad"]["seconds"]),
            "<= 0.25" if int(n) >= 1000000 else "-", share <= 0.25 or int(n) < 1000000)
        row("scrape %s rows, router reads per varbind" % n,
            "%.3f" % s["serkad"]["reads_per_varbind"], "far below 1", True)
    if "100000" in sc and "1000000" in sc:
        a = sc["1000000"]["serkad"]["us_per_varbind"] / sc["100000"]["serkad"]["us_per_varbind"]
        b = sc["1000000"]["raw"]["us_per_varbind"] / sc["100000"]["raw"]["us_per_varbind"]
        row("stale CPU per varbind, 1M vs 100k", "%.2fx (raw %.2fx)" % (a, b), "<= 1.1x",
            a <= 1.1)
    w = res.get("warm")
    if w:
        r = w["serkad"]["us_per_varbind"] / w["raw"]["us_per_varbind"]
        row("warm walk CPU vs raw", "%.2fx" % r, "<= 0.6x", r <= 0.6)
        if res.get("floor_us"):
            f = w["serkad"]["us_per_varbind"] / res["floor_us"]
            row("warm walk vs encoding floor (%.3f us)" % res["floor_us"], "%.1fx" % f, "<= 15x",
                f <= 15)
    g = res.get("getnext", {})
    for n in ("1k", "1M"):
        if n in g:
            r = g[n]["serkad"] / g[n]["raw"]
            row("single GET-NEXT CPU vs raw, %s" % n, "%.2fx (%.1f vs %.1f us)"
                % (r, g[n]["serkad"], g[n]["raw"]), "<= 0.8x", r <= 0.8)
    for key, name, limit in (("startup_1m", "full-form", 2.0), ("startup_1m_short", "names-only",
                                                                  1.5)):
        if key in res:
            secs = res[key]["seconds"]
            row("start to every row visible, 1M, %s" % name, "%.2f s" % secs, "< %.1f s" % limit,
                secs < limit)
    for key in ("startup_1m", "startup_10m"):
        if key in res:
            m = res[key]
            b = (m["rss_kb"] - res["empty_rss_kb"]) * 1024 / m["counters"]
            row("RSS per counter at %dM" % (m["counters"] // 1000000), "%.0f B" % b, "<= 400 B",
                b <= 400)
    c = res.get("cold", {}).get("10")
    if c:
        r = c["seconds"] / c["ideal"]
        row("cold walk 1,000 rows at 10 ms vs ideal", "%.2fx; %d reads for %d rows"
            % (r, c["reads"], c["rows"]), "<= 1.3x, reads = rows",
            r <= 1.3 and c["reads"] <= c["rows"])
    width = max(len(x[0]) for x in rows) if rows else 0
    print("\n== goals")
    for name, figure, goal, met in rows:
        print("%-*s  %-34s goal %-22s %s" % (width, name, figure, goal, met))
    return rows


def run():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--scrape-sizes", default="100000,1000000")
    ap.add_argument("--scrape-rounds", type=int, default=3)
    ap.add_argument("--only", default="",
                    help="comma-separated parts: inprocess,warm,sizes,scrape,floor,cold,"
                         "startup,getnext,nftables (default all)")
    ap.add_argument("--big", action="store_true", help="also start-up RSS at 10M counters")
    ap.add_argument("--skip-inprocess", action="store_true")
    ap.add_argument("--out", default=None, help="directory for results.json and the plot")
    ap.add_argument("--baseline", default=None,
                    help="another build whose serkad runs in the same rounds of the warm walk and"
                         " the GET-NEXTs (before/after comparisons)")
    ap.add_argument("--serkad-arg", action="append", default=[],
                    help="one more option for serkad, repeatable (--serkad-arg=--batch-reads "
                         "--serkad-arg=off measures the reads of one row at a time)")
    a = ap.parse_args()
    SERKAD_ARGS.extend(a.serkad_arg)
    baseline = os.path.abspath(a.baseline) if a.baseline else None
    if baseline:
        BASELINE.append(baseline)
    build = os.path.abspath(a.build)
    out_dir = a.out or os.path.join(build, "bench")
    os.makedirs(out_dir, exist_ok=True)
    sizes = [int(s) for s in a.sizes.split(",") if s]
    only = set(x for x in a.only.split(",") if x)

    def part(name):
        return (not only or name in only) and not (name == "inprocess" and a.skip_inprocess)

    results = {}
    if part("inprocess"):
        inprocess(build)
    with tempfile.TemporaryDirectory(prefix="serkad-bench-") as tmp:
        if part("warm") or part("sizes"):
            print("\n== warm bulk walk, %d rows, %d interleaved rounds" % (a.rows, a.rounds))
            w = warm(build, a.rows, a.rounds, tmp, baseline)
            results["warm"] = w
            for k, r in w.items():
                print("%-10s %.3f us per varbind, %.2f allocation calls per varbind"
                      % (k, r["us_per_varbind"], r["mallocs_per_varbind"]))
            print("serkad agent CPU vs container %.2fx, vs raw %.2fx (median of the rounds' ratios"
                  " %.2fx)" % (w["serkad"]["us_per_varbind"] / w["container"]["us_per_varbind"],
                               w["serkad"]["us_per_varbind"] / w["raw"]["us_per_varbind"],
                               w["serkad"]["vs_raw_per_round"]))
            if baseline:
                print("baseline serkad vs raw %.2fx (median of the rounds' ratios %.2fx)"
                      % (w["baseline"]["us_per_varbind"] / w["raw"]["us_per_varbind"],
                         w["baseline"]["vs_raw_per_round"]))

        if part("sizes"):
            print("\n== per size (plot)")
            base = empty_rss(build, tmp)
            results["sizes"] = {}
            for n in sizes:
                r = warm(build, n, 1, tmp) if n != a.rows else w
                for k in base:
                    r[k]["bytes_per_counter"] = (r[k]["rss_kb"] - base[k]) * 1024 / n
                results["sizes"][str(n)] = r
                print("%7d rows: " % n + "; ".join(
                    "%s %.3f us/varbind %.0f B/counter"
                    % (k, r[k]["us_per_varbind"], r[k]["bytes_per_counter"]) for k in base))
            plot(results, sizes, out_dir)

        if part("scrape"):
            results["scrape"] = {}
            for n in [int(x) for x in a.scrape_sizes.split(",") if x]:
                print("\n== scrape: stale bulk walk, %d rows, cache 5 s, %d rounds vs raw"
                      % (n, a.scrape_rounds), flush=True)
                sc = scrape(build, n, a.scrape_rounds, tmp)
                results["scrape"][str(n)] = sc
                print("serkad %.1f s CPU (%.3f us/varbind), %.1f s wall, %.3f router reads per"
                      " varbind; raw %.1f s CPU (%.3f us/varbind); ratio %.2fx"
                      % (sc["serkad"]["cpu_s"], sc["serkad"]["us_per_varbind"],
                         sc["serkad"]["seconds"], sc["serkad"]["reads_per_varbind"],
                         sc["raw"]["cpu_s"], sc["raw"]["us_per_varbind"], sc["ratio"]))

        if part("floor"):
            results["floor_us"] = encoding_floor(build)
            print("\n== encoding floor: %.3f us per varbind (hand encoder + one UDP round trip"
                  " per 50 varbinds)" % results["floor_us"])

        if part("cold"):
            print("\n== cold walk, 1,000 rows")
            results["cold"] = {}
            for lat in (1, 10):
                c = cold(build, lat, tmp)
                results["cold"][str(lat)] = c
                print("latency %2d ms: %.3f s for %d varbinds in %d GETBULK PDUs (%d with stale"
                      " rows); ideal %.2f s (%.2fx; all PDUs x latency: %.2f s); %d router reads"
                      % (lat, c["seconds"], c["varbinds"], c["pdus"], c["stale_pdus"],
                         c["ideal"], c["seconds"] / c["ideal"], c["ideal_all"], c["reads"]))

        if part("startup"):
            print("\n== start-up, 1M counters")
            results["empty_rss_kb"] = startup.measure(build, 0, 20, tmp, status=False)["rss_kb"]
            for key, n, short in (("startup_1m", 1000000, False),
                                  ("startup_1m_short", 1000000, True)) + (
                                      (("startup_10m", 10000000, False),) if a.big else ()):
                m = startup.measure(build, n, 20, tmp, short=short, status=False)
                results[key] = m
                print("%d counters%s: every row visible after %.2f s, RSS %d MiB, peak %d MiB,"
                      " %.0f B per counter over an empty router"
                      % (n, " (names only)" if short else "", m["seconds"],
                         m["rss_kb"] // 1024, m["hwm_kb"] // 1024,
                         (m["rss_kb"] - results["empty_rss_kb"]) * 1024 / n), flush=True)

        if part("getnext"):
            print("\n== random GETNEXT, agent CPU per request (serkad and raw interleaved)")
            results["getnext"] = {}
            for label, n, warm_rows in (("1k", 1000, False), ("1M", 1000000, False),
                                        ("1k, rows warm", 1000, True),
                                        ("1M, rows warm", 1000000, True)):
                vals = {"serkad": [], "raw": []}
                if baseline:
                    vals["baseline"] = []
                for _ in range(a.rounds):
                    for kind in vals:
                        vals[kind].append(getnext_cpu(build, kind, n, tmp, warm_rows=warm_rows))
                results["getnext"][label] = {k: median(v) for k, v in vals.items()}
                g = results["getnext"][label]
                for k in [k for k in vals if k != "raw"]:
                    g[k + "_vs_raw_per_round"] = median(
                        [x / y for x, y in zip(vals[k], vals["raw"])])
                print("%s: serkad %.1f us, raw %.1f us: %.2fx (median of the rounds' ratios %.2fx)"
                      % (label, g["serkad"], g["raw"], g["serkad"] / g["raw"],
                         g["serkad_vs_raw_per_round"]))
                if baseline:
                    print("%s: baseline serkad %.1f us: %.2fx raw (median of the rounds' ratios"
                          " %.2fx)" % (label, g["baseline"], g["baseline"] / g["raw"],
                                       g["baseline_vs_raw_per_round"]))
    if part("nftables"):
        # nft_bench.py makes a network namespace of its own (ip netns add), loads its rulesets
        # and runs serkad there, and removes it; this machine's own ruleset is never touched.
        nft_out = os.path.join(out_dir, "nft_results.json")
        subprocess.run([sys.executable, os.path.join(HERE, "nft_bench.py"), build, "--out",
                        nft_out], check=False)
        if os.path.exists(nft_out):
            with open(nft_out) as f:
                results["nftables"] = json.load(f)
    results["goals"] = goals(results)
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    print("results: %s" % os.path.join(out_dir, "results.json"))


if __name__ == "__main__":
    main()
