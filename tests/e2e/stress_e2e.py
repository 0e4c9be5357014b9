#!/usr/bin/python3
"""Stress test of serkad over real SNMP: a generated router of a few thousand counters with
forwarding-engine latency, concurrent bulk walkers, every kind of router fault in turn, filter
churn and fault injection through fwctl (half the churn filters with control bytes, bytes
outside ASCII and backslashes in their names, given to fwctl in their escaped form), a SIGHUP
every second, control clients that never read, bursts of malformed datagrams, and bursts of 12
simultaneous `status --json`, all at once.

Checks: every walk complete (every row of the router's own filters) and strictly increasing;
every counter at or above its value in the walker's previous walk; no request of any walk
timed out (the walkers give up after CLIENT_TIMEOUT s without retries); RSS at the end within
a small bound of RSS after the first minute; `fwctl status` and every answer of a status burst
within 1 s throughout, and SNMP GETs of sysUpTime during the bursts within 2 s; the daemon's log
printable ASCII throughout (hostile names escaped); after the load, the tables equal to the
router. The figures are printed last.

Run by ctest: python3 stress_e2e.py [--walkers N] [--filters N] [--counters N] [--seconds S]
with the paths of serkad_e2e.py. The asan preset runs it smaller (see tests/e2e/CMakeLists.txt).
"""
import argparse
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serkad_e2e as base  # noqa: E402
import status_burst  # noqa: E402
from e2e_router import large_router  # noqa: E402

TABLES = tuple(base.ROOT + ".%d." % t for t in (1, 2, 3))
CLIENT_TIMEOUT = 30  # s per request; an unanswered read is answered at its 20 s expiry
STATUS_BOUND = 1.0   # s for `fwctl status`, a status burst's answers and GETs meanwhile
# Simultaneous `status --json` of a burst: 12 of the daemon's 16 control places, leaving room
# for the other control clients here (16 at once would evict them, as designed).
BURST = 12
GET_BOUND = 2.0      # s for a GET of sysUpTime during a burst, behind the walkers' requests
CHURN_PREFIX = "zchurn-"  # churn filters sort after the router's own ("f...")

# Every fault kind on the reads the tables make, in turn; `every` keeps walks moving.
FAULTS = [
    ("name_async", "error_at_send", "every=3"),
    ("name_async", "error_at_read", "every=2"),
    ("name_async", "status", "every=3"),
    ("name_async", "late", "late=3000", "every=4"),
    ("name_async", "duplicate", "late=200", "every=2"),
    ("name_async", "reorder", "late=500", "every=2"),
    ("name_async", "drop", "every=25"),
    ("name", "error_at_send", "every=3"),
    ("name", "error_at_read", "every=2"),
    ("page_async", "error_at_read", "every=2"),
    ("page", "error_at_send", "every=2"),
    ("fheader", "error_at_send", "every=3"),
]


def malformed_datagrams():
    tlv = lambda t, b: bytes([t, len(b)]) + b  # noqa: E731
    community = tlv(4, b"public")
    pdu = lambda tag: tlv(tag, tlv(2, b"\x01") + tlv(2, b"\x00") + tlv(2, b"\x00") +  # noqa
                          tlv(0x30, b""))
    rnd = random.Random(7)
    out = [tlv(0x30, tlv(2, b"\x01") + community + pdu(0xA9)),   # no such PDU type
           tlv(0x30, tlv(2, b"\x09") + community + pdu(0xA0)),   # no such version
           tlv(0x30, tlv(2, b"\x01") + community)[:-3],          # cut short
           b"\x30\x84\xff\xff\xff\xff",                          # length past the datagram
           b"", b"\x00"]
    out += [bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 80))) for _ in range(10)]
    return out


def escaped(name):
    """A name in the escaped form that serkad shows and fwctl takes (\\\\, \\xHH)."""
    return "".join("\\\\" if b == 0x5C else chr(b) if 0x20 <= b <= 0x7E else "\\x%02x" % b
                   for b in name.encode())


def udp_drops(port):
    """Datagrams the kernel dropped at the daemon's socket (its receive buffer was full)."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[-1])
    return 0


def first_name(oid):
    """The filter name indexing a table row (its first string index)."""
    parts = [int(x) for x in oid.strip(".").split(".")]
    n = len(base.ROOT.split(".")) + 3  # table, entry, column
    length = parts[n]
    return "".join(chr(c) for c in parts[n + 1:n + 1 + length])


def table_rows(text):
    """(oid, type, value) of the three tables' rows in net-snmp's -On -Oe output."""
    rows = []
    for line in text.splitlines():
        oid, sep, rest = line.partition(" = ")
        if not sep:
            continue
        oid = oid.lstrip(".")
        if not oid.startswith(TABLES):
            continue
        kind, _, value = rest.partition(": ")
        if kind in ("Counter64", "INTEGER"):
            rows.append((oid, kind, int(value)))
        elif kind == "STRING":
            rows.append((oid, kind, value[1:-1] if value.startswith('"') else value))
        else:
            rows.append((oid, rest, None))
    return rows


class Stress:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.failures = []
        self.walks = 0
        self.worst_walk = 0.0
        self.faults = 0
        self.changes = 0
        self.sighups = 0
        self.malformed_sent = 0
        self.unread_clients = 0
        self.status_probes = 0
        self.worst_status = 0.0
        self.bursts = 0
        self.worst_burst_answer = 0.0
        self.burst_gets = 0
        self.worst_burst_get = 0.0
        self.hostile_changes = 0

    def fail(self, text):
        with self.lock:
            if len(self.failures) < 20:
                self.failures.append(text)

    # ---- the router ----

    def make_router(self, tmp):
        prof = large_router(filters=self.args.filters, counters=self.args.counters,
                            latency_ms=self.args.latency_ms, growing=False)
        # Every third counter grows with the clock; the others keep their counts, so the final
        # tables can be compared value for value.
        def grow(node):
            if isinstance(node, dict):
                if "packets" in node:
                    node["pps"], node["bps"] = 5, 320
                for v in node.values():
                    grow(v)
        for f in prof["filters"]:
            for j, c in enumerate(f["counters"]):
                if j % 3 == 0:
                    grow(c)
        self.profile = prof
        path = os.path.join(tmp, "router.json")
        with open(path, "w") as f:
            json.dump(prof, f)
        self.want = base.expected_rows(prof)
        self.want_order = sorted(self.want, key=base.oid_key)
        self.base_counters = [o for o in self.want_order if self.want[o][0] == "Counter64"]
        return path

    # ---- load ----

    def walker(self, d, n, out_dir):
        prev = None
        cmd = ["snmpbulkwalk", "-v2c", "-c", d.community, "-On", "-Oe", "-Cr25",
               "-t", str(CLIENT_TIMEOUT), "-r", "0", d.target, base.ROOT]
        out_path = os.path.join(out_dir, "walker%d" % n)
        while not self.stop.is_set():
            t = time.monotonic()
            with open(out_path, "w+") as out, open(out_path + ".err", "w+") as err:
                p = subprocess.Popen(cmd, env=d.env, stdout=out, stderr=err)
                while p.poll() is None:
                    if self.stop.wait(0.2):  # the load is over: a walk cut short is no walk
                        p.kill()
                        p.wait()
                        return
                seconds = time.monotonic() - t
                out.seek(0)
                text = out.read()
                err.seek(0)
                error = err.read()
            if p.returncode != 0:
                rows = table_rows(text)
                self.fail("walker %d: snmpbulkwalk ended %d after %.1f s, %d rows in, last %s: %s" % (
                    n, p.returncode, seconds, len(rows), rows[-1][0] if rows else "-",
                    error.strip()[-200:]))
                continue
            values = self.check_walk(n, table_rows(text))
            if values is None:
                continue
            if prev is not None:
                for oid, before, now in zip(self.base_counters, prev, values):
                    if now < before:
                        self.fail("walker %d: %s went back from %d to %d" % (n, oid, before, now))
                        break
            prev = values
            with self.lock:
                self.walks += 1
                self.worst_walk = max(self.worst_walk, seconds)

    def check_walk(self, n, rows):
        """The router's own rows: all there, in order; their Counter64 values in order."""
        keys = [base.oid_key(o) for o, _, _ in rows]
        for a, b in zip(keys, keys[1:]):
            if not a < b:
                self.fail("walker %d: OIDs not increasing: %s then %s" % (n, a, b))
                return None
        own = [(o, t, v) for o, t, v in rows if not first_name(o).startswith(CHURN_PREFIX)]
        got = [o for o, _, _ in own]
        if got != self.want_order:
            missing = set(self.want_order) - set(got)
            extra = set(got) - set(self.want_order)
            self.fail("walker %d: walk incomplete: %d rows missing (%s), %d unexpected (%s)" % (
                n, len(missing), sorted(missing)[:2], len(extra), sorted(extra)[:2]))
            return None
        return [v for o, t, v in own if t == "Counter64"]

    def fault_cycle(self, d):
        i = 0
        while not self.stop.is_set():
            words = FAULTS[i % len(FAULTS)]
            i += 1
            r = d.fwctl("fault", "set", *words)
            if r.returncode != 0:
                self.fail("fault set %s: %s" % (" ".join(words), r.stderr.strip()))
            else:
                with self.lock:
                    self.faults += 1
            self.stop.wait(self.args.fault_seconds)
            d.fwctl("fault", "clear", "all")
            self.stop.wait(1.0)

    def churn(self, d):
        k = 0
        rnd = random.Random(13)
        live = []
        while not self.stop.is_set():
            k += 1
            op = rnd.choice(("add", "add", "change", "delete"))
            if op == "add" or not live:
                # Every other name hostile: a forged log line, terminal controls, bytes
                # outside ASCII, the escape character; its counters too.
                name = "%s%d" % (CHURN_PREFIX, k)
                hostile = k % 2 == 0
                if hostile:
                    name += "\n2026-01-01T00:00:00 crit serkad: FORGED\x1b[2J\x07\\\u00e9"
                r = d.fwctl("filter", "add", escaped(name), str(90000 + k), "a:counter",
                            escaped("p\x1b\n") + ":policer", "h:hierarchical-policer")
                if r.returncode == 0:
                    live.append(name)
                    if hostile:
                        with self.lock:
                            self.hostile_changes += 1
            elif op == "change":
                name = rnd.choice(live)
                r = d.fwctl("filter", "change", escaped(name), "a:counter", "t:type4")
            else:
                name = live.pop(rnd.randrange(len(live)))
                r = d.fwctl("filter", "delete", escaped(name))
            if r.returncode == 0:
                with self.lock:
                    self.changes += 1
            elif "no filter named" in r.stderr:  # a reload took the churn filters away
                live = [n for n in live if n != name]
            else:
                self.fail("fwctl filter %s %s: %s" % (op, name, r.stderr.strip()))
            self.stop.wait(0.3)

    def sighup(self, d):
        while not self.stop.wait(1.0):
            d.proc.send_signal(signal.SIGHUP)
            with self.lock:
                self.sighups += 1

    def unread_control(self, d):
        held = []
        while not self.stop.is_set():
            for _ in range(4):
                try:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(d.control)
                    s.sendall(b'{"args": ["status", "--json"]}\n')
                    held.append(s)
                    with self.lock:
                        self.unread_clients += 1
                except OSError:
                    pass
            self.stop.wait(15.0)
        for s in held:
            s.close()

    def malformed(self, d):
        grams = malformed_datagrams()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            while not self.stop.wait(20.0):
                # Paced to what the daemon decodes, so that the kernel does not drop the
                # walkers' requests with the burst (its receive buffer is finite).
                for i in range(1000):
                    s.sendto(grams[i % len(grams)], ("127.0.0.1", d.port))
                    if i % 50 == 49:
                        time.sleep(50 / self.args.burst_rate)
                with self.lock:
                    self.malformed_sent += 1000

    def status_probe(self, d):
        # Timed by the shell around fwctl, so that this process's own threads do not count.
        cmd = ['sh', '-c', 's=$(date +%s%N); "$0" --control "$1" status >/dev/null || exit; '
               'e=$(date +%s%N); echo $((e - s))', base.FWCTL, d.control]
        while not self.stop.wait(1.0):
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
            seconds = int(r.stdout or 0) / 1e9
            with self.lock:
                self.status_probes += 1
                self.worst_status = max(self.worst_status, seconds)
            if r.returncode != 0:
                self.fail("fwctl status failed: %s" % r.stderr.strip())
            elif seconds > STATUS_BOUND:
                self.fail("fwctl status took %.2f s" % seconds)

    def status_bursts(self, d):
        """Every few seconds BURST simultaneous `status --json`, each answer timed, and SNMP GETs
        of sysUpTime (never held) timed while the burst runs; in a process of their own, so
        that this process's threads do not count."""
        cmd = [sys.executable, os.path.abspath(__file__), "--burst-probe", d.control,
               str(d.port), d.community]
        while not self.stop.wait(5.0):
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
            try:
                got = json.loads(r.stdout)
            except ValueError:
                self.fail("status burst: %s" % (r.stderr.strip()[-300:] or "no figures"))
                continue
            for e in got["errors"]:
                self.fail("status burst: %s" % e)
            worst = max(a[0] for a in got["answers"])
            worst_get = max(got["gets"] or [0.0])
            with self.lock:
                self.bursts += 1
                self.worst_burst_answer = max(self.worst_burst_answer, worst)
                self.burst_gets += len(got["gets"])
                self.worst_burst_get = max(self.worst_burst_get, worst_get)
            if worst > STATUS_BOUND:
                self.fail("status burst: an answer took %.2f s" % worst)
            if worst_get > GET_BOUND:
                self.fail("status burst: an SNMP GET took %.2f s" % worst_get)

    # ---- the run ----

    def final_tables(self, d):
        """After the load: the router's own profile back, no faults, every value read anew."""
        d.fwctl("fault", "clear", "all")
        r = d.fwctl("reload")
        if r.returncode != 0:
            self.fail("final reload: %s" % r.stderr.strip())
        time.sleep(6)  # past the cache lifetime
        r, _ = d.query("snmpbulkwalk", [base.ROOT], ["-Cr25"], timeout=CLIENT_TIMEOUT)
        rows = table_rows(r.stdout)
        got = {o: (t, v) for o, t, v in rows}
        if sorted(got, key=base.oid_key) != self.want_order:
            self.fail("final tables: %d rows, router has %d; extra %s missing %s" % (
                len(got), len(self.want), sorted(set(got) - set(self.want))[:3],
                sorted(set(self.want) - set(got))[:3]))
            return
        growing = set(base.expected_rows(self.bumped_profile()).items()) ^ set(self.want.items())
        growing = {o for o, _ in growing}
        for oid in self.want_order:
            (wt, wv), (gt, gv) = self.want[oid], got[oid]
            if gt != wt or (gv != wv and not (oid in growing and gv > wv)):
                self.fail("final tables: %s is %s %s, router %s %s" % (oid, gt, gv, wt, wv))
                return

    def bumped_profile(self):
        """The profile with the counts of every growing counter one higher, to find their rows."""
        prof = json.loads(json.dumps(self.profile))

        def bump(node):
            if isinstance(node, dict):
                if "pps" in node:
                    node["packets"] = node.get("packets", 0) + 1
                    node["bytes"] = node.get("bytes", 0) + 1
                for v in node.values():
                    bump(v)
            elif isinstance(node, list):
                for v in node:
                    bump(v)
        bump(prof)
        return prof

    def run(self):
        tmp = tempfile.mkdtemp(prefix="serkad-stress-")
        router = self.make_router(tmp)
        d = base.Serkad(router=router)
        try:
            d.wait_serving(timeout=60)
            # The router's remote counters are learnt by page walks: wait until a walk is whole.
            end = time.monotonic() + 60
            while True:
                r, _ = d.query("snmpbulkwalk", [base.ROOT], ["-Cr25"], timeout=CLIENT_TIMEOUT)
                got = [o for o, _, _ in table_rows(r.stdout)]
                if got == self.want_order:
                    break
                if time.monotonic() > end:
                    raise AssertionError(
                        "the router was not learnt within 60 s: %d of %d rows (%s); %s" % (
                            len(got), len(self.want_order), r.stderr.strip()[-200:],
                            sorted(set(self.want_order) - set(got))[:2]))
                time.sleep(1)
            started = time.monotonic()
            threads = [threading.Thread(target=self.walker, args=(d, n, tmp))
                       for n in range(self.args.walkers)]
            threads += [threading.Thread(target=f, args=(d,)) for f in (
                self.fault_cycle, self.churn, self.sighup, self.unread_control, self.malformed,
                self.status_probe, self.status_bursts)]
            for t in threads:
                t.start()
            first = min(60.0, self.args.seconds / 2)
            time.sleep(first)
            rss_start = status_burst.rss_kib(d.proc.pid)
            time.sleep(self.args.seconds - first)
            self.stop.set()
            for t in threads:
                t.join()
            rss_end = status_burst.rss_kib(d.proc.pid)
            drops = udp_drops(d.port)
            load_seconds = time.monotonic() - started
            self.final_tables(d)
            status = json.loads(d.fwctl("status", "--json").stdout)
            rc = d.stop()
            if rc != 0:
                self.fail("serkad ended with %d" % rc)
            bound = rss_start * (1 + self.args.rss_growth) + 2048
            if rss_end > bound:
                self.fail("RSS grew from %d KiB to %d KiB (bound %d KiB)" % (
                    rss_start, rss_end, bound))
            if self.walks == 0:
                self.fail("no walk completed")
            log = d.log()
            if not log.count("profile reloaded"):
                self.fail("no reload logged")
            raw = [line for line in log.splitlines()
                   if any(not 0x20 <= ord(ch) <= 0x7E for ch in line)]
            if raw:
                self.fail("log lines with bytes outside printable ASCII: %r" % raw[:2])
            if self.hostile_changes == 0:
                self.fail("no filter with a hostile name was added")
        finally:
            d.cleanup()
            subprocess.run(["rm", "-rf", tmp])
        ncounters = sum(len(f["counters"]) for f in self.profile["filters"])
        print("router: %d filters, %d counters, %d ms latency; %d walkers for %.0f s" % (
            len(self.profile["filters"]), ncounters, self.args.latency_ms, self.args.walkers,
            load_seconds))
        print("snmp: %d malformed datagrams counted, %d log lines held back; reloads %s" % (
            status["snmp"]["malformed"], status["snmp"]["log_lines_held"],
            json.dumps(status["reloads"])))
        print("control: %s" % json.dumps(status["control"]))
        for line in self.failures:
            print("FAIL: " + line)
        print("figures: walks %d, faults %d, changes %d, SIGHUPs %d, unread control clients %d, "
              "malformed datagrams %d (datagrams dropped by the kernel %d), status probes %d "
              "(worst %.2f s), %d status bursts of %d (worst answer %.3f s; %d GETs meanwhile, "
              "worst %.3f s), hostile names added %d, RSS start %d KiB end %d KiB, worst walk "
              "%.1f s" % (
                  self.walks, self.faults, self.changes, self.sighups, self.unread_clients,
                  self.malformed_sent, drops, self.status_probes, self.worst_status, self.bursts,
                  BURST, self.worst_burst_answer, self.burst_gets, self.worst_burst_get,
                  self.hostile_changes, rss_start, rss_end, self.worst_walk))
        return 0 if not self.failures else 1


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--burst-probe":
        print(json.dumps(status_burst.burst(sys.argv[2], int(sys.argv[3]), sys.argv[4], BURST)))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--walkers", type=int, default=50)
    p.add_argument("--filters", type=int, default=200)
    p.add_argument("--counters", type=int, default=15)
    p.add_argument("--latency-ms", type=int, default=40)
    p.add_argument("--seconds", type=float, default=110)
    p.add_argument("--fault-seconds", type=float, default=6)
    p.add_argument("--rss-growth", type=float, default=0.10)
    p.add_argument("--burst-rate", type=float, default=5000, help="malformed datagrams per s")
    sys.exit(Stress(p.parse_args()).run())


if __name__ == "__main__":
    main()
