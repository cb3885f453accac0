#!/usr/bin/python3
"""FTP from a device through an agent's server relay on port 21, in a network
namespace of its own: a subnet agent on 192.0.2.0/24 whose listener is on
the appliance's address 192.0.2.10; the device (Python's ftplib at
192.0.2.20, in a LAN namespace of its own) logs in to an FTP server at the
central server's side (pyftpdlib on 127.0.0.1), to which the test central
server's client connects each connection that the appliance offers.

The control connection of a server relay on port 21 goes through the FTP
rewriter with the device on the device side. Two relays:
- A TCP server port 21 that no ftp profile line made (ZZ:SUB): the rewriter
  opens no data listeners. Login, directory and commands are carried both
  ways; the server's 227 reaches the device with the appliance's own
  address and the server's port, where nothing listens.
- A relay of an `ftpsrv` profile line: the server's 227 names a one-shot
  data listener of the appliance, whose connection from the device is
  offered with the server's port as its local port, and the client connects
  it there. In passive mode a 2 MiB file goes up and down SHA-256-exact, and
  the directory lists.
In both, active mode cannot work: the device's PORT reaches the server with
the device's own address (a server relay has no remote address to put
there), and the server refuses a data connection to another host than its
control peer. The set-up (certificates, server, brv-host with Protocol 1)
is that of agent_channel_test."""
import hashlib
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_channel_test as channel  # noqa: E402
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
import relay_lan  # noqa: E402
import server_relay_test as srv  # noqa: E402
import ftp_servers  # noqa: E402  (tests/peers, on the path through base)
from central import keepalive  # noqa: E402
from central.server_relay import ServerRelays  # noqa: E402

t = base.t
PYTHON = "/usr/bin/python3"
PASSIVE_PORT = 50121

# The device's client: login, PWD, then PASV and PORT each with a LIST; one
# line per step, "name|answer" (the answer or the error's text).
CLIENT = r"""
import ftplib, socket, sys
host, source = sys.argv[1:3]
f = ftplib.FTP(source_address=(source, 0))
f.connect(host, 21, timeout=30)
print("welcome|" + f.getwelcome())
print("login|" + f.login())
print("pwd|" + f.pwd())
f.voidcmd("TYPE I")
answer = f.sendcmd("PASV")
print("pasv|" + answer)
try:
    socket.create_connection(ftplib.parse227(answer), timeout=10).close()
    print("pasv-data|connected")
except OSError as e:
    print("pasv-data|" + type(e).__name__)
listener = socket.socket()
listener.bind((source, 0))
listener.listen(1)
port = listener.getsockname()[1]
try:
    print("port|" + f.sendcmd("PORT %s,%d,%d" % (source.replace(".", ","), port >> 8, port & 255)))
except ftplib.Error as e:
    print("port|" + str(e))
print("quit|" + f.quit())
"""


class Run(channel.Run):
    """brv-host with one subnet agent on the LAN: agent is its brv.txt line,
    profiles the text of profiles.txt (none when None)."""

    def __init__(self, agent, profiles=None):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "openssl",
                                   *base.LEAF).__enter__()
        self.dir = tempfile.mkdtemp(prefix="brv-srvftp-")
        with open(os.path.join(self.dir, "brv.txt"), "w") as f:
            f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
            f.write(agent + "\n")
        if profiles is not None:
            with open(os.path.join(self.dir, "profiles.txt"), "w") as f:
                f.write(profiles)
        with open(os.path.join(self.dir, ".serial"), "w") as f:
            f.write("ABCDEF123456\n" + "S" * 64 + "\n")
        self.h = brvhost.Host(directory=self.dir, args=["-d", "102", "-c", base.CA.pem], configured=False)
        self.rc = None


class FtpRelays(ServerRelays):
    """Connects the control connection to the FTP server and each data
    connection to the server's port that its offer names (the port of the
    server's 227, which the appliance reports as the local port)."""

    def __init__(self, sess, module, server):
        super().__init__(sess, module=module, index=3, target=("127.0.0.1", server.port))
        self.control = server.port

    def _pair(self):
        waiting, self._waiting = self._waiting, []
        for correlator in waiting:
            local = [o[2] for o in self.offers if o[0] == correlator][0]
            self.target = ("127.0.0.1", self.control if local[1] == 21 else local[1])
            self._waiting = [correlator]
            super()._pair()
        return True


def attach(r, server):
    """The agent attached and approved, its session open with the client's
    host offered and the listener on port 21; the session's relays, or None."""
    op = r.srv.wait_step("operational", 90)
    if not t.check(op is not None, "operational"):
        return None
    sess = r.srv.session(op["conn"])
    mark = r.srv.mark()
    keepalive.domain_notice(sess, 9)
    sc = r.srv.wait_step("slave-connect", 90, mark)
    if not t.check(sc is not None, "the agent attaches: %s" % sc):
        return None
    keepalive.domain_notice(sess, 9, module=sc["module"])
    if not t.check(r.h.wait_for(r"Agent Sub: Approved by Corrano Administrator", 30, stream="err") is not None,
                   "the agent is approved"):
        return None
    relays = FtpRelays(sess, sc["module"], server).start()
    t.check(relays.open() == 0, "the session opens: %s" % relays.open_status)
    relays.offer_hosts()
    t.check(srv.wait(lambda: srv.listening(21), 30), "the appliance listens on port 21")
    return relays


# The device's client in passive mode: a file up into incoming/, back down,
# and the directory listed; prints the listing and the SHA-256 of what came
# back, then the server's answer to a PORT naming the device.
TRANSFER = r"""
import ftplib, hashlib, io, socket, sys
host, source, up = sys.argv[1:4]
f = ftplib.FTP(source_address=(source, 0))
f.connect(host, 21, timeout=60)
f.login()
with open(up, "rb") as data:
    f.storbinary("STOR incoming/up.bin", data)
back = bytearray()
f.retrbinary("RETR incoming/up.bin", back.extend)
print("|".join(sorted(f.nlst("incoming"))))
print(hashlib.sha256(back).hexdigest())
try:
    print(f.sendcmd("PORT %s,%d,%d" % (source.replace(".", ","), 200, 1)))
except ftplib.Error as e:
    print(e)
f.quit()
"""

FTP_PROFILE = "**QQ=Test\n*QQ:FTPS=FTP upload\ntype=Subnet\nsubnet=1\nproduct=3\nftpsrv=21\n"


def ftp_profile(lan, server):
    """A server relay made from an ftp profile line: passive data connections
    go through one-shot data listeners of the appliance."""
    r = Run('Agent1=agent=QQ:FTPS name=Sub sn="#S" cfg="192.0.2.0/24"', FTP_PROFILE)
    relays = None
    work = tempfile.mkdtemp(prefix="brv-srvftp-up-")
    try:
        relays = attach(r, server)
        if relays is None:
            return
        data = os.urandom(2 << 20)
        up = os.path.join(work, "up.bin")
        with open(up, "wb") as f:
            f.write(data)
        p = lan.run([PYTHON, "-c", TRANSFER, relay_lan.APPLIANCE, relay_lan.DEVICE, up], timeout=180, text=True)
        lines = p.stdout.splitlines()
        if not t.check(p.returncode == 0 and len(lines) == 3, "the device's client ran: %r %s"
                       % (p.stdout, p.stderr[-400:])):
            return
        want = hashlib.sha256(data).hexdigest()
        t.check(hashlib.sha256(server.uploaded("up.bin")).hexdigest() == want, "2 MiB up arrive exact")
        t.check(lines[1] == want, "and come back down exact")
        t.check(lines[0] == "up.bin", "the listing names the file: %r" % lines[0])
        control_offers = [o for o in relays.offers if o[2][1] == 21]
        t.check(len(control_offers) == 1 and control_offers[0][3][0] == relay_lan.DEVICE,
                "the control connection is offered from the device (the relay names no address): %s"
                % control_offers)
        data_offers = [o for o in relays.offers if o[2][1] != 21]
        t.check(len(data_offers) == 3 and all(o[2] == ("0.0.0.0", PASSIVE_PORT) and o[3][0] == relay_lan.DEVICE
                                              for o in data_offers),
                "three data connections offered, each from the device, reported on the server's port: %s"
                % data_offers)
        t.check(lines[2].startswith("501 ") and "foreign address %s:" % relay_lan.DEVICE in lines[2],
                "active mode: the device's PORT reaches the server with the device's own address, refused: %s"
                % lines[2])
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if relays is not None:
            relays.stop()
        t.check(r.close() == 0, "brv-host ends cleanly")


def plain_port(lan, server):
    """A server relay on port 21 that no ftp profile line made."""
    r = Run('Agent1=agent=ZZ:SUB name=Sub sn="#S" cfg="192.0.2.0/24 TCPS=21"')
    relays = None
    try:
        relays = attach(r, server)
        if relays is None:
            return
        p = lan.run([PYTHON, "-c", CLIENT, relay_lan.APPLIANCE, relay_lan.DEVICE], timeout=120, text=True)
        steps = dict(line.split("|", 1) for line in p.stdout.splitlines() if "|" in line)
        if not t.check(p.returncode == 0, "the device's client ran: %r %s" % (p.stdout, p.stderr[-400:])):
            return
        t.check(steps["welcome"].startswith("220 ") and steps["login"].startswith("230 ")
                and steps["pwd"] == "/" and steps["quit"].startswith("221 "),
                "the server's greeting, login, directory and goodbye reach the device: %s" % steps)
        t.check(len(relays.offers) == 1 and relays.offers[0][2] == ("0.0.0.0", 21)
                and relays.offers[0][3][0] == relay_lan.DEVICE,
                "one connection offered, from the device to port 21: %s" % relays.offers)
        t.check(steps["pasv"] == "227 Entering passive mode (192,0,2,10,%d,%d)."
                % (PASSIVE_PORT >> 8, PASSIVE_PORT & 255),
                "the 227 names the appliance's device-side address and the server's port: %s" % steps["pasv"])
        t.check(steps["pasv-data"] == "ConnectionRefusedError",
                "nothing takes a data connection there: %s" % steps["pasv-data"])
        t.check(steps["port"].startswith("501 ") and "foreign address %s:" % relay_lan.DEVICE in steps["port"],
                "the device's PORT reaches the server with the device's own address, which it refuses: %s"
                % steps["port"])
    finally:
        if relays is not None:
            relays.stop()
        t.check(r.close() == 0, "brv-host ends cleanly")


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    root = tempfile.mkdtemp(prefix="brv-srvftp-root-")
    with open(os.path.join(root, "readme.txt"), "w") as f:
        f.write("hello\n")
    try:
        with relay_lan.Lan() as lan:
            with ftp_servers.start("pyftpdlib", root, "127.0.0.1", 0, passive_port=PASSIVE_PORT) as server:
                plain_port(lan, server)
                ftp_profile(lan, server)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
