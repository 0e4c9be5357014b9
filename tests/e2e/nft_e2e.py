#!/usr/bin/python3
"""End-to-end tests of serkad over the kernel's firewall: each test makes a network namespace,
loads a ruleset there with nft, runs serkad --firewall nftables on it and the SNMP clients in
it, sends loopback traffic there, and checks what SNMP serves against nft's own dump. The
namespace and everything in it go at the end of the test, also when it fails.

Run by ctest, one test per case (python3 nft_e2e.py NftE2E.CASE), as root; otherwise each
exits with the skip code and says why. serkad comes from the environment (SERKAD).
"""
import os
import re
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exporter_support import start_exporter  # noqa: E402
from nft_support import (DISCONTINUITY, EXAMPLE, SRC, SYS_UPTIME, Netns,  # noqa: E402
                         NftSerkad, expected_counts, served, skip_unless_root, start_traffic)
from serkad_e2e import COUNTER, ROOT, SERKAD, oid_key, oid_of  # noqa: E402

TABLES = (ROOT + ".1", ROOT + ".2", ROOT + ".3")


def counts_of(rows):
    return {o: v for o, t, v in rows if t == "Counter64"}


def row_keys(rows):
    """(filter, counter, type) of every counter-table row in a walk (its display columns)."""
    names = {}
    for o, t, v in rows:
        if o.startswith(COUNTER + "."):
            parts = oid_key(o)
            col, index = parts[len(oid_key(COUNTER))], parts[len(oid_key(COUNTER)) + 1:]
            if col in (6, 7, 8):
                names.setdefault(index, {})[col] = v
    return {(n[6], n[7], n[8]) for n in names.values() if len(n) == 3}


class NftE2E(unittest.TestCase):
    def setUp(self):
        self.ns = Netns()
        self.addCleanup(self.ns.remove)

    def start(self, *args, netns_option=False):
        d = NftSerkad(self.ns, "--cache-lifetime", "1", *args, netns_option=netns_option)
        self.addCleanup(d.cleanup)
        d.wait_serving()
        return d

    def walk_tables(self, d):
        rows = []
        for t in TABLES:
            rows += d.walk(t)
        return rows

    def wait_rows(self, d, want_keys, timeout=10.0):
        """Waits until the counter table holds exactly `want_keys`; returns the seconds taken."""
        t0 = time.monotonic()
        while True:
            got = row_keys(d.walk(COUNTER))
            if got == want_keys:
                return time.monotonic() - t0
            if time.monotonic() - t0 > timeout:
                self.fail("rows never became %s; last %s\n%s" % (sorted(want_keys), sorted(got),
                                                                  d.log()))
            time.sleep(0.05)

    def assertBetweenDumps(self, rows, before, after):
        """Every Counter64 of the three tables between its nft count before and after."""
        want = expected_counts(after)
        got = counts_of(rows)
        self.assertEqual(set(got), set(want), "served OIDs differ from nft's ruleset")
        for oid, (key, what) in want.items():
            if what == "zero":
                self.assertEqual(got[oid], 0, oid)
                continue
            i = 0 if what == "packets" else 1
            lo, hi = before[key][i], after[key][i]
            self.assertTrue(lo <= got[oid] <= hi, "%s %s: %d not in [%d, %d]" % (
                key, what, got[oid], lo, hi))

    # The worked example: every row of the three tables, each count equal to nft's once the
    # traffic stops; under traffic, ten walks each between the dumps around it, never backwards.
    def test_example_ruleset_counts_equal_to_nft(self):
        with open(EXAMPLE) as f:
            self.ns.load(f.read())
        d = self.start()
        want = served(self.ns.ruleset())
        self.assertEqual(len(want), 9)  # 4 named counters, 3 commented rules, 2 policers
        self.wait_rows(d, set(want))
        traffic = start_traffic(self, self.ns)
        last = {}
        for _ in range(10):
            time.sleep(1.1)  # every cached count older than the cache lifetime
            before = served(self.ns.ruleset())
            rows = self.walk_tables(d)
            after = served(self.ns.ruleset())
            self.assertBetweenDumps(rows, before, after)
            for oid, v in counts_of(rows).items():
                self.assertGreaterEqual(v, last.get(oid, 0), oid + " went backwards")
                last[oid] = v
        moved = {k for k in want if after[k][0] > want[k][0]}
        self.assertGreaterEqual(moved, {("inet/filter", "ssh-in", 2),
                                        ("inet/filter", "http-alt", 2),
                                        ("inet/filter", "dns-flood", 3),
                                        ("ip6/edge", "mdns-flood", 3)})
        traffic.kill()
        traffic.wait()
        time.sleep(1.1)
        final = served(self.ns.ruleset())
        rows = self.walk_tables(d)
        self.assertBetweenDumps(rows, final, served(self.ns.ruleset()))
        self.assertEqual(d.stop(), 0)

    # Tables, named counters and rule counters added, renamed and deleted while walkers run:
    # each change shows within 1 s, every walk is in order and never backwards, and the final
    # walk equals nft's ruleset.
    def test_changes_while_polled(self):
        with open(EXAMPLE) as f:
            self.ns.load(f.read())
        d = self.start()
        self.wait_rows(d, set(served(self.ns.ruleset())))
        start_traffic(self, self.ns, rate=50)
        stop = threading.Event()
        faults = []

        def walker():
            last = {}
            while not stop.is_set():
                try:
                    rows = d.walk(ROOT + ".2")
                except AssertionError as e:
                    faults.append(str(e))
                    return
                keys = [oid_key(o) for o, _, _ in rows]
                if keys != sorted(keys) or len(set(keys)) != len(keys):
                    faults.append("walk out of order")
                for oid, v in counts_of(rows).items():
                    if v < last.get(oid, 0):
                        faults.append("%s went backwards: %d after %d" % (oid, v, last[oid]))
                    last[oid] = v

        walkers = [threading.Thread(target=walker) for _ in range(3)]
        for w in walkers:
            w.start()
        try:
            steps = [
                "add table ip lab",
                "add counter ip lab probes",
                "add chain ip lab in { type filter hook input priority 5 ; }",
                "add rule ip lab in tcp dport 22 counter comment \"lab-ssh\"",
                "add counter inet filter extra",
                "delete counter inet filter extra",
                "delete table ip nat",
            ]
            for step in steps:
                self.ns.load(step + "\n")
                took = self.wait_rows(d, set(served(self.ns.ruleset())), timeout=5)
                self.assertLess(took, 1.0, "%s showed after %.2f s" % (step, took))
            # A rule's comment changed: the counter renamed (a new kernel counter).
            handle = self.rule_handle("inet", "filter", "http-alt")
            self.ns.load('replace rule inet filter input handle %d tcp dport 8080 counter '
                         'comment "http-renamed"\n' % handle)
            took = self.wait_rows(d, set(served(self.ns.ruleset())), timeout=5)
            self.assertLess(took, 1.0, "rename showed after %.2f s" % took)
        finally:
            stop.set()
            for w in walkers:
                w.join(60)
        self.assertEqual(faults, [])
        time.sleep(1.1)
        before = served(self.ns.ruleset())
        rows = self.walk_tables(d)
        self.assertBetweenDumps(rows, before, served(self.ns.ruleset()))
        self.assertIn(("ip/lab", "lab-ssh", 2), before)
        self.assertIn(("inet/filter", "http-renamed", 2), before)
        self.assertEqual(d.stop(), 0)

    def rule_handle(self, family, table, comment):
        for item in self.ns.ruleset():
            r = item.get("rule")
            if r and r["family"] == family and r["table"] == table and r.get("comment") == comment:
                return r["handle"]
        self.fail("no rule with comment " + comment)

    # `nft -f` of a ruleset that flushes the old one re-creates every table: the counts start
    # again from zero and each row's discontinuity time moves to the sysUpTime of the reload.
    def test_flush_ruleset_moves_discontinuity_time(self):
        with open(EXAMPLE) as f:
            example = f.read()
        self.ns.load(example)
        d = self.start()
        want = served(self.ns.ruleset())
        self.wait_rows(d, set(want))
        disc = d.walk(DISCONTINUITY)
        keys = [oid_key(o) for o, _, _ in disc]
        self.assertEqual(len(disc), len(want))
        self.assertEqual(keys, sorted(keys))
        self.assertEqual({(t, v) for _, t, v in disc}, {("Timeticks", "(0) 0:00:00.00")})
        # The discontinuity rows are the counter table's rows, by the same index.
        self.assertEqual([k[len(oid_key(DISCONTINUITY)):] for k in keys],
                         sorted(oid_key(oid_of(0, f, c, t))[1:] for f, c, t in want))

        traffic = start_traffic(self, self.ns)
        time.sleep(1.5)
        traffic.kill()
        traffic.wait()
        ssh = oid_of(COUNTER, 4, "inet/filter", "ssh-in", 2)
        time.sleep(1.1)
        r, before = d.query("snmpget", [ssh, SYS_UPTIME])
        self.assertGreater(before[0][2], 0)
        up_before = ticks(before[1][2])

        for reload in range(2):
            self.ns.load(example)
            disc_oid = oid_of(DISCONTINUITY, "inet/filter", "ssh-in", 2)
            end = time.monotonic() + 1.0
            while True:
                r, rows = d.query("snmpget", [disc_oid, SYS_UPTIME])
                moved = ticks(rows[0][2])
                if moved > up_before or time.monotonic() > end:
                    break
                time.sleep(0.05)
            up_after = ticks(rows[1][2])
            self.assertTrue(up_before <= moved <= up_after,
                            "reload %d: discontinuity %d not in [%d, %d]" % (
                                reload, moved, up_before, up_after))
            time.sleep(1.1)
            r, rows = d.query("snmpget", [ssh])
            self.assertEqual(rows[0][2], 0, "counts did not start again from zero")
            # Every row moved, none before the reload.
            times = [ticks(v) for _, _, v in d.walk(DISCONTINUITY)]
            self.assertEqual(len(times), len(want))
            self.assertTrue(all(up_before <= t <= up_after for t in times), times)
            up_before = up_after
            time.sleep(0.2)
        self.assertEqual(d.stop(), 0)

    # What the tables cannot take: a counter name over 127 bytes is passed over and logged
    # once; a name that fits is served; a table without counters has no rows; two rules of
    # one comment give one row.
    def test_odd_names_and_empty_table(self):
        long_name = "c" * 200
        fits = "f" * 100
        self.ns.load("""
table inet odd {
    counter %s { }
    counter %s { }
    chain in {
        type filter hook input priority 0; policy accept;
        tcp dport 22 counter comment "twice"
        tcp dport 23 counter comment "twice"
    }
}
table ip empty {
    chain in { type filter hook input priority 0; policy accept; }
}
""" % (long_name, fits))
        d = self.start()
        self.wait_rows(d, {("inet/odd", fits, 2), ("inet/odd", "twice", 2)})
        self.ns.nft("add", "counter", "inet", "odd", "later")  # the table learnt again
        self.wait_rows(d, {("inet/odd", fits, 2), ("inet/odd", "twice", 2),
                           ("inet/odd", "later", 2)})
        log = d.log()
        self.assertEqual(len([l for l in log.splitlines() if long_name[:40] in l]), 1, log)
        self.assertEqual(len([l for l in log.splitlines() if "twice" in l]), 1, log)
        self.assertNotIn("ip/empty", "".join(str(v) for _, _, v in d.walk(ROOT)))
        self.assertEqual(d.stop(), 0)

    # Without CAP_NET_ADMIN serkad cannot read the firewall: exit 1, naming the capability.
    def test_capability_missing(self):
        capsh = "/usr/sbin/capsh"
        if not os.path.exists(capsh):
            self.skipTest("capsh is not installed")
        r = self.ns.run(capsh, "--drop=cap_net_admin", "--", "-c",
                        "exec %s --firewall nftables --listen udp:127.0.0.1:16161" % SERKAD,
                        check=False)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("CAP_NET_ADMIN", r.stderr)

    # snmp_exporter scrapes the kernel-backed tables of serkad reading the namespace's
    # firewall with --netns; the samples equal nft's counts.
    def test_snmp_exporter_scrapes_kernel_tables(self):
        with open(EXAMPLE) as f:
            self.ns.load(f.read())
        d = self.start(netns_option=True)
        want = served(self.ns.ruleset())
        self.wait_rows(d, set(want))
        traffic = start_traffic(self, self.ns)
        time.sleep(1.0)
        traffic.kill()
        traffic.wait()
        time.sleep(1.1)
        tmp = d.tmp
        web = start_exporter(self, tmp, GENERATOR_YML, os.path.join(SRC, "mibs"))
        url = "http://127.0.0.1:%d/snmp?module=tarvo_nft&target=%s" % (web, d.target)

        def scrape():
            try:
                with urllib.request.urlopen(url, timeout=60) as r:
                    return r.read().decode()
            except OSError:
                return None

        end = time.monotonic() + 30
        text = None
        while not text and time.monotonic() < end:
            text = scrape()
            time.sleep(0.2)
        self.assertTrue(text, "the exporter never answered")
        sample = re.compile(r'^qirFWCounterPacketCount\{qirFWCounterFilterName="([^"]+)",'
                            r'qirFWCounterName="([^"]+)",qirFWCounterType="(\d)"\} (\S+)$',
                            re.M)
        got = {(f, c, int(t)): float(v) for f, c, t, v in sample.findall(text)}
        self.assertEqual(got, {k: float(v[0]) for k, v in served(self.ns.ruleset()).items()})
        self.assertRegex(text, r'(?m)^qirFWCounterDiscontinuityTime\{.*\} 0$')
        self.assertEqual(d.stop(), 0)


GENERATOR_YML = """modules:
  tarvo_nft:
    walk:
      - qirFirewallCounterTable
      - qirFWCntrXTable
      - qirFWCounterDiscontinuityTable
    version: 2
    auth:
      community: public
    max_repetitions: 25
    retries: 0
    timeout: 25s
    overrides:
      qirFWCounterDisplayFilterName:
        ignore: true
      qirFWCounterDisplayName:
        ignore: true
      qirFWCounterDisplayType:
        ignore: true
"""


def ticks(value):
    return int(re.match(r"\((\d+)\)", value).group(1))


if __name__ == "__main__":
    skip_unless_root()
    unittest.main(verbosity=2)
