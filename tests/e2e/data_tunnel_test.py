#!/usr/bin/python3
"""A remote-user session's data tunnel end to end, in a network namespace of
its own: brv-host with one agent whose device is a TCP echo on loopback, the
test central server on its own TLS back-end (keys change in the middle of a
session there) opens a remote-user session and moves it to a data tunnel
(central/tunnel.py, TLS 1.2 records under the session's keys, suite 0x3C),
once after a TLS 1.2 handshake whose session the tunnel keeps and once after
a TLS 1.0 one that handed over to the link's own record format, for which
the appliance makes a TLS session of its own.
Shown: the tunnel's own connection comes up and names itself; the first
record it sends under the session's keys decrypts and MAC-checks with
python3-cryptography alone (tests/agents/tls_record_open.py); a file crosses
the relay to the device and back SHA-256-exact, all of it on the tunnel and
none on the main link; the session's end ends the tunnel connection and
brings the appliance's descriptors back to their count before the session.
The set-up (certificates, server, brv-host with Protocol 1) is that of
agent_channel_test."""
import os
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
from central import keepalive  # noqa: E402
from central.codec import HEADER_SIZE, MessageHeader  # noqa: E402
from central.relays import RelaySession, wait_until  # noqa: E402
from central.tunnel import Tunnel, serve_tunnels  # noqa: E402

t = base.t
DEVICE, DEVICE_PORT = "127.0.0.21", 47900
SIZE = 3 << 20
RECORD_OPEN = os.path.join(brvhost.SOURCE, "tests", "agents", "tls_record_open.py")


class Echo(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            while True:
                data = self.request.recv(65536)
                if not data:
                    return
                self.request.sendall(data)


class Run:
    def __init__(self, version):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "own", *base.LEAF,
                                   version=version)
        self.tunnels = serve_tunnels(self.srv)
        self.srv.__enter__()
        self.dir = tempfile.mkdtemp(prefix="brv-tunnel-")
        with open(os.path.join(self.dir, "brv.txt"), "w") as f:
            f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
            f.write('Agent1=agent=ZZ:WWW name=Dev sn="#D" cfg="%s:%d +tcp"\n' % (DEVICE, DEVICE_PORT))
        with open(os.path.join(self.dir, ".serial"), "w") as f:
            f.write("ABCDEF123456\n" + "S" * 64 + "\n")
        self.h = brvhost.Host(directory=self.dir, args=["-d", "102", "-c", base.CA.pem], configured=False)
        self.rc = None

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.h.proc.pid))

    def close(self):
        if self.rc is None:
            self.rc = self.h.finish()
            if self.rc != 0:
                for line in self.h.err[-30:]:
                    print("  | " + line)
            self.srv.__exit__()
            self.h.cleanup()
        return self.rc


def echo_through(port, data):
    """data sent to the local port while its echo is read back: what came
    back. The client's end closes the relay at once, so it waits for the
    whole echo."""
    c = socket.create_connection(("127.0.0.1", port), timeout=60)
    sender = threading.Thread(target=lambda: c.sendall(data), daemon=True)
    sender.start()
    got = bytearray()
    try:
        while len(got) < len(data):
            chunk = c.recv(1 << 16)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        pass
    sender.join(60)
    c.close()
    return bytes(got)


def first_record_opens(tun):
    """The first record of the tunnel opened by the independent script: its
    plaintext, or None."""
    k = tun.keys
    rec = tun.first_record
    if rec is None:
        return None
    out = subprocess.run(["/usr/bin/python3", RECORD_OPEN, k.key_a.hex(), k.client_mac.hex(),
                          "sha256" if k.mac_len == 32 else "sha1", "0", rec.hex()],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        print("  | " + out.stderr.strip())
        return None
    return bytes.fromhex(out.stdout.strip())


def run(label, version):
    r = Run(version)
    print("-- the tunnel after a %s handshake" % label, flush=True)
    tun = None
    try:
        op = r.srv.wait_step("operational", 90)
        if not t.check(op is not None, "operational"):
            return
        sess = r.srv.session(op["conn"])
        mark = r.srv.mark()
        keepalive.domain_notice(sess, 9)
        sc = r.srv.wait_step("slave-connect", 90, mark)
        if not t.check(sc is not None, "the agent attaches: %s" % sc):
            return
        keepalive.domain_notice(sess, 9, module=sc["module"])
        t.check(r.h.wait_for(r"Agent Dev: Approved by Corrano Administrator", 30, stream="err") is not None,
                "the agent is approved")
        fds = r.fds()

        rs = RelaySession(sess, sc["module"], index=0).open()
        relay = next((d for d in rs.relays if d["device"] == DEVICE), None)
        if not t.check(relay is not None, "the device's relay is listed: %s" % rs.relays):
            rs.close()
            return
        try:
            tun = Tunnel(r.srv, r.tunnels, rs).start()
        except RuntimeError as e:
            t.check(False, "the tunnel comes up: %s" % e)
            rs.close()
            return
        t.check(r.h.wait_for(r"Data tunnel operational!", 30, stream="err") is not None,
                "the appliance says the tunnel is operational")
        conn = tun.link.conn.id
        tls = r.srv.recorder.wait_for(lambda e: e["event"] == "tls" and e["conn"] == conn, 1)
        t.check(tls is not None and tls["framing"] == ("own" if version == 0x0301 else "tls"),
                "the tunnel's own handshake: %s" % tls)
        ident = tun.identification
        t.check(ident is not None and ident[:8] == struct.pack("<II", *tun.ids)
            and ident[8:14] == bytes(6) and ident[14:16] == bytes([1, len(tun.name)])
            and ident[16:] == tun.name, "the tunnel names itself with the ids and the name: %s"
            % (ident and ident.hex()))

        port = rs.forward(relay, DEVICE, DEVICE_PORT)
        path = os.path.join(r.dir, "blob.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(SIZE))
        with open(path, "rb") as f:
            back = echo_through(port, f.read())
        got = os.path.join(r.dir, "back.bin")
        with open(got, "wb") as f:
            f.write(back)
        t.check(brvhost.sha256_of(got) == brvhost.sha256_of(path),
                "the file came back SHA-256-exact (%d of %d bytes)" % (len(back), SIZE))
        t.check(tun.counts["tunnel"][1] >= SIZE and tun.counts["main"] == [0, 0],
                "the relay's bytes came on the tunnel, none on the main link: %s" % tun.counts)

        plain = first_record_opens(tun)
        h = MessageHeader.parse(plain) if plain is not None and len(plain) >= HEADER_SIZE else None
        t.check(h is not None and h.length == len(plain) - HEADER_SIZE,
                "the first record under the session's keys opens independently: %s" % h)

        tun.end()
        tun = None
        closed = r.srv.wait_step("closed", 30, mark, conn=conn)
        t.check(closed is not None, "the session's end ends the tunnel connection: %s" % closed)
        t.check(wait_until(lambda: r.fds() == fds, 30),
                "the appliance's descriptors are back at their count before the session: %d, was %d"
                % (r.fds(), fds))
        t.check(r.srv.session(op["conn"]).conn.closed is False, "the main link stays")
    finally:
        if tun is not None:
            tun.end()
        t.check(r.close() == 0, "brv-host ends cleanly")


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    echo = Echo((DEVICE, DEVICE_PORT), Echo.Handler)
    threading.Thread(target=echo.serve_forever, daemon=True).start()
    try:
        # The tunnel's TLS session kept from its own handshake, and one made
        # for it after a handshake that handed over to the own record format.
        run("TLS 1.2", 0x0303)
        run("TLS 1.0", 0x0301)
    finally:
        echo.shutdown()
        echo.server_close()
    shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
