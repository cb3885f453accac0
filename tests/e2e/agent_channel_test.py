#!/usr/bin/python3
"""A device reached through an agent's service channel, end to end, in a
network namespace of its own: a ZZ:WWW agent in brv.txt offers the service
"http" of a Python http.server on 127.0.0.21 through the agents' service
channels, the test central server approves the appliance and the agent and
bridges a local port to that service, and curl at the server's side fetches
files through the bridge.
Shown: a 64 MiB file arrives SHA-256-exact; 20 clients at once each get their
file exact; a client that hangs up mid-transfer ends its channel; every
channel is closed at both ends afterwards and the appliance still serves.
The set-up (certificates, server, brv-host with Protocol 1) is that of
link_session_test."""
import hashlib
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
from central.bridge import Bridge  # noqa: E402

t = base.t
BIG = 64 << 20
SMALL = 1 << 20


DEVICE = "127.0.0.21"


def free_port():
    s = socket.socket()
    s.bind((DEVICE, 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Run:
    def __init__(self, device_port):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "openssl",
                                   *base.LEAF).__enter__()
        self.dir = tempfile.mkdtemp(prefix="brv-channel-")
        with open(os.path.join(self.dir, "brv.txt"), "w") as f:
            f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
            f.write('Agent1=agent=ZZ:WWW name=Web sn="#W" cfg="%s:%d +tcp"\n' % (DEVICE, device_port))
        with open(os.path.join(self.dir, ".serial"), "w") as f:
            f.write("ABCDEF123456\n" + "S" * 64 + "\n")
        self.h = brvhost.Host(directory=self.dir, args=["-d", "102", "-c", base.CA.pem],
                              configured=False)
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


def fetch(port, name):
    """The body curl gets, or None."""
    r = subprocess.run(["curl", "-s", "--fail", "--max-time", "120",
                        "http://127.0.0.1:%d/%s" % (port, name)], capture_output=True, timeout=150)
    return r.stdout if r.returncode == 0 else None


def device_connections(port):
    """Established connections from the appliance to the device's port."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( dport = :%d )" % port],
                         capture_output=True, text=True, timeout=10).stdout
    return len([line for line in out.splitlines() if line.strip()])


def run():
    www = tempfile.mkdtemp(prefix="brv-www-")
    big = os.urandom(BIG)
    small = os.urandom(SMALL)
    with open(os.path.join(www, "big"), "wb") as f:
        f.write(big)
    with open(os.path.join(www, "small"), "wb") as f:
        f.write(small)
    device_port = free_port()
    device = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", DEVICE,
                               str(device_port)], cwd=www, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    r = Run(device_port)
    bridge = None
    try:
        op = r.srv.wait_step("operational", 90)
        if not t.check(op is not None, "operational"):
            return
        sess = r.srv.session(op["conn"])
        mark = r.srv.mark()
        keepalive.domain_notice(sess, 9)
        # The agent attaches once its first probe has found the device (a tick or
        # two of the loop): a guard far above that.
        sc = r.srv.wait_step("slave-connect", 90, mark)
        if not t.check(sc is not None and sc["appliance_name"].startswith("Web "), "the agent attaches: %s" % sc):
            return
        keepalive.domain_notice(sess, 9, module=sc["module"])
        if not t.check(r.h.wait_for(r"Agent Web: Approved by Corrano Administrator", 30, stream="err") is not None,
                       "the agent is approved"):
            return
        bridge = Bridge(sess, module=sc["module"], service="http").start()

        started = time.monotonic()
        got = fetch(bridge.port, "big")
        seconds = time.monotonic() - started
        print("64 MiB through the channel in %.1f s" % seconds, flush=True)
        t.check(got is not None and hashlib.sha256(got).digest() == hashlib.sha256(big).digest(),
                "64 MiB through the channel, SHA-256 exact (%s bytes in %.1f s)"
                % (len(got) if got is not None else None, seconds))

        # A slow reader: the channel is held at the appliance while more
        # than a mebibyte waits for the client, and no byte is lost.
        held = bridge.stats["held"]
        c = socket.create_connection(("127.0.0.1", bridge.port), timeout=60)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        c.sendall(b"GET /big HTTP/1.0\r\n\r\n")
        slow = bytearray()
        started = time.monotonic()
        while True:
            data = c.recv(65536)
            if not data:
                break
            slow += data
            if time.monotonic() - started < 3:
                time.sleep(0.01)
        c.close()
        body = bytes(slow[slow.find(b"\r\n\r\n") + 4:])
        t.check(bridge.stats["held"] > held, "the slow reader held the channel: %s" % bridge.stats)
        t.check(hashlib.sha256(body).digest() == hashlib.sha256(big).digest(),
                "the slow reader gets every byte (%d)" % len(body))

        results = [None] * 20

        def one(i):
            results[i] = fetch(bridge.port, "small")
        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(results))]
        for th in threads:
            th.start()
        for th in threads:
            th.join(180)
        t.check(all(x == small for x in results),
                "20 clients at once, each file exact: %s" % [len(x) if x else None for x in results])

        # A client that hangs up in the middle of the big file.
        c = socket.create_connection(("127.0.0.1", bridge.port), timeout=30)
        c.sendall(b"GET /big HTTP/1.0\r\n\r\n")
        part = 0
        while part < (1 << 20):
            data = c.recv(65536)
            if not data:
                break
            part += len(data)
        c.close()
        deadline = time.monotonic() + 60
        while bridge.channels() and time.monotonic() < deadline:
            time.sleep(0.2)
        t.check(bridge.channels() == [], "every channel ended at the server: %s" % bridge.channels())
        t.check(bridge.stats["opened"] == 23 and bridge.stats["refused"] == 0,
                "23 channels opened, none refused: %s" % bridge.stats)
        t.check(fetch(bridge.port, "small") == small, "the device is still reached afterwards")

        # The link drops in the middle of a transfer: the appliance ends the
        # channel, and its connection to the device goes with it.
        c = socket.create_connection(("127.0.0.1", bridge.port), timeout=30)
        c.sendall(b"GET /big HTTP/1.0\r\n\r\n")
        c.recv(65536)
        t.check(device_connections(device_port) == 1, "one device connection during the transfer")
        sess.conn.close("dropped by the test")
        deadline = time.monotonic() + 30
        while device_connections(device_port) != 0 and time.monotonic() < deadline:
            time.sleep(0.2)
        t.check(device_connections(device_port) == 0, "the dropped link ends the device connection")
        c.close()
    finally:
        if bridge is not None:
            bridge.stop()
        t.check(r.close() == 0, "brv-host ends cleanly")
        device.terminate()
        device.wait(10)
        shutil.rmtree(www, ignore_errors=True)


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    run()
    shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
