#!/usr/bin/env python3
"""Start-up of serkad to every row visible, and its memory, at a given router size.

  startup.py BUILD_DIR COUNTERS [--per-filter N] [--rounds R]

Writes a generated profile (gen_profile.py, full form), starts serkad on it (loopback, a free
port, a private runtime directory) and GETs the display name of the last counter of the last
filter until it answers: learning runs in index order, so then every row is visible. Prints one
line per round: seconds to every row, RSS and peak RSS (VmRSS, VmHWM) and the module's tracked
bytes (fwctl status --json), each also per counter beyond a daemon on an empty router; with more
than one round, the median seconds per size last.
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE_ENTRY = "1.3.6.1.4.1.32473.7.2.1"


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def octets(text):
    return "%d.%s" % (len(text), ".".join(str(b) for b in text.encode()))


def proc_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def write_profile(path, counters, per_filter, empty=False, short=False):
    if empty:
        with open(path, "w") as f:
            f.write('{"platform": {"model": 1000}, "filters": []}\n')
        return None
    subprocess.run([sys.executable, os.path.join(HERE, "gen_profile.py"), str(counters),
                    "--per-filter", str(per_filter), "-o", path] + (["--short"] if short else []),
                   check=True)
    nfilters = (counters + per_filter - 1) // per_filter
    last = counters - (nfilters - 1) * per_filter - 1
    return "bench-%06d" % (nfilters - 1), "c-%04d" % last


class Serkad:
    def __init__(self, build, profile, rundir):
        self.build = build
        self.port = free_port()
        self.control = os.path.join(rundir, "control.sock")
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(
            [os.path.join(build, "host", "serkad"), "--router", profile, "--listen",
             "udp:127.0.0.1:%d" % self.port, "--rundir", rundir, "--control", self.control],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, bufsize=0)

    def visible(self, filt, counter):
        oid = "%s.7.%s.%s.2" % (TABLE_ENTRY, octets(filt), octets(counter))
        r = subprocess.run(["snmpget", "-v2c", "-c", "public", "-On", "-t", "0.5", "-r", "0",
                            "127.0.0.1:%d" % self.port, oid], capture_output=True, text=True)
        return r.returncode == 0 and "No Such" not in r.stdout and r.stdout.strip() != ""

    def wait_visible(self, filt, counter, limit=600):
        self.wait_serving(limit)
        while time.monotonic() - self.t0 < limit:
            if self.proc.poll() is not None:
                raise SystemExit("serkad exited: " + self.proc.stderr.read().decode())
            if self.visible(filt, counter):
                return time.monotonic() - self.t0
            time.sleep(0.02)
        raise SystemExit("rows not visible after %d s" % limit)

    def wait_serving(self, limit=600):
        # serkad says "serving" once its SNMP port is open; polling before would wait out
        # the client's retry timeout.
        for line in self.proc.stderr:
            if b"serving" in line:
                return
        raise SystemExit("serkad exited before serving: " + self.proc.stderr.read().decode())

    def module_bytes(self):
        r = subprocess.run([os.path.join(self.build, "tools", "fwctl"), "--control",
                            self.control, "status", "--json"], capture_output=True, text=True)
        if r.returncode != 0:
            return 0
        return json.loads(r.stdout)["allocation"]["module_bytes"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def measure(build, counters, per_filter, tmp, short=False, status=True):
    rundir = tempfile.mkdtemp(dir=tmp)
    profile = os.path.join(rundir, "router.json")
    last = write_profile(profile, counters, per_filter, empty=counters == 0, short=short)
    d = Serkad(build, profile, rundir)
    try:
        if last:
            secs = d.wait_visible(*last)
        else:
            d.wait_serving()
            time.sleep(0.5)
            secs = time.monotonic() - d.t0
        rss, hwm = proc_kb(d.proc.pid, "VmRSS"), proc_kb(d.proc.pid, "VmHWM")
        mod = d.module_bytes() if status else 0
    finally:
        d.stop()
    return {"counters": counters, "seconds": secs, "rss_kb": rss, "hwm_kb": hwm,
            "module_bytes": mod, "profile_bytes": os.path.getsize(profile)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("counters", type=int, nargs="+")
    ap.add_argument("--per-filter", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--short", action="store_true", help="profiles of names and types alone")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="serkad-startup-") as tmp:
        base = measure(a.build, 0, a.per_filter, tmp)
        print("empty router: RSS %d KiB" % base["rss_kb"])
        seconds = {n: [] for n in a.counters}
        for _ in range(a.rounds):
            for n in a.counters:
                m = measure(a.build, n, a.per_filter, tmp, short=a.short)
                seconds[n].append(m["seconds"])
                grow = (m["rss_kb"] - base["rss_kb"]) * 1024 / n
                print("%8d counters (profile %.0f MB): every row visible after %.2f s "
                      "(%.2f us/counter); RSS %d MiB, peak %d MiB, growth %.0f B/counter; "
                      "module tracked %.0f B/counter; peak/settled %.2f"
                      % (n, m["profile_bytes"] / 1e6, m["seconds"], m["seconds"] * 1e6 / n,
                         m["rss_kb"] // 1024, m["hwm_kb"] // 1024, grow,
                         m["module_bytes"] / n, m["hwm_kb"] / max(m["rss_kb"], 1)))
                sys.stdout.flush()
        if a.rounds > 1:
            for n, secs in seconds.items():
                print("%8d counters: median of %d rounds %.2f s (%.2f to %.2f)"
                      % (n, len(secs), statistics.median(secs), min(secs), max(secs)))


if __name__ == "__main__":
    main()
