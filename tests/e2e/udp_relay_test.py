#!/usr/bin/python3
"""Dynamic UDP relays of a remote-user session, end to end, in a network
namespace of its own: brv-host runs three agents with a UDP relay each, the
test central server approves them and opens a remote-user session on the
appliance (its UDP side, central/udp.py), and UDP echo responders stand for
the devices. Two devices sit on loopback (127.0.0.21 plain, 127.0.0.22 with a
fixed source port); two more sit in namespaces of their own on a bridge with
the appliance's 10.77.0.1/24 (10.77.0.11 and .12), behind a broadcast relay.
Shown: datagrams exact both ways, whole and in pieces (9192 bytes from the
client, the echo back in pieces); a version-4 client does not get a reply too
large for one message, a version-5 client gets it in pieces; a second
client-side source takes over the fixed source port and gets its reply; the
broadcast flag on a plain relay reaches only its target; a broadcast on the
broadcast relay reaches both devices and both replies come back with their
device addresses; an ordinary UDP program reaches the device through a
local port of the server. The set-up (certificates, server, brv-host with Protocol 1)
is that of agent_channel_test."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
from central import keepalive  # noqa: E402
from central.udp import UdpSide  # noqa: E402

t = base.t
PLAIN, FIXED = "127.0.0.21", "127.0.0.22"
LAN = ("10.77.0.1", "10.77.0.11", "10.77.0.12")
ECHO_PORT, BCAST_PORT, PROBE_PORT, FIXED_SOURCE = 47808, 47809, 47810, 47811
CLIENT_A, CLIENT_B = ("192.168.7.5", 47001), ("192.168.7.6", 47002)
# Sources stand for a client address in the whole session: the fixed port is
# shown with two that no other relay used before.
CLIENT_C, CLIENT_D = ("192.168.7.7", 47003), ("192.168.7.8", 47004)

# A device in a namespace of its own: a TCP listener for the agent's probe and
# a UDP echo on every address of the namespace (so that broadcasts reach it).
DEVICE = r"""
import socket, sys, threading
address, probe, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tcp = socket.socket(); tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind((address, probe)); tcp.listen(8)
def accept():
    while True:
        c, _ = tcp.accept(); c.close()
threading.Thread(target=accept, daemon=True).start()
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); udp.bind(("", port))
print("ready", flush=True)
while True:
    data, sender = udp.recvfrom(65536)
    udp.sendto(data, sender)
"""


class Echo:
    """A UDP echo on loopback that keeps what it got and from where."""

    def __init__(self, address, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.sock.settimeout(0.2)
        self.probe = socket.socket()
        self.probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.probe.bind((address, PROBE_PORT))
        self.probe.listen(8)
        self.probe.settimeout(0.2)
        self.got = []
        self.running = True
        self.threads = [threading.Thread(target=self._echo, daemon=True),
                        threading.Thread(target=self._accept, daemon=True)]
        for th in self.threads:
            th.start()

    def _echo(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            self.got.append((data, sender))
            self.sock.sendto(data, sender)

    def _accept(self):
        while self.running:
            try:
                c, _ = self.probe.accept()
                c.close()
            except socket.timeout:
                continue

    def close(self):
        self.running = False
        for th in self.threads:
            th.join(5)
        self.sock.close()
        self.probe.close()


def lan_devices():
    """The bridge with the appliance's address and two devices in namespaces
    of their own; the device processes."""
    run = lambda *a: subprocess.run(list(a), check=True)  # noqa: E731
    run("ip", "link", "add", "br0", "type", "bridge")
    run("ip", "addr", "add", LAN[0] + "/24", "broadcast", "10.77.0.255", "dev", "br0")
    run("ip", "link", "set", "br0", "up")
    # No default route here: a limited broadcast leaves by this route.
    run("ip", "route", "add", "255.255.255.255/32", "dev", "br0")
    devices = []
    for i, address in enumerate(LAN[1:], 1):
        # The namespace says it is there (the cable must not go in before), waits
        # (bounded) for its end of the cable, then runs the device.
        script = ("echo ns; for i in $(seq 100); do ip link show eth0 >/dev/null 2>&1 && break; sleep 0.05; done; "
                  "ip link set lo up; ip addr add %s/24 broadcast 10.77.0.255 dev eth0; ip link set eth0 up; "
                  "exec /usr/bin/python3 -c \"$0\" %s %d %d" % (address, address, PROBE_PORT, BCAST_PORT))
        p = subprocess.Popen(["unshare", "--net", "sh", "-c", script, DEVICE], stdout=subprocess.PIPE, text=True)
        t.check(p.stdout.readline().strip() == "ns", "a LAN device's namespace is made (pid %d)" % p.pid)
        run("ip", "link", "add", "dev%d" % i, "type", "veth", "peer", "name", "eth0", "netns", str(p.pid))
        run("ip", "link", "set", "dev%d" % i, "master", "br0", "up")
        devices.append(p)
    for p in devices:
        t.check(p.stdout.readline().strip() == "ready", "a LAN device is up (pid %d)" % p.pid)
    return devices


class Run:
    def __init__(self):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "openssl",
                                   *base.LEAF).__enter__()
        self.dir = tempfile.mkdtemp(prefix="brv-udp-")
        with open(os.path.join(self.dir, "brv.txt"), "w") as f:
            f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
            f.write('Agent1=agent=ZZ:WWW name=Plain sn="#P" cfg="%s:%d +tcp udp=%d"\n'
                    % (PLAIN, PROBE_PORT, ECHO_PORT))
            f.write('Agent2=agent=ZZ:WWW name=Fixed sn="#F" cfg="%s:%d +tcp udp=%d.fixsrc=%d"\n'
                    % (FIXED, PROBE_PORT, ECHO_PORT, FIXED_SOURCE))
            f.write('Agent3=agent=ZZ:WWW name=Lan sn="#L" cfg="%s:%d +tcp udp=%d.bcast=1"\n'
                    % (LAN[1], PROBE_PORT, BCAST_PORT))
        with open(os.path.join(self.dir, ".serial"), "w") as f:
            f.write("ABCDEF123456\n" + "S" * 64 + "\n")
        self.h = brvhost.Host(directory=self.dir, args=["-d", "102", "-c", base.CA.pem], configured=False,
                              ifaces=brvhost.IFACE + "br0 %s 255.255.255.0 10.77.0.254 0a:1b:2c:00:77:01\n" % LAN[0])
        self.rc = None

    def close(self):
        if self.rc is None:
            self.rc = self.h.finish()
            if self.rc != 0:
                for line in self.h.err[-30:]:
                    print("  | " + line)
            self.srv.__exit__()
            self.h.cleanup()
        return self.rc


def relay_for(udp, device):
    for r in udp.relays:
        if r["device"] == device:
            return r
    return None


def run():
    devices = lan_devices()
    plain, fixed = Echo(PLAIN, ECHO_PORT), Echo(FIXED, ECHO_PORT)
    r = Run()
    sides = []
    try:
        op = r.srv.wait_step("operational", 90)
        if not t.check(op is not None, "operational"):
            return
        sess = r.srv.session(op["conn"])
        mark = r.srv.mark()
        keepalive.domain_notice(sess, 9)
        # Each agent attaches once its first probe found its device: guards far
        # above a few ticks of the loop.
        modules = []
        for _ in range(3):
            sc = r.srv.recorder.wait_for(lambda e: e["event"] == "link" and e["step"] == "slave-connect"
                                         and e.get("module") not in modules, 90, mark)
            if not t.check(sc is not None, "an agent attaches: %s" % sc):
                return
            modules.append(sc["module"])
            keepalive.domain_notice(sess, 9, module=sc["module"])
        for name in ("Plain", "Fixed", "Lan"):
            t.check(r.h.wait_for(r"Agent %s: Approved by Corrano Administrator" % name, 30, stream="err") is not None,
                    "agent %s is approved" % name)

        v5 = UdpSide(sess, index=0, version=5)
        sides.append(v5)
        if not t.check(v5.open() == 0, "a version-5 session opens"):
            return
        relays = {d: relay_for(v5, d) for d in (PLAIN, FIXED, LAN[1])}
        if not t.check(all(relays.values()), "the three UDP relays are listed: %s" % v5.relays):
            return
        v5.target(1, relays[PLAIN]["key"], (PLAIN, ECHO_PORT))
        v5.target(2, relays[FIXED]["key"], (FIXED, ECHO_PORT))
        v5.target(3, relays[LAN[1]]["key"], (LAN[1], BCAST_PORT))

        # Exact both ways, whole and in pieces.
        for size in (100, 9192):
            data = os.urandom(size)
            v5.send(1, data, CLIENT_A)
            reply = v5.reply(30)
            t.check(reply is not None and reply[1] == data and reply[2] == CLIENT_A,
                    "%d bytes there and back exact, to the client's source (%s)"
                    % (size, reply and (len(reply[1]), reply[2], reply[4])))
            t.check(plain.got and plain.got[-1][0] == data, "the device got the %d bytes exact" % size)
            if size > 4096:
                t.check(reply is not None and reply[4] == 2, "the echo came in pieces: %s" % (reply and reply[4]))

        # The broadcast flag on a plain relay: only its target gets it.
        before = len(plain.got)
        v5.send(1, b"flagged", CLIENT_A, broadcast=True)
        reply = v5.reply(30)
        t.check(reply is not None and reply[1] == b"flagged" and len(plain.got) == before + 1,
                "the flag on a plain relay reaches the target alone")

        # Fixed source port: the second client-side source takes it over.
        v5.send(2, b"from C", CLIENT_C)
        first = v5.reply(30)
        v5.send(2, b"from D", CLIENT_D)
        second = v5.reply(30)
        ports = [sender[1] for _, sender in fixed.got]
        t.check(ports == [FIXED_SOURCE, FIXED_SOURCE], "both sources used the fixed port: %s" % ports)
        t.check(first is not None and first[2] == CLIENT_C and second is not None and second[2] == CLIENT_D
                and second[1] == b"from D", "each reply went to its own source: %s %s" % (first, second))

        # A broadcast on the broadcast relay: both devices answer.
        v5.send(3, b"who is there", CLIENT_A, broadcast=True)
        answers = [v5.reply(30) for _ in range(2)]
        seen = sorted(a[3][0] for a in answers if a is not None and a[1] == b"who is there" and a[3])
        t.check(seen == sorted(LAN[1:]), "both LAN devices answered the broadcast: %s" % answers)

        # An ordinary UDP program at the server's side, through its local port.
        port = v5.serve(1)
        program = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        program.settimeout(30)
        program.sendto(b"from a program", ("127.0.0.1", port))
        try:
            echoed = program.recvfrom(65536)
        except socket.timeout:
            echoed = None
        program.close()
        t.check(echoed is not None and echoed[0] == b"from a program" and echoed[1][1] == port,
                "a UDP program gets its echo through the server's port: %s" % (echoed,))
        t.check(v5.reply(30) is not None, "and the side saw the reply")

        # A version-4 client: a reply too large for one message is dropped,
        # the small one behind it arrives first.
        v4 = UdpSide(sess, index=1, version=4)
        sides.append(v4)
        t.check(v4.open() == 0, "a version-4 session opens")
        v4.target(1, relays[PLAIN]["key"], (PLAIN, ECHO_PORT))
        big = os.urandom(4000)
        v4.send(1, big, CLIENT_B)
        v4.send(1, b"small", CLIENT_B)
        reply = v4.reply(30)
        t.check(reply is not None and reply[1] == b"small", "version 4: the 4000-byte reply is dropped (%s)"
                % (reply and len(reply[1])))
        t.check(plain.got[-2][0] == big, "the device did get the 4000 bytes")
        v5.send(1, big, CLIENT_A)
        reply = v5.reply(30)
        t.check(reply is not None and reply[1] == big and reply[4] == 1,
                "version 5: the same reply in one piece and the final message (%s)" % (reply and reply[4]))
        for side in sides:
            side.end()
    finally:
        for side in sides:
            side.stop()
        t.check(r.close() == 0, "brv-host ends cleanly")
        plain.close()
        fixed.close()
        for p in devices:
            p.terminate()
            p.wait(10)


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    run()
    shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
