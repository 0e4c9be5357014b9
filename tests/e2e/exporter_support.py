"""Debian's snmp_exporter for the end-to-end tests: a generator.yml through the generator,
then the exporter on a free loopback port, ended with the test."""
import os
import shutil
import socket
import subprocess


def find_program(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def start_exporter(test, tmp, generator_yml, mibdir):
    """Generates snmp.yml in `tmp` from `generator_yml` and starts the exporter on it; returns
    its port. Skips the test when the exporter is not installed."""
    generator = find_program("prometheus-snmp-generator")
    exporter = find_program("prometheus-snmp-exporter")
    if not generator or not exporter:
        test.skipTest("prometheus-snmp-exporter is not installed")
    with open(os.path.join(tmp, "generator.yml"), "w") as f:
        f.write(generator_yml)
    # net-snmp's MIB index cache in a directory of the test's own: parallel readers of a
    # shared one see it half written.
    state = os.path.join(tmp, "state")
    os.makedirs(os.path.join(state, "cert_indexes"))
    g = subprocess.run([generator, "--fail-on-parse-errors", "generate"], cwd=tmp,
                       env=dict(os.environ, MIBDIRS=mibdir, SNMP_PERSISTENT_DIR=state,
                                HOME=state),
                       capture_output=True, text=True, timeout=60)
    test.assertEqual(g.returncode, 0, g.stderr)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        web = s.getsockname()[1]
    e = subprocess.Popen([exporter, "--config.file=" + os.path.join(tmp, "snmp.yml"),
                          "--web.listen-address=127.0.0.1:%d" % web],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(lambda: (e.poll() is None and e.terminate(), e.wait()))
    return web
