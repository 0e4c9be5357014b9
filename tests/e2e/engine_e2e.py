#!/usr/bin/python3
"""End-to-end test of the asynchronous engine's counters in fwctl status: answers that the
router duplicates (a fault set with fwctl) are dropped as stale and counted, the walk stays
whole and in order; a walk over stale rows reads pages of filters, not a read per row, unless
--batch-reads off.

Run by ctest (python3 engine_e2e.py CASE), with the paths of serkad_e2e.py.
"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serkad_e2e import COUNTER, E2E  # noqa: E402


class EngineE2E(E2E):
    def test_duplicated_answers_are_counted_as_stale(self):
        d = self.start()
        status = json.loads(d.fwctl("status", "--json").stdout)
        self.assertEqual(sorted(status["engine"]),
                         ["batch_pages", "expiries", "retries", "rows_batched",
                          "rows_read_alone", "stale_answers", "unknown_identities",
                          "walks_ended", "walks_restarted"])
        self.assertEqual(status["engine"]["stale_answers"], 0)
        r = d.fwctl("fault", "set", "name_async", "duplicate", "late=300")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = d.walk(oid=COUNTER)
        self.assertTrue(rows)
        self.assertIncreasing(rows)
        stale = self.wait_for(
            "the copies to come back",
            lambda: json.loads(d.fwctl("status", "--json").stdout)["engine"]["stale_answers"])
        self.assertGreater(stale, 0)
        text = d.fwctl("status").stdout
        self.assertIn("engine: batch_pages ", text)
        self.assertIn(", expiries 0, retries 0, rows_batched ", text)
        self.assertEqual(d.stop(), 0)

    def test_stale_walk_reads_pages_unless_batch_reads_off(self):
        walks, reads = {}, {}
        for mode in ("off", "on"):
            d = self.start("--batch-reads", mode, "--cache-lifetime", "1")
            d.walk(oid=COUNTER)  # learnt and read once
            time.sleep(1.5)
            before = json.loads(d.fwctl("status", "--json").stdout)
            walks[mode] = d.walk(oid=COUNTER)
            after = json.loads(d.fwctl("status", "--json").stdout)
            sent = lambda status, kind: status["agent_statistics"]["reads"][kind]["sent"]
            reads[mode] = {k: sent(after, k) - sent(before, k) for k in ("async_name", "async_page")}
            reads[mode]["batch_pages"] = (after["engine"]["batch_pages"] -
                                          before["engine"]["batch_pages"])
            self.assertEqual(d.stop(), 0)
        self.assertEqual([(o, t) for o, t, _ in walks["on"]],
                         [(o, t) for o, t, _ in walks["off"]])
        self.assertIncreasing(walks["on"])
        self.assertEqual(reads["off"]["batch_pages"], 0)
        self.assertGreater(reads["on"]["batch_pages"], 0)
        self.assertLess(reads["on"]["async_name"] * 5, reads["off"]["async_name"], reads)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
