#!/usr/bin/python3
"""FTP from a device through an agent's server relay on port 21, in a network
namespace of its own: a subnet agent (ZZ:SUB on 192.0.2.0/24, TCP server
port 21) whose listener is on the appliance's address 192.0.2.10; the device
(Python's ftplib at 192.0.2.20, in a LAN namespace of its own) logs in to an
FTP server at the central server's side (pyftpdlib on 127.0.0.1), whose
control connection the test central server's client connects to it.

The control connection of a server relay on port 21 goes through the FTP
rewriter with the device on the device side. The relay is not made from an
`ftp` profile line, so the rewriter opens no data listeners: the server's
227 reaches the device with the appliance's own address and the server's
port, and the device's PORT reaches the server with the device's address.
Shown here, for passive and active mode: login, directory and commands are
carried both ways; the 227 and PORT lines are rewritten as said; and no
data connection gets through (the appliance has nothing on the 227's port,
and the server refuses a PORT naming another host than its control peer).
The set-up (certificates, server, brv-host with Protocol 1) is that of
agent_channel_test."""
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
    """brv-host with one subnet agent on the LAN whose TCP server port is 21."""

    def __init__(self):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "openssl",
                                   *base.LEAF).__enter__()
        self.dir = tempfile.mkdtemp(prefix="brv-srvftp-")
        with open(os.path.join(self.dir, "brv.txt"), "w") as f:
            f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
            f.write('Agent1=agent=ZZ:SUB name=Sub sn="#S" cfg="192.0.2.0/24 TCPS=21"\n')
        with open(os.path.join(self.dir, ".serial"), "w") as f:
            f.write("ABCDEF123456\n" + "S" * 64 + "\n")
        self.h = brvhost.Host(directory=self.dir, args=["-d", "102", "-c", base.CA.pem], configured=False)
        self.rc = None


def run(lan, server):
    r = Run()
    relays = None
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
        if not t.check(r.h.wait_for(r"Agent Sub: Approved by Corrano Administrator", 30, stream="err") is not None,
                       "the agent is approved"):
            return
        relays = ServerRelays(sess, module=sc["module"], index=3, target=("127.0.0.1", server.port)).start()
        t.check(relays.open() == 0, "the session opens: %s" % relays.open_status)
        relays.offer_hosts()
        t.check(srv.wait(lambda: srv.listening(21), 30), "the appliance listens on port 21")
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
                run(lan, server)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
