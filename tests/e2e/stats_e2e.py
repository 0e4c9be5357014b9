#!/usr/bin/env python3
"""End-to-end tests of the agent's own statistics: each router read fault moves its counter by
exactly the router's count of faulted reads, alike over SNMP and in `fwctl status --json`;
answered reads and held answers land in the histogram bucket of the engine's latency; the
group walks by name with net-snmp's tools."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exporter_support import start_exporter  # noqa: E402
from serkad_e2e import COUNTER, E2E, LEGACY, oid_of, profile  # noqa: E402

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPERATOR_PAGE = os.path.join(SRC, "docs", "operator.md")


def page_block(after, lang):
    """The first fenced block of the operator page after the text `after`, as its text."""
    with open(OPERATOR_PAGE) as f:
        page = f.read()
    start = page.index("```" + lang + "\n", page.index(after)) + len(lang) + 4
    return page[start:page.index("```", start)]

MIBDIR = os.environ.get("E2E_MIBS") or os.path.join(os.path.dirname(__file__), "..", "..", "mibs")
KIND_INDEX = {"sync_name": 1, "sync_page": 2, "async_name": 3, "async_page": 4}
READ_COLUMN = {"sent": 2, "answered": 3, "send_failed": 4, "read_failed": 5, "expired": 6,
               "retried": 7}
CACHED_SCALAR = {"not_sent": 5, "failed": 6, "expired": 7}
STATS = "1.3.6.1.4.1.32473.7.4"


class Stats(E2E):
    def start_stats(self):
        d = self.start("--cache-lifetime", "1", router=profile("stats.json"))
        self.wait_for("the remote-only filter's row",
                      lambda: any(o.startswith(oid_of(COUNTER, 4, "far")) for o, _, _ in
                                  d.walk(oid=COUNTER + ".4")))
        return d

    def status(self, d):
        r = d.fwctl("status", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def hits(self, d):
        """Hits of the active faults, by fault id, from the router's own count."""
        out = {}
        for line in self.status(d)["faults"]:
            m = re.match(r"(\d+): .* hits (\d+)$", line)
            out[int(m.group(1))] = int(m.group(2))
        return out

    def snmp_number(self, d, oid):
        r, rows = d.query("snmpget", [oid])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(rows[0][1], ("Counter64", "Gauge32"), rows)
        return int(rows[0][2])

    def get(self, d, oid, timeout=30):
        r, rows = d.query("snmpget", [oid], timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stderr)
        return rows

    def test_each_read_fault_moves_its_counter_by_its_hits(self):
        d = self.start_stats()
        legacy = oid_of(LEGACY, 4, "sv", "c")
        counter = oid_of(COUNTER, 4, "sv", "c", 2)
        cases = [
            # (fault words, read kind, count, cached answer reason, what makes the read)
            (["name", "error_at_send", "code=12"], "sync_name", "send_failed", None, legacy),
            (["name", "error_at_read", "code=5"], "sync_name", "read_failed", None, legacy),
            (["name_async", "error_at_send", "code=12"], "async_name", "send_failed",
             "not_sent", counter),
            (["name_async", "error_at_read", "code=5"], "async_name", "read_failed", "failed",
             counter),
            (["name_async", "status", "status=3"], "async_name", "read_failed", None,
             counter),
            (["page", "error_at_send", "code=105"], "sync_page", "send_failed", None, "change"),
            (["page_async", "error_at_send", "code=105"], "async_page", "send_failed", None,
             "change-far"),
        ]
        for words, kind, count, cached, trigger in cases:
            with self.subTest(fault=" ".join(words)):
                before = self.status(d)["agent_statistics"]
                r = d.fwctl("fault", "set", *words, "times=1")
                self.assertEqual(r.returncode, 0, r.stderr)
                fid = int(re.search(r"\d+", r.stdout).group(0))
                time.sleep(1.1)  # past the cache lifetime
                if trigger == "change":
                    self.assertEqual(d.fwctl("filter", "change", "sv", "c:counter",
                                             "c2:counter").returncode, 0)
                elif trigger == "change-far":
                    self.assertEqual(d.fwctl("filter", "change", "far", "r:counter",
                                             "r2:counter").returncode, 0)
                else:
                    self.get(d, trigger)
                self.wait_for("the fault's hit", lambda: self.hits(d).get(fid) == 1)
                time.sleep(0.5)  # the module's completion of what the fault hit
                after = self.status(d)["agent_statistics"]
                self.assertEqual(after["reads"][kind][count] - before["reads"][kind][count], 1)
                if cached:
                    self.assertEqual(after["cached_answers"][cached] -
                                     before["cached_answers"][cached], 1)
                self.assertEqual(self.snmp_number(d, "%s.11.1.%d.%d" % (
                    STATS, READ_COLUMN[count], KIND_INDEX[kind])), after["reads"][kind][count])
                self.assertEqual(d.fwctl("fault", "clear", "all").returncode, 0)

        # Lost answers: the counter-name read expires and its answer comes from the cache; the
        # page read of the remote-only filter expires and is sent again.
        before = self.status(d)["agent_statistics"]
        for op in ("name_async", "page_async"):
            self.assertEqual(d.fwctl("fault", "set", op, "drop", "times=1").returncode, 0)
        time.sleep(1.1)
        self.assertEqual(d.fwctl("filter", "change", "far", "r:counter").returncode, 0)
        t0 = time.monotonic()
        self.get(d, counter)
        self.assertGreater(time.monotonic() - t0, 15, "answered before the read expired")
        self.wait_for("the page read's retry", lambda: self.status(d)["agent_statistics"][
            "reads"]["async_page"]["retried"] > before["reads"]["async_page"]["retried"],
            timeout=30)
        after = self.status(d)["agent_statistics"]
        self.assertEqual(sum(self.hits(d).values()), 2)
        for kind, count in (("async_name", "expired"), ("async_page", "expired"),
                            ("async_page", "retried")):
            self.assertEqual(after["reads"][kind][count] - before["reads"][kind][count], 1,
                             kind + " " + count)
        self.assertEqual(after["cached_answers"]["expired"] -
                         before["cached_answers"]["expired"], 1)
        self.assertEqual(self.snmp_number(d, "%s.%d.0" % (STATS, CACHED_SCALAR["expired"])),
                         after["cached_answers"]["expired"])
        self.assertEqual(d.stop(), 0)

    def test_latency_and_held_time_in_the_engine_latency_bucket(self):
        d = self.start_stats()
        time.sleep(1.1)
        before = self.status(d)["agent_statistics"]
        self.get(d, oid_of(COUNTER, 4, "sv", "c", 2))  # stale: read from the engines, held
        after = self.status(d)["agent_statistics"]
        # 300 ms: the bucket of at most 512 ms, number 10 over SNMP.
        lat = after["reads"]["async_name"]["latency_ms"]
        self.assertEqual(lat["le_512"] - before["reads"]["async_name"]["latency_ms"]["le_512"], 1)
        held = after["held_answers"]
        self.assertEqual(held["total"] - before["held_answers"]["total"], 1)
        self.assertEqual(held["held_ms"]["le_512"] - before["held_answers"]["held_ms"]["le_512"],
                         1)
        self.assertEqual(self.snmp_number(d, STATS + ".12.1.3.3.10"), lat["le_512"])
        self.assertEqual(self.snmp_number(d, STATS + ".12.1.2.3.10"), 512)
        self.assertEqual(self.snmp_number(d, STATS + ".13.1.3.10"), held["held_ms"]["le_512"])
        # The local half is read while the loop waits: well under a millisecond's bucket.
        self.assertGreater(after["reads"]["sync_name"]["latency_ms"]["le_1"], 0)
        text = d.fwctl("status").stdout
        self.assertRegex(text, r"async-name +\d+ +\d+ +\d+ +\d+ +\d+ +\d+ +512 ms")
        # An answer 1.5 s late: the bucket of at most 2048 ms, for the read and its held answer.
        self.assertEqual(d.fwctl("fault", "set", "name_async", "late", "late=1500",
                                 "times=1").returncode, 0)
        time.sleep(1.1)
        self.get(d, oid_of(COUNTER, 4, "sv", "c", 2))
        late = self.status(d)["agent_statistics"]
        self.assertEqual(late["reads"]["async_name"]["latency_ms"]["le_2048"] -
                         after["reads"]["async_name"]["latency_ms"]["le_2048"], 1)
        self.assertEqual(late["held_answers"]["held_ms"]["le_2048"] -
                         after["held_answers"]["held_ms"]["le_2048"], 1)
        top = d.fwctl("top", "--count", "1")
        self.assertEqual(top.returncode, 0, top.stderr)
        self.assertIn("reads/s", top.stdout)
        self.assertEqual(d.stop(), 0)

    def test_group_walks_by_name(self):
        d = self.start_stats()
        names = ["qirFWAgentHeldAnswers.0", "qirFWAgentPendingMax.0", "qirFWReadSent.asyncPage",
                 "qirFWReadLatencyTotal.syncName", "qirFWLatencyBound.asyncName.17",
                 "qirFWHeldCount.1"]
        env = dict(d.env, MIBS="QIR-FIREWALL-MIB", MIBDIRS=MIBDIR)
        r = subprocess.run(["snmpbulkwalk", "-v2c", "-c", d.community, d.target,
                            "qirFWAgentStats"], env=env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in names:
            self.assertIn("QIR-FIREWALL-MIB::" + name + " = ", r.stdout)
        # The group is the last subtree: the walk ends at the end of the MIB view.
        values = [l for l in r.stdout.splitlines() if "No more variables" not in l]
        self.assertEqual(len(values), 10 + 28 + 136 + 34)
        self.assertEqual(d.stop(), 0)

    # The operator page's generator module for the group, through Debian's generator, and the
    # exporter scraping serkad: read failures become labelled metrics.
    def test_snmp_exporter_module_of_the_operator_page(self):
        tmp = tempfile.mkdtemp(prefix="serkad-e2e-stats-exporter-")
        self.addCleanup(shutil.rmtree, tmp, True)
        web = start_exporter(self, tmp, page_block("walks the group; this one", "yaml"), MIBDIR)
        d = self.start_stats()
        self.assertEqual(d.fwctl("fault", "set", "name_async", "error_at_send", "code=12",
                                 "times=1").returncode, 0)
        time.sleep(1.1)
        self.get(d, oid_of(COUNTER, 4, "sv", "c", 2))

        def scrape():
            url = "http://127.0.0.1:%d/snmp?module=tarvo_agent&target=%s" % (web, d.target)
            try:
                with urllib.request.urlopen(url, timeout=30) as r:
                    return r.read().decode()
            except OSError:
                return None

        text = self.wait_for("the exporter", scrape)
        self.assertRegex(text, r'(?m)^qirFWReadSendFailed\{qirFWReadKind="3"\} 1$')
        self.assertRegex(text, r'(?m)^qirFWSendFailCount\{qirFWReadKind="3",'
                         r'qirFWSendFailCode="12"\} 1$')
        self.assertRegex(text, r'(?m)^qirFWAgentCachedNotSent 1$')
        self.assertRegex(text, r'(?m)^qirFWLatencyBound\{qirFWLatencyBucket="10",'
                         r'qirFWReadKind="3"\} 512$')
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main()
