"""Interface discovery against a real network stack, in a network namespace.

A dummy interface d0 (a veth end where the kernel has no dummy type; MAC 0a:1b:2c:12:34:56, 192.0.2.10/24, default route via
192.0.2.1) must be reported with its upper-case MAC, address, mask, gateway and
the LAN/WAN mark; the serial is formed from the MAC; adding and removing
interfaces and addresses while the process runs gives "Interface list changed"
once per change and posts signal 30; a changed primary address moves the
hosting address. Needs root and iproute2; skipped with a message otherwise.
"""
import os
import shutil
import subprocess
import unittest

BINARY_DIR = os.environ.get("BRV_BINARY_DIR", "")
TOOL = os.path.join(BINARY_DIR, "iface-watch")
NS = f"brvifaces{os.getpid()}"


def ip(*args, check=True):
    return subprocess.run(["ip", "-n", NS, *args], check=check, capture_output=True, text=True)


def add_link(name, mac):
    """A dummy interface; where the kernel has no dummy device type, one end of
    a veth pair (its peer gets no address, so it is never reported)."""
    r = ip("link", "add", name, "address", mac, "type", "dummy", check=False)
    if r.returncode != 0:
        ip("link", "add", name, "address", mac, "type", "veth", "peer", "name", name + "p")
        ip("link", "set", name + "p", "up")
    ip("link", "set", name, "up")


def in_ns(*args):
    return subprocess.run(["ip", "netns", "exec", NS, *args], check=True, capture_output=True,
                          text=True).stdout


class Watch:
    def __init__(self):
        self.proc = subprocess.Popen(["ip", "netns", "exec", NS, TOOL], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1, env={
                                         k: v for k, v in os.environ.items()
                                         if k != "BRV_IFACE_FIXTURE"})

    def run(self, command):
        """The lines the command printed, up to its "done"."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError(f"iface-watch ended during {command!r}")
            line = line.rstrip("\n")
            if line == "done":
                return lines
            lines.append(line)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def logs(lines, text):
    return [l for l in lines if l.startswith("log ") and l.split(" ", 2)[2] == text]


def result(lines, key):
    return [l for l in lines if l.startswith(key + " ")]


class IfacesNetnsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(TOOL):
            raise AssertionError(f"{TOOL} not built")
        if os.geteuid() != 0 or shutil.which("ip") is None:
            raise unittest.SkipTest("network namespaces need root and iproute2")
        r = subprocess.run(["ip", "netns", "add", NS], capture_output=True, text=True)
        if r.returncode != 0:
            raise unittest.SkipTest(f"network namespaces unavailable: {r.stderr.strip()}")
        try:
            ip("link", "set", "lo", "up")
            add_link("d0", "0a:1b:2c:12:34:56")
            in_ns("sysctl", "-q", "-w", "net.ipv4.conf.d0.promote_secondaries=1")
            ip("addr", "add", "192.0.2.10/24", "dev", "d0")
            ip("route", "add", "default", "via", "192.0.2.1")
        except Exception:
            subprocess.run(["ip", "netns", "del", NS], capture_output=True)
            raise

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["ip", "netns", "del", NS], capture_output=True)

    def setUp(self):
        self.watch = Watch()

    def tearDown(self):
        self.watch.close()

    def test_discovery_serial_and_changes(self):
        w = self.watch
        w.run("param Serial ABCDEF123456")
        out = w.run("serial")
        self.assertEqual(result(out, "serial"), ["serial 0A1B2C123456-ABCDEF123456"])
        self.assertEqual(len(logs(out, "Fix serial=0A1B2C123456-ABCDEF123456")), 1)
        self.assertEqual(logs(out, "Iface[d0]: mac=0A1B2C123456 ip=192.0.2.10/255.255.255.0 "
                                   "gw=192.0.2.1 [LAN/WAN]"), ["log 7 Iface[d0]: mac=0A1B2C123456 "
                                                               "ip=192.0.2.10/255.255.255.0 "
                                                               "gw=192.0.2.1 [LAN/WAN]"])
        self.assertFalse([l for l in out if "Iface[lo]" in l], "loopback reported")
        self.assertEqual(w.run("hosting"), ["hosting 192.0.2.10 hostip=192.0.2.10"])

        # Nothing changed.
        out = w.run("check")
        self.assertEqual(result(out, "ipchange"), ["ipchange 0"])
        self.assertEqual(logs(out, "Interface list changed"), [])
        self.assertEqual(result(w.run("signals"), "signals"), ["signals 0"])

        # A second interface with an address comes up: one announcement, signal 30.
        add_link("d1", "0a:1b:2c:00:00:02")
        ip("addr", "add", "198.51.100.5/24", "dev", "d1")
        out = w.run("check")
        self.assertEqual(result(out, "ipchange"), ["ipchange 0"])
        self.assertEqual(len(logs(out, "Interface list changed")), 1)
        self.assertEqual(len(logs(out, "Iface[d1]: mac=0A1B2C000002 ip=198.51.100.5/255.255.255.0 "
                                       "gw= []")), 1)
        self.assertEqual(result(w.run("signals"), "signals"), [f"signals {1 << 30:x}"])
        out = w.run("check")
        self.assertEqual(logs(out, "Interface list changed"), [])
        self.assertEqual(result(w.run("signals"), "signals"), ["signals 0"])

        # Its address goes away: announced once more, and d1 is no longer listed.
        ip("addr", "del", "198.51.100.5/24", "dev", "d1")
        out = w.run("check")
        self.assertEqual(len(logs(out, "Interface list changed")), 1)
        self.assertEqual(result(w.run("signals"), "signals"), [f"signals {1 << 30:x}"])
        self.assertFalse([l for l in w.run("table") if "Iface[d1]" in l])
        self.assertEqual(logs(w.run("check"), "Interface list changed"), [])

        # The primary address changes: the hosting address follows.
        ip("addr", "add", "192.0.2.11/24", "dev", "d0")
        ip("addr", "del", "192.0.2.10/24", "dev", "d0")
        ip("route", "replace", "default", "via", "192.0.2.1")
        out = w.run("check")
        self.assertEqual(result(out, "ipchange"), ["ipchange 1"])
        self.assertEqual(len(logs(out, "Interface list changed")), 1)
        self.assertEqual(len(logs(out, "Hosting IP address changed: 192.0.2.10 => 192.0.2.11")), 1)
        self.assertEqual(w.run("hosting"), ["hosting 192.0.2.11 hostip=192.0.2.11"])
        w.run("signals")

        # The link's local address: usable, or gone from the host.
        self.assertEqual(result(w.run("tick 192.0.2.11"), "ipchange"), ["ipchange 0"])
        self.assertEqual(result(w.run("tick 192.0.2.10"), "ipchange"), ["ipchange 2"])

    def test_two_default_routes_report_the_last_one(self):
        ip("route", "add", "default", "via", "192.0.2.254", "metric", "50")
        try:
            last = None
            for line in in_ns("cat", "/proc/net/route").splitlines()[1:]:
                f = line.split()
                if f[0] == "d0" and int(f[1], 16) == 0 and int(f[7], 16) == 0:
                    last = ".".join(str(b) for b in int(f[2], 16).to_bytes(4, "little"))
            self.assertIsNotNone(last)
            w = self.watch
            w.run("param Serial X-1")
            out = w.run("serial")
            self.assertEqual(result(out, "serial"), ["serial X-1"])
            dump = [l for l in out if "Iface[d0]" in l]
            self.assertEqual(len(dump), 1)
            self.assertIn(f" gw={last} ", dump[0])
        finally:
            ip("route", "del", "default", "via", "192.0.2.254", "metric", "50", check=False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
