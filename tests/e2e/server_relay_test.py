#!/usr/bin/python3
"""Server relays end to end, in a network namespace of its own: a subnet agent
(ZZ:SUB on 127.0.0.0/24) with a TCP server port, approved by the test
central server, whose remote-user session asks for its server relays; the
appliance then listens on the device side, and device programs (Python
sockets bound to device addresses) connect to it. The server's side takes
each connection on a local port, or connects it to a program of its own.
Shown: bytes exact both ways; a connection from outside the agent's subnet
is closed without an offer; at the connection limit the listener waits, and
a closed relay lets the next connection through; the end of the session
closes the listener and the connections still waiting; a device that
closes mid-transfer ends the remote side's stream; a dropped link ends the
device's connection. The set-up (certificates, server, brv-host with
Protocol 1) is that of agent_channel_test."""
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_channel_test as channel  # noqa: E402
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
from central import keepalive  # noqa: E402
from central.server_relay import ServerRelays  # noqa: E402

t = base.t
DEVICE = "127.0.0.21"
ROGUE = "127.0.1.9"
LISTEN = "127.0.0.1"    # the appliance's address on the device network (lo)
IFACES = brvhost.IFACE + "lo 127.0.0.1 255.0.0.0 - 00:00:00:00:00:00\n"


def free_port():
    s = socket.socket()
    s.bind((LISTEN, 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Run(channel.Run):
    """brv-host with one subnet agent whose server port is `port`."""

    def __init__(self, port, udp_port):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "openssl",
                                   *base.LEAF).__enter__()
        self.dir = tempfile.mkdtemp(prefix="brv-srvrelay-")
        with open(os.path.join(self.dir, "brv.txt"), "w") as f:
            f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
            f.write('Agent1=agent=ZZ:SUB name=Sub sn="#S" cfg="127.0.0.0/24 TCPS=%d UDPS=%d"\n' % (port, udp_port))
        with open(os.path.join(self.dir, ".serial"), "w") as f:
            f.write("ABCDEF123456\n" + "S" * 64 + "\n")
        self.h = brvhost.Host(directory=self.dir, args=["-d", "102", "-c", base.CA.pem],
                              configured=False, ifaces=IFACES)
        self.rc = None


def listening(port):
    out = subprocess.run(["ss", "-Hltn", "( sport = :%d )" % port], capture_output=True, text=True,
                         timeout=10).stdout
    return bool(out.strip())


def wait(condition, seconds):
    """Hang guard: polls the condition until it holds or the time is up."""
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


def device(port, source=DEVICE):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(60)
    s.connect((LISTEN, port))
    return s


def read_all(s, limit=None):
    got = bytearray()
    while limit is None or len(got) < limit:
        data = s.recv(1 << 16 if limit is None else min(1 << 16, limit - len(got)))
        if not data:
            break
        got += data
    return bytes(got)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def ended(s, seconds=30):
    """True when the peer closed the connection within the time."""
    s.settimeout(seconds)
    try:
        return s.recv(1) == b""
    except (socket.timeout, OSError) as e:
        return isinstance(e, ConnectionResetError)


class Echo:
    """The server side's own program for connect mode: echoes each client."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        with c:
            while True:
                data = c.recv(1 << 16)
                if not data:
                    return
                c.sendall(data)


def datagram(port, data, source=DEVICE):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.sendto(data, (LISTEN, port))
    sender = s.getsockname()
    s.close()
    return sender


def run():
    port = free_port()
    udp_port = free_port()
    r = Run(port, udp_port)
    relays = None
    try:
        op = r.srv.wait_step("operational", 90)
        if not t.check(op is not None, "operational"):
            return
        sess = r.srv.session(op["conn"])
        mark = r.srv.mark()
        keepalive.domain_notice(sess, 9)
        sc = r.srv.wait_step("slave-connect", 90, mark)
        if not t.check(sc is not None and sc["appliance_name"].startswith("Sub "), "the agent attaches: %s" % sc):
            return
        keepalive.domain_notice(sess, 9, module=sc["module"])
        if not t.check(r.h.wait_for(r"Agent Sub: Approved by Corrano Administrator", 30, stream="err") is not None,
                       "the agent is approved"):
            return

        relays = ServerRelays(sess, module=sc["module"], index=3).start()
        t.check(relays.open() == 0, "the session opens: %s" % relays.open_status)
        records = relays.server_records()
        if not t.check(len(records) == 2 and sorted(x[2] for x in records) == sorted([[(port, port)], [(udp_port, udp_port)]]),
                       "a TCP and a UDP server relay listed, for ports %d and %d: %s" % (port, udp_port, records)):
            return
        key, limit, _ = [x for x in records if x[2] == [(port, port)]][0]
        udp_key = [x for x in records if x[2] == [(udp_port, udp_port)]][0][0]
        t.check(not listening(port), "no listener before the client asks")
        relays.offer_hosts()
        t.check(wait(lambda: listening(port), 30), "the appliance listens on port %d" % port)

        # Bytes both ways, then the device closes: the remote side's stream ends.
        dev = device(port)
        remote = socket.create_connection(("127.0.0.1", relays.port), timeout=60)
        up = os.urandom(2 << 20)
        down = os.urandom(8 << 20)
        threading.Thread(target=remote.sendall, args=(up,), daemon=True).start()
        got_up = read_all(dev, len(up))
        t.check(sha(got_up) == sha(up), "2 MiB from the remote side reach the device exact (%d)" % len(got_up))
        def send_and_close():
            dev.sendall(down)
            dev.close()
        threading.Thread(target=send_and_close, daemon=True).start()
        got_down = read_all(remote)
        remote.close()
        t.check(sha(got_down) == sha(down), "8 MiB from the device reach the remote side exact, then its end (%d)"
                % len(got_down))
        correlator, offered_key, local, peer = relays.offers[0]
        t.check(offered_key == key and local == ("0.0.0.0", port) and peer[0] == DEVICE,
                "the offer names the relay, the port and the device: %s" % (relays.offers[0],))

        # A slow remote side holds the device back, and a slow device the
        # remote side, with no byte lost either way.
        dev = device(port)
        remote = socket.create_connection(("127.0.0.1", relays.port), timeout=60)
        remote.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        big = os.urandom(16 << 20)
        held = relays.stats["held"]
        threading.Thread(target=dev.sendall, args=(big,), daemon=True).start()
        slow = bytearray()
        started = time.monotonic()
        while len(slow) < len(big):
            data = remote.recv(65536)
            if not data:
                break
            slow += data
            if time.monotonic() - started < 3:
                time.sleep(0.01)
        t.check(relays.stats["held"] > held, "the slow remote side held the relay: %s" % relays.stats)
        t.check(sha(slow) == sha(big), "and got every byte (%d)" % len(slow))
        device_held = relays.stats["device_held"]
        threading.Thread(target=remote.sendall, args=(big,), daemon=True).start()
        time.sleep(2)
        t.check(wait(lambda: relays.stats["device_held"] > device_held, 30),
                "the device that does not read holds the remote side: %s" % relays.stats)
        got = read_all(dev, len(big))
        t.check(sha(got) == sha(big), "the slow device gets every byte (%d)" % len(got))
        dev.close()
        t.check(ended(remote), "the device's close ends the remote side")
        remote.close()

        # Datagrams of the devices reach the remote side whole, a long one in
        # pieces; a host outside the subnet is not heard.
        short, long_ = os.urandom(200), os.urandom(9000)
        senders = [datagram(udp_port, short), datagram(udp_port, short, ROGUE), datagram(udp_port, long_)]
        t.check(wait(lambda: len(relays.datagrams) >= 2, 30), "two datagrams reach the remote side")
        time.sleep(0.5)
        got = [(k, body, sender) for k, _, body, sender, _ in relays.datagrams]
        t.check(got == [(udp_key, short, senders[0]), (udp_key, long_, senders[2])],
                "the device's datagrams exact, with the relay's key and the sender, not the other host's: %s"
                % [(k, len(b), s) for k, b, s in got])
        t.check(all(d == (LISTEN, udp_port) for _, _, _, _, d in relays.datagrams),
                "each names the appliance's address and port: %s" % [d for _, _, _, _, d in relays.datagrams])

        # A host outside the agent's subnet is closed without an offer.
        offered = relays.stats["offered"]
        rogue = device(port, ROGUE)
        t.check(ended(rogue), "the connection from %s is closed" % ROGUE)
        rogue.close()
        t.check(relays.stats["offered"] == offered, "and not offered: %s" % relays.stats)
        t.check(r.h.wait_for(r"tcp server: 127\.0\.1\.9:\d+ refused", 10, stream="err") is not None,
                "the refusal is logged")

        # The limit: one connection more than it waits in the backlog until a
        # relay closes.
        devs = [device(port) for _ in range(limit + 1)]
        t.check(wait(lambda: relays.stats["offered"] == offered + limit, 30),
                "%d of %d connections offered: %s" % (limit, limit + 1, relays.stats))
        time.sleep(1)
        t.check(relays.stats["offered"] == offered + limit, "no offer beyond the limit: %s" % relays.stats)
        client = socket.create_connection(("127.0.0.1", relays.port), timeout=30)
        t.check(wait(lambda: len(relays.channels()) == 1, 30), "a client takes one connection")
        client.close()
        t.check(wait(lambda: relays.stats["offered"] == offered + limit + 1, 30),
                "its close lets the last connection through: %s" % relays.stats)
        t.check(ended(devs[0]), "the device of the closed relay is told")

        # The session ends: the listener and the connections still waiting go.
        relays.end()
        t.check(wait(lambda: not listening(port), 30), "the listener is closed with the session")
        t.check(all(ended(d) for d in devs[1:]), "every waiting connection is closed")
        for d in devs:
            d.close()
        relays.stop()

        # Connect mode: a new session hands device connections to a program
        # of the server's side, here an echo.
        echo = Echo()
        relays = ServerRelays(sess, module=sc["module"], index=4, target=("127.0.0.1", echo.port)).start()
        t.check(relays.open() == 0, "a second session opens")
        relays.offer_hosts()
        t.check(wait(lambda: listening(port), 30), "and listens again")
        dev = device(port)
        data = os.urandom(1 << 20)
        threading.Thread(target=dev.sendall, args=(data,), daemon=True).start()
        echoed = read_all(dev, len(data))
        t.check(sha(echoed) == sha(data), "1 MiB echoed by the server's program, exact (%d)" % len(echoed))

        # The link drops: the device's connection and the listener end.
        sess.conn.close("dropped by the test")
        t.check(ended(dev), "the dropped link ends the device's connection")
        dev.close()
        t.check(wait(lambda: not listening(port), 30), "and the listener")
    finally:
        if relays is not None:
            relays.stop()
        t.check(r.close() == 0, "brv-host ends cleanly")


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    run()
    t.done()
