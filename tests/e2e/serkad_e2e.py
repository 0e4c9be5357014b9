#!/usr/bin/python3
"""End-to-end tests of serkad: the daemon on a free loopback port, queried with net-snmp's
snmpget, snmpwalk and snmpbulkwalk, with pysnmp as a second, independent decoder, and driven
with fwctl.

Run by ctest, one test per case (python3 serkad_e2e.py CASE). Paths come from the environment:
SERKAD, FWCTL, E2E_PROFILES, E2E_MIBS. Every server binds 127.0.0.1 only.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERKAD = os.environ.get("SERKAD", "serkad")
FWCTL = os.environ.get("FWCTL", "fwctl")
PROFILES = os.environ.get("E2E_PROFILES", os.path.join(os.path.dirname(__file__), "profiles"))
MIBS = os.environ.get("E2E_MIBS", "")

ROOT = "1.3.6.1.4.1.32473.7"
LEGACY, COUNTER, POLICER = ROOT + ".1.1", ROOT + ".2.1", ROOT + ".3.1"
STATS = ROOT + ".4"  # the agent's own statistics, after the tables
U64 = 1 << 64


def profile(name):
    return os.path.join(PROFILES, name)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def string_index(text):
    return [len(text)] + [ord(ch) for ch in text]


def oid_of(*parts):
    out = []
    for p in parts:
        if isinstance(p, str) and not p[:1].isdigit():
            out += string_index(p)
        elif isinstance(p, str):
            out += [int(x) for x in p.split(".")]
        else:
            out.append(p)
    return ".".join(str(x) for x in out)


def oid_key(oid):
    return tuple(int(x) for x in oid.strip(".").split("."))


class Serkad:
    """One daemon: started on a free port with its own runtime directory, ended in stop().
    prefix runs it and its SNMP clients under another command (`ip netns exec NS`); port
    then names the address, which a free port of this namespace's loopback need not be."""

    def __init__(self, *args, router=None, community="public", prefix=(), port=None,
                 tmp_prefix="serkad-e2e-"):
        self.tmp = tempfile.mkdtemp(prefix=tmp_prefix)
        self.rundir = os.path.join(self.tmp, "run")
        self.port = port or free_udp_port()
        self.prefix = list(prefix)
        self.community = community
        cmd = [SERKAD, "--listen", "udp:127.0.0.1:%d" % self.port, "--rundir", self.rundir,
               "--community", community]
        if router:
            cmd += ["--router", router]
        cmd += list(args)
        self.stderr_path = os.path.join(self.tmp, "stderr")
        self.stderr = open(self.stderr_path, "w+")
        self.proc = subprocess.Popen(self.prefix + cmd, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr)
        self.env = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(self.tmp, "client"),
                        SNMPCONFPATH=os.path.join(self.tmp, "client"), MIBS="")
        os.makedirs(self.env["SNMP_PERSISTENT_DIR"], exist_ok=True)

    @property
    def control(self):
        return os.path.join(self.rundir, "control.sock")

    @property
    def target(self):
        return "127.0.0.1:%d" % self.port

    def log(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path) as f:
            return f.read()

    def wait_serving(self, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError("serkad ended with %d:\n%s" % (self.proc.returncode,
                                                                    self.log()))
            if "serkad: serving" in self.log():
                return time.monotonic() - (end - timeout)
            time.sleep(0.05)
        raise AssertionError("serkad did not serve within %.0f s:\n%s" % (timeout, self.log()))

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("serkad did not end within %.0f s" % timeout)
        self.stderr.close()
        return self.proc.returncode

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.stderr.closed:
            self.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- clients ----

    def query(self, tool, oids, extra=(), timeout=5):
        cmd = self.prefix + [tool, "-v2c", "-c", self.community, "-On", "-Oe", "-t",
                             str(timeout), "-r", "0"] + list(extra) + [self.target] + list(oids)
        r = subprocess.run(cmd, env=self.env, capture_output=True, text=True,
                           timeout=timeout * 4 + 60)
        return r, parse_netsnmp(r.stdout)

    def walk(self, tool="snmpbulkwalk", oid=ROOT, extra=()):
        r, rows = self.query(tool, [oid], extra)
        if r.returncode != 0:
            raise AssertionError("%s failed (%d): %s" % (tool, r.returncode, r.stderr))
        return rows

    def fwctl(self, *words):
        return subprocess.run([FWCTL, "--control", self.control] + list(words),
                              capture_output=True, text=True, timeout=60)


VALUE_RE = re.compile(r"^\.?([0-9.]+) = (?:([A-Za-z0-9]+): )?(.*)$")


def parse_netsnmp(text):
    """net-snmp -On -Oe output into [(oid, type, value)]."""
    rows = []
    for line in text.splitlines():
        m = VALUE_RE.match(line)
        if not m:
            continue
        oid, kind, value = m.group(1), m.group(2) or "", m.group(3)
        if kind == "STRING":
            value = value[1:-1] if value.startswith('"') else value
        elif kind in ("Counter64", "INTEGER"):
            value = int(value)
        elif not kind:
            kind, value = value, None  # No Such Instance, End of MIB ...
        rows.append((oid, kind, value))
    return rows


def pysnmp_walk(target_port, community, oid=ROOT, reps=25):
    """The same subtree through pysnmp's GETBULK walk: [(oid, type, value)]."""
    from pysnmp.hlapi import (CommunityData, ContextData, ObjectIdentity, ObjectType,
                              SnmpEngine, UdpTransportTarget, bulkCmd)
    rows = []
    for err, status, _, vbs in bulkCmd(SnmpEngine(), CommunityData(community, mpModel=1),
                                       UdpTransportTarget(("127.0.0.1", target_port), timeout=5,
                                                          retries=0),
                                       ContextData(), 0, reps, ObjectType(ObjectIdentity(oid)),
                                       lexicographicMode=False):
        if err or status:
            raise AssertionError("pysnmp: %s %s" % (err, status))
        for name, val in vbs:
            cls = val.__class__.__name__
            if cls == "OctetString":
                rows.append((str(name), "STRING", bytes(val).decode("latin-1")))
            elif cls == "Counter64":
                rows.append((str(name), "Counter64", int(val)))
            elif cls == "Integer" or cls == "Integer32":
                rows.append((str(name), "INTEGER", int(val)))
            elif cls == "EndOfMibView":
                continue
            else:
                rows.append((str(name), cls, val.prettyPrint()))
    return rows


# ---- Expected rows of a profile with static counts ----

KIND_ROWS = {  # kind -> [(MIB counter type, legacy slot, statistic the row's counts come from)]
    "counter": [(2, 0, None)],
    "policer": [(3, 1, "out_of_spec")],
    "hierarchical-policer": [(4, 2, "aggregate"), (5, 4, "premium")],
    "type4": [(5, 4, "second")],
}


def expected_rows(prof):
    """Every (oid, type, value) the three tables must serve for a profile of static counts, on
    a platform with enhanced policer statistics and the policer extension table."""
    def total(c, stat, field, enhanced):
        def half(h):
            part = c.get(h, {})
            part = part.get(stat, {}) if stat else part
            return part.get(field, 0)
        return ((0 if enhanced else half("local")) + half("remote")) % U64

    rows = {}
    legacy = {}
    for f in prof["filters"]:
        fname, enh = f["name"], bool(f.get("enhanced"))
        for c in f.get("counters", []):
            cname = c["name"]
            for mib_type, slot, stat in KIND_ROWS[c["type"]]:
                pk, by = total(c, stat, "packets", enh), total(c, stat, "bytes", enh)
                for col, typ, val in ((4, "Counter64", pk), (5, "Counter64", by),
                                      (6, "STRING", fname), (7, "STRING", cname),
                                      (8, "INTEGER", mib_type)):
                    rows[oid_of(COUNTER, col, fname, cname, mib_type)] = (typ, val)
                if c["type"] == "policer":
                    for col, stat2, field in ((1, "offered", "packets"), (2, "offered", "bytes"),
                                              (3, "out_of_spec", "packets"),
                                              (4, "out_of_spec", "bytes"),
                                              (5, "transmitted", "packets"),
                                              (6, "transmitted", "bytes")):
                        rows[oid_of(POLICER, col, fname, cname, mib_type)] = (
                            "Counter64", total(c, stat2, field, enh))
                if len(fname) <= 24 and len(cname) <= 24:
                    # The legacy row shows the counter of the lowest internal type; a type-4
                    # object's row counts come from its first statistic.
                    lstat = "first" if c["type"] == "type4" else stat
                    cand = (slot, mib_type, total(c, lstat, "packets", enh),
                            total(c, lstat, "bytes", enh))
                    key = (fname, cname)
                    if key not in legacy or cand[0] < legacy[key][0]:
                        legacy[key] = cand
    for (fname, cname), (_, mib_type, pk, by) in legacy.items():
        for col, typ, val in ((1, "STRING", fname), (2, "STRING", cname), (3, "INTEGER", mib_type),
                              (4, "Counter64", pk), (5, "Counter64", by)):
            rows[oid_of(LEGACY, col, fname, cname)] = (typ, val)
    return rows


def value_rows(rows):
    """The rows of the three tables (the agent statistics after them left out)."""
    return [(o, t, v) for o, t, v in rows
            if t in ("STRING", "Counter64", "INTEGER") and not o.startswith(STATS + ".")]


class E2E(unittest.TestCase):
    def start(self, *args, **kw):
        for attempt in range(3):
            d = Serkad(*args, **kw)
            self.addCleanup(d.cleanup)
            try:
                d.wait_serving()
                return d
            except AssertionError:
                # Another program took the free port between the probe and serkad's bind.
                if attempt == 2 or "cannot listen on" not in d.log():
                    raise

    def assertIncreasing(self, rows):
        keys = [oid_key(o) for o, _, _ in rows]
        for a, b in zip(keys, keys[1:]):
            self.assertLess(a, b, "OIDs out of order: %s then %s" % (a, b))

    def wait_for(self, what, fn, timeout=10.0):
        end = time.monotonic() + timeout
        while True:
            got = fn()
            if got:
                return got
            if time.monotonic() > end:
                self.fail("gave up waiting for " + what)
            time.sleep(0.2)

    # Every row of every table, exact values, through four walks and two decoders.
    def test_static_tables(self):
        path = profile("static.json")
        with open(path) as f:
            want = expected_rows(json.load(f))
        d = self.start(router=path)
        # The enhanced filter's counters are learnt from the forwarding engines page by page.
        got = self.wait_for("every row", lambda: (
            lambda rows: rows if len(value_rows(rows)) == len(want) else None)(d.walk()))
        walks = {
            "snmpbulkwalk": got,
            "snmpbulkwalk -Cr3": d.walk(extra=["-Cr3"]),
            "snmpwalk": d.walk("snmpwalk"),
            "pysnmp": pysnmp_walk(d.port, d.community),
        }
        for name, rows in walks.items():
            with self.subTest(client=name):
                vals = value_rows(rows)
                self.assertIncreasing(vals)
                self.assertEqual({o: (t, v) for o, t, v in vals}, want)
                self.assertEqual(len(vals), len(want))
        # The simulated router's counts never start again: no discontinuity table.
        self.assertEqual([r for r in got if r[0].startswith(ROOT + ".5.")], [])
        # The walk ends at the end of the MIB view, after the last table.
        self.assertEqual(got[-1][1], "No more variables left in this MIB View (It is past "
                         "the end of the MIB tree)")
        # GET: a value, an instance that is not there, and one column of each table at once.
        oids = [oid_of(COUNTER, 4, "edge-in", "gold", 5), oid_of(LEGACY, 3, "edge-in", "t4"),
                oid_of(POLICER, 6, "edge-in", "dup", 3), oid_of(COUNTER, 4, "edge-in", "nope", 2),
                oid_of(POLICER, 1, "edge-in", "web", 2)]
        r, rows = d.query("snmpget", oids)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([(o, t, v) for o, t, v in rows[:3]],
                         [(o,) + want[o] for o in oids[:3]])
        self.assertEqual([t for _, t, _ in rows[3:]], ["No Such Instance currently exists at "
                                                       "this OID"] * 2)
        # SET is refused with noAccess before it is queued; the daemon goes on answering.
        s = subprocess.run(["snmpset", "-v2c", "-c", d.community, "-t", "1", "-r", "0", d.target,
                            oids[0], "i", "1"], env=d.env, capture_output=True, text=True)
        self.assertNotEqual(s.returncode, 0)
        self.assertIn("noAccess", s.stderr)
        t0 = time.monotonic()
        r, rows = d.query("snmpget", oids[:1])
        self.assertEqual(rows[0][2], want[oids[0]][1])
        self.assertLess(time.monotonic() - t0, 2.0)
        status = json.loads(d.fwctl("status", "--json").stdout)
        self.assertEqual(status["snmp"]["sets_refused"], 1)
        self.assertEqual(d.stop(), 0)

    # A wrong community gets no answer at all.
    def test_community_is_a_setting(self):
        d = self.start("--community", "s3cret-e2e", community="s3cret-e2e")
        r, rows = d.query("snmpget", [oid_of(LEGACY, 1, "protect-re", "ssh-accept")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(rows[0][1:], ("STRING", "protect-re"))
        bad = subprocess.run(["snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "0", d.target,
                              oid_of(LEGACY, 1, "protect-re", "ssh-accept")], env=d.env,
                             capture_output=True, text=True)
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn("Timeout", bad.stderr)
        self.assertEqual(d.stop(), 0)
        self.assertNotIn("s3cret-e2e", d.log())

    # SNMPv3 users from --snmp-conf; a line that would change the listeners is refused.
    def test_snmpv3_user_from_conf(self):
        tmp = tempfile.mkdtemp(prefix="serkad-e2e-conf-")
        self.addCleanup(shutil.rmtree, tmp, True)
        conf = os.path.join(tmp, "v3.conf")
        with open(conf, "w") as f:
            f.write('# read-only SNMPv3 user\ncreateUser opuser SHA "authpass12" AES '
                    '"privpass12"\nrouser opuser priv\n')
        d = self.start("--snmp-conf", conf)
        oid = oid_of(LEGACY, 1, "protect-re", "ssh-accept")
        v3 = ["snmpget", "-v3", "-l", "authPriv", "-u", "opuser", "-a", "SHA", "-x", "AES",
              "-X", "privpass12", "-On", "-t", "2", "-r", "0"]
        ok = subprocess.run(v3 + ["-A", "authpass12", d.target, oid], env=d.env,
                            capture_output=True, text=True)
        self.assertEqual(parse_netsnmp(ok.stdout), [(oid, "STRING", "protect-re")], ok.stderr)
        bad = subprocess.run(v3 + ["-A", "wrongpass12", d.target, oid], env=d.env,
                             capture_output=True, text=True)
        self.assertNotEqual(bad.returncode, 0)
        self.assertEqual(d.stop(), 0)
        self.assertNotIn("authpass12", d.log())

        with open(conf, "a") as f:
            f.write("agentaddress tcp:127.0.0.1:1161\n")
        d = Serkad("--snmp-conf", conf)
        self.addCleanup(d.cleanup)
        self.assertEqual(d.proc.wait(10), 2)
        self.assertIn(conf + ":4: 'agentaddress' is serkad's own setting", d.log())

    # A GET of a stale count waits for the forwarding engines and answers the new value.
    def test_held_get_answers_new_value(self):
        d = self.start("--cache-lifetime", "1", router=profile("hold.json"))
        oid = oid_of(COUNTER, 4, "slow", "c", 2)
        values = []
        for _ in range(2):
            t0 = time.monotonic()
            r, rows = d.query("snmpget", [oid], timeout=10)
            took = time.monotonic() - t0
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(rows[0][1], "Counter64")
            self.assertGreaterEqual(took, 1.3, "answered from the cache, not held")
            self.assertLess(took, 8.0)
            values.append((rows[0][2], time.monotonic()))
            time.sleep(1.2)  # past the cache lifetime
        (v1, t1), (v2, t2) = values
        # 1000 packets a second: the second answer was read at least 2.5 s after the first.
        self.assertGreaterEqual(v2 - v1, 1000 * 2.0)
        self.assertLessEqual(v2 - v1, 1000 * (t2 - t1 + 2.0))
        # While a GET is held, other requests are still served.
        slow = subprocess.Popen(["snmpget", "-v2c", "-c", d.community, "-On", "-t", "10", "-r",
                                 "0", d.target, oid], env=d.env, stdout=subprocess.PIPE,
                                text=True)
        time.sleep(0.2)
        t0 = time.monotonic()
        r, rows = d.query("snmpget", [oid_of(COUNTER, 7, "slow", "c", 2)])
        self.assertEqual(rows[0][1:], ("STRING", "c"))
        self.assertLess(time.monotonic() - t0, 1.1)
        out, _ = slow.communicate(timeout=20)
        self.assertEqual(parse_netsnmp(out)[0][1], "Counter64")
        self.assertEqual(d.stop(), 0)

    # GETBULK over held answers: every repetition is resumed after its hold, in order, with
    # every row, through net-snmp and pysnmp.
    def test_held_getbulk(self):
        d = self.start("--cache-lifetime", "1", router=profile("hold-bulk.json"))
        want = [(oid_of(COUNTER, col, f, c, 2), "Counter64", v)
                for col, scale in ((4, 1), (5, 10))
                for f, base in (("f1", 10), ("f2", 20))
                for c, n in (("a", 1), ("b", 2), ("c", 3))
                for v in [(base + n) * scale]]
        for name, walk in (
                ("snmpbulkwalk -Cr4", lambda: d.walk(oid=COUNTER, extra=["-Cr4"])),
                ("snmpbulkwalk -Cr25", lambda: d.walk(oid=COUNTER, extra=["-Cr25"])),
                ("pysnmp", lambda: pysnmp_walk(d.port, d.community, COUNTER, 3))):
            with self.subTest(client=name):
                time.sleep(1.1)  # every count stale again: each row waits for the engines
                t0 = time.monotonic()
                rows = value_rows(walk())
                self.assertIncreasing(rows)
                self.assertEqual(len(rows), 30)
                self.assertEqual([r for r in rows if r[1] == "Counter64"], want)
                self.assertGreater(time.monotonic() - t0, 0.3)
        self.assertEqual(d.stop(), 0)

    # As an AgentX subagent of a system snmpd: walks and a held GET through the master.
    def test_agentx_subagent(self):
        snmpd = shutil.which("snmpd") or shutil.which("snmpd", path="/usr/sbin:/sbin")
        if not snmpd:
            self.skipTest("snmpd is not installed")
        tmp = tempfile.mkdtemp(prefix="serkad-e2e-snmpd-")
        self.addCleanup(shutil.rmtree, tmp, True)
        port, sock = free_udp_port(), os.path.join(tmp, "agentx.sock")
        with open(os.path.join(tmp, "snmpd.conf"), "w") as f:
            f.write(SNMPD_CONF.format(tmp=tmp, port=port, sock=sock))
        env = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(tmp, "persist"), MIBS="",
                   MIBDIRS="")
        master = subprocess.Popen([snmpd, "-f", "-I", "-smux", "-C", "-c",
                                   os.path.join(tmp, "snmpd.conf"), "-Lf",
                                   os.path.join(tmp, "snmpd.log")], env=env)
        self.addCleanup(lambda: (master.poll() is None and master.terminate(), master.wait()))
        self.wait_for("the AgentX socket", lambda: os.path.exists(sock))
        d = self.start("--agentx", sock, "--cache-lifetime", "1", router=profile("hold.json"))
        d.port = port  # queries go to the master
        self.wait_for("the subagent's registration", lambda: any(
            t == "STRING" for _, t, _ in d.walk(oid=LEGACY)))
        rows = value_rows(d.walk(oid=ROOT))
        self.assertEqual([o for o, _, _ in rows][:2],
                         [oid_of(LEGACY, 1, "slow", "c"), oid_of(LEGACY, 2, "slow", "c")])
        self.assertEqual(len(rows), 10)  # five legacy and five counter-table columns
        self.assertIncreasing(rows)
        time.sleep(1.2)
        t0 = time.monotonic()
        r, got = d.query("snmpget", [oid_of(COUNTER, 4, "slow", "c", 2)], timeout=10)
        self.assertEqual(got[0][1], "Counter64", r.stderr)
        self.assertGreaterEqual(time.monotonic() - t0, 1.3)
        # A walk that enters the subtree from below (the master's inclusive GetNext).
        r, got = d.query("snmpgetnext", [ROOT])
        self.assertEqual(got[0][0], oid_of(LEGACY, 1, "slow", "c"))
        self.assertEqual(d.stop(), 0)

    # A filter added and deleted through fwctl appears in and disappears from the walks.
    def test_fwctl_filter_add_delete(self):
        d = self.start(router=profile("static.json"))
        names = lambda: {v for _, t, v in d.walk(oid=COUNTER + ".6") if t == "STRING"}
        self.assertNotIn("e2e-added", names())
        r = d.fwctl("filter", "add", "e2e-added", "900", "c1:counter", "p1:policer")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait_for("the new filter's rows", lambda: "e2e-added" in names())
        rows = {o for o, _, _ in d.walk(oid=COUNTER + ".7")}
        self.assertIn(oid_of(COUNTER, 7, "e2e-added", "c1", 2), rows)
        self.assertIn(oid_of(COUNTER, 7, "e2e-added", "p1", 3), rows)
        r = d.fwctl("filter", "change", "e2e-added", "c2:counter")
        self.assertEqual(r.returncode, 0, r.stderr)
        counters = lambda: {o for o, _, _ in d.walk(oid=COUNTER + ".7")}
        self.wait_for("the changed counters", lambda: (
            oid_of(COUNTER, 7, "e2e-added", "c2", 2) in counters() and
            oid_of(COUNTER, 7, "e2e-added", "c1", 2) not in counters()))
        r = d.fwctl("filter", "delete", "e2e-added")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait_for("the filter to go", lambda: "e2e-added" not in names())
        # A bad command: its error and one hint line, exit 2, nothing changed.
        before = json.loads(d.fwctl("status", "--json").stdout)["filter_list"]
        add_usage = "usage: fwctl [--control SOCKET] filter add NAME INDEX [CNAME:KIND ...]"
        listed = "fwctl --help lists the commands"
        for words, error, hint in (
                (["filter", "add", "x", "0"], "filter index '0' must be 1 to 4294967295",
                 add_usage),
                (["filter", "add", "x", "7", "c:gauge"], "counter kind 'gauge' is not counter, "
                 "policer, hierarchical-policer or type4", add_usage),
                (["filter", "frobnicate", "x"], "filter: unknown action 'frobnicate'", listed),
                (["trace", "level", "9"], "trace level '9' must be 0 to 7",
                 "usage: fwctl [--control SOCKET] trace level N"),
                (["nonsense"], "unknown command 'nonsense'", listed)):
            with self.subTest(words=words):
                r = d.fwctl(*words)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.splitlines(), ["fwctl: " + error, hint])
        # A user whom the socket does not admit is told so, and who may use it.
        if os.geteuid() == 0 and shutil.which("setpriv"):
            r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                "--clear-groups", FWCTL, "--control", d.control, "status"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 3)
            self.assertEqual(r.stderr.splitlines(), [
                "fwctl: cannot reach serkad at %s: Permission denied" % d.control,
                "fwctl: serkad answers only its own user and root: run fwctl as root (sudo "
                "fwctl ...)"])
        # Faults and the trace level.
        r = d.fwctl("fault", "set", "name_async", "late", "late=2000", "filter=10")
        self.assertEqual((r.returncode, r.stdout), (0, "fault 1 set\n"), r.stderr)
        faults = json.loads(d.fwctl("status", "--json").stdout)["faults"]
        self.assertEqual(len(faults), 1)
        self.assertIn("name_async late 2000 ms", faults[0])
        for words in (["fault", "set", "nosuchop", "late"], ["fault", "set", "page", "late",
                                                             "late=soon"]):
            with self.subTest(words=words):
                r = d.fwctl(*words)
                self.assertEqual(r.returncode, 1)
        self.assertEqual(d.fwctl("fault", "clear", "all").stdout, "all faults cleared\n")
        self.assertEqual(json.loads(d.fwctl("status", "--json").stdout)["faults"], [])
        self.assertEqual(d.fwctl("trace", "level", "5").stdout, "trace level 5\n")
        r = d.fwctl("filter", "delete", "no-such-filter")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no filter named no-such-filter", r.stderr)
        self.assertEqual(json.loads(d.fwctl("status", "--json").stdout)["filter_list"], before)
        self.assertEqual(d.stop(), 0)

    # A bad profile is refused at start with its message and exit code 2; a bad reload keeps
    # the running router.
    def test_bad_profile(self):
        bad = profile("bad.json")
        d = Serkad(router=bad)
        self.addCleanup(d.cleanup)
        self.assertEqual(d.proc.wait(10), 2)
        self.assertIn("bad router profile: %s:2: engine.latency_ms: must be a non-negative "
                      "integer, not a string" % bad, d.log())
        self.assertFalse(os.path.exists(d.rundir))

        # The module: missing, or a library without the entry point.
        for module, message in (("/nonexistent/libtarvo.so.1", "cannot load the module"),
                                (os.path.join(os.path.dirname(SERKAD), "libserkad.so"),
                                 "has no mib_fw_init")):
            with self.subTest(module=module):
                m = Serkad("--module", module)
                self.addCleanup(m.cleanup)
                self.assertEqual(m.proc.wait(10), 1)
                self.assertIn(message, m.log())

        # A port another socket holds: exit 1 with the reason, at error priority.
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        where = "udp:127.0.0.1:%d" % taken.getsockname()[1]
        m = Serkad("--listen", where)
        self.addCleanup(m.cleanup)
        self.assertEqual(m.proc.wait(10), 1)
        self.assertIn("err serkad: cannot listen on %s: Address already in use" % where, m.log())

        d = self.start(router=profile("static.json"))
        r = d.fwctl("reload", bad)
        self.assertEqual(r.returncode, 1)
        self.assertIn("reload refused, running router kept", r.stderr)
        self.assertIn("engine.latency_ms", r.stderr)
        self.assertEqual(d.stop(), 0)

        # SIGHUP re-reads the running profile's file: a bad one is refused, a good one taken.
        tmp = tempfile.mkdtemp(prefix="serkad-e2e-hup-")
        self.addCleanup(shutil.rmtree, tmp, True)
        live = os.path.join(tmp, "router.json")
        shutil.copy(profile("static.json"), live)
        d = self.start(router=live)
        shutil.copy(bad, live)
        d.proc.send_signal(signal.SIGHUP)
        self.wait_for("the refused reload", lambda: "reload refused, running router kept: "
                      "%s:2: engine.latency_ms" % live in d.log())
        web = oid_of(LEGACY, 4, "edge-in", "web")
        self.assertEqual(d.query("snmpget", [web])[1][0][1:], ("Counter64", 300))
        with open(profile("static.json")) as f:
            changed = json.load(f)
        changed["filters"] = [f for f in changed["filters"] if f["name"] != "edge-in"]
        with open(live, "w") as f:
            json.dump(changed, f)
        d.proc.send_signal(signal.SIGHUP)
        self.wait_for("the SIGHUP reload", lambda: "profile reloaded" in d.log())
        self.wait_for("edge-in to go", lambda: d.query("snmpget", [web])[1][0][1] ==
                      "No Such Instance currently exists at this OID")
        self.assertEqual(d.stop(), 0)

    # A bad command line ends with exit code 2 and names the option that is wrong.
    def test_bad_options(self):
        tmp = tempfile.mkdtemp(prefix="serkad-e2e-opt-")
        self.addCleanup(shutil.rmtree, tmp, True)
        conf = os.path.join(tmp, "snmp.conf")
        with open(conf, "w") as f:
            f.write("[snmp]\n")
        cases = [(["-xh"], "bad option '-x'"),
                 (["--bogus"], "bad option '--bogus'"),
                 (["--listen"], "option '--listen' needs a value"),
                 (["--help=1"], "option '--help=1' takes no value"),
                 (["--trace-level", "9"], "--trace-level '9' must be 0 to 7"),
                 (["--batch-reads", "sometimes"], "--batch-reads 'sometimes' must be on or off"),
                 (["--listen", "tcp:127.0.0.1:1161"],
                  "--listen 'tcp:127.0.0.1:1161': only UDP listeners"),
                 (["--snmp-conf", conf], conf + ":1: '[snmp]' must be [TYPE] followed by a "
                  "setting")]
        for args, message in cases:
            with self.subTest(args=args):
                r = subprocess.run([SERKAD, "--rundir", os.path.join(tmp, "run")] + args,
                                   capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("serkad: " + message, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(tmp, "run")))

    # --check: one summary line and 0 for a sound set-up, every error and 2 otherwise; nothing
    # is started either way.
    def test_check_mode(self):
        tmp = tempfile.mkdtemp(prefix="serkad-e2e-check-")
        self.addCleanup(shutil.rmtree, tmp, True)
        run = os.path.join(tmp, "run")
        check = lambda *args: subprocess.run([SERKAD, "--rundir", run, "--check"] + list(args),
                                             capture_output=True, text=True, timeout=10)
        good = profile("static.json")
        with open(good) as f:
            filters = json.load(f)["filters"]
        r = check("--router", good)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "serkad: configuration OK: router %s (%d filters, %d "
                         "counters), listen udp:127.0.0.1:16161, module %s\n" % (
                             good, len(filters), sum(len(f["counters"]) for f in filters),
                             os.path.join(os.path.dirname(os.path.dirname(SERKAD)),
                                          "firewall", "libtarvo.so.1")))
        r = check()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^serkad: configuration OK: router <default> \(\d+ filters")

        bad = profile("bad.json")
        r = check("--router", bad, "--listen", "tcp:127.0.0.1:1161", "--snmp-conf",
                  os.path.join(tmp, "missing.conf"), "--module", os.path.join(tmp, "none.so"))
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr.splitlines(), [
            "serkad: --listen 'tcp:127.0.0.1:1161': only UDP listeners are served "
            "(udp:ADDRESS:PORT or udp6:[ADDRESS]:PORT)",
            "serkad: --snmp-conf %s: No such file or directory" % os.path.join(tmp,
                                                                                "missing.conf"),
            "serkad: bad router profile: %s:2: engine.latency_ms: must be a non-negative "
            "integer, not a string" % bad,
            "serkad: module %s: No such file or directory" % os.path.join(tmp, "none.so")])
        self.assertFalse(os.path.exists(run))

    # Source checks against the TCP wrappers' files, set by option: a deny line added to the
    # deny file refuses packets within 1 s, and an allow line then lets them in again.
    def test_hosts_deny_line_takes_effect_within_1s(self):
        ldd = subprocess.run(["ldd", SERKAD], capture_output=True, text=True)
        if "libwrap" not in ldd.stdout:
            self.skipTest("net-snmp here is built without TCP wrappers")
        tmp = tempfile.mkdtemp(prefix="serkad-e2e-hosts-")
        self.addCleanup(shutil.rmtree, tmp, True)
        allow, deny = os.path.join(tmp, "hosts.allow"), os.path.join(tmp, "hosts.deny")
        for path in (allow, deny):
            open(path, "w").close()
        d = self.start("--hosts-allow", allow, "--hosts-deny", deny)

        def answers():
            r, _ = d.query("snmpget", ["1.3.6.1.2.1.1.1.0"], timeout=0.3)
            return r.returncode == 0

        def takes_effect(path, line, answered):
            for _ in range(5):  # decided once per source: the same answer each time
                self.assertEqual(answers(), not answered)
            with open(path, "a") as f:
                f.write(line)
            t0 = time.monotonic()
            while answers() != answered:
                self.assertLess(time.monotonic() - t0, 1.0, "%r not in effect within 1 s" % line)
            for _ in range(3):
                self.assertEqual(answers(), answered)

        takes_effect(deny, "ALL: 127.0.0.1\n", False)
        takes_effect(allow, "ALL: 127.0.0.1\n", True)
        self.assertEqual(d.stop(), 0)

    # SIGTERM and SIGINT end cleanly: exit 0, runtime directory and control socket gone.
    def test_signals_end_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                d = self.start()
                self.assertEqual(stat_mode(d.rundir), 0o700)
                self.assertEqual(stat_mode(d.control), 0o600)
                d.walk()
                self.assertEqual(d.stop(sig), 0)
                self.assertIn("shutting down", d.log())
                self.assertFalse(os.path.exists(d.rundir))

    # The README's walk-through, as an operator pastes it from the top of the source tree.
    def test_readme_walkthrough(self):
        d = self.start()
        src = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        env = {k: v for k, v in os.environ.items() if k not in ("MIBS", "MIBDIRS", "SNMPCONFPATH")}
        env["SNMP_PERSISTENT_DIR"] = d.env["SNMP_PERSISTENT_DIR"]
        os.makedirs(os.path.join(env["SNMP_PERSISTENT_DIR"], "cert_indexes"), exist_ok=True)
        # The README's first walk, as printed there, and quiet.
        with open(os.path.join(src, "README.md")) as f:
            command = next(l for l in f.read().splitlines() if l.startswith("snmpbulkwalk "))
        walk = [d.target if w == "127.0.0.1:16161" else w for w in command.split()]
        self.assertEqual(walk, ["snmpbulkwalk", "-v2c", "-c", "public", "-m", "QIR-FIREWALL-MIB",
                                "-M", "+mibs", d.target, "qirFirewallCounterTable"])
        out = subprocess.run(walk, cwd=src, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        lines = out.stdout.splitlines()
        self.assertRegex(lines[0], r'^QIR-FIREWALL-MIB::qirFWCounterPacketCount\."mgmt-in"\.'
                         r'"mgmt-ssh"\.counter = Counter64: [0-9]+ packets$')
        cols = ["PacketCount", "ByteCount", "DisplayFilterName", "DisplayName", "DisplayType"]
        per_col = [sum(1 for l in lines if l.startswith("QIR-FIREWALL-MIB::qirFWCounter%s." % c))
                   for c in cols]
        self.assertEqual(sum(per_col), len(lines))
        self.assertEqual(len(set(per_col)), 1, per_col)
        self.assertGreater(per_col[0], 40)
        r = d.fwctl("filter", "add", "lab-in", "900", "http:counter", "syn-flood:policer")
        self.assertEqual(r.stdout, "filter lab-in added (index 900)\n")
        self.wait_for("lab-in in the walk", lambda: sum(
            "lab-in" in l for l in subprocess.run(walk, cwd=src, env=env, capture_output=True,
                                                  text=True).stdout.splitlines()) == 10)
        self.assertEqual(d.fwctl("filter", "delete", "lab-in").stdout,
                         "filter lab-in deleted\n")
        self.assertEqual(d.stop(), 0)

    # The default router is served within 10 s of the start.
    def test_default_router_within_10s(self):
        for attempt in range(3):
            d = Serkad()
            self.addCleanup(d.cleanup)
            try:
                took = d.wait_serving(10.0)
                break
            except AssertionError:
                # Another program took the free port between the probe and serkad's bind.
                if attempt == 2 or "cannot listen on" not in d.log():
                    raise
        rows = value_rows(d.walk(oid=COUNTER + ".7"))
        self.assertGreater(len(rows), 10)
        self.assertLess(took, 10.0)
        self.assertEqual(d.stop(), 0)


SNMPD_CONF = """[snmp]
persistentDir {tmp}/persist
[snmpd]
agentaddress udp:127.0.0.1:{port}
rocommunity public 127.0.0.1
master agentx
agentXSocket {sock}
agentXPerms 0600 0700
agentXTimeout 30
agentXRetries 0
"""


def stat_mode(path):
    return os.stat(path).st_mode & 0o777


if __name__ == "__main__":
    unittest.main(verbosity=2)
