#!/usr/bin/python3
"""A mobile VPN client reaching real targets through one VPN channel, end to
end, in a network namespace of its own: a ZZ:VPN agent in brv.txt with the
filters F1=127.0.0.20-30:6000-6002,10000, F2=127.0.0.0/24:5900 and
F3=host:443;!*:443; the test central server approves the appliance and the
agent and opens one VPN channel whose sub-connections local ports are mapped
to (central/vpn.py). Targets on loopback addresses: a Python http.server, a
socat echo, a slow sink; 10.1.1.9 is a namespace address outside 127/8.
Shown: two curls and an nc at once over the one channel, each byte-exact,
their first bytes riding in the connect's own message (so they reach the
appliance before its connect to the target completes);
each filter row answers its status, and a blocked target never sees a
connection (a listener on it records every accept); a query's answers; a
slow sink holds the channel and releases it with every byte delivered;
connect-single to the HTTP target used by curl. The set-up (certificates,
server, brv-host with Protocol 1) is that of link_session_test."""
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
from central import keepalive  # noqa: E402
from central.vpn import CONNECT, QUERY, SingleBridge, VpnBridge, wait_until  # noqa: E402

t = base.t
DEVICE = "127.0.0.31"
WEB = ("127.0.0.25", 6000)
ECHO = ("127.0.0.25", 10000)
SINK = ("127.0.0.27", 6001)
OUTSIDE = "10.1.1.9"
FILTERS = "F1=127.0.0.20-30:6000-6002,10000 F2=127.0.0.0/24:5900 F3=host:443;!*:443"
FILE = 1 << 20
ECHOED = 300000


class Recorder:
    """A listener that counts every connection it accepts."""

    def __init__(self, address, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.accepts = 0
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            self.accepts += 1
            c.close()

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.sock.close()


class Sink:
    """Takes one connection and reads nothing until told to, then counts and
    hashes every byte up to the end."""

    def __init__(self, address, port):
        self.sock = socket.create_server((address, port))
        self.drain = threading.Event()
        self.got = 0
        self.sha = hashlib.sha256()
        self.done = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        c, _ = self.sock.accept()
        self.drain.wait(120)
        c.settimeout(60)
        while True:
            data = c.recv(65536)
            if not data:
                break
            self.got += len(data)
            self.sha.update(data)
        c.close()
        self.done.set()


def curl(port, name, out):
    return subprocess.Popen(["curl", "-s", "--fail", "--max-time", "120", "-o", out,
                             "http://127.0.0.1:%d/%s" % (port, name)])


def run():
    subprocess.run(["ip", "addr", "add", OUTSIDE + "/32", "dev", "lo"], check=True)
    www = tempfile.mkdtemp(prefix="brv-vpn-www-")
    files = {name: os.urandom(FILE) for name in ("one", "two")}
    for name, data in files.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
    peers = [
        subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", WEB[0], str(WEB[1])], cwd=www,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        # An echo that ends the connection after ECHOED bytes: the sub-protocol
        # has no half-close, so the client cannot end its side first.
        subprocess.Popen(["socat", "TCP4-LISTEN:%d,bind=%s,reuseaddr,fork" % (ECHO[1], ECHO[0]),
                          "SYSTEM:head -c %d" % ECHOED]),
        # The agent's device: its probe finds it up.
        subprocess.Popen(["socat", "TCP4-LISTEN:80,bind=%s,reuseaddr,fork" % DEVICE, "PIPE"]),
    ]
    d = tempfile.mkdtemp(prefix="brv-vpn-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
        f.write('Agent1=agent=ZZ:VPN name=Vpn sn="#V" cfg="-D %s:80 %s"\n' % (DEVICE, FILTERS))
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    srv = base.LinkServer([(base.SERVER, base.PORT)], base.Script(base.MASK), "openssl", *base.LEAF).__enter__()
    h = brvhost.Host(directory=d, args=["-d", "102", "-c", base.CA.pem], configured=False)
    vpn = single = None
    out = tempfile.mkdtemp(prefix="brv-vpn-out-")
    try:
        op = srv.wait_step("operational", 90)
        if not t.check(op is not None, "operational"):
            return
        sess = srv.session(op["conn"])
        mark = srv.mark()
        keepalive.domain_notice(sess, 9)
        sc = srv.wait_step("slave-connect", 90, mark)
        if not t.check(sc is not None, "the VPN agent attaches: %s" % sc):
            return
        keepalive.domain_notice(sess, 9, module=sc["module"])
        if not t.check(h.wait_for(r"Agent Vpn: Approved by Corrano Administrator", 30, stream="err") is not None,
                       "the agent is approved"):
            return
        vpn = VpnBridge(sess, module=sc["module"]).start()
        t.check(h.wait_for(r"Vpn\.\d+: Mobile client connected", 10, stream="err") is not None,
                "the channel opens as a mobile client")

        # Two curls and an nc at once, each on a sub-connection of the one channel.
        web_port = vpn.listen("tcp:%s:%d" % WEB)
        echo_port = vpn.listen("tcp:%s:%d" % ECHO)
        echo_in = os.path.join(out, "echo.in")
        payload = os.urandom(ECHOED)
        with open(echo_in, "wb") as f:
            f.write(payload)
        curls = [curl(web_port, name, os.path.join(out, name)) for name in files]
        with open(echo_in, "rb") as src:
            nc = subprocess.run(["nc", "-w", "60", "127.0.0.1", str(echo_port)], stdin=src,
                                capture_output=True, timeout=150)
        rcs = [c.wait(150) for c in curls]
        got = {}
        for name in files:
            with open(os.path.join(out, name), "rb") as f:
                got[name] = f.read()
        t.check(rcs == [0, 0] and got == files, "two curls over one channel, each file exact: %s %s"
                % (rcs, [len(v) for v in got.values()]))
        t.check(nc.stdout == payload, "nc through the echo, byte-exact (%d of %d bytes)"
                % (len(nc.stdout), len(payload)))
        t.check(vpn.stats["clients"] == 3, "three sub-connections: %s" % vpn.stats)
        t.check(wait_until(lambda: vpn.clients() == [], 30), "every sub-connection ended: %s" % vpn.clients())

        # Each filter row: the status, the deciding filter in the log, and a
        # listener on the target that sees a connection only when allowed.
        rows = [  # address, port, status, filter id in the log (None: allowed)
            (OUTSIDE, 443, 67, "3"),
            (OUTSIDE, 80, 67, "Z"),
            ("127.0.0.25", 6003, 67, "Z"),
            ("127.0.0.24", 5901, 67, "Z"),
            ("127.0.0.1", 443, 64, None),
            ("127.0.0.28", 6002, 64, None),
            ("127.0.0.30", 5900, 64, None),
        ]
        # Every listener is up for the whole table and counted at its end:
        # the last row is allowed, so its accept comes after every request
        # before it, and a connection to a blocked target would have come
        # first.
        recorders = [Recorder(address, port) for address, port, _, _ in rows]
        try:
            for n, (address, port, status, fid) in enumerate(rows, start=10):
                vpn.request(CONNECT, n, b"tcp:%s:%d" % (address.encode(), port))
                answer = vpn.wait_status(n, 30)
                if status == 64:
                    ended = vpn.wait_status(n, 30)   # the recorder closes at once
                    t.check(answer == 64 and ended == 3, "%s:%d allowed: %s %s" % (address, port, answer, ended))
                else:
                    line = h.wait_for(r"Vpn\[F%s\]: Reject connection to %s:%d" % (fid, address.replace(".", r"\."),
                                                                                    port), 10, stream="err")
                    t.check(answer == status and line is not None,
                            "%s:%d blocked by F%s: %s, log %s" % (address, port, fid, answer, line is not None))
            wait_until(lambda: recorders[-1].accepts == 1, 10)
            accepts = [r.accepts for r in recorders]
            t.check(accepts == [1 if status == 64 else 0 for _, _, status, _ in rows],
                    "one accept on each allowed target, none on a blocked one: %s" % accepts)
        finally:
            for r in recorders:
                r.close()
        # The web UI's own port is never a target; neither is text that is not one.
        for n, text, status in ((30, b"tcp:127.0.0.1:11444", 67), (31, b"tcp:127.0.0.25:0", 65), (32, b"", 65),
                                (33, b"tcp:127.0.0.29:6001", 65)):
            vpn.request(CONNECT, n, text)
            got = vpn.wait_status(n, 30)
            t.check(got == status, "connect %r answers %s: %s" % (text, status, got))
        for n, text, status in ((40, b"10.1.1.999", 69), (41, OUTSIDE.encode(), 67)):
            vpn.request(QUERY, n, text)
            got = vpn.wait_status(n, 30)
            t.check(got == status, "query %r answers %s: %s" % (text, status, got))

        # A slow sink holds the whole channel and releases it; nothing is lost.
        sink = Sink(*SINK)
        sink_port = vpn.listen("tcp:%s:%d" % SINK)
        big = os.urandom(8 << 20)
        c = socket.create_connection(("127.0.0.1", sink_port), timeout=120)
        sender = threading.Thread(target=lambda: (c.sendall(big), c.shutdown(socket.SHUT_WR)), daemon=True)
        sender.start()
        held = wait_until(lambda: vpn.stats["held"] > 0, 60)
        sink.drain.set()
        sender.join(120)
        sink.done.wait(120)
        t.check(held and vpn.stats["resumed"] > 0, "the slow sink held and released the channel: %s" % vpn.stats)
        t.check(sink.got == len(big) and sink.sha.digest() == hashlib.sha256(big).digest(),
                "the sink got every byte (%d of %d)" % (sink.got, len(big)))
        c.close()

        # Connect-single: a channel of its own becomes the plain connection curl uses.
        single = SingleBridge(sess, sc["module"], "tcp:%s:%d" % WEB).start()
        r = subprocess.run(["curl", "-s", "--fail", "--max-time", "120", "http://127.0.0.1:%d/one" % single.port],
                           capture_output=True, timeout=150)
        t.check(r.returncode == 0 and r.stdout == files["one"],
                "connect-single: curl gets the file exact (%d bytes)" % len(r.stdout))
        t.check(single.statuses == [(1, 64)], "connect-single reports 64 on 1: %s" % single.statuses)
    finally:
        for b in (single, vpn):
            if b is not None:
                b.stop()
        rc = h.finish()
        if rc != 0:
            for line in h.err[-40:]:
                print("  | " + line)
        t.check(rc == 0, "brv-host ends cleanly")
        srv.__exit__()
        h.cleanup()
        for p in peers:
            p.terminate()
            p.wait(10)
        shutil.rmtree(www, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    run()
    shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
