#!/usr/bin/python3
"""vsftpd through a static device relay of brv-host and the real link, in a
network namespace of its own: vsftpd is the device on 192.0.2.20:21 (a LAN
namespace of its own, with its own configuration), and the remote user's
client (Python's ftplib) reaches it through the test central server's
bridge. A file goes up into incoming/ and down again in PORT, EPRT and PASV
modes, each copy SHA-256-exact, and each transfer's data connections go
through the data channels that its mode asks for. vsftpd's own checks (a
PORT address must be its control peer's, a passive data connection must
come from the control peer) see the rewritten lines.

EPSV: the relay passes the device's 229 answer as it is, and it names only
vsftpd's own passive port, which the remote user's host cannot reach (the
connection is refused there, and no data channel is asked for); a client
that then falls back to PASV, as curl does, transfers exact.

The set-up (certificates, server, brv-host with the relays of
relay_ftp_test) is that of link_session_test."""
import ftplib
import hashlib
import io
import os
import shutil
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
import ftp_servers  # noqa: E402  (tests/peers, on the path through base)
import relay_ftp_test as ftp  # noqa: E402
import relay_lan  # noqa: E402
from relay_remote import DataChannels  # noqa: E402
from central import keepalive  # noqa: E402
from central.bridge import Bridge  # noqa: E402

t = base.t
SIZE = 512 << 10
PASSIVE_PORT = 50021    # vsftpd's only passive port; nothing listens on it at the remote user's host


def exchange(port, mode, data, name):
    """STOR data as incoming/name and RETR it back in the mode; the bytes
    that came back, and for EPSV whether the 229 port was refused."""
    f = ftplib_connect(port)
    refused = None
    if mode == "EPSV":
        f.voidcmd("TYPE I")
        at = ("127.0.0.1", ftp_parse229(f.sendcmd("EPSV")))
        try:
            socket.create_connection(at, timeout=30).close()
            refused = False
        except ConnectionRefusedError:
            refused = at[1] == PASSIVE_PORT
        mode = "PASV"
    f.set_pasv(mode == "PASV")
    if mode == "EPRT":
        f.sendport = f.sendeprt
    f.storbinary("STOR incoming/" + name, io.BytesIO(data))
    got = bytearray()
    f.retrbinary("RETR incoming/" + name, got.extend)
    f.quit()
    return bytes(got), refused


def ftplib_connect(port):
    f = ftplib.FTP()
    f.connect("127.0.0.1", port, timeout=60)
    f.login()
    return f


def ftp_parse229(line):
    return ftplib.parse229(line, ("127.0.0.1", 0))[1]


def run(vs):
    r = ftp.Run()
    parts = []
    try:
        op = r.operational()
        if not t.check(op is not None, "operational"):
            return
        sess = r.session(op)
        mark = r.srv.mark()
        keepalive.domain_notice(sess, state=9)
        sc = r.srv.wait_step("slave-connect", 40, mark, version=11)
        if not t.check(sc is not None, "the device relay attaches: %s" % sc):
            return
        keepalive.domain_notice(sess, state=9, module=sc["module"])
        t.check(r.h.wait_for(r"Device Relay Files: Approved by Corrano Administrator", timeout=15,
                             stream="err") is not None, "the device relay is approved")
        side = DataChannels(sess, sc["module"])
        parts.append(side)
        control = Bridge(sess, sc["module"], service="", first_channel=0x1008).start()
        parts.append(control)
        # A STOR and a RETR each: PORT and EPRT toward the device become
        # remote connects, vsftpd's 227 a remote end.
        expected = {"PORT": (0, 2), "EPRT": (0, 2), "PASV": (2, 0), "EPSV": (2, 0)}
        for mode in ("PORT", "EPRT", "PASV", "EPSV"):
            data = os.urandom(SIZE)
            name = "vsftpd-%s.bin" % mode.lower()
            before = dict(side.counts)
            try:
                back, refused = exchange(control.port, mode, data, name)
            except Exception as e:   # the failing mode is reported, the others still run
                t.check(False, "%s transfer: %r" % (mode, e))
                continue
            want = hashlib.sha256(data).hexdigest()
            t.check(hashlib.sha256(vs.uploaded(name)).hexdigest() == want, "%s: the upload arrives exact" % mode)
            t.check(hashlib.sha256(back).hexdigest() == want, "%s: the download arrives exact" % mode)
            served = (side.counts["remote-ends"] - before["remote-ends"],
                      side.counts["connects"] - before["connects"])
            t.check(served == expected[mode], "%s: data channels (remote ends, connects) %s, expected %s"
                    % (mode, served, expected[mode]))
            if mode == "EPSV":
                t.check(refused is True, "the 229 answer names vsftpd's own port %d, refused at the remote "
                        "user's host: %s" % (PASSIVE_PORT, refused))
        log = vs.log_text()
        t.check("PORT 192,0,2,10," in log and "EPRT |1|192.0.2.10|" in log,
                "vsftpd is told the appliance's address in PORT and EPRT")
    finally:
        for p in reversed(parts):
            p.stop()
        t.check(r.close() == 0, "brv-host ends cleanly")


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    root = tempfile.mkdtemp(prefix="brv-vsftpd-root-")
    try:
        with relay_lan.Lan() as lan:
            with ftp_servers.start("vsftpd", root, relay_lan.DEVICE, 21, passive_port=PASSIVE_PORT,
                                   prefix=lan.cmd([])) as vs:
                run(vs)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
