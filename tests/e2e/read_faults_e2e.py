#!/usr/bin/python3
"""End-to-end tests of counter reads under router faults set with fwctl: a read that fails for
one half, or whole, never makes a Counter64 go backwards, and a read answered with an error is
answered at once from the cache, not when it expires 20 s later.

Run by ctest (python3 read_faults_e2e.py CASE), with the paths of serkad_e2e.py.
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serkad_e2e import COUNTER, E2E, oid_of, profile  # noqa: E402

PACKETS = COUNTER + ".4"  # qirFWCounterPacketCount
BYTES = COUNTER + ".5"


class ReadFaults(E2E):
    def counts(self, d):
        rows = d.walk(oid=PACKETS) + d.walk(oid=BYTES)
        return {o: v for o, t, v in rows if t == "Counter64"}

    def test_counters_never_go_backwards(self):
        d = self.start("--cache-lifetime", "1", router=profile("halves.json"))
        last = self.counts(d)
        self.assertEqual(len(last), 6)
        faults = [("name", "error_at_read"), ("name", "error_at_send"),
                  ("name_async", "error_at_read"), ("name_async", "error_at_send")]
        for op, kind in faults:
            r = d.fwctl("fault", "set", op, kind, "every=2")
            self.assertEqual(r.returncode, 0, r.stderr)
            for _ in range(3):
                time.sleep(1.1)  # past the cache lifetime
                now = self.counts(d)
                self.assertEqual(sorted(now), sorted(last))
                for oid, value in now.items():
                    self.assertGreaterEqual(value, last[oid],
                                            "%s went back under %s %s" % (oid, op, kind))
                last = now
            self.assertEqual(d.fwctl("fault", "clear", "all").returncode, 0)
        self.assertEqual(d.stop(), 0)

    def test_error_answer_is_not_held_to_expiry(self):
        d = self.start("--cache-lifetime", "1", router=profile("halves.json"))
        oid = oid_of(PACKETS, "edge", "a", 2)
        r, rows = d.query("snmpget", [oid])
        self.assertEqual(r.returncode, 0, r.stderr)
        before = rows[0][2]
        r = d.fwctl("fault", "set", "name_async", "error_at_read", "every=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(1.1)
        t0 = time.monotonic()
        r, rows = d.query("snmpget", [oid], timeout=15)
        took = time.monotonic() - t0
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(rows[0][1], "Counter64")
        self.assertGreaterEqual(rows[0][2], before)
        self.assertLess(took, 10.0, "answered at the expiry, not at the error")
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
