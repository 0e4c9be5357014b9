#!/usr/bin/python3
"""The Debian package under a real systemd: a Debian rootfs made by mmdebstrap with the package
installed, booted with systemd-nspawn (--register=no, a private network), where a oneshot unit
drives serkad.service as an operator would and writes what it saw to a folder of the test.

Checked: a start returns only once serkad is READY (the tables are whole at that moment), a
reload succeeds, a reload with a refused profile fails its command and keeps the service, a
crash is restarted after RestartSec, a stop ends it. Root only; not part of `make test`
(`make test-systemd`, after `make package`). Needs systemd-container and mmdebstrap, and
Debian's archive for the rootfs.

Run: python3 tests/systemd/systemd_e2e.py BUILD_DIR
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else "build/default"

CHECK = r"""#!/bin/sh
# Drives serkad.service and writes key=value lines of what it saw to /results/out.
out=/results/out
: > $out
say() { echo "$1=$2" >> $out; }
systemctl restart serkad; say restart $?
say active "$(systemctl is-active serkad)"
if fwctl status | grep -q 'learning: complete'; then say learnt_at_ready yes; else say learnt_at_ready no; fi
say rows "$(snmpbulkwalk -v2c -c public -m QIR-FIREWALL-MIB -Oqv 127.0.0.1:16161 qirFWCounterPacketCount | wc -l)"
systemctl reload serkad; say reload $?
cp /etc/serkad/router.json /tmp/router.json
sed -i '0,/"filters"/s//"filterz"/' /etc/serkad/router.json
systemctl reload serkad; say bad_reload $?
cp /tmp/router.json /etc/serkad/router.json
say active_after_bad_reload "$(systemctl is-active serkad)"
kill -SEGV "$(systemctl show -p MainPID --value serkad)"
sleep 2
say restarts_at_2s "$(systemctl show -p NRestarts --value serkad)"
for i in $(seq 1 30); do
    [ "$(systemctl is-active serkad)" = active ] && break
    sleep 1
done
say restarts "$(systemctl show -p NRestarts --value serkad)"
say active_after_crash "$(systemctl is-active serkad)"
systemctl stop serkad; say stop $?
say after_stop "$(systemctl is-active serkad)"
journalctl -u serkad --no-pager -o short-monotonic > /results/journal
say done yes
systemctl poweroff
"""

UNIT = """[Unit]
Description=drive serkad.service for the test
After=multi-user.target serkad.service

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/tarvo-check

[Install]
WantedBy=multi-user.target
"""


class SystemdUnit(unittest.TestCase):
    def test_unit_under_systemd(self):
        missing = [t for t in ("systemd-nspawn", "mmdebstrap") if not shutil.which(t)]
        if os.geteuid() != 0 or missing:
            self.skipTest("needs root and systemd-nspawn and mmdebstrap "
                          "(apt-get install systemd-container mmdebstrap); missing: %s" % missing)
        debs = sorted(glob.glob(os.path.join(BUILD_DIR, "package", "tarvo_*.deb")),
                      key=os.path.getmtime)
        if not debs:
            self.skipTest("no package in %s/package: make package first" % BUILD_DIR)
        tmp = tempfile.mkdtemp(prefix="serkad-systemd-")
        self.addCleanup(shutil.rmtree, tmp, True)
        root, results = os.path.join(tmp, "root"), os.path.join(tmp, "results")
        os.mkdir(results)
        deb = os.path.join(tmp, os.path.basename(debs[-1]))
        shutil.copy(debs[-1], deb)
        hooks = [
            'upload %s /tmp/tarvo.deb' % deb,
            'upload %s /usr/local/sbin/tarvo-check' % self.write(tmp, "check", CHECK),
            'chmod 755 "$1/usr/local/sbin/tarvo-check"',
            'upload %s /etc/systemd/system/tarvo-check.service' % self.write(tmp, "unit", UNIT),
            'ln -s /etc/systemd/system/tarvo-check.service '
            '"$1/etc/systemd/system/multi-user.target.wants/tarvo-check.service"']
        cmd = ["mmdebstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus,snmp"]
        for h in hooks:
            cmd.append("--customize-hook=" + h)
        # The package with what it depends on, from inside, as an operator installs it.
        cmd.append("--chrooted-customize-hook=apt-get install -y -q /tmp/tarvo.deb")
        r = subprocess.run(cmd + ["bookworm", root], capture_output=True, text=True, timeout=900)
        self.assertEqual(r.returncode, 0, r.stderr[-4000:])
        boot = subprocess.run(["systemd-nspawn", "--register=no", "--keep-unit", "--quiet",
                               "-D", root, "--private-network", "--bind=%s:/results" % results,
                               "-b"], capture_output=True, text=True, timeout=300)
        with open(os.path.join(results, "out")) as f:
            seen = dict(l.split("=", 1) for l in f.read().splitlines() if "=" in l)
        journal = ""
        if os.path.exists(os.path.join(results, "journal")):
            with open(os.path.join(results, "journal")) as f:
                journal = f.read()
        why = "seen %s\njournal:\n%s\nboot:\n%s" % (seen, journal[-4000:], boot.stdout[-2000:])
        self.assertEqual(seen.get("done"), "yes", why)
        self.assertEqual((seen["restart"], seen["active"]), ("0", "active"), why)
        self.assertEqual(seen["learnt_at_ready"], "yes", why)
        self.assertEqual(seen["rows"], "60", why)
        self.assertEqual(seen["reload"], "0", why)
        self.assertNotEqual(seen["bad_reload"], "0", why)
        self.assertEqual(seen["active_after_bad_reload"], "active", why)
        self.assertEqual(seen["restarts_at_2s"], "0", why)  # RestartSec=5s
        self.assertEqual((seen["restarts"], seen["active_after_crash"]), ("1", "active"), why)
        self.assertEqual((seen["stop"], seen["after_stop"]), ("0", "inactive"), why)
        self.assertIn("reload refused, running router kept", journal)

    @staticmethod
    def write(tmp, name, text):
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path


if __name__ == "__main__":
    unittest.main(verbosity=2)
