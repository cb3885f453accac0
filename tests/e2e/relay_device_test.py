#!/usr/bin/python3
"""A device relay of brv-host carried through the real link, in a network
namespace of its own: the relay record in brv.txt names an echo server on
127.0.0.1 as the device; once the test central server approves the
appliance, the relay's module attaches (its slave connect arrives), the
server opens a session on it as a remote user and sends 1 MiB, which comes
back from the device byte for byte; a second open while the relay's limit of
one is in use is answered busy. A loopback server relay, once the server
approves it, carries a local client's bytes both ways through a remote
connection the server accepts, and listens on 127.0.0.1 only. The set-up (certificates, server, brv-host
with Protocol 1) is that of link_session_test."""
import hashlib
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
from central import keepalive  # noqa: E402

t = base.t
DEVICE_PORT = 7000
SIZE = 1 << 20
SERVER_PORT = 18080


def echo_device(stop):
    """A TCP echo server on 127.0.0.1:DEVICE_PORT, one connection at a time."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", DEVICE_PORT))
    ls.listen(4)
    ls.settimeout(0.5)
    while not stop.is_set():
        try:
            c, _ = ls.accept()
        except socket.timeout:
            continue
        c.settimeout(0.5)
        with c:
            while not stop.is_set():
                try:
                    data = c.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                c.sendall(data)
    ls.close()


def start_host():
    d = tempfile.mkdtemp(prefix="brv-relay-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
        f.write('Relay1=sn="#E1" name="Echo" loc="127.0.0.1:%d" hqa="10.0.0.5:80" max=1\n' % DEVICE_PORT)
        f.write('Server1=sn="#S1" name="Web" loc="LO:%d" hqa="10.1.1.1:80"\n' % SERVER_PORT)
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    return brvhost.Host(directory=d, args=["-d", "102", "-c", base.CA.pem], configured=False)


class Run(base.Run):
    def __init__(self):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "openssl",
                                   *base.LEAF).__enter__()
        self.h = start_host()
        self.rc = None


def relay_session():
    r = Run()
    try:
        op = r.operational()
        if not t.check(op is not None, "operational"):
            return
        sess = r.session(op)
        mark = r.srv.mark()
        keepalive.domain_notice(sess, state=9)
        sc = r.srv.wait_step("slave-connect", 40, mark, version=11)
        ss = r.srv.wait_step("slave-connect", 40, mark, version=12)
        if not t.check(sc is not None and sc["type"] == 0x9001, "the device relay's module attaches: %s" % sc):
            return
        t.check(ss is not None and ss["type"] == 0x9001, "the server relay's module attaches: %s" % ss)
        module = sc["module"]
        t.check(sc["version"] == 11, "as a device relay (version 11): %s" % sc)

        # The session is the channel's low byte: with a limit of one only
        # session 0 exists.
        mark = r.srv.mark()
        sess.open_channel(0x0100, "", module=module)
        answer = r.srv.wait_step("open-answer", 15, mark, channel=0x0100)
        t.check(answer is not None and answer["status"] == 0, "the session opens: %s" % answer)
        sess.open_channel(0x0201, "", module=module)
        busy = r.srv.wait_step("open-answer", 15, mark, channel=0x0201)
        t.check(busy is not None and busy["status"] == 2, "a second session is busy: %s" % busy)

        data = os.urandom(SIZE)
        for i in range(0, SIZE, 4000):
            sess.send_data(0x0100, data[i:i + 4000], module=module)
        deadline = time.time() + 120
        while time.time() < deadline and len(sess.channels.get(0x0100, b"")) < SIZE:
            time.sleep(0.2)
        got = sess.channels.get(0x0100, b"")
        t.check(hashlib.sha256(got).hexdigest() == hashlib.sha256(data).hexdigest(),
                "1 MiB comes back from the device byte for byte (%d bytes)" % len(got))
        t.check(r.h.wait_for(r"Starting Device TCP Relay: 10\.0\.0\.5:80 --> 127\.0\.0\.1:%d \(max 1, tmo 0\)"
                             % DEVICE_PORT, timeout=1, stream="err") is not None, "the start line")
        if ss is not None:
            server_relay(r, sess, ss["module"])
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


def server_relay(r, sess, module):
    """Approved by the server, the loopback server relay takes a local
    client: the appliance asks for a remote connection, the server accepts
    it, and bytes flow both ways; the listener is on 127.0.0.1 only."""
    mark = r.srv.mark()
    keepalive.domain_notice(sess, state=9, module=module)
    r.h.wait_for(r"Server Relay Web: Approved by Corrano Administrator", timeout=15, stream="err")
    c = socket.create_connection(("127.0.0.1", SERVER_PORT), timeout=10)
    try:
        rq = r.srv.wait_step("other", 15, mark, opcode=14, module=module)
        if not t.check(rq is not None, "the local client's connection asks for a remote connection"):
            return
        channel = rq["channel"]
        sess.send(14, status=0, module=module, channel=channel)
        c.sendall(b"hello")
        deadline = time.time() + 15
        while time.time() < deadline and sess.channels.get(channel, b"") != b"hello":
            time.sleep(0.1)
        t.check(sess.channels.get(channel, b"") == b"hello", "client bytes reach the server")
        sess.send_data(channel, b"world", module=module)
        t.check(c.recv(16) == b"world", "server bytes reach the client")
    finally:
        c.close()
    other = socket.socket()
    other.settimeout(5)
    try:
        refused = other.connect_ex(("127.0.0.2", SERVER_PORT)) != 0
    finally:
        other.close()
    t.check(refused, "the loopback server relay listens on 127.0.0.1 only (127.0.0.2 is refused)")


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    stop = threading.Event()
    device = threading.Thread(target=echo_device, args=(stop,), daemon=True)
    device.start()
    try:
        relay_session()
    finally:
        stop.set()
        device.join(5)
        shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
