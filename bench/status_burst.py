#!/usr/bin/env python3
"""What `fwctl status` costs the daemon at a given router size: bursts of simultaneous
`status --json` while SNMP GETs run.

  status_burst.py BUILD_DIR COUNTERS [--per-filter N] [--burst B] [--rounds R] [--short]

Writes a generated profile (gen_profile.py), starts serkad on it, waits until the first
learning is complete and memory has settled, then sends R bursts of B simultaneous
`status --json` over the control socket while a client GETs sysUpTime.0 (an answer the agent
never holds) back to back and another samples the daemon's RSS every 5 ms. Prints the status
answer's size and time, the GET latency during the bursts (p50, p99, worst), and RSS before,
at its highest during the bursts, and after; then one `fwctl filter list` through the whole
router (pages one after another) with its time and RSS.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import startup  # noqa: E402
import status_burst  # noqa: E402  (the burst the end-to-end tests send)


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * len(v)))] if v else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("counters", type=int)
    ap.add_argument("--per-filter", type=int, default=20)
    ap.add_argument("--burst", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--short", action="store_true", help="profiles of names and types alone")
    a = ap.parse_args()
    fwctl = os.path.join(a.build, "tools", "fwctl")
    with tempfile.TemporaryDirectory(prefix="serkad-status-") as tmp:
        profile = os.path.join(tmp, "router.json")
        startup.write_profile(profile, a.counters, a.per_filter, short=a.short)
        d = startup.Serkad(a.build, profile, os.path.join(tmp, "run"))
        try:
            d.wait_serving()
            threading.Thread(target=lambda: [None for _ in d.proc.stderr], daemon=True).start()
            while True:
                r = subprocess.run([fwctl, "--control", d.control, "status", "--json"],
                                   capture_output=True, text=True)
                if r.returncode == 0 and json.loads(r.stdout)["learning"]["complete"]:
                    break
                time.sleep(0.5)
            learnt = time.monotonic() - d.t0
            time.sleep(2)
            pid = d.proc.pid
            rss_before = startup.proc_kb(pid, "VmRSS")
            stop, samples = threading.Event(), []

            def rss_loop():
                while not stop.wait(0.005):
                    samples.append(startup.proc_kb(pid, "VmRSS"))
            sampler = threading.Thread(target=rss_loop)
            sampler.start()
            t0 = time.monotonic()
            try:
                got = status_burst.burst(d.control, d.port, "public", a.burst, a.rounds)
            finally:
                stop.set()
                sampler.join()
            seconds = time.monotonic() - t0
            rss_after = startup.proc_kb(pid, "VmRSS")
            answers, gets = got["answers"], got["gets"]
            times = [x[0] for x in answers]
            print("%d counters, learnt after %.1f s; %d bursts of %d status --json in %.2f s"
                  % (a.counters, learnt, a.rounds, a.burst, seconds))
            print("status answer: %d bytes, errors: %d; time p50 %.1f ms, worst %.1f ms"
                  % (max(x[1] for x in answers), len(got["errors"]), pct(times, 0.5) * 1e3,
                     max(times) * 1e3))
            print("SNMP GET during the bursts: %d, p50 %.2f ms, p99 %.2f ms, worst %.2f ms"
                  % (len(gets), pct(gets, 0.5) * 1e3, pct(gets, 0.99) * 1e3, max(gets) * 1e3))
            print("RSS: before %d KiB, highest during the bursts %d KiB (+%d), after %d KiB"
                  % (rss_before, max(samples), max(samples) - rss_before, rss_after))
            t = time.monotonic()
            r = subprocess.run([fwctl, "--control", d.control, "filter", "list"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            lines = r.stdout.count(b"\n")
            print("filter list: exit %d, %d lines in %.2f s; RSS after %d KiB"
                  % (r.returncode, lines, time.monotonic() - t, startup.proc_kb(pid, "VmRSS")))
        finally:
            d.stop()


if __name__ == "__main__":
    main()
