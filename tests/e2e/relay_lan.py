"""A LAN beside a relay test: a network namespace of its own joined to the
test's namespace by a veth pair, the test's end holding the appliance's
hosting address 192.0.2.10/24 (brv-host's interface fixture), the LAN's end
192.0.2.20 (the devices) and 192.0.2.30 (a host that no relay knows). Hosts
in the LAN reach the appliance only through that link, and its loopback is
not the test's.

    with Lan() as lan:
        lan.popen(["socat", ...])      # runs in the LAN
        lan.run(["curl", ...])"""
import os
import subprocess

APPLIANCE = "192.0.2.10"
DEVICE = "192.0.2.20"
STRANGER = "192.0.2.30"


class Lan:
    def __init__(self):
        self.ns = "brvlan%d" % os.getpid()
        self.procs = []

    def __enter__(self):
        ends = ("bl%da" % os.getpid(), "bl%db" % os.getpid())
        subprocess.run(["ip", "netns", "add", self.ns], check=True)
        try:
            for cmd in (["ip", "link", "add", ends[0], "type", "veth", "peer", "name", ends[1]],
                        ["ip", "link", "set", ends[1], "netns", self.ns],
                        ["ip", "addr", "add", APPLIANCE + "/24", "dev", ends[0]],
                        ["ip", "link", "set", ends[0], "up"],
                        self.cmd(["ip", "addr", "add", DEVICE + "/24", "dev", ends[1]]),
                        self.cmd(["ip", "addr", "add", STRANGER + "/24", "dev", ends[1]]),
                        self.cmd(["ip", "link", "set", ends[1], "up"]),
                        self.cmd(["ip", "link", "set", "lo", "up"])):
                subprocess.run(cmd, check=True)
        except subprocess.CalledProcessError:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # The veth pair goes with the namespace.
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)

    def cmd(self, argv):
        return ["ip", "netns", "exec", self.ns] + list(argv)

    def popen(self, argv, **kw):
        p = subprocess.Popen(self.cmd(argv), stdout=kw.pop("stdout", subprocess.DEVNULL),
                             stderr=kw.pop("stderr", subprocess.DEVNULL), **kw)
        self.procs.append(p)
        return p

    def run(self, argv, timeout=60, **kw):
        return subprocess.run(self.cmd(argv), capture_output=True, timeout=timeout, **kw)
