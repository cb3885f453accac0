#!/usr/bin/python3
"""Static relays of brv-host between a LAN namespace and the test central
server, through the real link, in a network namespace of its own:
- a server relay on every address serves curl from the LAN (192.0.2.30)
  through to an HTTP server behind the central server, 1 MiB SHA-256-exact;
- a restricted server relay closes that same foreign client with no remote
  connection, and serves the device 192.0.2.20 (the target of a device
  relay, so an authorized source);
- a server relay with a limit of one whose remote connection is never
  answered (sharing its port with another, so that the port stays watched)
  takes ten more clients into its backlog and closes the twelfth with
  "backlog full";
- a device relay whose device streams 16 MiB to a remote user that does not
  read is held by the server: the bytes that reach the server stop past the
  bridge's high mark, far from the stream's end, and once the user reads, the
  relay resumes and all 16 MiB arrive SHA-256-exact;
- a datagram device relay with two sessions, used by three remote senders,
  gives the third the least recently used session.
The set-up (certificates, server, brv-host with Protocol 1) is that of
link_session_test; the remote ends are relay_remote's."""
import hashlib
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
import relay_lan  # noqa: E402
from relay_remote import DataChannels, endpoint, parse_endpoint  # noqa: E402
from central import bridge as bridge_mod  # noqa: E402
from central import keepalive  # noqa: E402

t = base.t
PYTHON = "/usr/bin/python3"
WEB_PORT = 8000
STREAM_PORT = 7001
STREAM = 16 << 20
STREAM_SEED = 5
DATAGRAM_SHORT = 17

RELAYS = {
    # name: (record, kind)
    "Stream": ('Relay1=sn="#D1" name="Stream" loc="192.0.2.20:%d" hqa="10.0.0.6:%d" max=2' % (STREAM_PORT, STREAM_PORT),
               11),
    "Echo": ('Relay2=sn="#U1" name="Echo" loc="192.0.2.20:5000" hqa="10.0.0.7:5000" proto=UDP tmo=30 max=2', 11),
    "Web": ('Server1=sn="#W1" name="Web" loc="PC:8080" hqa="127.0.0.1:%d" max=4' % WEB_PORT, 12),
    "Guarded": ('Server2=sn="#W2" name="Guarded" loc="PC:8082" hqa="127.0.0.1:%d" restr=1' % WEB_PORT, 12),
    # Narrow takes every client of the port it shares with Narrower (its
    # oldest owner), which keeps the listener watched while Narrow is busy.
    "Narrow": ('Server3=sn="#W3" name="Narrow" loc="PC:8083" hqa="127.0.0.1:8003" max=1', 12),
    "Narrower": ('Server4=sn="#W4" name="Narrower" loc="PC:8083" hqa="127.0.0.1:8004" max=1', 12),
}

# The device: one connection that gets the whole stream.
STREAM_DEVICE = r"""
import random, socket
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("192.0.2.20", %d))
ls.listen(1)
c, _ = ls.accept()
c.sendall(random.Random(%d).randbytes(%d))
c.shutdown(socket.SHUT_WR)
c.settimeout(120)
c.recv(1)
""" % (STREAM_PORT, STREAM_SEED, STREAM)

# A datagram echo that, asked "again", also writes to the first two sources
# it saw.
UDP_DEVICE = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.20", 5000))
seen = []
while True:
    data, source = s.recvfrom(2048)
    if source not in seen:
        seen.append(source)
    s.sendto(b"echo:" + data, source)
    if data == b"again":
        for i, peer in enumerate(seen[:2]):
            s.sendto(b"late%d" % i, peer)
"""

# Twelve clients of the foreign host that stay connected.
TWELVE_CLIENTS = r"""
import socket, time
held = []
for i in range(12):
    s = socket.socket()
    s.bind(("192.0.2.30", 0))
    s.connect(("192.0.2.10", 8083))
    held.append(s)
    time.sleep(0.2)
time.sleep(60)
"""


def start_host():
    d = tempfile.mkdtemp(prefix="brv-relnet-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
        for record, _ in RELAYS.values():
            f.write(record + "\n")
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


def curl(lan, source, port, path):
    p = lan.run(["curl", "-sS", "--max-time", "30", "--interface", source,
                 "http://%s:%d/%s" % (relay_lan.APPLIANCE, port, path)], timeout=60)
    return p.returncode, p.stdout


def web_relays(r, lan, sides, blob):
    want = hashlib.sha256(blob).hexdigest()
    rc, body = curl(lan, relay_lan.STRANGER, 8080, "blob.bin")
    t.check(rc == 0 and hashlib.sha256(body).hexdigest() == want,
            "curl from the LAN gets the remote end's file through the server relay (rc %d, %d bytes)"
            % (rc, len(body)))
    t.check(sides["Web"].counts["connects"] == 1, "one remote connection: %s" % sides["Web"].counts)

    rc, body = curl(lan, relay_lan.STRANGER, 8082, "blob.bin")
    t.check(rc != 0 and body == b"", "the restricted relay closes the foreign client (rc %d)" % rc)
    t.check(sides["Guarded"].counts["connects"] == 0, "and asks for no remote connection: %s"
            % sides["Guarded"].counts)
    rc, body = curl(lan, relay_lan.DEVICE, 8082, "blob.bin")
    t.check(rc == 0 and hashlib.sha256(body).hexdigest() == want,
            "the restricted relay serves the device, an authorized source (rc %d, %d bytes)" % (rc, len(body)))


def backlog(r, lan, sides):
    clients = lan.popen([PYTHON, "-c", TWELVE_CLIENTS])
    full = r.h.wait_for(r"#W3: backlog full\. discard from 192\.0\.2\.30", timeout=30, stream="err")
    t.check(full is not None, "the twelfth client is closed: backlog full")
    deadline = time.time() + 15
    while time.time() < deadline and sides["Narrow"].counts["unanswered"] == 0:
        time.sleep(0.1)
    asked = (sides["Narrow"].counts["unanswered"], sides["Narrower"].counts["unanswered"])
    t.check(asked == (1, 0), "the first client's remote connection is the only one asked for: %s" % (asked,))
    clients.terminate()
    clients.wait(10)


def hold_and_resume(sess, module, lan):
    device = lan.popen([PYTHON, "-c", STREAM_DEVICE])
    time.sleep(0.5)
    user = bridge_mod.Bridge(sess, module, service="", first_channel=0x1000).start()
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    c.settimeout(10)
    c.connect(("127.0.0.1", user.port))
    try:
        # The user reads nothing: the bridge holds the channel at its high
        # mark, and the appliance stops reading the device. While the user's
        # socket still takes bytes the bridge may let go and hold again
        # before this loop looks, so any number of holds counts.
        deadline = time.time() + 60
        while time.time() < deadline and user.stats["held"] == 0:
            time.sleep(0.1)
        t.check(user.stats["held"] >= 1, "the server holds the session: %s" % user.stats)
        last, still = -1, 0
        deadline = time.time() + 60
        while time.time() < deadline and still < 10:
            now = sum(ch[1] for ch in user.channels())
            still = still + 1 if now == last else 0
            last = now
            time.sleep(0.2)
        # Not held, the bridge would take the whole stream for the user.
        t.check(still >= 10 and bridge_mod.HIGH <= last < STREAM // 2,
                "held, the stream stops past the high mark, far from its end (%d of %d bytes reached the server)"
                % (last, STREAM))
        # The user reads: resumed, the whole stream arrives.
        got = bytearray()
        c.settimeout(60)
        while len(got) < STREAM:
            chunk = c.recv(1 << 16)
            if not chunk:
                break
            got += chunk
        want = hashlib.sha256(random.Random(STREAM_SEED).randbytes(STREAM)).hexdigest()
        t.check(hashlib.sha256(got).hexdigest() == want,
                "resumed, all of the stream arrives exact (%d bytes)" % len(got))
    finally:
        c.close()
        user.stop()
        if device.poll() is None:
            device.terminate()
        device.wait(10)


def datagram_sessions(sess, module, lan):
    """Three remote senders on a relay of two datagram sessions: the third
    takes the least recently used session (the first sender's), so the
    device's late datagram to the first sender's port goes nowhere while the
    one to the second's still reaches the server."""
    lan.popen([PYTHON, "-c", UDP_DEVICE])
    time.sleep(0.5)
    got = []
    orig = sess._operational

    def tapped(h, payload):
        if h.module == module and h.opcode == DATAGRAM_SHORT:
            data = bytes(payload[:h.channel])
            got.append((data, parse_endpoint(bytes(payload[h.channel:]))))
        else:
            orig(h, payload)
    sess._operational = tapped
    senders = {"A": ("10.9.0.1", 4001), "B": ("10.9.0.2", 4002), "C": ("10.9.0.3", 4003)}
    try:
        for who, data in (("A", b"a"), ("B", b"b"), ("C", b"c"), ("B", b"again")):
            sess.send(DATAGRAM_SHORT, data + endpoint(*senders[who]), module=module, channel=len(data))
            deadline = time.time() + 15
            while time.time() < deadline and (b"echo:" + data, senders[who]) not in got:
                time.sleep(0.05)
        deadline = time.time() + 15
        while time.time() < deadline and (b"late1", senders["B"]) not in got:
            time.sleep(0.05)
        time.sleep(0.5)
    finally:
        sess._operational = orig
    want = [(b"echo:a", senders["A"]), (b"echo:b", senders["B"]), (b"echo:c", senders["C"]),
            (b"echo:again", senders["B"]), (b"late1", senders["B"])]
    t.check(got == want, "every echo reaches its sender, and of the late ones only the second's: %s" % got)


def run(lan, blob):
    r = Run()
    sides = {}
    try:
        op = r.operational()
        if not t.check(op is not None, "operational"):
            return
        sess = r.session(op)
        mark = r.srv.mark()
        keepalive.domain_notice(sess, state=9)
        modules = {}
        deadline = time.time() + 40
        while time.time() < deadline and len(modules) < len(RELAYS):
            for e in list(r.srv.recorder.entries[mark:]):
                if e.get("event") == "link" and e.get("step") == "slave-connect":
                    for name in RELAYS:
                        if (e.get("appliance_name") or "").startswith(name + " "):
                            modules[name] = e["module"]
            time.sleep(0.2)
        if not t.check(len(modules) == len(RELAYS), "every relay attaches: %s" % modules):
            print([e for e in r.srv.recorder.entries[mark:] if e.get("step") == "slave-connect"])
            return
        for name, module in modules.items():
            if name not in ("Stream", "Echo"):
                sides[name] = DataChannels(sess, module, silent=name.startswith("Narrow"))
            keepalive.domain_notice(sess, state=9, module=module)
            t.check(r.h.wait_for(r"Relay %s: Approved by Corrano Administrator" % name, timeout=15,
                                 stream="err") is not None, "relay %s is approved" % name)
        web_relays(r, lan, sides, blob)
        backlog(r, lan, sides)
        hold_and_resume(sess, modules["Stream"], lan)
        datagram_sessions(sess, modules["Echo"], lan)
    finally:
        for side in sides.values():
            side.stop()
        t.check(r.close() == 0, "brv-host ends cleanly")


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    root = tempfile.mkdtemp(prefix="brv-relnet-web-")
    blob = os.urandom(1 << 20)
    with open(os.path.join(root, "blob.bin"), "wb") as f:
        f.write(blob)
    try:
        with relay_lan.Lan() as lan:
            web = subprocess.Popen([PYTHON, "-m", "http.server", "--bind", "127.0.0.1", "--directory", root,
                                    str(WEB_PORT)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lan.procs.append(web)
            deadline = time.time() + 20
            up = False
            while time.time() < deadline and not up:
                try:
                    socket.create_connection(("127.0.0.1", WEB_PORT), timeout=1).close()
                    up = True
                except OSError:
                    time.sleep(0.2)
            if t.check(up, "the remote end's web server listens"):
                run(lan, blob)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
