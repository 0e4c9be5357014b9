#!/usr/bin/python3
"""serkad against peers that misbehave: control clients that never read or never finish their
line, storms of SIGHUP, and floods of malformed datagrams. The daemon keeps answering SNMP and
fwctl at once, reloads once per gap, and counts what it does not log.

Run by ctest, one test per case (python3 daemon_limits_e2e.py CASE); paths as serkad_e2e.py.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_router import write_router  # noqa: E402
import serkad_e2e as base  # noqa: E402
import status_burst  # noqa: E402

COUNTER, FWCTL = base.COUNTER, base.FWCTL


def tlv(tag, body):
    assert len(body) < 128
    return bytes([tag, len(body)]) + body


# A v2c message whose PDU tag (0xa9) no SNMP version has: net-snmp logs "Bad PDU type received".
BAD_PDU = tlv(0x30, tlv(2, b"\x01") + tlv(4, b"public") +
              tlv(0xA9, tlv(2, b"\x01") + tlv(2, b"\x00") + tlv(2, b"\x00") + tlv(0x30, b"")))


def connect_unix(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


class Limits(base.E2E):
    def big_router(self, long_names=False, **kw):
        tmp = tempfile.mkdtemp(prefix="serkad-limits-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", tmp]))
        path = os.path.join(tmp, "router.json")
        prof = write_router(path, **kw)
        if long_names:  # counter names of 90 bytes: a page of the filter list is large
            for f in prof["filters"]:
                for c in f["counters"]:
                    c["name"] = c["name"].ljust(90, "x")
            with open(path, "w") as f:
                json.dump(prof, f)
        return path

    def timed(self, fn):
        t = time.monotonic()
        r = fn()
        return r, time.monotonic() - t

    # fwctl prints what the daemon says when it closes on an unread request, not the reset.
    def test_refusal_reason_not_reset(self):
        tmp = tempfile.mkdtemp(prefix="serkad-fake-")
        path = os.path.join(tmp, "control.sock")
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(path)
        srv.listen(1)

        def refuse():
            c, _ = srv.accept()
            time.sleep(0.3)  # fwctl's request is in by now, and stays unread
            c.sendall(b'{"ok": false, "text": "", "error": "busy: try later"}\n')
            c.close()
        t = threading.Thread(target=refuse)
        t.start()
        r = subprocess.run([FWCTL, "--control", path, "status"], capture_output=True, text=True,
                           timeout=60)
        t.join()
        srv.close()
        subprocess.run(["rm", "-rf", tmp])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "fwctl: busy: try later\n")

    # A process holding every place with partial lines, reopening them well within any
    # deadline, never keeps fwctl out.
    def test_control_lockout(self):
        d = self.start()
        holders = []
        stop = threading.Event()

        def hold():
            while not stop.is_set():
                for s in holders:
                    s.close()
                holders[:] = []
                for _ in range(16):
                    try:
                        s = connect_unix(d.control)
                        s.sendall(b'{"args": ')
                        holders.append(s)
                    except OSError:
                        pass
                stop.wait(1.0)
        t = threading.Thread(target=hold)
        t.start()
        try:
            time.sleep(0.5)
            results = [d.fwctl("status") for _ in range(25)]
        finally:
            stop.set()
            t.join()
            for s in holders:
                s.close()
        failed = [r.stderr for r in results if r.returncode != 0]
        self.assertEqual(failed, [])
        status = json.loads(d.fwctl("status", "--json").stdout)
        self.assertGreater(status["control"]["evicted"], 0)

    # Clients that ask for a large answer (a page of the filter list) and never read it stall
    # neither SNMP nor fwctl.
    def test_unread_answers_do_not_stall(self):
        d = self.start(router=self.big_router(long_names=True))
        readers = []
        for _ in range(12):
            s = connect_unix(d.control)
            s.sendall(b'{"args": ["filter", "list"]}\n')
            readers.append(s)
        try:
            time.sleep(1.0)
            # Served after the 12 answers are built, which takes a while under the sanitizers;
            # with writes that block it took 32 s.
            r, seconds = self.timed(lambda: d.fwctl("status"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertLess(seconds, 15.0, "fwctl waited behind unread answers")
            oid = COUNTER + ".4"
            (r, _), seconds = self.timed(lambda: d.query("snmpgetnext", [oid]))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertLess(seconds, 3.0, "an SNMP GET-NEXT waited behind unread answers")
            r, seconds = self.timed(lambda: d.fwctl("status", "--json"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertLess(seconds, 3.0)
            status = json.loads(r.stdout)
            self.assertGreater(status["control"]["buffered_bytes"], 0)
            self.assertGreaterEqual(status["control"]["open"], 12)
        finally:
            for s in readers:
                s.close()

    # A burst of 16 simultaneous `status --json`, again and again, on a router of 15,000
    # counters: each answer is as small as on a small router, the daemon's memory stays where it
    # was, and SNMP GETs sent meanwhile are answered at once.
    def test_status_burst_keeps_snmp_answering(self):
        d = self.start(router=self.big_router(filters=1000, counters=15, latency_ms=1))
        self.wait_for("learning", lambda: json.loads(
            d.fwctl("status", "--json").stdout)["learning"]["complete"], timeout=60)
        stop, samples = threading.Event(), []

        def rss_loop():
            while not stop.wait(0.005):
                samples.append(status_burst.rss_kib(d.proc.pid))
        rss_before = status_burst.rss_kib(d.proc.pid)
        sampler = threading.Thread(target=rss_loop)
        sampler.start()
        try:
            got = status_burst.burst(d.control, d.port, d.community, size=16, rounds=5,
                                     pause=0.2)
        finally:
            stop.set()
            sampler.join()
        growth = max(samples) - rss_before
        sizes = [a[1] for a in got["answers"]]
        print("status burst: worst GET %.1f ms over %d GETs, RSS %d KiB, at most +%d KiB, "
              "answers of at most %d bytes" % (max(got["gets"]) * 1000, len(got["gets"]),
                                                rss_before, growth, max(sizes)))
        self.assertEqual(got["errors"], [])
        self.assertEqual([a[2] for a in got["answers"]], [15000] * 80)
        self.assertLess(max(sizes), 64 * 1024, "a status answer grew with the router")
        self.assertLess(growth, int(os.environ.get("BURST_RSS_KIB", "8192")),
                        "RSS grew during the bursts")
        self.assertLess(max(got["gets"]), 0.5, "an SNMP GET waited behind the status answers")

    # A storm of SIGHUPs on an unchanged profile: reloads coalesced to one per second, nothing
    # re-learnt, walks as usual.
    def test_reload_storm_coalesced(self):
        trace = os.path.join(tempfile.mkdtemp(prefix="serkad-trace-"), "trace")
        d = self.start("--trace", trace, "--trace-level", "5",
                       router=self.big_router(filters=20, counters=6, latency_ms=2))

        def learnt():
            with open(trace) as f:
                return f.read().count("fw_filter_add:")

        def settled():
            # Learning is over once nothing new was learnt for a second and nothing waits.
            now = learnt()
            time.sleep(1.0)
            status = json.loads(d.fwctl("status", "--json").stdout)
            return now > 0 and learnt() == now and status["queue"] == 0
        self.wait_for("learning done", settled, timeout=60)
        learnt_before = learnt()
        start = time.monotonic()
        walker = threading.Thread(target=lambda: setattr(self, "rows", d.walk(oid=COUNTER)))
        walker.start()
        for _ in range(200):
            d.proc.send_signal(signal.SIGHUP)
            time.sleep(0.01)
        walker.join()
        elapsed = time.monotonic() - start
        time.sleep(1.5)
        status = json.loads(d.fwctl("status", "--json").stdout)
        reloads = status["reloads"]
        self.assertLessEqual(reloads["done"], int(elapsed) + 3, reloads)
        self.assertGreater(reloads["coalesced"], 100, reloads)
        self.assertEqual(reloads["refused"], 0)
        self.assertEqual(learnt(), learnt_before)
        during = base.value_rows(self.rows)
        self.assertIncreasing(during)
        self.assertEqual(len(during), len(base.value_rows(d.walk(oid=COUNTER))))
        self.assertIn("profile reloaded", d.log())

    # A flood of undecodable datagrams: counted, and logged at most a burst's worth.
    def test_malformed_datagrams_counted(self):
        d = self.start()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for i in range(400):
                s.sendto(BAD_PDU, ("127.0.0.1", d.port))
                if i % 50 == 49:
                    time.sleep(0.05)  # within the daemon's receive buffer
        status = self.wait_for("the datagrams", lambda: (
            lambda j: j if j["snmp"]["malformed"] >= 300 else None)(
                json.loads(d.fwctl("status", "--json").stdout)))
        shown = d.log().count("Bad PDU type received")
        self.assertGreater(shown, 0)
        self.assertLessEqual(shown, 20)
        self.assertGreaterEqual(status["snmp"]["log_lines_held"], 280)
        self.assertIn("log lines held back", d.fwctl("status").stdout)
        # Still serving.
        r, rows = d.query("snmpgetnext", [COUNTER])
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
