#!/usr/bin/env python3
"""serkad over the kernel's firewall (--firewall nftables), in a network namespace the bench
makes and removes: start-up, warm walk and reads by name.

  nft_bench.py BUILD_DIR [--rounds R] [--requests N] [--startup-rounds S] [--startup-only]
               [--out FILE]

1. Start-up to every row visible (the daemon's "learning complete", then a GET of the last
   table's last counter) with 100,000 named counters in one table and with 1,000 tables of
   100, against the wall time of `nft -j list counters` on the same ruleset (best of three),
   S rounds each (default 1), the median round reported.
2. Warm bulk walk of the counter table (GETBULK, 50 repetitions, cache lifetime beyond the
   run) at 100,000 rows: agent CPU per varbind, against serkad on the simulated router at the
   same row count (100 counters a filter), in interleaved rounds; and the walk of the
   discontinuity table, with the allocation calls per varbind of both walks.
3. Reads by name: single-varbind GETs of random counts with a cache lifetime of 1 s over
   100,000 rows, so each is a stale count read from the kernel by name: round trip and agent
   CPU per request, beside the same GETs answered from the cache.

Needs root (network namespaces, CAP_NET_ADMIN); otherwise it says why and does nothing. The
SNMP clients run inside the namespace, on its own loopback.
"""
import argparse
import json
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run_bench import ENTRY, TABLE, ber_int, ber_oid, cpu_ns, tlv  # noqa: E402

PORT = 16161  # the namespace's own loopback
DISCONTINUITY = "1.3.6.1.4.1.32473.7.5"


def ruleset(tables, per_table):
    out = ["flush ruleset"]
    for t in range(tables):
        out.append("table inet t%04d {" % t)
        out += ["  counter c-%06d { }" % i for i in range(per_table)]
        out.append("}")
    return "\n".join(out) + "\n"


def octets(text):
    return [len(text)] + list(text.encode())


def row_oid(column, table, counter):
    return ENTRY + [column] + octets("inet/t%04d" % table) + octets("c-%06d" % counter) + [2]


class Netns:
    def __init__(self):
        self.name = "tarvo-bench-%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run("ip", "link", "set", "lo", "up")

    def cmd(self, *args):
        return ["ip", "netns", "exec", self.name] + list(args)

    def run(self, *args, **kw):
        return subprocess.run(self.cmd(*args), check=True, capture_output=True, **kw)

    def load(self, text):
        self.run("nft", "-f", "-", input=text.encode())

    def remove(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


class Daemon:
    """serkad in the namespace; started() is when it was spawned."""

    def __init__(self, ns, build, *args):
        self.ns = ns
        self.dir = tempfile.mkdtemp(prefix="serkad-nft-bench-")
        self.count_file = os.path.join(self.dir, "mallocs")
        env = dict(os.environ, MALLOC_COUNT_FILE=self.count_file,
                   LD_PRELOAD=os.path.join(build, "bench", "libmalloc_count.so"))
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(
            ns.cmd(os.path.join(build, "host", "serkad"), "--listen", "udp:127.0.0.1:%d" % PORT,
                   "--rundir", os.path.join(self.dir, "run"), *args),
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, bufsize=0)

    def mallocs(self):
        with open(self.count_file, "rb") as f:
            return struct.unpack("<Q", f.read(8))[0]

    def wait_line(self, text, limit=900):
        for line in self.proc.stderr:
            if text.encode() in line:
                return time.monotonic() - self.t0
            if time.monotonic() - self.t0 > limit:
                break
        raise SystemExit("serkad never said %r" % text)

    def drain(self):
        subprocess.Popen(["cat"], stdin=self.proc.stderr, stdout=subprocess.DEVNULL)

    def get(self, oid):
        r = subprocess.run(self.ns.cmd("snmpget", "-v2c", "-c", "public", "-On", "-t", "5",
                                       "-r", "0", "127.0.0.1:%d" % PORT,
                                       ".".join(map(str, oid))),
                           capture_output=True, text=True)
        return r.returncode == 0 and "No Such" not in r.stdout

    def walk(self, table=TABLE):
        """One bulk walk: (varbinds, agent CPU ns, allocation calls)."""
        c0, m0 = cpu_ns(self.proc.pid), self.mallocs()
        r = self.ns.run("snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Cr50", "-t", "30",
                        "127.0.0.1:%d" % PORT, table, text=True)
        n = sum(1 for line in r.stdout.splitlines() if line.startswith("."))
        return n, cpu_ns(self.proc.pid) - c0, self.mallocs() - m0

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def startup(build, ns, tables, per_table):
    ns.load(ruleset(tables, per_table))
    best = None
    for _ in range(3):
        t0 = time.monotonic()
        ns.run("nft", "-j", "list", "counters")
        took = time.monotonic() - t0
        best = took if best is None else min(best, took)
    d = Daemon(ns, build, "--firewall", "nftables")
    try:
        learnt = d.wait_line("learning complete")
        d.drain()
        last = row_oid(7, tables - 1, per_table - 1)
        while not d.get(last):
            if time.monotonic() - d.t0 > 900:
                raise SystemExit("last row never visible")
            time.sleep(0.01)
        visible = time.monotonic() - d.t0
    finally:
        d.stop()
    return {"tables": tables, "per_table": per_table, "nft_list_counters_s": best,
            "learnt_s": learnt, "visible_s": visible, "ratio": visible / best}


def warm_walk(build, ns, rows, rounds):
    tables, per = rows // 100, 100
    ns.load(ruleset(tables, per))
    nft = Daemon(ns, build, "--firewall", "nftables", "--cache-lifetime", "86400")
    sim = None
    try:
        nft.wait_line("learning complete")
        nft.drain()
        with tempfile.TemporaryDirectory(prefix="serkad-nft-bench-") as tmp:
            profile = os.path.join(tmp, "router.json")
            subprocess.run([sys.executable, os.path.join(HERE, "gen_profile.py"), str(rows),
                            "--per-filter", str(per), "--latency-ms", "0", "-o", profile],
                           check=True)
            # The simulated router's daemon on the same loopback, the next port.
            sim = subprocess.Popen(
                ns.cmd(os.path.join(build, "host", "serkad"), "--router", profile, "--listen",
                        "udp:127.0.0.1:%d" % (PORT + 1), "--rundir",
                        os.path.join(tmp, "run"), "--cache-lifetime", "86400"),
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, bufsize=0)
            for line in sim.stderr:
                if b"learning complete" in line:
                    break
            subprocess.Popen(["cat"], stdin=sim.stderr, stdout=subprocess.DEVNULL)

            def sim_walk():
                c0 = cpu_ns(sim.pid)
                r = ns.run("snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Cr50", "-t", "30",
                           "127.0.0.1:%d" % (PORT + 1), TABLE, text=True)
                n = sum(1 for line in r.stdout.splitlines() if line.startswith("."))
                return n, cpu_ns(sim.pid) - c0, 0

            nft.walk()
            sim_walk()  # both caches full
            sums = {"nftables": [0, 0, 0], "simulated": [0, 0, 0], "discontinuity": [0, 0, 0]}
            for _ in range(rounds):
                for k, walk in (("nftables", nft.walk), ("simulated", sim_walk),
                                ("discontinuity", lambda: nft.walk(DISCONTINUITY))):
                    for i, v in enumerate(walk()):
                        sums[k][i] += v
    finally:
        nft.stop()
        if sim:
            sim.terminate()
            sim.wait()
    out = {k: {"varbinds": n / rounds, "us_per_varbind": cpu / 1000 / max(n, 1),
               "mallocs_per_varbind": m / max(n, 1)} for k, (n, cpu, m) in sums.items()}
    out["simulated"].pop("mallocs_per_varbind")
    out["ratio"] = out["nftables"]["us_per_varbind"] / out["simulated"]["us_per_varbind"]
    return out


def get_packet(reqid, oid):
    vb = tlv(0x30, tlv(0x30, ber_oid(oid) + b"\x05\x00"))
    pdu = tlv(0xA0, ber_int(reqid) + ber_int(0) + ber_int(0) + vb)
    return tlv(0x30, ber_int(1) + tlv(0x04, b"public") + pdu)


def get_client(tables, per, requests, seed):
    """Run inside the namespace: random single-varbind GETs of packet counts; prints the
    round trips in microseconds as JSON."""
    rnd = random.Random(seed)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(30)
    trips = []
    for i in range(requests):
        oid = row_oid(4, rnd.randrange(tables), rnd.randrange(per))
        t0 = time.monotonic()
        s.sendto(get_packet(i + 1, oid), ("127.0.0.1", PORT))
        s.recv(65536)
        trips.append((time.monotonic() - t0) * 1e6)
    print(json.dumps(trips))


def reads_by_name(build, ns, rows, requests):
    tables, per = rows // 100, 100
    ns.load(ruleset(tables, per))
    out = {}
    for label, lifetime in (("stale", "1"), ("cached", "86400")):
        d = Daemon(ns, build, "--firewall", "nftables", "--cache-lifetime", lifetime)
        try:
            d.wait_line("learning complete")
            d.drain()
            client = ns.cmd(sys.executable, os.path.abspath(__file__), "get-client", str(tables),
                            str(per))
            if label == "cached":  # every count read once first
                subprocess.run(ns.cmd("snmpbulkwalk", "-v2c", "-c", "public", "-Cr50", "-t",
                                      "30", "127.0.0.1:%d" % PORT, TABLE + ".1.4"),
                               capture_output=True, check=True)
            else:
                time.sleep(1.2)
            c0 = cpu_ns(d.proc.pid)
            r = subprocess.run(client + [str(requests), "1"], capture_output=True, text=True,
                               check=True)
            cpu = cpu_ns(d.proc.pid) - c0
            trips = sorted(json.loads(r.stdout))
        finally:
            d.stop()
        out[label] = {"requests": requests, "cpu_us_per_request": cpu / 1000 / requests,
                      "round_trip_us_median": trips[len(trips) // 2],
                      "round_trip_us_p99": trips[int(len(trips) * 0.99)]}
    return out


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "get-client":
        get_client(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--startup-rounds", type=int, default=1)
    ap.add_argument("--startup-only", action="store_true")
    ap.add_argument("--out", default=None)
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("kernel firewall backend: skipped, needs root (network namespaces, "
              "CAP_NET_ADMIN)")
        return
    build = os.path.abspath(a.build)
    ns = Netns()
    results = {}
    try:
        print("\n== kernel firewall backend: start-up to every row visible")
        for tables, per in ((1, 100000), (1000, 100)):
            runs = []
            for _ in range(max(a.startup_rounds, 1)):
                s = startup(build, ns, tables, per)
                runs.append(s)
                print("%4d table(s) of %6d: every row visible after %.2f s (learning complete "
                      "%.2f s); nft -j list counters %.2f s: %.2fx"
                      % (tables, per, s["visible_s"], s["learnt_s"], s["nft_list_counters_s"],
                         s["ratio"]))
            runs.sort(key=lambda r: r["ratio"])
            s = dict(runs[len(runs) // 2], rounds=len(runs),
                     ratios=[r["ratio"] for r in runs])
            results["startup_%dx%d" % (tables, per)] = s
            if len(runs) > 1:
                print("%4d table(s) of %6d: median of %d rounds %.2fx (%.2fx to %.2fx)"
                      % (tables, per, len(runs), s["ratio"], runs[0]["ratio"],
                         runs[-1]["ratio"]))
        if a.startup_only:
            return finish(a, results)
        print("\n== kernel firewall backend: warm bulk walk, 100,000 rows, %d rounds"
              % a.rounds)
        w = warm_walk(build, ns, 100000, a.rounds)
        results["warm"] = w
        print("nftables %.3f us per varbind, simulated %.3f us: %.2fx"
              % (w["nftables"]["us_per_varbind"], w["simulated"]["us_per_varbind"],
                 w["ratio"]))
        print("allocation calls per varbind: counter table %.2f, discontinuity table %.2f "
              "(%.3f us per varbind)" % (w["nftables"]["mallocs_per_varbind"],
                                         w["discontinuity"]["mallocs_per_varbind"],
                                         w["discontinuity"]["us_per_varbind"]))
        print("\n== kernel firewall backend: GET of a count, 100,000 rows, %d requests"
              % a.requests)
        g = reads_by_name(build, ns, 100000, a.requests)
        results["reads_by_name"] = g
        for label, r in g.items():
            print("%-6s round trip median %.0f us, p99 %.0f us; agent CPU %.1f us a request"
                  % (label, r["round_trip_us_median"], r["round_trip_us_p99"],
                     r["cpu_us_per_request"]))
    finally:
        ns.remove()
    return finish(a, results)


def finish(a, results):
    if a.out:
        with open(a.out, "w") as f:
            json.dump(results, f, indent=1)
    return results


if __name__ == "__main__":
    main()
