#!/usr/bin/python3
"""The Debian package end to end: built with CPack from the build tree, unpacked with dpkg-deb
into a scratch root (nothing is written outside a temporary directory), and the installed
serkad started with its systemd unit's own command line.

The unit's ExecStart and ExecReload and its EnvironmentFile are taken from the unpacked package
as they stand; only absolute paths are moved under the scratch root, RuntimeDirectory=
/run/serkad becomes a private directory of the test, and the options file gains a free
loopback port, as an operator would set one. NOTIFY_SOCKET names a datagram socket of the test,
which plays the service manager. net-snmp's tools find the MIB through MIBDIRS set to the
root's /usr/share/tarvo/mibs, which holds it with the SMIv2 base modules it imports.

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
PRIVATE_MIB_DIR = "/usr/share/tarvo/mibs"  # the MIB and the SMIv2 base modules it imports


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


def mib_view(sh):
    """What net-snmp's tools load with every module (-m ALL), with neither -M nor MIBDIRS:
    {"nodes": labelled OIDs, "errors": lines on standard error}."""
    # A state folder of its own each time: net-snmp's cached index of a folder is trusted
    # while the folder's time is not newer, which a change in the same second is not.
    out = sh("export SNMP_PERSISTENT_DIR=$(mktemp -d); mkdir $SNMP_PERSISTENT_DIR/cert_indexes; "
             "snmptranslate -m ALL -Tl 2>$SNMP_PERSISTENT_DIR/errors; echo ===; "
             "cat $SNMP_PERSISTENT_DIR/errors; rm -rf $SNMP_PERSISTENT_DIR")
    nodes, _, errors = out.partition("===\n")
    strip = lambda line: re.sub(r"\([0-9]+\)", "", line)
    return {"nodes": {strip(l) for l in nodes.splitlines() if l},
            "errors": {l for l in errors.splitlines() if l}}


def others(errors):
    """Error lines about modules other than QIR-FIREWALL-MIB."""
    return {l for l in errors if "QIR-FIREWALL-MIB" not in l}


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
        # The base modules only in the package's own folder: never over the system's.
        self.assertEqual(sorted(os.listdir(self.rooted(MIB_DIR))), ["QIR-FIREWALL-MIB.txt"])
        self.assertEqual(sorted(os.listdir(self.rooted(PRIVATE_MIB_DIR))), [
            "QIR-FIREWALL-MIB", "SNMPv2-CONF", "SNMPv2-SMI", "SNMPv2-TC"])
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

    # Debian's policy as lintian checks it: no error, no warning.
    def test_lintian_clean(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        r = subprocess.run(["lintian", "-EvIL", "+pedantic", "--suppress-tags",
                            "running-with-root-privileges", self.deb], capture_output=True,
                           text=True, timeout=300)
        tags = [l for l in r.stdout.splitlines() if re.match(r"^[EW]: ", l)]
        self.assertEqual(tags, [], r.stdout + r.stderr)

    # The package is versioned as the build: what serkad --version prints, which sorts above
    # the version of any earlier commit.
    def test_version_follows_the_build(self):
        version = self.field("Version")
        serkad = subprocess.run([self.rooted("/usr/sbin/serkad"), "--version"],
                                capture_output=True, text=True, check=True).stdout
        self.assertEqual(serkad, "serkad (tarvo) %s\n" % version)
        m = re.fullmatch(r"1\.0\.0\+git\.([0-9]+)\.([0-9a-f]{7,})(\.dirty)?", version)
        if m is None:
            self.skipTest("not built from a git checkout: " + version)
        earlier = "1.0.0+git.%d.%s" % (int(m.group(1)) - 1, "f" * 7)
        for older in (earlier, "1.0.0"):
            self.assertEqual(subprocess.run(["dpkg", "--compare-versions", version, "gt",
                                             older]).returncode, 0, (version, older))
        self.assertIn("snmpd", self.field("Suggests"))
        with open(self.rooted("/usr/share/doc/tarvo/copyright")) as f:
            self.assertIn("Files: *", f.read())

    # cmake --install with a prefix: every file under it (or under DESTDIR with it), the unit
    # and the options file naming the installed paths.
    def test_install_with_prefix(self):
        cmake = shutil.which("cmake")
        if not cmake:
            self.skipTest("cmake is not installed")
        top = os.path.join(self.tmp, "prefix")
        for prefix, destdir in ((os.path.join(top, "opt"), None),
                                ("/usr", os.path.join(top, "stage"))):
            with self.subTest(prefix=prefix, destdir=destdir):
                env = dict(os.environ)
                env.pop("DESTDIR", None)
                if destdir:
                    env["DESTDIR"] = destdir
                r = subprocess.run([cmake, "--install", BUILD_DIR, "--prefix", prefix],
                                   capture_output=True, text=True, env=env, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                # The manifest names the installed files without DESTDIR.
                with open(os.path.join(BUILD_DIR, "install_manifest.txt")) as f:
                    files = f.read().split()
                self.assertTrue(files)
                root = destdir or ""
                if not destdir:
                    self.assertEqual([f for f in files if not f.startswith(prefix + "/")], [])
                self.assertEqual([f for f in files if not os.path.lexists(root + f)], [])
                etc = "/etc" if prefix == "/usr" else prefix + "/etc"
                self.assertIn(etc + "/default/serkad", files)
                self.assertIn(etc + "/serkad/router.json", files)
                units = [f for f in files if f.endswith("/systemd/system/serkad.service")]
                self.assertEqual(len(units), 1, files)
                unit = unit_settings(root + units[0])
                self.assertEqual(unit["ExecStart"][0].split()[0], prefix + "/sbin/serkad")
                self.assertEqual(unit["EnvironmentFile"][0], "-" + etc + "/default/serkad")
                self.assertIn(prefix + "/sbin/serkad", unit["ExecStart"][0])
                with open(root + etc + "/default/serkad") as f:
                    self.assertIn("--router %s/serkad/router.json" % etc, f.read())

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
            out.write(re.sub(r"^(ExecStart|ExecReload)=(/\S+)", lambda m: m.group(1) + "=" +
                             self.rooted(m.group(2)), f.read(), flags=re.M))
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
        snmp_env.update(MIBDIRS=self.rooted(PRIVATE_MIB_DIR),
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

        # systemctl reload: the unit's ExecReload, which waits for serkad's answer; a profile
        # that serkad refuses fails the command, and `serkad --check` names its error first.
        reload_cmd = [place(w) for w in expand(unit["ExecReload"][0], {"MAINPID": str(proc.pid)})]
        r = subprocess.run(reload_cmd, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(manager.wait_for("RELOADING", 30)["RELOADING"], "1")
        self.assertEqual(manager.wait_for("READY", 30)["READY"], "1")
        profile_path = self.rooted("/etc/serkad/router.json")
        with open(profile_path) as f:
            good = f.read()
        self.addCleanup(lambda: open(profile_path, "w").write(good))
        with open(profile_path, "w") as f:
            f.write(good.replace('"filters"', '"filterz"', 1))
        check = subprocess.run([argv[0], "--check"] + argv[1:], capture_output=True, text=True,
                               timeout=30)
        self.assertEqual(check.returncode, 2, check.stdout)
        self.assertRegex(check.stderr, r"^serkad: bad router profile: %s:\d+: filterz: unknown "
                         r"key" % re.escape(profile_path))
        r = subprocess.run(reload_cmd, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("reload refused, running router kept", r.stderr)
        with open(profile_path, "w") as f:
            f.write(good)
        check = subprocess.run([argv[0], "--check"] + argv[1:], capture_output=True, text=True,
                               timeout=30)
        self.assertEqual((check.returncode, check.stderr), (0, ""))
        self.assertRegex(check.stdout, r"^serkad: configuration OK: router %s \(\d+ filters, "
                         r"\d+ counters\), listen udp:127\.0\.0\.1:%d, module \S+/tarvo/"
                         r"libtarvo\.so\.1\n$" % (re.escape(profile_path), port))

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
        before = mib_view(sh)
        sh("dpkg -i /tmp/pkg.deb")
        # The base modules linked where net-snmp looks, as the system has none; nothing that
        # other modules had is lost, and none of them has an error it did not have.
        for module in ("SNMPv2-SMI", "SNMPv2-TC", "SNMPv2-CONF"):
            self.assertEqual(sh("readlink %s/%s.txt" % (MIB_DIR, module)).strip(),
                             "%s/%s" % (PRIVATE_MIB_DIR, module))
        after = mib_view(sh)
        self.assertLessEqual(before["nodes"], after["nodes"])
        self.assertLessEqual(others(after["errors"]), before["errors"])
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

        # Another user is told the socket is not theirs, and who may use it.
        r = subprocess.run(inside + clean + ["setpriv", "--reuid=nobody", "--regid=nogroup",
                                             "--clear-groups", "fwctl", "status"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stderr.splitlines(), [
            "fwctl: /run/serkad/control.sock: permission denied",
            "fwctl: serkad answers only its own user (serkad) and root: run fwctl as root "
            "(sudo fwctl ...) or as serkad"])

        # systemctl reload: ExecReload as the service's user; a refused profile fails it.
        as_service = inside + clean + ["setpriv", "--reuid=serkad", "--regid=serkad",
                                       "--clear-groups", "--no-new-privs", "--"]
        reload_cmd = as_service + expand(unit["ExecReload"], {"MAINPID": str(proc.pid)})
        r = subprocess.run(reload_cmd, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        manager.wait_for("RELOADING", 30)
        manager.wait_for("READY", 30)
        sh("cp /etc/serkad/router.json /tmp/router.json && "
           "sed -i '0,/\"filters\"/s//\"filterz\"/' /etc/serkad/router.json")
        # The operator page's check of an edited profile, as the service's user.
        r = subprocess.run(as_service + ["sh", "-c", ". /etc/default/serkad; /usr/sbin/serkad "
                                         "$SERKAD_OPTS --check"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("serkad: bad router profile: /etc/serkad/router.json:", r.stderr)
        r = subprocess.run(reload_cmd, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("reload refused, running router kept", r.stderr)
        sh("cp /tmp/router.json /etc/serkad/router.json")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(30), 0)
        log = proc.stderr.read()
        self.assertIn("learning complete", log)
        self.assertIn("profile reloaded", log)

        sh("dpkg --purge tarvo")
        self.assertEqual(sh("ls /usr/sbin/serkad /etc/serkad /etc/default/serkad 2>/dev/null; "
                            "true"), "")
        self.assertIn("serkad", sh("getent passwd serkad"))  # the user stays
        self.assertEqual(mib_view(sh), before)  # the links went with the package

        # A system with base modules of its own (here in the folder of the standard modules,
        # each with a node of its own): they stay in force, nothing is linked, and what
        # net-snmp's tools load for other modules is the same before and after.
        self.copy_system_modules(inside)
        sh("mkdir -p {d}/ietf && for m in SNMPv2-SMI SNMPv2-TC SNMPv2-CONF; do "
           "cp /tmp/base-$m {d}/ietf/$m; done".format(d=MIB_DIR))
        before = mib_view(sh)
        self.assertIn(".iso.org.dod.internet.systemCopy", before["nodes"])
        sh("dpkg -i /tmp/pkg.deb")
        self.assertEqual(sh("ls %s/SNMPv2-* 2>/dev/null; true" % MIB_DIR), "")
        after = mib_view(sh)
        self.assertEqual({n for n in after["nodes"] if ".qirEnterprise" not in n}, before["nodes"])
        self.assertEqual(others(after["errors"]), before["errors"])
        walk = sh("export SNMP_PERSISTENT_DIR=$(mktemp -d); mkdir $SNMP_PERSISTENT_DIR/"
                  "cert_indexes; snmptranslate -m QIR-FIREWALL-MIB -On "
                  "QIR-FIREWALL-MIB::qirFWCounterPacketCount 2>&1")
        self.assertEqual(walk, ".1.3.6.1.4.1.32473.7.2.1.4\n")
        sh("dpkg --purge tarvo")

    def copy_system_modules(self, inside):
        """The repository's base modules, each with a node that marks it, into the private
        root's /tmp as the system's own copies."""
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "mibs")
        for module in ("SNMPv2-SMI", "SNMPv2-TC", "SNMPv2-CONF"):
            with open(os.path.join(src, module + ".txt")) as f:
                text = f.read()
            if module == "SNMPv2-SMI":
                end = text.rstrip().rfind("\nEND")
                text = text[:end] + "\nsystemCopy OBJECT IDENTIFIER ::= { internet 99 }\nEND\n"
            subprocess.run(inside + ["sh", "-c", "cat > /tmp/base-" + module], input=text,
                           text=True, check=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
