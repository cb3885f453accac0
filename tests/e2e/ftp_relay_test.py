#!/usr/bin/python3
"""FTP devices reached through an agent's relay in a remote-user session, end
to end, in a network namespace of its own: two ZZ:FTP agents in brv.txt, one
for vsftpd on 127.0.0.21 (known to the remote side as 127.0.0.22), one for
pyftpdlib on 127.0.0.23 that writes the masquerade address 127.0.0.99 into
its 227 lines (known as 127.0.0.24). The test central server approves them
and plays the remote user's client: a session per agent, local ports whose
connections become relays to port 21, the data-port requests and server
connections of FTP data. Python's ftplib, curl and lftp at the server's side
fetch and store files.
Shown: passive transfers (the client sees the external address, the
appliance asks for the data port), active ones with PORT and EPRT (vsftpd
with port_promiscuous=NO takes only the appliance's address, and the client
binds another one, so only a rewritten line works), each file SHA-256-exact
both ways; an EPSV answer arrives byte-identical; an FTP relay reaches port
21 and the announced data ports only; the one-shot data listener refuses a
foreign peer and still serves the device afterwards; PORT numbers out of
range reach the device unchanged; a client of protocol version 3 gets no
data-port request. The set-up (certificates, server,
brv-host with Protocol 1) is that of link_session_test."""
import ftplib
import hashlib
import io
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
import ftp_servers  # noqa: E402  (tests/peers, on the path through base)
from central import keepalive  # noqa: E402
from central.relays import RelaySession, wait_until  # noqa: E402

t = base.t
SIZE = 1 << 20
VSFTPD, VSFTPD_EXT = "127.0.0.21", "127.0.0.22"
PYFTPD, PYFTPD_EXT, PYFTPD_NAT = "127.0.0.23", "127.0.0.24", "127.0.0.99"
CLIENT = "127.0.0.7"        # where active clients listen for data
FOREIGN = "127.0.0.99"      # a peer that is not the device


def sha(data):
    return hashlib.sha256(data).hexdigest() if data is not None else None


def uploaded(server, name):
    try:
        return server.uploaded(name)
    except OSError:
        return None


class Run:
    def __init__(self):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "openssl",
                                   *base.LEAF).__enter__()
        self.dir = tempfile.mkdtemp(prefix="brv-ftp-relay-")
        with open(os.path.join(self.dir, "brv.txt"), "w") as f:
            f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
            f.write('Agent1=agent=ZZ:FTP name=Vs sn="#V" cfg="%s %s"\n' % (VSFTPD, VSFTPD_EXT))
            f.write('Agent2=agent=ZZ:FTP name=Py sn="#P" cfg="%s %s"\n' % (PYFTPD, PYFTPD_EXT))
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


def attach(r, sess, name, mark):
    """The module of the agent whose name begins with name, once it attached
    (its first probe found the device: a tick or two; the wait is a hang
    guard far above that)."""
    e = r.srv.recorder.wait_for(
        lambda e: e["event"] == "link" and e["step"] == "slave-connect"
        and str(e.get("appliance_name", "")).startswith(name + " "), 90, mark)
    if e is None:
        return None
    keepalive.domain_notice(sess, 9, module=e["module"])
    return e["module"]


# --- clients ---------------------------------------------------------------------------

def ftplib_client(port, passive, source):
    f = ftplib.FTP(timeout=60, source_address=source)
    # The data connection goes where the 227 line says (the external address
    # that the remote user's client listens on), not to the control peer.
    f.trust_server_pasv_ipv4_address = True
    f.connect("127.0.0.1", port)
    f.login()
    f.set_pasv(passive)
    return f


def ftplib_get(port, name, passive=True, source=None):
    f = ftplib_client(port, passive, source)
    b = io.BytesIO()
    f.retrbinary("RETR " + name, b.write)
    f.quit()
    return b.getvalue()


def ftplib_put(port, name, data, passive=True, source=None):
    f = ftplib_client(port, passive, source)
    f.storbinary("STOR incoming/" + name, io.BytesIO(data))
    f.quit()


def curl(args, timeout=120):
    # --no-ftp-skip-pasv-ip: the data connection goes where the 227 line says.
    r = subprocess.run(["curl", "-s", "-S", "--fail", "--max-time", "90", "--no-ftp-skip-pasv-ip"] + args,
                       capture_output=True, timeout=timeout)
    if r.returncode != 0:
        print("  curl %s: %d %s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")[-400:]))
    return r.stdout if r.returncode == 0 else None


def lftp(host, port, commands, timeout=120):
    r = subprocess.run(["lftp", "-e", "set net:max-retries 1; set net:timeout 30; "
                        "open -p %d -u anonymous,x %s; %s; bye" % (port, host, commands)],
                       capture_output=True, timeout=timeout)
    if r.returncode != 0:
        print("  lftp %s: %d %s" % (commands, r.returncode, r.stderr.decode(errors="replace")[-300:]))
    return r.returncode == 0


class Control:
    """A raw FTP control connection: lines as they arrive."""

    def __init__(self, port, address="127.0.0.1"):
        self.s = socket.create_connection((address, port), timeout=30)
        self.f = self.s.makefile("rb")
        self.reply()
        self.cmd("USER anonymous")
        self.cmd("PASS x")

    def reply(self):
        line = self.f.readline()
        while line[3:4] == b"-":
            line = self.f.readline()
        return line

    def cmd(self, text):
        self.s.sendall(text.encode() + b"\r\n")
        return self.reply()

    def close(self):
        self.f.close()
        self.s.close()


def served_port_lines(server):
    """The PORT commands vsftpd received, in order."""
    return re.findall(r'"(PORT [^"]*)"', server.log_text())


# --- the checks --------------------------------------------------------------------------

def transfers(label, port, server, blob, rs, relay, active):
    data_ports, connects, ext = rs.data_ports, rs.server_connects, relay["remote"]
    # lftp takes a 227 address other than its control peer's for a mistake
    # and connects to the peer instead: it reaches the device through the
    # external address, as a remote user's client shows it.
    ext_port = rs.forward(relay, relay["device"], 21, address=ext)
    want = sha(blob)
    before = len(data_ports)
    c = Control(port)
    pasv = c.cmd("PASV").decode()
    c.close()
    t.check(re.search(r"\(%s,\d+,\d+\)" % ext.replace(".", ","), pasv) is not None,
            "%s: the client sees the external address in 227: %r" % (label, pasv))
    wait_until(lambda: len(data_ports) > before, 60)
    t.check(len(data_ports) > before and data_ports[-1][1] == server.passive_port,
            "%s: the appliance asks the client for data port %d: %s"
            % (label, server.passive_port, data_ports[before:]))

    got = ftplib_get(port, "blob.bin")
    t.check(sha(got) == want, "%s: ftplib passive RETR, SHA-256 exact (%d bytes)" % (label, len(got)))
    ftplib_put(port, "ftplib-pasv.bin", blob)
    t.check(sha(uploaded(server, "ftplib-pasv.bin")) == want, "%s: ftplib passive STOR exact" % label)
    got = curl(["--disable-epsv", "ftp://127.0.0.1:%d/blob.bin" % port])
    t.check(got is not None and sha(got) == want, "%s: curl passive exact" % label)
    src = os.path.join(server.dir, "..", os.path.basename(server.dir) + "-up.bin")
    with open(src, "wb") as f:
        f.write(blob)
    curl(["--disable-epsv", "-T", src, "ftp://127.0.0.1:%d/incoming/curl-pasv.bin" % port])
    t.check(sha(uploaded(server, "curl-pasv.bin")) == want, "%s: curl passive upload exact" % label)
    out = tempfile.mkdtemp(prefix="brv-lftp-")
    ok = lftp(ext, ext_port, "set ftp:prefer-epsv no; set ftp:passive-mode yes; get blob.bin -o %s/blob.bin; "
                    "put %s -o incoming/lftp-pasv.bin" % (out, src))
    got = open(os.path.join(out, "blob.bin"), "rb").read() if ok else b""
    t.check(ok and sha(got) == want and sha(uploaded(server, "lftp-pasv.bin")) == want,
            "%s: lftp passive get and put exact" % label)

    # Active: the clients listen on CLIENT, which is not the address the
    # device sees the control connection come from.
    if not active:
        os.unlink(src)
        shutil.rmtree(out, ignore_errors=True)
        return
    before = len(connects)
    got = ftplib_get(port, "blob.bin", passive=False, source=(CLIENT, 0))
    t.check(sha(got) == want, "%s: ftplib active (PORT) RETR exact" % label)
    ftplib_put(port, "ftplib-port.bin", blob, passive=False, source=(CLIENT, 0))
    t.check(sha(uploaded(server, "ftplib-port.bin")) == want, "%s: ftplib active STOR exact" % label)
    got = curl(["--ftp-port", CLIENT, "--disable-eprt", "ftp://127.0.0.1:%d/blob.bin" % port])
    t.check(got is not None and sha(got) == want, "%s: curl PORT exact" % label)
    got = curl(["--ftp-port", CLIENT, "ftp://127.0.0.1:%d/blob.bin" % port])
    t.check(got is not None and sha(got) == want, "%s: curl EPRT exact" % label)
    curl(["--ftp-port", CLIENT, "-T", src, "ftp://127.0.0.1:%d/incoming/curl-eprt.bin" % port])
    t.check(sha(uploaded(server, "curl-eprt.bin")) == want, "%s: curl EPRT upload exact" % label)
    ok = lftp("127.0.0.1", port, "set net:socket-bind-ipv4 %s; set ftp:passive-mode no; get blob.bin -o %s/active.bin; "
                    "put %s -o incoming/lftp-port.bin" % (CLIENT, out, src))
    got = open(os.path.join(out, "active.bin"), "rb").read() if ok else b""
    t.check(ok and sha(got) == want and sha(uploaded(server, "lftp-port.bin")) == want,
            "%s: lftp active get and put exact" % label)
    t.check(len(connects) - before >= 7 and all(c[2] is not None and c[2][0] == "0.0.0.0" for c in connects),
            "%s: every active data connection came as a server connection: %d" % (label, len(connects) - before))
    lines = served_port_lines(server)
    t.check(lines and all(line.startswith("PORT 127,0,0,1,") for line in lines),
            "%s: the device saw only the appliance's address in PORT: %s" % (label, lines[-3:]))
    log = server.log_text()
    t.check("EPRT |1|127.0.0.1|" in log and "EPRT |1|%s|" % CLIENT not in log,
            "%s: the device saw the appliance's address in EPRT" % label)
    os.unlink(src)
    shutil.rmtree(out, ignore_errors=True)


def safe_forms(rs, relay, port, server, blob):
    # EPSV is not rewritten: the answer is the device's own, byte for byte.
    direct = Control(21, VSFTPD)
    want = direct.cmd("EPSV")
    direct.close()
    c = Control(port)
    got = c.cmd("EPSV")
    c.close()
    t.check(got == want and got.startswith(b"229 "), "EPSV answered byte-identical: %r / %r" % (got, want))

    # Only port 21 and announced data ports: a port of the device that
    # listens but was never announced is refused.
    service = socket.socket()
    service.bind((VSFTPD, 0))
    service.listen(4)
    refused = rs.stats["refused"]
    other = rs.forward(relay, VSFTPD, service.getsockname()[1])
    s = socket.create_connection(("127.0.0.1", other), timeout=30)
    s.settimeout(30)
    try:
        end = s.recv(16)
    except OSError:
        end = b""
    s.close()
    service.close()
    t.check(end == b"" and rs.stats["refused"] == refused + 1,
            "a port neither 21 nor announced is refused: %s" % rs.stats)

    # PORT numbers out of range reach the device unchanged.
    c = Control(port)
    answer = c.cmd("PORT 127,0,0,7,300,1")
    c.close()
    wait_until(lambda: "PORT 127,0,0,7,300,1" in served_port_lines(server), 30)
    t.check("PORT 127,0,0,7,300,1" in served_port_lines(server) and answer.startswith(b"500"),
            "an out-of-range PORT passes unchanged: %r" % answer)

    # The one-shot listener: a foreign peer is refused and does not use it up.
    data = socket.socket()
    data.bind((CLIENT, 0))
    data.listen(1)
    data.settimeout(60)
    p = data.getsockname()[1]
    c = Control(port)
    t.check(c.cmd("TYPE I").startswith(b"200"), "TYPE I")
    seen = len(served_port_lines(server))
    ok = c.cmd("PORT %s,%d,%d" % (CLIENT.replace(".", ","), p >> 8, p & 255))
    wait_until(lambda: len(served_port_lines(server)) > seen, 30)
    line = served_port_lines(server)[-1]
    n = [int(x) for x in line[5:].split(",")]
    listener = n[4] * 256 + n[5]
    t.check(ok.startswith(b"200") and n[:4] == [127, 0, 0, 1], "PORT rewritten: %s" % line)
    intruder = socket.socket()
    intruder.bind((FOREIGN, 0))
    intruder.settimeout(30)
    intruder.connect(("127.0.0.1", listener))
    try:
        end = intruder.recv(16)
    except OSError:
        end = b""
    intruder.close()
    t.check(end == b"", "the foreign peer's connection is closed")
    c.s.sendall(b"RETR blob.bin\r\n")
    conn, _ = data.accept()
    got = bytearray()
    conn.settimeout(60)
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        got += chunk
    conn.close()
    data.close()
    t.check(sha(bytes(got)) == sha(blob), "after the intruder the device still gets the listener: %d bytes" % len(got))
    c.close()


def run():
    root = tempfile.mkdtemp(prefix="brv-ftp-files-")
    blob = os.urandom(SIZE)
    with open(os.path.join(root, "blob.bin"), "wb") as f:
        f.write(blob)
    vs = ftp_servers.start("vsftpd", root, VSFTPD, 21, passive_port=50000)
    py = ftp_servers.start("pyftpdlib", root, PYFTPD, 21, passive_port=50001, nat_address=PYFTPD_NAT)
    r = Run()
    sessions = []
    try:
        op = r.srv.wait_step("operational", 90)
        if not t.check(op is not None, "operational"):
            return
        sess = r.srv.session(op["conn"])
        mark = r.srv.mark()
        keepalive.domain_notice(sess, 9)
        modules = {}
        for name in ("Vs", "Py"):
            modules[name] = attach(r, sess, name, mark)
        if not t.check(None not in modules.values(), "both agents attach: %s" % modules):
            return
        t.check(r.h.wait_for(r"Agent Py: Approved by Corrano Administrator", 30, stream="err") is not None,
                "the agents are approved")
        vs_rs = RelaySession(sess, modules["Vs"], index=0, connect_host=CLIENT).open()
        py_rs = RelaySession(sess, modules["Py"], index=1, connect_host=CLIENT).open()
        sessions = [vs_rs, py_rs]
        vs_relay = next((d for d in vs_rs.relays if d["device"] == VSFTPD), None)
        py_relay = next((d for d in py_rs.relays if d["device"] == PYFTPD), None)
        if not t.check(vs_relay is not None and py_relay is not None,
                       "each session lists its FTP relay: %s %s" % (vs_rs.relays, py_rs.relays)):
            return
        t.check(vs_relay["remote"] == VSFTPD_EXT, "the relay's external address: %s" % vs_relay)

        # The data port is closed to the remote user until the device announces it.
        early = vs_rs.forward(vs_relay, VSFTPD, 50000)
        s = socket.create_connection(("127.0.0.1", early), timeout=30)
        s.settimeout(30)
        try:
            s.recv(16)
        except OSError:
            pass
        s.close()
        t.check(wait_until(lambda: vs_rs.stats["refused"] == 1, 60),
                "port 50000 before any 227 is refused: %s" % vs_rs.stats)

        vs_port = vs_rs.forward(vs_relay, VSFTPD, 21)
        transfers("vsftpd", vs_port, vs, blob, vs_rs, vs_relay, True)
        py_port = py_rs.forward(py_relay, PYFTPD, 21)
        transfers("pyftpdlib", py_port, py, blob, py_rs, py_relay, False)
        safe_forms(vs_rs, vs_relay, vs_port, vs, blob)

        # A client of protocol version 3 gets the rewritten 227 line but no
        # data-port request, which it would not understand.
        old = RelaySession(sess, modules["Vs"], index=2, version=3).open()
        sessions.append(old)
        old_relay = next((d for d in old.relays if d["device"] == VSFTPD), None)
        if t.check(old_relay is not None and old_relay["ranges"] == [], "version 3: the relay, without ranges: %s"
                   % old_relay):
            c = Control(old.forward(old_relay, VSFTPD, 21))
            pasv = c.cmd("PASV").decode()
            c.close()
            t.check("(127,0,0,22,195,80)" in pasv and old.data_ports == [],
                    "version 3: 227 rewritten, no data-port request: %r %s" % (pasv, old.data_ports))
        t.check(wait_until(lambda: all(rs.open_relays() == 0 for rs in sessions), 60),
                "every relay closed at the end: %s" % [rs.open_relays() for rs in sessions])
    finally:
        for rs in sessions:
            rs.close()
        t.check(r.close() == 0, "brv-host ends cleanly")
        vs.stop()
        py.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    run()
    shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
