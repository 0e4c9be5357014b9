#!/usr/bin/python3
"""Names with control bytes, bytes outside ASCII and the escape character, and names as long as
profiles allow, from the profile to every place they leave serkad as text: the log (standard
error and the journal's form), the trace file, and fwctl's status and filter list. Each shows
them in one escaped form (\\\\ and \\xHH), one line per line, and fwctl takes that form back to
name, change and delete the filter.

Run by ctest, one test per case (python3 names_e2e.py CASE); paths as serkad_e2e.py.
"""
import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serkad_e2e as base  # noqa: E402

FORGED = "x\n2026-01-01T00:00:00.000+00:00 crit serkad: FORGED LINE\n<2>FORGED ENTRY"
HOSTILE = [  # (name, as every text sink shows it)
    (FORGED + "\x1b[2J\x07\x08\x01\x7f\\", None),
    ("caf\u00e9 \\x41", "caf\\xc3\\xa9 \\\\x41"),
    ("L" * 1024, "L" * 1024),
]
COUNTER = "c\x1b]0;title\x07"


def shown(name):
    out = []
    for b in name.encode():
        if b == 0x5C:
            out.append("\\\\")
        elif 0x20 <= b <= 0x7E:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def printable_lines(data):
    """Bytes outside printable ASCII other than line ends."""
    return [b for b in data if b != 0x0A and not 0x20 <= b <= 0x7E]


class Names(base.E2E):
    def router(self, names, extra=()):
        tmp = tempfile.mkdtemp(prefix="serkad-names-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", tmp]))
        path = os.path.join(tmp, "router.json")
        self.write(path, names, extra)
        return tmp, path

    @staticmethod
    def write(path, names, extra=()):
        filters = [{"name": n, "index": 10 + i,
                    "counters": [{"name": COUNTER, "type": "counter"},
                                 {"name": "p", "type": "policer"}]}
                   for i, n in enumerate(list(names) + list(extra))]
        with open(path, "w") as f:
            json.dump({"platform": {"model": 1000}, "filters": filters}, f)

    def fwctl_bytes(self, d, *words):
        return subprocess.run([base.FWCTL, "--control", d.control] + list(words),
                              capture_output=True, timeout=60)

    def test_every_text_sink_shows_one_escaped_form(self):
        names = [n for n, _ in HOSTILE]
        for n, want in HOSTILE:
            self.assertEqual(shown(n), want or shown(n))
        tmp, path = self.router(names[:1])
        trace = os.path.join(tmp, "trace")
        d = self.start("--trace", trace, router=path)
        # A reload that adds the other names logs them.
        self.write(path, names[:1], names[1:])
        d.proc.send_signal(signal.SIGHUP)
        self.wait_for("the reload", lambda: "profile reloaded" in d.log())
        with open(d.stderr_path, "rb") as f:
            log = f.read()
        self.assertEqual(printable_lines(log), [])
        lines = log.decode().splitlines()
        self.assertFalse([l for l in lines if "FORGED" in l and "\\x0a" not in l], lines)
        reloaded = [l for l in lines if "profile reloaded" in l]
        self.assertEqual(len(reloaded), 1)
        self.assertIn(shown(names[1]), reloaded[0])
        # The trace file: its owner's alone, every line whole.
        self.assertEqual(stat.S_IMODE(os.stat(trace).st_mode), 0o600)
        with open(trace, "rb") as f:
            self.assertEqual(printable_lines(f.read()), [])

        # fwctl status and filter list: escaped, as the log shows them; JSON keeps the bytes.
        r = self.fwctl_bytes(d, "status")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(printable_lines(r.stdout), [])
        text = r.stdout.decode()
        for n in names:
            self.assertIn("  %s (index" % shown(n), text)
        self.assertIn(shown(COUNTER) + ":counter", text)
        r = self.fwctl_bytes(d, "filter", "list")
        self.assertEqual(printable_lines(r.stdout), [])
        self.assertEqual(r.stdout.decode().splitlines(),
                         sum([["%s (index %d, 2 counters)" % (shown(n), 10 + i),
                               "  %s:counter" % shown(COUNTER), "  p:policer"]
                              for i, n in enumerate(names)], []))
        r = self.fwctl_bytes(d, "status", "--json")
        self.assertEqual(printable_lines(r.stdout), [])
        status = json.loads(r.stdout)
        self.assertEqual([f["name"] for f in status["filter_list"]], names)
        self.assertEqual(status["filter_list"][0]["counters"][0]["name"], COUNTER)

        # The shown form names the filter: change, delete, and add one anew.
        r = d.fwctl("filter", "change", shown(names[0]), "%s:counter" % shown(COUNTER),
                    "n\\x0aew:counter")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "filter %s changed\n" % shown(names[0]))
        for n in names:
            r = d.fwctl("filter", "delete", shown(n))
            self.assertEqual((r.returncode, r.stdout), (0, "filter %s deleted\n" % shown(n)),
                             r.stderr)
        r = d.fwctl("filter", "add", shown(names[0]), "77", "a\\\\b:counter")
        self.assertEqual(r.returncode, 0, r.stderr)
        status = json.loads(d.fwctl("status", "--json").stdout)
        self.assertEqual([(f["name"], f["index"], [c["name"] for c in f["counters"]])
                          for f in status["filter_list"]], [(names[0], 77, ["a\\b"])])
        # A name that is not there is named back in the same form.
        r = self.fwctl_bytes(d, "filter", "delete", "gone\\x1b")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"fwctl: no filter named gone\\x1b\n")
        r = self.fwctl_bytes(d, "filter", "delete", "bad\\q\x1b")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(printable_lines(r.stderr), [])
        self.assertIn(b"bad escape", r.stderr)
        with open(d.stderr_path, "rb") as f:
            self.assertEqual(printable_lines(f.read()), [])
        self.assertEqual(d.stop(), 0)

    # The journal's form: a name cannot start an entry of its own or set its priority.
    def test_journal_lines_keep_their_priority(self):
        tmp, path = self.router(["plain"])
        d = base.Serkad("--log", "journal", router=path)
        self.addCleanup(d.cleanup)
        self.wait_for("serving", lambda: "<6>serving" in d.log())
        self.write(path, ["plain"], [FORGED])
        d.proc.send_signal(signal.SIGHUP)
        self.wait_for("the reload", lambda: "profile reloaded" in d.log())
        self.assertEqual(d.stop(), 0)
        with open(d.stderr_path, "rb") as f:
            log = f.read()
        self.assertEqual(printable_lines(log), [])
        lines = log.decode().splitlines()
        self.assertTrue(all(re.match(r"<[0-7]>", l) for l in lines), lines)
        self.assertFalse([l for l in lines if l.startswith("<2>")], lines)
        self.assertEqual(len([l for l in lines if "FORGED" in l]), 1, lines)


if __name__ == "__main__":
    unittest.main()
