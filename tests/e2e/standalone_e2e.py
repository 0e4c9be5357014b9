#!/usr/bin/python3
"""End-to-end tests of serkad as SNMP pollers and operators meet it: the system group and
sysORTable of the standalone agent, SETs answered at once with an error, the log lines, the
operator page's AgentX lines as pasted under a real snmpd, and its snmp_exporter set-up.

Run by ctest, one test per case (python3 standalone_e2e.py Standalone.CASE), with the paths
of serkad_e2e.py. Every server binds 127.0.0.1 only; snmpd and the exporter run with their own
configuration in a temporary directory.
"""
import grp
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exporter_support import find_program, start_exporter  # noqa: E402
from serkad_e2e import (COUNTER, E2E, LEGACY, ROOT, SERKAD, Serkad,  # noqa: E402
                        free_udp_port, oid_of, parse_netsnmp, profile, stat_mode, value_rows)

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPERATOR_PAGE = os.path.join(SRC, "docs", "operator.md")
SYSTEM = "1.3.6.1.2.1.1"
SYS_OR_ID = SYSTEM + ".9.1.2"
PRODUCT_OID = "1.3.6.1.4.1.32473.1.1"
WALL_CLOCK = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"


def page_block(after, lang=""):
    """The first fenced block of the operator page after the text `after`, as its lines."""
    with open(OPERATOR_PAGE) as f:
        page = f.read()
    at = page.index(after)
    start = page.index("```" + lang + "\n", at) + len(lang) + 4
    return page[start:page.index("```", start)].splitlines()


def ticks(value):
    return int(re.match(r"\((\d+)\)", value).group(1))


class Standalone(E2E):
    def wait_learnt(self, d):
        """Until the first learning is complete: every row there, the remote walks' too."""
        self.wait_for("the first learning", lambda: json.loads(
            d.fwctl("status", "--json").stdout)["learning"]["complete"], timeout=60)

    def private_dir(self, prefix):
        tmp = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, tmp, True)
        return tmp

    def timed(self, cmd, env):
        t0 = time.monotonic()
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=30)
        return r, time.monotonic() - t0

    # sysDescr, sysObjectID, sysUpTime, the contact, name and location from net-snmp's own
    # lines, and one sysORTable entry per table.
    def test_system_group(self):
        tmp = self.private_dir("serkad-e2e-sys-")
        conf = os.path.join(tmp, "system.conf")
        with open(conf, "w") as f:
            f.write("syscontact ops@example.net\nsysname e2e-lab-1\nsyslocation rack 4\n")
        d = self.start("--snmp-conf", conf)
        scalars = [SYSTEM + ".%d.0" % i for i in range(1, 7)]
        r, rows = d.query("snmpget", scalars)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = {o: (t, v) for o, t, v in rows}
        self.assertEqual(got[scalars[0]][0], "STRING")
        self.assertRegex(got[scalars[0]][1], r"^serkad \S+, tarvo firewall statistics agent$")
        self.assertEqual(got[scalars[1]], ("OID", "." + PRODUCT_OID))
        self.assertEqual(got[scalars[2]][0], "Timeticks")
        self.assertEqual([got[o] for o in scalars[3:]], [
            ("STRING", "ops@example.net"), ("STRING", "e2e-lab-1"), ("STRING", "rack 4")])
        # sysUpTime counts from serkad's start, so a manager sees a restart.
        up = ticks(got[scalars[2]][1])
        self.assertLess(up, 60 * 100)
        time.sleep(1.0)
        later = ticks(d.query("snmpget", scalars[2:3])[1][0][2])
        self.assertGreaterEqual(later - up, 90)
        # The product OID has its name in the MIB.
        named = subprocess.run(["snmpget", "-v2c", "-c", "public", "-m", "QIR-FIREWALL-MIB", "-M",
                                os.path.join(SRC, "mibs"), d.target, scalars[1]], env=d.env,
                               capture_output=True, text=True)
        self.assertIn("OID: QIR-FIREWALL-MIB::qirSerkad", named.stdout, named.stderr)
        self.assertEqual([v for _, _, v in d.walk(oid=SYS_OR_ID)],
                         ["." + ROOT + ".%d" % t for t in (1, 2, 3)])
        self.assertEqual(d.stop(), 0)

    # A SET is answered with an error at once, in every SNMP version, also while another
    # answer is held; a manager that may not read gets no answer.
    def test_set_answered_at_once(self):
        tmp = self.private_dir("serkad-e2e-set-")
        conf = os.path.join(tmp, "v3.conf")
        with open(conf, "w") as f:
            f.write('createUser opuser SHA "authpass12" AES "privpass12"\nrouser opuser priv\n')
        d = self.start("--cache-lifetime", "1", "--snmp-conf", conf, router=profile("hold.json"))
        held = oid_of(COUNTER, 4, "slow", "c", 2)
        name = oid_of(COUNTER, 7, "slow", "c", 2)
        v3 = ["-v3", "-l", "authPriv", "-u", "opuser", "-a", "SHA", "-A", "authpass12", "-x",
              "AES", "-X", "privpass12"]
        sets = [("v1", ["-v1", "-c", "public"], "noSuchName"),
                ("v2c", ["-v2c", "-c", "public"], "noAccess"),
                ("v3", v3, "noAccess")]

        def check_sets():
            for version, auth, error in sets:
                with self.subTest(version=version):
                    r, took = self.timed(["snmpset"] + auth + ["-t", "3", "-r", "0", d.target,
                                                               name, "s", "x"], d.env)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(error, r.stderr)
                    self.assertLess(took, 1.0)

        check_sets()
        # Held: the forwarding engines answer 4 s late; the SETs and another GET do not wait.
        self.assertEqual(d.fwctl("fault", "set", "name_async", "late", "late=4000").returncode, 0)
        time.sleep(1.1)  # the count is stale: the next GET waits for the engines
        slow = subprocess.Popen(["snmpget", "-v2c", "-c", "public", "-On", "-t", "15", "-r", "0",
                                 d.target, held], env=d.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: slow.poll() is None and slow.kill())
        self.wait_for("the held answer", lambda: json.loads(
            d.fwctl("status", "--json").stdout)["held_answers"] == 1)
        check_sets()
        r, took = self.timed(["snmpget", "-v2c", "-c", "public", "-On", "-t", "3", "-r", "0",
                              d.target, name], d.env)
        self.assertEqual(parse_netsnmp(r.stdout), [(name, "STRING", "c")])
        self.assertLess(took, 1.0)
        self.assertIsNone(slow.poll(), "the GET was not held")
        out, _ = slow.communicate(timeout=20)
        self.assertEqual(parse_netsnmp(out)[0][1], "Counter64")
        # A wrong community: no answer, as for any request.
        r, _ = self.timed(["snmpset", "-v2c", "-c", "wrong", "-t", "1", "-r", "0", d.target,
                           name, "s", "x"], d.env)
        self.assertIn("Timeout", r.stderr)
        self.assertEqual(json.loads(d.fwctl("status", "--json").stdout)["snmp"]["sets_refused"],
                         7)
        self.assertEqual(d.stop(), 0)

    # The log: the start, reloads with what changed or why they were refused, an expired held
    # answer, a row passed over once, and events on standard error beside the trace file.
    def test_log_lines(self):
        tmp = self.private_dir("serkad-e2e-log-")
        live, trace = os.path.join(tmp, "router.json"), os.path.join(tmp, "trace")
        with open(profile("static.json")) as f:
            prof = json.load(f)
        long_name = "f" * 120  # a counter-table OID of more than 128 sub-identifiers
        prof["filters"].append({"name": long_name, "index": 77, "counters": [
            {"name": "c", "type": "counter", "local": {"packets": 1}}]})
        with open(live, "w") as f:
            json.dump(prof, f)
        d = self.start("--trace", trace, "--guard-time", "2", "--cache-lifetime", "1",
                       router=live)
        self.assertRegex(d.log(), r"(?m)^%s info serkad: serkad \S+ starting: listen %s, "
                         r"router %s, module \S+/libtarvo\.so\.1, runtime directory %s$" % (
                             WALL_CLOCK, re.escape("udp:" + d.target), re.escape(live),
                             re.escape(d.rundir)))
        self.assertRegex(d.log(), r"(?m)^%s info serkad: serving udp:%s, router %s, control " % (
            WALL_CLOCK, re.escape(d.target), re.escape(live)))

        # The long row is passed over by every column of every walk, and logged once.
        for _ in range(2):
            self.assertNotIn(long_name, {v for _, _, v in d.walk(oid=COUNTER)})
        self.assertEqual(d.log().count("passed over: its OID has"), 1, d.log())
        self.assertRegex(d.log(), r"warning serkad: row %s\.2\.1\.120\.102\.102[.0-9]*\.\.\. "
                         r"passed over: its OID has 1\d\d sub-identifiers, more than SNMP's 128"
                         % re.escape(ROOT))

        # Reloads: a refused one (SIGHUP) and one that changes filters (fwctl).
        shutil.copy(profile("bad.json"), live)
        d.proc.send_signal(signal.SIGHUP)
        self.wait_for("the refused reload", lambda: re.search(
            r"warning serkad: reload refused, running router kept: %s:2: engine\.latency_ms: .* "
            r"\(SIGHUP\)" % re.escape(live), d.log()))
        prof["filters"] = [f for f in prof["filters"] if f["name"] != "edge-in"] + [
            {"name": "lab-in", "index": 900, "counters": [{"name": "http", "type": "counter"}]}]
        with open(live, "w") as f:
            json.dump(prof, f)
        self.assertEqual(d.fwctl("reload").returncode, 0)
        self.assertRegex(d.log(), r"notice serkad: profile reloaded from %s \(fwctl\): filters 1 "
                         r"added \(lab-in\), 1 deleted \(edge-in\); \d+ filters" % re.escape(live))
        prof["platform"]["model"] = 1001
        with open(live, "w") as f:
            json.dump(prof, f)
        for _ in range(2):
            self.assertEqual(d.fwctl("reload").returncode, 0)
        self.assertRegex(d.log(), r"\(fwctl\): platform settings changed; \d+ filters\n.*"
                         r"\(fwctl\): nothing changed; \d+ filters\n")

        # An event on standard error while the trace file is set: a refused forwarding-engine
        # read of a stale count.
        fid = d.fwctl("fault", "set", "name_async", "error_at_send", "code=5").stdout.split()[1]
        time.sleep(1.2)
        stale = oid_of(COUNTER, 4, "a-filter-name-of-thirty-chars", "x", 2)
        d.query("snmpget", [stale])
        self.wait_for("the event", lambda: "err event: SNMP_GET_ERROR2: try_fw_stats" in d.log())
        d.fwctl("fault", "clear", fid)

        # A held answer that the module never continues expires at the guard time (2 s).
        self.assertEqual(d.fwctl("fault", "set", "name_async", "drop").returncode, 0)
        time.sleep(1.2)
        t0 = time.monotonic()
        r, rows = d.query("snmpget", [stale], timeout=10)
        self.assertIn("genError", r.stdout + r.stderr)
        self.assertGreaterEqual(time.monotonic() - t0, 1.8)
        self.wait_for("the expiry line", lambda: re.search(
            r"warning serkad: held answer expired: not continued within 2 s, answered genErr "
            r"\(GET %s, 1 varbinds\)" % re.escape(stale), d.log()))
        self.assertEqual(d.stop(), 0)
        self.assertIn("info serkad: shutting down", d.log())
        with open(trace) as f:
            traced = f.read()
        for part in ("serkad[6] serving", "serkad[5] profile reloaded", "event[3] SNMP_GET_ERROR2",
                     "serkad[4] held answer expired"):
            self.assertIn(part, traced)

    # Started by systemd with standard error on the journal: priority prefixes, no time.
    def test_journal_stream(self):
        tmp = self.private_dir("serkad-e2e-journal-")
        err_path = os.path.join(tmp, "stderr")
        with open(err_path, "w") as err:
            st = os.fstat(err.fileno())
            env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
            port = free_udp_port()
            proc = subprocess.Popen([SERKAD, "--listen", "udp:127.0.0.1:%d" % port, "--rundir",
                                     os.path.join(tmp, "run")], stderr=err,
                                    stdout=subprocess.DEVNULL, env=env)
            self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
            read = lambda: open(err_path).read()
            self.wait_for("serving", lambda: "<6>serving udp:127.0.0.1:%d" % port in read())
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(10), 0)
        lines = read().splitlines()
        self.assertRegex(lines[0], r"^<6>serkad \S+ starting: listen ")
        self.assertEqual(lines[-1], "<6>shutting down")
        self.assertTrue(all(re.match(r"<[0-7]>", l) for l in lines), lines)

        # Every error that ends the start is at priority 3, those of the command line too.
        for args, line in ((["--bogus"], "<3>bad option '--bogus'"),
                           (["--snmp-conf", os.path.join(tmp, "none.conf")],
                            "<3>--snmp-conf %s: No such file or directory" %
                            os.path.join(tmp, "none.conf")),
                           (["--router", os.path.join(tmp, "none.json")],
                            "<3>bad router profile: %s: cannot open: No such file or directory" %
                            os.path.join(tmp, "none.json"))):
            with self.subTest(args=args), open(err_path, "w") as err:
                st = os.fstat(err.fileno())
                env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
                r = subprocess.run([SERKAD, "--rundir", os.path.join(tmp, "run")] + args,
                                   stderr=err, stdout=subprocess.DEVNULL, env=env, timeout=10)
                self.assertEqual(r.returncode, 2)
                self.assertIn(line, read().splitlines())

    # The operator page's snmpd lines, as pasted, under a real snmpd with Debian's stock
    # access lines; serkad started first says "serving" only once the master is there.
    def test_agentx_lines_of_the_operator_page(self):
        snmpd = find_program("snmpd")
        if not snmpd:
            self.skipTest("snmpd is not installed")
        lines = page_block("Put these lines in a file")
        command = page_block("instead of answering SNMP itself:")
        self.assertEqual(command, ["./build/default/host/serkad --agentx /var/agentx/master"])
        tmp = self.private_dir("serkad-e2e-page-")
        port, sock = free_udp_port(), os.path.join(tmp, "master")
        conf = os.path.join(tmp, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(STOCK_SNMPD.format(tmp=tmp, port=port))
            f.write("\n".join(page_line(l, sock, own_group()) for l in lines) + "\n")
        env = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(tmp, "persist"), MIBS="",
                   MIBDIRS="")
        log = os.path.join(tmp, "snmpd.log")

        def start_snmpd():
            p = subprocess.Popen([snmpd, "-f", "-I", "-smux", "-C", "-c", conf, "-Lf", log],
                                 env=env)
            self.addCleanup(lambda: (p.poll() is None and p.terminate(), p.wait()))
            return p

        d = Serkad("--agentx", sock, "--cache-lifetime", "1", router=profile("hold.json"))
        self.addCleanup(d.cleanup)
        self.wait_for("the retry notice", lambda: "AgentX: cannot reach the master at %s: No "
                      "such file or directory (is snmpd running with 'master agentx' and this "
                      "agentXSocket?); retrying every 5 s" % sock in d.log())
        self.assertNotIn("serving", d.log())
        master = start_snmpd()
        self.wait_for("serving", lambda: "info serkad: serving as AgentX subagent on " + sock
                      in d.log(), timeout=20)
        self.assertLess(d.log().index("AgentX: connected to the master at " + sock),
                        d.log().index("serving as AgentX"))
        with open(log) as f:
            self.assertNotRegex(f.read(), r"snmpd\.conf: line \d+")  # no line refused
        self.assertEqual(sorted(os.listdir(tmp)), sorted(["master", "persist", "snmpd.conf",
                                                          "snmpd.log"]))
        d.port = port  # queries go to the master, with Debian's stock community
        self.wait_for("the subagent's registration", lambda: any(
            t == "STRING" for _, t, _ in d.walk(oid=LEGACY)))
        self.assertEqual(len(value_rows(d.walk(oid=LEGACY))), 5)
        # A held GET (1.5 s of engine latency) comes through snmpd's agentXTimeout.
        time.sleep(1.2)
        t0 = time.monotonic()
        r, got = d.query("snmpget", [oid_of(COUNTER, 4, "slow", "c", 2)], timeout=10)
        self.assertEqual(got[0][1], "Counter64", r.stderr)
        self.assertGreaterEqual(time.monotonic() - t0, 1.3)
        # The tables in snmpd's sysORTable, which the stock view shows.
        self.assertTrue({"." + ROOT + ".1", "." + ROOT + ".2"} <=
                        {v for _, _, v in d.walk(oid=SYS_OR_ID)})
        # snmpd goes and comes back: both logged, and served again.
        master.terminate()
        master.wait(10)
        self.wait_for("the disconnection", lambda: "AgentX: disconnected from the master at " +
                      sock in d.log(), timeout=20)
        start_snmpd()
        self.wait_for("the reconnection", lambda: d.log().count(
            "AgentX: connected to the master at " + sock) == 2, timeout=20)
        self.wait_for("the walk", lambda: any(t == "STRING" for _, t, _ in d.walk(oid=LEGACY)))
        self.assertEqual(d.log().count("serving as AgentX"), 1)
        self.assertEqual(d.stop(), 0)
        # Connections and reconnections without an error on either side.
        self.assertNotRegex(d.log(), r" (err|crit|alert|emerg) ")
        with open(log) as f:
            self.assertNotRegex(f.read(), r"(?i)duplicate registration|failed|error")

    # The operator page's AgentX set-up on a stock install, as pasted: snmpd as Debian's own
    # user, its socket folder made 0700 as its first start makes it, and serkad as a user of
    # its own. serkad says why it cannot connect; after the page's commands it connects, and
    # no connection logs anything at error priority on either side.
    def test_agentx_as_its_own_user(self):
        snmpd = find_program("snmpd")
        if not snmpd:
            self.skipTest("snmpd is not installed")
        if os.geteuid() != 0 or not all(shutil.which(t) for t in ("useradd", "setpriv")):
            self.skipTest("needs root (a user of its own for serkad), useradd and setpriv")
        tmp = self.private_dir("serkad-e2e-user-")
        os.chmod(tmp, 0o755)
        user = "tarvo-e2e-%d" % os.getpid()
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                        "/nonexistent", "--shell", "/usr/sbin/nologin", user], check=True)
        self.addCleanup(subprocess.run, ["userdel", user], capture_output=True)
        snmpd_user = "Debian-snmp" if subprocess.run(
            ["getent", "passwd", "Debian-snmp"], capture_output=True).returncode == 0 else None
        folder = os.path.join(tmp, "agentx")
        os.mkdir(folder, 0o700)  # as snmpd's first start left it
        sock = os.path.join(folder, "master")
        port = free_udp_port()
        persist = os.path.join(tmp, "persist")
        os.mkdir(persist)
        if snmpd_user:
            shutil.chown(persist, snmpd_user)
        conf = os.path.join(tmp, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(STOCK_SNMPD.format(tmp=tmp, port=port))
            f.write("\n".join(page_line(l, sock, user) for l in
                              page_block("Put these lines in a file")) + "\n")
        log = os.path.join(tmp, "snmpd.log")
        env = dict(os.environ, SNMP_PERSISTENT_DIR=persist, MIBS="", MIBDIRS="")

        def start_snmpd():
            as_user = ["-u", snmpd_user, "-g", snmpd_user] if snmpd_user else []
            p = subprocess.Popen([snmpd, "-f", "-I", "-smux", "-C", "-c", conf, "-Lf", log] +
                                 as_user, env=env)
            self.addCleanup(lambda: (p.poll() is None and p.terminate(), p.wait()))
            return p

        master = start_snmpd()
        self.wait_for("snmpd's socket", lambda: os.path.exists(sock))
        home = os.path.join(tmp, "serkad")
        os.mkdir(home)
        shutil.chown(home, user)
        serkad_log = os.path.join(tmp, "serkad.log")
        with open(serkad_log, "w") as out:
            proc = subprocess.Popen(["setpriv", "--reuid=" + user, "--regid=" + user,
                                     "--init-groups", SERKAD, "--agentx", sock, "--log",
                                     "stderr", "--rundir", os.path.join(home, "run")],
                                    stdout=subprocess.DEVNULL, stderr=out)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        read = lambda: open(serkad_log).read()
        self.wait_for("the reason", lambda: "AgentX: cannot reach the master at %s: Permission "
                      "denied: the folder %s (mode 0700, owner root) does not let %s through" %
                      (sock, folder, user) in read())
        time.sleep(6)  # a retry with the same reason is not said again
        self.assertEqual(read().count("cannot reach the master"), 1, read())

        commands = page_block("change a folder that is already there")
        self.assertEqual(commands, ["sudo chmod 0755 /var/agentx",
                                    "sudo systemctl restart snmpd"])
        subprocess.run(["chmod", "0755", folder], check=True)
        master.terminate()
        master.wait(10)
        start_snmpd()
        self.wait_for("the connection", lambda: "AgentX: connected to the master at " + sock
                      in read(), timeout=20)
        self.assertEqual(stat_mode(folder), 0o755)
        client = dict(env, SNMP_PERSISTENT_DIR=os.path.join(tmp, "client"))
        self.wait_for("rows through snmpd", lambda: "STRING" in subprocess.run(
            ["snmpbulkwalk", "-v2c", "-c", "public", "-On", "127.0.0.1:%d" % port, LEGACY],
            env=client, capture_output=True, text=True, timeout=30).stdout)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)
        self.assertNotRegex(read(), r" (err|crit|alert|emerg) serkad: ")
        with open(log) as f:
            self.assertNotRegex(f.read(), r"(?i)duplicate registration|failed|error")

    # The operator page's collectd lines under Debian's collectd: one series per row of the
    # counter table, the kind in each name, the hierarchical policer's two rows apart.
    def test_collectd_of_the_operator_page(self):
        collectd = find_program("collectd")
        if not collectd or not os.path.exists("/usr/lib/collectd/snmp.so"):
            self.skipTest("collectd-core is not installed")
        d = self.start()
        tmp = self.private_dir("serkad-e2e-collectd-")
        types = os.path.join(tmp, "qir-types.db")
        with open(types, "w") as f:
            f.write("\n".join(page_block("put this line in")) + "\n")
        lines = page_block("these lines in collectd's configuration")
        text = "\n".join(lines).replace("/etc/collectd/qir-types.db", types)
        text = text.replace("127.0.0.1:16161", d.target).replace("Interval 60", "Interval 1")
        conf = os.path.join(tmp, "collectd.conf")
        with open(conf, "w") as f:
            f.write('BaseDir "{t}"\nPIDFile "{t}/collectd.pid"\nPluginDir "/usr/lib/collectd"\n'
                    'Interval 1\nLoadPlugin csv\n<Plugin csv>\n  DataDir "{t}/csv"\n'
                    '</Plugin>\n'.format(t=tmp) + text + "\n")
        env = dict(os.environ, MIBDIRS="+" + os.path.join(SRC, "mibs"),
                   SNMP_PERSISTENT_DIR=os.path.join(tmp, "client"))
        out = open(os.path.join(tmp, "collectd.log"), "w")
        self.addCleanup(out.close)
        proc = subprocess.Popen([collectd, "-f", "-C", conf], stdout=out, stderr=out, env=env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.wait_learnt(d)
        rows = value_rows(d.walk(oid=COUNTER + ".4"))

        def series():
            top = os.path.join(tmp, "csv", "edge-lab-1")
            if not os.path.isdir(top):
                return set()
            return {(p, re.sub(r"-\d{4}-\d\d-\d\d$", "", f)) for p in os.listdir(top)
                    for f in os.listdir(os.path.join(top, p))}
        self.wait_for("a series per row", lambda: len(series()) == len(rows), timeout=30)
        proc.terminate()
        proc.wait(10)
        got = series()
        self.assertEqual(len(got), len(rows))
        self.assertIn(("snmp-core-enhanced", "qir_counts-aggregate-core-hp"), got)
        self.assertIn(("snmp-core-enhanced", "qir_counts-premium-core-hp"), got)
        folder = os.path.join(tmp, "csv", "edge-lab-1", "snmp-mgmt-in")
        ssh = next(f for f in os.listdir(folder) if f.startswith("qir_counts-counter-mgmt-ssh-"))
        with open(os.path.join(folder, ssh)) as f:
            _, packets, octets = f.read().splitlines()[-1].split(",")
        self.assertGreater(float(octets), float(packets))
        self.assertGreater(float(packets), 0)

    # The operator page's MRTG script and Debian's mrtg: one target per row, named by filter,
    # counter and kind, each logging its packet and byte counts.
    def test_mrtg_of_the_operator_page(self):
        mrtg = find_program("mrtg")
        if not mrtg:
            self.skipTest("mrtg is not installed")
        d = self.start()
        tmp = self.private_dir("serkad-e2e-mrtg-")
        script = "\n".join(page_block("From the top\nof the source tree"))
        script = script.replace("agent=127.0.0.1:16161", "agent=" + d.target)
        script = script.replace("/var/www/html/mrtg", tmp)
        script = script.replace("> mrtg.cfg", "> %s/mrtg.cfg" % tmp)
        script = script.replace("env LANG=C mrtg mrtg.cfg", "env LANG=C mrtg %s/mrtg.cfg" % tmp)
        env = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(tmp, "client"), MIBS="")
        os.makedirs(os.path.join(env["SNMP_PERSISTENT_DIR"], "cert_indexes"))
        self.wait_learnt(d)
        r = subprocess.run(["bash", "-c", script], cwd=SRC, env=env, capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        rows = value_rows(d.walk(oid=COUNTER + ".4"))
        logs = {f[:-4] for f in os.listdir(tmp) if f.endswith(".log")}
        self.assertEqual(len(logs), len(rows), sorted(logs))
        # MRTG names a target's files in lower case.
        self.assertLessEqual({"core-enhanced.core-hp.hierarchicalpoliceraggregate",
                              "core-enhanced.core-hp.hierarchicalpolicerpremium",
                              "acl-tmpl-ge-0_0_3.0.tmpl-police.policer"}, logs)
        with open(os.path.join(tmp, "mgmt-in.mgmt-ssh.counter.log")) as f:
            _, packets, octets = f.readline().split()
        self.assertGreater(int(packets), 0)
        self.assertGreater(int(octets), int(packets))

    # The operator page's generator.yml through Debian's generator, and the exporter scraping
    # serkad, held answers included.
    def test_snmp_exporter_of_the_operator_page(self):
        tmp = self.private_dir("serkad-e2e-exporter-")
        web = start_exporter(self, tmp, "\n".join(page_block("covers the three tables:", "yaml"))
                             + "\n", os.path.join(SRC, "mibs"))

        def scrape(target):
            url = "http://127.0.0.1:%d/snmp?module=tarvo_firewall&target=%s" % (web, target)
            with urllib.request.urlopen(url, timeout=60) as r:
                return r.read().decode()

        def samples(text, metric):
            return [l for l in text.splitlines() if l.startswith(metric + "{")]

        d = self.start()
        self.wait_for("the exporter", lambda: self.try_scrape(scrape, d.target), timeout=30)
        # The default router, learnt: 60 counter-table rows, 57 legacy rows, 11 policers.
        learnt = lambda t: (len(samples(t, "qirFWCounterPacketCount")) == 60 and
                            len(samples(t, "qirFWPackets")) == 57)
        text = self.wait_for("every row", lambda: (lambda t: t if learnt(t) else None)(
            scrape(d.target)), timeout=30)
        self.assertEqual(len(samples(text, "qirFWCntrPolicerOfferedPktCount")), 11)
        kinds = {re.search(r'qirFWCounterDisplayType="([^"]+)"', l).group(1)
                 for l in samples(text, "qirFWCounterDisplayType_info")}
        self.assertEqual(kinds, {"counter", "policer", "hierarchicalPolicerAggregate",
                                 "hierarchicalPolicerPremium"})
        self.assertRegex(text, r'(?m)^qirFWPackets\{qirFWCounter="ssh-accept",'
                         r'qirFWFilter="protect-re",qirFWType="2"\} \d')
        self.assertEqual(d.stop(), 0)
        # Held answers: engines 3 s late; the module's 25 s timeout lets the scrape wait. The
        # filter's name is too long for the legacy table, whose reads would refresh the count.
        with open(profile("hold.json")) as f:
            prof = json.load(f)
        prof["filters"][0]["name"] = "slow-filter-of-a-long-name"
        held = os.path.join(tmp, "hold.json")
        with open(held, "w") as f:
            json.dump(prof, f)
        h = self.start("--cache-lifetime", "1", router=held)
        h.fwctl("fault", "set", "name_async", "late", "late=3000")
        time.sleep(1.2)
        t0 = time.monotonic()
        text = scrape(h.target)
        self.assertGreaterEqual(time.monotonic() - t0, 2.5)
        self.assertEqual(len(samples(text, "qirFWCounterPacketCount")), 1, text)
        self.assertEqual(h.stop(), 0)

    @staticmethod
    def try_scrape(scrape, target):
        try:
            return scrape(target)
        except OSError:
            return None


# Debian's stock snmpd access lines, on loopback and in the test's own directory.
def own_group():
    return grp.getgrgid(os.getegid()).gr_name


def page_line(line, sock, group):
    """A line of the operator page's snmpd lines, with the test's socket and group."""
    line = line.replace("/var/agentx/master", sock)
    if line.startswith("agentXPerms"):
        words = line.split()
        assert words[3:] == ["Debian-snmp", "serkad"], line
        owner = "Debian-snmp" if subprocess.run(["getent", "passwd", "Debian-snmp"],
                                                capture_output=True).returncode == 0 else "root"
        line = " ".join(words[:3] + [owner, group])
    return line


STOCK_SNMPD = """[snmp]
persistentDir {tmp}/persist
[snmpd]
agentaddress udp:127.0.0.1:{port}
view systemonly included .1.3.6.1.2.1.1
view systemonly included .1.3.6.1.2.1.25.1
rocommunity public default -V systemonly
"""

if __name__ == "__main__":
    unittest.main(verbosity=2)
