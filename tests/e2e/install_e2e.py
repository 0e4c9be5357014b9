#!/usr/bin/python3
"""The Debian package end to end: built with CPack from the build tree, unpacked with dpkg-deb
into a scratch root (nothing is written outside a temporary directory), and the installed
serkad started with its systemd unit's own command line.

The unit's ExecStart and ExecReload and its EnvironmentFile are taken from the unpacked package
as they stand; only absolute paths are moved under the scratch root, RuntimeDirectory=
/run/serkad becomes a private directory of the test, and the options file gains a free
loopback port, as an operator would set one. NOTIFY_SOCKET names a datagram socket of the test,
which plays the service manager. net-snmp's tools find the MIB through MIBDIRS set to the
root's /usr/share/snmp/mibs, a directory that net-snmp searches by default on the real system.

As root, the package is also installed for real with dpkg -i, maintainer scripts and all, into
an overlay of / in a mount namespace of the test's own, and the service started there as its
user with the unit's command line unchanged, the MIB found with neither -M nor MIBDIRS; the
machine itself is never changed.

Run by ctest: python3 install_e2e.py. Paths come from the environment: CPACK, BUILD_DIR.
"""
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serkad_e2e import COUNTER, expected_rows, free_udp_port, parse_netsnmp  # noqa: E402

CPACK = os.environ.get("CPACK", "cpack")
BUILD_DIR = os.environ.get("BUILD_DIR", "build/default")
MIB_DIR = "/usr/share/snmp/mibs"


def unit_settings_text(text):
    """Settings of a unit file: {key: [values]}."""
    out = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;[":
            continue
        key, _, value = line.partition("=")
        out.setdefault(key.strip(), []).append(value.strip())
    return out


def unit_settings(path):
    with open(path) as f:
        return unit_settings_text(f.read())


def environment_file_text(text):
    """KEY=VALUE lines of a systemd EnvironmentFile (quotes removed; the last one holds)."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            key, _, value = line.partition("=")
            env[key] = " ".join(shlex.split(value))
    return env


def environment_file(path):
    with open(path) as f:
        return environment_file_text(f.read())


def expand(command, env):
    """A unit's command line as systemd splits it: $VAR becomes the variable's words."""
    words = []
    for w in shlex.split(command):
        m = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", w)
        words += env.get(m.group(1), "").split() if m else [w]
    return words


class Manager:
    """The service manager's side of the notification protocol: a datagram socket."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.messages = []

    def wait_for(self, key, timeout):
        """The first message from now on that sets `key`, as {key: value}."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                data = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            fields = dict(l.split("=", 1) for l in data.split("\n") if "=" in l)
            self.messages.append(fields)
            if key in fields:
                return fields
        raise AssertionError("no %s within %.0f s; messages: %s" % (key, timeout, self.messages))

    def close(self):
        self.sock.close()


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="serkad-install-")
        out = os.path.join(cls.tmp, "pkg")
        os.mkdir(out)
        r = subprocess.run([CPACK, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                            "-G", "DEB", "-B", out], cwd=out, capture_output=True, text=True,
                           timeout=300)
        if r.returncode != 0:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise AssertionError("cpack failed:\n%s%s" % (r.stdout, r.stderr))
        debs = [f for f in os.listdir(os.path.join(out, "package")) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(out, "package", debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        units = [os.path.join(d, "serkad.service") for d in ("lib/systemd/system",
                                                            "usr/lib/systemd/system")]
        cls.unit = next(os.path.join(cls.root, u) for u in units
                        if os.path.exists(os.path.join(cls.root, u)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def rooted(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True,
                              text=True, check=True).stdout.strip()

    # What a daemon package needs: its libraries' packages, the user tools, the conffiles,
    # the module under its soname, and the MIB where net-snmp looks.
    def test_package_contents(self):
        depends = self.field("Depends")
        for pkg in ("adduser", "libc6", "libstdc++6", "libsnmp40"):
            self.assertRegex(depends, r"(^|, )%s( |,|$)" % re.escape(pkg), depends)
        control = subprocess.run(["dpkg-deb", "--info", self.deb, "conffiles"],
                                 capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(sorted(control), ["/etc/default/serkad", "/etc/serkad/router.json"])
        for f in control:
            self.assertTrue(os.path.isfile(self.rooted(f)), f)

        module = [os.path.join(d, f) for d, _, files in os.walk(self.root) for f in files
                  if f == "libtarvo.so.1"]
        self.assertEqual(len(module), 1, module)
        self.assertTrue(os.path.islink(module[0]))
        self.assertEqual(os.readlink(module[0]), "libtarvo.so.1.0.0")
        dyn = subprocess.run(["readelf", "-d", module[0]], capture_output=True, text=True).stdout
        self.assertIn("Library soname: [libtarvo.so.1]", dyn)

        self.assertTrue(os.path.isfile(self.rooted(MIB_DIR + "/QIR-FIREWALL-MIB.txt")))
        r = subprocess.run(["net-snmp-config", "--default-mibdirs"], capture_output=True,
                           text=True)
        if r.returncode == 0:
            self.assertIn(MIB_DIR, r.stdout.strip().split(":"))

        # The maintainer scripts parse, and a user is made only where none exists.
        for script in ("postinst", "prerm", "postrm"):
            text = subprocess.run(["dpkg-deb", "--info", self.deb, script], capture_output=True,
                                  text=True, check=True).stdout
            self.assertEqual(subprocess.run(["sh", "-n"], input=text, text=True).returncode, 0)
            if script == "postinst":
                self.assertRegex(text, r"getent passwd serkad .*\n\s*adduser --system")
                self.assertIn("[ -d /run/systemd/system ]", text)

    # serkad(8) and fwctl(8) render, from the programs' own help.
    def test_man_pages(self):
        if not shutil.which("man"):
            self.skipTest("man-db is not installed")
        for page, summary, option in (("serkad", "firewall-statistics SNMP agent", "--router"),
                                      ("fwctl", "control a running serkad", "--control")):
            with self.subTest(page=page):
                path = self.rooted("/usr/share/man/man8/%s.8.gz" % page)
                r = subprocess.run(["man", "-l", path], capture_output=True, text=True,
                                   env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                text = re.sub(".\b", "", r.stdout)
                self.assertIn("%s - %s" % (page, summary), text)
                for section in ("SYNOPSIS", "OPTIONS", "FILES", "SEE ALSO"):
                    self.assertIn("\n" + section + "\n", text)
                self.assertIn(option, text)

    def test_unit_verifies(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # The unit as packaged, with its program where the scratch root has it.
        copy = os.path.join(self.tmp, "verify", "serkad.service")
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        with open(self.unit) as f, open(copy, "w") as out:
            out.write(re.sub(r"^ExecStart=(/\S+)", lambda m: "ExecStart=" + self.rooted(
                m.group(1)), f.read(), flags=re.M))
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", copy], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    # The installed serkad under its unit's command line: READY only with every row learnt,
    # the tables walked by MIB name, a reload, a clean stop.
    def test_service_lifecycle(self):
        unit = unit_settings(self.unit)
        self.assertEqual(unit["Type"], ["notify"])
        env_file = unit["EnvironmentFile"][0].lstrip("-")
        self.assertEqual(env_file, "/etc/default/serkad")
        self.assertIn("serkad", unit["RuntimeDirectory"])

        run = os.path.join(self.tmp, "run")
        os.makedirs(run, exist_ok=True)
        rundir = os.path.join(run, "serkad")
        os.mkdir(rundir, 0o700)  # RuntimeDirectory=serkad, RuntimeDirectoryMode=0700
        port = free_udp_port()
        options = self.rooted(env_file)
        # The operator's edit: a free loopback port (the last assignment holds).
        opts = environment_file(options)["SERKAD_OPTS"] + " --listen udp:127.0.0.1:%d" % port
        with open(options, "a") as f:
            f.write('SERKAD_OPTS="%s"\n' % opts)
        env = environment_file(options)
        self.assertEqual(env["SERKAD_OPTS"], opts)

        def place(word):
            if word == "/run/serkad" or word.startswith("/run/serkad/"):
                return run + word[len("/run"):]
            return self.rooted(word) if word.startswith("/") else word

        argv = [place(w) for w in expand(unit["ExecStart"][0], env)]
        self.assertTrue(argv[0].endswith("/usr/sbin/serkad"), argv)
        self.assertIn("--router", argv)

        manager = Manager(os.path.join(self.tmp, "notify.sock"))
        self.addCleanup(manager.close)
        log_path = os.path.join(self.tmp, "serkad.log")
        log = open(log_path, "w")
        self.addCleanup(log.close)
        # systemd's clean environment: no XDG_RUNTIME_DIR, no LD_LIBRARY_PATH.
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=log, cwd="/",
                                env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                                     "LANG": "C.UTF-8", "NOTIFY_SOCKET": manager.path})

        def cleanup():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(cleanup)

        def read_log():
            log.flush()
            with open(log_path) as f:
                return f.read()

        try:
            ready = manager.wait_for("READY", 90)
        except AssertionError as e:
            raise AssertionError("%s\nserkad's log:\n%s" % (e, read_log()))
        self.assertEqual(ready["READY"], "1")
        # Before it, systemctl status showed the walks' progress.
        self.assertRegex(manager.messages[0].get("STATUS", ""),
                         r"^learning: page reads pending [0-9]+, queued [0-9]+$")

        # Right at READY the counter table is whole: the remote walks were part of learning.
        snmp_env = {k: v for k, v in os.environ.items() if k not in ("MIBS", "MIBDIRS")}
        snmp_env.update(MIBDIRS=self.rooted(MIB_DIR),
                        SNMP_PERSISTENT_DIR=os.path.join(self.tmp, "client"),
                        SNMPCONFPATH=os.path.join(self.tmp, "client"))
        os.makedirs(os.path.join(self.tmp, "client", "cert_indexes"))
        walk = ["snmpbulkwalk", "-v2c", "-c", "public", "-m", "QIR-FIREWALL-MIB", "-t", "10",
                "-r", "0", "127.0.0.1:%d" % port, "qirFirewallCounterTable"]
        r = subprocess.run(walk[:1] + ["-On", "-Oe", "-OU"] + walk[1:], env=snmp_env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        with open(self.rooted("/etc/serkad/router.json")) as f:
            want = {o for o in expected_rows(json.load(f)) if o.startswith(COUNTER + ".")}
        self.assertEqual({o for o, _, _ in parse_netsnmp(r.stdout)}, want)
        named = subprocess.run(walk, env=snmp_env, capture_output=True, text=True, timeout=120)
        self.assertEqual(named.returncode, 0, named.stderr)
        self.assertRegex(named.stdout, r"^QIR-FIREWALL-MIB::qirFWCounterPacketCount\.")

        fwctl = [self.rooted("/usr/sbin/fwctl"), "--control", os.path.join(rundir,
                                                                           "control.sock")]
        status = json.loads(subprocess.run(fwctl + ["status", "--json"], capture_output=True,
                                           text=True, check=True, timeout=60).stdout)
        self.assertTrue(status["learning"]["complete"])
        version = subprocess.run([argv[0], "--version"], capture_output=True, text=True,
                                 check=True).stdout
        self.assertEqual(version, "serkad (tarvo) %s\n" % status["version"])
        text = subprocess.run(fwctl + ["status"], capture_output=True, text=True, check=True,
                              timeout=60).stdout
        self.assertRegex(text, r"learning: complete after [0-9]+ ms")

        # systemctl reload: the unit's ExecReload with $MAINPID.
        reload_cmd = expand(unit["ExecReload"][0], {"MAINPID": str(proc.pid)})
        subprocess.run(reload_cmd, check=True)
        self.assertEqual(manager.wait_for("RELOADING", 30)["RELOADING"], "1")
        self.assertEqual(manager.wait_for("READY", 30)["READY"], "1")

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(manager.wait_for("STOPPING", 30)["STOPPING"], "1")
        self.assertEqual(proc.wait(30), 0)
        text = read_log()
        for line in ("serving udp:127.0.0.1:%d" % port, "learning complete",
                     "profile reloaded", "shutting down"):
            self.assertIn(line, text)

    # dpkg -i in a private copy of this machine: an overlay of / in a mount namespace of its
    # own (root only), so the maintainer scripts run for real and nothing reaches the machine.
    def test_dpkg_install_in_private_root(self):
        if os.geteuid() != 0 or not all(shutil.which(t) for t in ("unshare", "nsenter",
                                                                   "setpriv")):
            self.skipTest("needs root, unshare, nsenter and setpriv")
        top = os.path.join(self.tmp, "private")
        os.mkdir(top)
        root = os.path.join(top, "root")
        setup = """set -e
mount -t tmpfs tmpfs {top}
mkdir {top}/upper {top}/work {root}
mount -t overlay overlay -o lowerdir=/,upperdir={top}/upper,workdir={top}/work {root}
mount -t proc proc {root}/proc
mount --rbind /dev {root}/dev
mount -t tmpfs tmpfs {root}/tmp
mount -t tmpfs tmpfs {root}/run
echo ready
exec sleep 600
""".format(top=top, root=root)
        with open(self.deb, "rb") as f:
            deb = f.read()
        holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                   setup], stdout=subprocess.PIPE, text=True)

        def end_holder():
            holder.kill()
            holder.wait()
            holder.stdout.close()
        self.addCleanup(end_holder)
        if holder.stdout.readline().strip() != "ready":
            self.skipTest("no overlay of / in a private mount namespace here")
        inside = ["nsenter", "-t", str(holder.pid), "-m", "chroot", root]
        clean = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"]

        def sh(script, check=True):
            r = subprocess.run(inside + clean + ["sh", "-c", script], capture_output=True,
                               text=True, timeout=120)
            if check:
                self.assertEqual(r.returncode, 0, "%s:\n%s%s" % (script, r.stdout, r.stderr))
            return r.stdout

        subprocess.run(inside + ["sh", "-c", "cat > /tmp/pkg.deb"], input=deb, check=True)
        sh("dpkg -i /tmp/pkg.deb")
        self.assertRegex(sh("getent passwd serkad"),
                         r"^serkad:x:[0-9]+:[0-9]+:[^:]*:/nonexistent:/usr/sbin/nologin\n$")
        # Enabled for the next boot; not started, as systemd does not run here.
        self.assertIn("serkad.service", sh("ls /etc/systemd/system/multi-user.target.wants"))

        # Started as systemd would: RuntimeDirectory=, User=, the unit's own command line.
        unit = {k: v[0] for k, v in unit_settings_text(sh(
            "cat /lib/systemd/system/serkad.service 2>/dev/null || "
            "cat /usr/lib/systemd/system/serkad.service")).items()}
        opts = environment_file_text(sh("cat /etc/default/serkad"))["SERKAD_OPTS"]
        opts += " --listen udp:127.0.0.1:%d" % free_udp_port()
        sh("echo 'SERKAD_OPTS=\"%s\"' >> /etc/default/serkad; "
           "install -d -o serkad -g serkad -m 0700 /run/serkad" % opts)
        env = environment_file_text(sh("cat /etc/default/serkad"))
        self.assertEqual(env["SERKAD_OPTS"], opts)
        port = int(opts.rsplit(":", 1)[1])
        name = "serkad-install-%d" % os.getpid()
        manager = Manager("\0" + name)
        self.addCleanup(manager.close)
        proc = subprocess.Popen(
            inside + clean + ["NOTIFY_SOCKET=@" + name, "setpriv", "--reuid=serkad",
                              "--regid=serkad", "--clear-groups", "--no-new-privs", "--"] +
            expand(unit["ExecStart"], env), stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.addCleanup(proc.stderr.close)
        self.addCleanup(stop)
        try:
            manager.wait_for("READY", 90)
        except AssertionError:
            stop()
            raise AssertionError("no READY; serkad said:\n" + proc.stderr.read())
        self.assertEqual(sh("ps -o user= -p %d" % proc.pid).strip(), "serkad")

        # The MIB where the package put it, found with neither -M nor MIBDIRS.
        walk = sh("snmpbulkwalk -v2c -c public -m QIR-FIREWALL-MIB -OU 127.0.0.1:%d "
                  "qirFirewallCounterTable 2>&1" % port)
        self.assertRegex(walk, r"^QIR-FIREWALL-MIB::qirFWCounterPacketCount\.")
        self.assertNotIn("Cannot find module", walk)
        # fwctl as root finds the service's socket by itself.
        self.assertRegex(sh("fwctl status"), r"learning: complete after [0-9]+ ms")

        subprocess.run(expand(unit["ExecReload"], {"MAINPID": str(proc.pid)}), check=True)
        manager.wait_for("RELOADING", 30)
        manager.wait_for("READY", 30)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(30), 0)
        log = proc.stderr.read()
        self.assertIn("learning complete", log)
        self.assertIn("profile reloaded", log)

        sh("dpkg --purge tarvo")
        self.assertEqual(sh("ls /usr/sbin/serkad /etc/serkad /etc/default/serkad 2>/dev/null; "
                            "true"), "")
        self.assertIn("serkad", sh("getent passwd serkad"))  # the user stays


if __name__ == "__main__":
    unittest.main(verbosity=2)
