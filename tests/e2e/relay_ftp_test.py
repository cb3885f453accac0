#!/usr/bin/python3
"""FTP through the static relays of brv-host and the real link, in a network
namespace of its own, with pyftpdlib at both ends: a device relay to an FTP
server on 192.0.2.20:21 (the device, in a LAN namespace of its own), whose
clients reach it through the test central server's bridge; and a server
relay on port 21 of the panel whose remote end is an FTP server at
127.0.0.1:2100 behind the central server, whose client is the device in the
LAN. Each way, a file goes up and down in PORT, EPRT and PASV modes (Python's
ftplib) and in curl's default EPSV mode (whose 229 answer names no address:
its port cannot be reached through a relay and curl falls back to PASV),
each copy SHA-256-exact, and each transfer's data connections go through
the data channels that its mode asks for (a remote end for a line from the
device, a remote connection for a line toward it). pyftpdlib's own checks
(a PORT address must be its control peer's, a data connection must come
from it) see the rewritten lines. A foreign host of the LAN that connects
first to a data listener is closed, and the device's transfer through that
listener still completes.

The central server's side of the data channels is relay_remote's. The set-up
(certificates, server, brv-host with Protocol 1) is that of link_session_test."""
import hashlib
import os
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
from relay_remote import DataChannels  # noqa: E402
from central import keepalive  # noqa: E402
from central.bridge import Bridge  # noqa: E402

t = base.t
PYTHON = "/usr/bin/python3"
DEVICE = relay_lan.DEVICE
PEER_PORT = 2100
SIZE = 512 << 10


def ftp_server(address, port, root):
    return [PYTHON, "-m", "pyftpdlib", "-i", address, "-p", str(port), "-d", root, "-w"]


def wait_port(address, port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection((address, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.2)
    return False


# The FTP client: host, port, mode, local file to send, remote name, local
# file to receive into, source address; PORT, EPRT and PASV with ftplib,
# EPSV with curl (its default, which falls back to PASV when the EPSV port
# cannot be reached).
CLIENT = r"""
import ftplib, subprocess, sys
host, port, mode, up, name, down, source = sys.argv[1:8]
if mode == "EPSV":
    url = "ftp://%s:%s/%s" % (host, port, name)
    for cmd in (["-T", up, url], ["-o", down, url]):
        subprocess.run(["curl", "-sS", "--max-time", "60", "--interface", source] + cmd, check=True)
    sys.exit(0)
ftp = ftplib.FTP(source_address=(source, 0))
ftp.connect(host, int(port), timeout=60)
ftp.login()
ftp.set_pasv(mode == "PASV")
if mode == "EPRT":
    ftp.sendport = ftp.sendeprt
with open(up, "rb") as f:
    ftp.storbinary("STOR " + name, f)
with open(down, "wb") as f:
    ftp.retrbinary("RETR " + name, f.write)
ftp.quit()
"""


def transfers(client, host, port, source, root, label, side, expected):
    """Up and down in each mode, the client run by client(argv); each copy
    SHA-256-exact, and the data channels that side served for the mode
    (remote ends, remote connects) as expected."""
    work = tempfile.mkdtemp(prefix="brv-ftp-client-")
    try:
        for mode in ("PORT", "EPRT", "PASV", "EPSV"):
            data = os.urandom(SIZE)
            name = "%s-%s.bin" % (label.replace(" ", "-"), mode.lower())
            up, down = os.path.join(work, name), os.path.join(work, name + ".back")
            with open(up, "wb") as f:
                f.write(data)
            before = dict(side.counts)
            p = client([PYTHON, "-c", CLIENT, host, str(port), mode, up, name, down, source])
            if not t.check(p.returncode == 0, "%s %s transfer: %s" % (label, mode, p.stderr[-400:])):
                continue
            want = hashlib.sha256(data).hexdigest()
            t.check(brvhost.sha256_of(os.path.join(root, name)) == want,
                    "%s %s: the upload arrives exact" % (label, mode))
            t.check(brvhost.sha256_of(down) == want, "%s %s: the download arrives exact" % (label, mode))
            served = (side.counts["remote-ends"] - before["remote-ends"],
                      side.counts["connects"] - before["connects"])
            t.check(served == expected[mode], "%s %s: data channels (remote ends, connects) %s, expected %s"
                    % (label, mode, served, expected[mode]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# A foreign host of the LAN connects first to the data listener that the
# server's 227 points at; then the device fetches name through it. Prints
# whether the stranger was closed without a byte, then the file's SHA-256.
INTRUDER = r"""
import ftplib, hashlib, socket, sys
host, port, name, device, stranger = sys.argv[1:6]
ftp = ftplib.FTP(source_address=(device, 0))
ftp.connect(host, int(port), timeout=60)
ftp.login()
ftp.voidcmd("TYPE I")
at = ftplib.parse227(ftp.sendcmd("PASV"))
x = socket.create_connection(at, timeout=30, source_address=(stranger, 0))
closed = x.recv(1) == b""
x.close()
d = socket.create_connection(at, timeout=30, source_address=(device, 0))
ftp.sendcmd("RETR " + name)
got = bytearray()
while True:
    chunk = d.recv(65536)
    if not chunk:
        break
    got += chunk
d.close()
ftp.voidresp()
ftp.quit()
print(closed, hashlib.sha256(got).hexdigest())
"""


def intruder(lan, peer_root, side):
    """A stranger on the data listener is closed, and the device's transfer
    through the same listener still completes."""
    name = "server-relay-port.bin"
    before = side.counts["connects"]
    p = lan.run([PYTHON, "-c", INTRUDER, relay_lan.APPLIANCE, "21", name, relay_lan.DEVICE, relay_lan.STRANGER],
                timeout=180, text=True)
    t.check(p.stdout.split() == ["True", brvhost.sha256_of(os.path.join(peer_root, name))],
            "the stranger is closed, the device gets the file through the same listener: %r %s"
            % (p.stdout, p.stderr[-300:]))
    t.check(side.counts["connects"] - before == 2, "the stranger reaches nothing behind the server: %d connects"
            % (side.counts["connects"] - before))


def here(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=180)


def start_host():
    d = tempfile.mkdtemp(prefix="brv-ftp-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
        f.write('Relay1=sn="#F1" name="Files" loc="%s:21" hqa="10.0.0.5:21" max=16\n' % DEVICE)
        f.write('Server1=sn="#F2" name="Upload" loc="PC:21" hqa="127.0.0.1:%d" max=16\n' % PEER_PORT)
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


def run(lan, device_root, peer_root):
    r = Run()
    parts = []
    try:
        op = r.operational()
        if not t.check(op is not None, "operational"):
            return
        sess = r.session(op)
        mark = r.srv.mark()
        keepalive.domain_notice(sess, state=9)
        sc = r.srv.wait_step("slave-connect", 40, mark, version=11)
        ss = r.srv.wait_step("slave-connect", 40, mark, version=12)
        if not t.check(sc is not None and ss is not None, "both relays attach: %s %s" % (sc, ss)):
            return

        # Device relay: the remote user's client through the bridge; its data
        # listeners are served once the relay is approved.
        keepalive.domain_notice(sess, state=9, module=sc["module"])
        t.check(r.h.wait_for(r"Device Relay Files: Approved by Corrano Administrator", timeout=15,
                             stream="err") is not None, "the device relay is approved")
        device_side = DataChannels(sess, sc["module"])
        parts.append(device_side)
        control = Bridge(sess, sc["module"], service="", first_channel=0x1008).start()
        parts.append(control)
        # A STOR and a RETR each: the client's PORT and EPRT lines toward the
        # device become remote connects, the device's 227 a remote end.
        transfers(here, "127.0.0.1", control.port, "127.0.0.1", device_root, "device relay", device_side,
                  {"PORT": (0, 2), "EPRT": (0, 2), "PASV": (2, 0), "EPSV": (2, 0)})

        # Server relay: the device's client on local port 21.
        server_side = DataChannels(sess, ss["module"])
        parts.append(server_side)
        keepalive.domain_notice(sess, state=9, module=ss["module"])
        approved = r.h.wait_for(r"Server Relay Upload: Approved by Corrano Administrator", timeout=15,
                                stream="err")
        if t.check(approved is not None, "the server relay is approved"):
            # The device's PORT and EPRT lines become remote ends, the
            # peer's 227 toward it remote connects; each control connection
            # is one remote connect more (curl makes one per command).
            transfers(lambda argv: lan.run(argv, timeout=180, text=True), relay_lan.APPLIANCE, 21,
                      relay_lan.DEVICE, peer_root, "server relay", server_side,
                      {"PORT": (2, 1), "EPRT": (2, 1), "PASV": (0, 3), "EPSV": (0, 4)})
            intruder(lan, peer_root, server_side)
    finally:
        for p in reversed(parts):
            p.stop()
        t.check(r.close() == 0, "brv-host ends cleanly")


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    roots = [tempfile.mkdtemp(prefix="brv-ftp-root-") for _ in range(2)]
    try:
        with relay_lan.Lan() as lan:
            lan.popen(ftp_server(DEVICE, 21, roots[0]))
            peer = subprocess.Popen(ftp_server("127.0.0.1", PEER_PORT, roots[1]),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lan.procs.append(peer)
            if t.check(wait_port(DEVICE, 21) and wait_port("127.0.0.1", PEER_PORT), "both FTP servers listen"):
                run(lan, *roots)
    finally:
        for d in roots:
            shutil.rmtree(d, ignore_errors=True)
        shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
