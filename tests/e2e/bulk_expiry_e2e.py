#!/usr/bin/python3
"""End-to-end: a GETBULK whose reads are all lost answers within about one read expiry (20 s),
every row from the cache, over real SNMP; its rows' reads are outstanding together, so the
waits do not add up per repetition. Run by ctest (python3 bulk_expiry_e2e.py)."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serkad_e2e as base  # noqa: E402
from serkad_e2e import COUNTER, oid_of, profile  # noqa: E402

EXPIRY = 20.0


class BulkExpiry(unittest.TestCase):
    start = base.E2E.start  # the shared start-up, without the shared cases

    def test_getbulk_with_reads_lost_answers_within_one_expiry(self):
        d = self.start("--cache-lifetime", "1", router=profile("hold-bulk.json"))
        for kind in ("drop", "error_at_read"):
            with self.subTest(fault=kind):
                r = d.fwctl("fault", "set", "name_async", kind)
                self.assertEqual(r.returncode, 0, r.stderr)
                time.sleep(1.1)  # every count stale: each row sends a read that is lost
                t0 = time.monotonic()
                r, rows = d.query("snmpbulkget", [COUNTER + ".4", COUNTER + ".5"],
                                  ["-Cn0", "-Cr6"], timeout=90)
                took = time.monotonic() - t0
                self.assertEqual(r.returncode, 0, r.stderr)
                want = [oid_of(COUNTER, col, f, c, 2) for f in ("f1", "f2")
                        for c in ("a", "b", "c") for col in (4, 5)]
                self.assertEqual([o for o, _, _ in rows], want)
                self.assertTrue(all(t == "Counter64" for _, t, _ in rows), rows)
                # Twelve lost reads, one expiry: not one per repetition (6 x 20 s).
                self.assertLess(took, EXPIRY + 10, "took %.1f s" % took)
                self.assertEqual(d.fwctl("fault", "clear", "all").returncode, 0)
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
