"""The kernel firewall backend's end-to-end fixtures: a private network namespace per test, a
ruleset loaded there with nft, serkad serving it, traffic on the namespace's loopback, and the
rows nft's own JSON dump says the three tables must hold.

Everything that touches the kernel's firewall runs inside the namespace, which is removed at
the end of the test, also when it fails; this machine's own ruleset is never read or changed.
"""
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serkad_e2e import COUNTER, LEGACY, POLICER, Serkad, oid_of  # noqa: E402

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(SRC, "examples", "nftables-router.nft")
DISCONTINUITY = "1.3.6.1.4.1.32473.7.5.1.1"
SYS_UPTIME = "1.3.6.1.2.1.1.3.0"
SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
_serial = itertools.count()


def skip_unless_root():
    """Exits with the skip code, saying why, where network namespaces cannot be made."""
    why = None
    if os.geteuid() != 0:
        why = "needs root: each test makes a network namespace and reads its firewall"
    elif not shutil.which("nft") or not shutil.which("ip"):
        why = "needs nft (nftables) and ip (iproute2)"
    if not why:
        probe = "tarvo-e2e-probe-%d" % os.getpid()
        r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
        if r.returncode != 0:
            why = "cannot make a network namespace: " + r.stderr.strip()
        else:
            subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    if why:
        print("skipped: " + why)
        sys.exit(SKIP)


class Netns:
    """A network namespace of the test's own, loopback up; remove() deletes it."""

    def __init__(self):
        self.name = "tarvo-e2e-%d-%d" % (os.getpid(), next(_serial))
        subprocess.run(["ip", "netns", "add", self.name], check=True, capture_output=True)
        self.run("ip", "link", "set", "lo", "up")

    def cmd(self, *args):
        return ["ip", "netns", "exec", self.name] + list(args)

    def run(self, *args, check=True, **kw):
        r = subprocess.run(self.cmd(*args), capture_output=True, text=True, timeout=120, **kw)
        if check and r.returncode != 0:
            raise AssertionError("%s: %s" % (" ".join(args), r.stderr))
        return r

    def nft(self, *args, stdin=None):
        return self.run("nft", *args, input=stdin).stdout

    def load(self, text):
        """nft -f of a ruleset given as text."""
        return self.nft("-f", "-", stdin=text)

    def ruleset(self):
        return json.loads(self.nft("-j", "list", "ruleset"))["nftables"]

    def remove(self):
        for pid in self.run("ip", "netns", "pids", self.name, check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


def served(ruleset):
    """{(filter, counter, MIB type): (packets, bytes)} of an `nft -j list ruleset` dump: each
    table's named counters, then its rules with a counter and a comment (type 3 with a
    `limit rate over`); the first of a name and type kept, names over 127 bytes left out."""
    rows = {}
    for kind in ("counter", "rule"):
        for item in ruleset:
            obj = item.get(kind)
            if obj is None:
                continue
            filt = "%s/%s" % (obj["family"], obj["table"])
            if kind == "counter":
                name, mib_type, pair = obj["name"], 2, obj
            else:
                exprs = obj.get("expr", [])
                counters = [e["counter"] for e in exprs
                            if isinstance(e.get("counter"), dict)]
                if "comment" not in obj or not counters:
                    continue
                over = any(e.get("limit", {}).get("inv") for e in exprs)
                name, mib_type, pair = obj["comment"], 3 if over else 2, counters[0]
            if len(filt.encode()) > 127 or len(name.encode()) > 127:
                continue
            rows.setdefault((filt, name, mib_type), (pair["packets"], pair["bytes"]))
    return rows


def table_oids(key):
    """{oid: (MIB column's meaning)} of one served row in the three tables: the counter table's
    counts, the legacy table's where both names fit, and the policer extension's."""
    filt, name, mib_type = key
    out = {oid_of(COUNTER, 4, filt, name, mib_type): "packets",
           oid_of(COUNTER, 5, filt, name, mib_type): "bytes"}
    if len(filt) <= 24 and len(name) <= 24:
        out[oid_of(LEGACY, 4, filt, name)] = "packets"
        out[oid_of(LEGACY, 5, filt, name)] = "bytes"
    if mib_type == 3:
        for col, what in ((1, "zero"), (2, "zero"), (3, "packets"), (4, "bytes"), (5, "zero"),
                          (6, "zero")):
            out[oid_of(POLICER, col, filt, name, mib_type)] = what
    return out


def legacy_keys(rows):
    """The legacy table shows the plain counter of a pair of names that has both kinds."""
    seen = {}
    for filt, name, mib_type in sorted(rows, key=lambda k: k[2]):
        seen.setdefault((filt, name), mib_type)
    return {(f, n, t) for (f, n), t in seen.items()}


def expected_counts(rows):
    """{oid: (row key, 'packets' | 'bytes' | 'zero')} of every Counter64 the tables serve."""
    out = {}
    legacy = legacy_keys(rows)
    for key in rows:
        for oid, what in table_oids(key).items():
            if oid.startswith(LEGACY + ".") and key not in legacy:
                continue
            out[oid] = (key, what)
    return out


class NftSerkad(Serkad):
    """serkad --firewall nftables: inside the namespace (`ip netns exec`), or outside it
    reading the namespace's firewall (--netns), on a free loopback port."""

    def __init__(self, ns, *args, netns_option=False):
        self.ns = ns
        if netns_option:
            super().__init__("--firewall", "nftables", "--netns", ns.name, *args,
                             tmp_prefix="serkad-nft-e2e-")
        else:
            super().__init__("--firewall", "nftables", *args, prefix=ns.cmd(), port=16161,
                             tmp_prefix="serkad-nft-e2e-")

    def wait_serving(self, timeout=20.0):
        return super().wait_serving(timeout)

    def query(self, tool, oids, extra=(), timeout=10):
        return super().query(tool, oids, extra, timeout)

    def walk(self, oid, extra=()):
        r, rows = self.query("snmpbulkwalk", [oid], ["-Cr25"] + list(extra))
        if r.returncode != 0:
            raise AssertionError("walk of %s failed (%d): %s" % (oid, r.returncode, r.stderr))
        return [row for row in rows if row[0].startswith(oid + ".") and row[2] is not None]


TRAFFIC = r"""
import socket, sys, time
rate = float(sys.argv[1])
u4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
while True:
    for port in (22, 8080):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            pass
        s.close()
    for _ in range(5):
        u4.sendto(b"q" * 40, ("127.0.0.1", 53))
    u6.sendto(b"m" * 60, ("::1", 5353))
    time.sleep(1.0 / rate)
"""


def start_traffic(test, ns, rate=200):
    """Loopback traffic in the namespace until the test ends: TCP to 22 and 8080, UDP to 53 at
    five times `rate` a second and to [::1]:5353."""
    p = subprocess.Popen(ns.cmd(sys.executable, "-c", TRAFFIC, str(rate)),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
    return p
