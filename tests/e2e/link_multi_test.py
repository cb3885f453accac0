#!/usr/bin/python3
"""Multi-connect of brv-host against the test central server, in a network
namespace of its own, with the default Protocol 0 and only Server and Domain
set (the path a new user takes): which port wins with which listeners closed
or silent, the order and pacing of the attempts, the port-80 upgrade (the
exact request, the answer in three pieces, a wrong answer), tinyproxy as a
real web proxy (the proxied order, "via proxy", tinyproxy's own log of the
CONNECT, its 403), a scripted proxy's replies in pieces, chunked, with too
many header lines, sync status 2 under Protocol 0, and the path when every
attempt fails.

The server black-holes connections from chosen peer addresses: direct
attempts come from 127.0.0.1, tinyproxy's outgoing connections are bound to
127.0.0.5, so a test can leave only the proxied route open."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

sys.path.insert(0, os.path.join(brvhost.SOURCE, "tests", "peers"))
from central import LinkServer, Script, read_name_mask  # noqa: E402
from central.certs import Ca  # noqa: E402
from central.upgrade import UPGRADE_ANSWER, Front  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()

SERVER = "127.0.0.2"
PROXY = "127.0.0.5"
PROXY_PORT = 8888
PORTS = (443, 80, 11444)
MASK = read_name_mask(brvhost.SOURCE)
UPGRADE_REQUEST = (b"OPTIONS * HTTP/1.1\r\nHost: corrano\r\nUpgrade: TLS/1.0\r\n"
                   b"Connection: Upgrade\r\n\r\n")
CERTS = tempfile.mkdtemp(prefix="brv-multi-certs-")
CA = Ca(CERTS)
LEAF = CA.leaf("leaf", 0x5000)


class Run:
    """One server on 443, 80 and 11444 and one brv-host with Protocol 0."""

    def __init__(self, closed=(), front=None, extra="", backend="openssl", tls=None):
        self.srv = LinkServer([(SERVER, p) for p in PORTS], Script(MASK), backend, *LEAF,
                              closed=closed, **(tls or {}))
        self.srv.front = front or Front()
        self.srv.__enter__()
        d = tempfile.mkdtemp(prefix="brv-multi-")
        with open(os.path.join(d, "brv.txt"), "w") as f:
            f.write("Server=%s\nDomain=plant\n%s" % (SERVER, extra))
        with open(os.path.join(d, ".serial"), "w") as f:
            f.write("ABCDEF123456\n" + "S" * 64 + "\n")
        self.h = brvhost.Host(directory=d, args=["-d", "102", "-c", CA.pem], configured=False)

    def log(self, pattern, timeout=30, start=0):
        return self.h.wait_for(pattern, timeout=timeout, stream="err", start=start)

    def tries(self):
        return [line.split("Trying ", 1)[1] for line in self.h.err if "Trying " in line]

    def events(self, event):
        return self.srv.recorder.select(lambda e: e["event"] == event)

    def close(self):
        rc = self.h.finish()
        if rc != 0:
            print("brv-host ended with %s; its last lines:" % rc)
            for line in self.h.err[-30:]:
                print("  | " + line)
        self.srv.__exit__()
        self.h.cleanup()
        return rc


def won(r, row, port, via_proxy=False, timeout=40):
    """The winner's log lines and the server's operational link."""
    what = "row %d" % row
    line = r.log(r"Connected to Corrano %s\S* \S+ via LAN \(%d\)" % ("via proxy" if via_proxy else "",
                                                                       row), timeout)
    if not t.check(line is not None, "%s: the winner's line %s" % (what, line)):
        print("\n".join(r.h.err[-80:]))
    if line is not None:
        t.check(("via proxy" in line) == via_proxy, "%s: 'via proxy' %s in %r" % (what, via_proxy, line))
    conn = r.log(r"Conn: A=%d:%s:%d P=%d:" % (row, SERVER, port, 1 if via_proxy else 0), 5)
    t.check(conn is not None, "%s: Conn line with server port %d" % (what, port))
    op = r.srv.wait_step("operational", timeout)
    t.check(op is not None, "%s: operational at the server" % what)
    return op


def new_user_path():
    """Only Server and Domain: all ports answer, 443 wins at once and the
    link is operational; the other attempts are gone."""
    r = Run()
    try:
        op = won(r, 2, 443)
        if op is not None:
            accept = r.srv.recorder.select(lambda e: e["event"] == "accept" and e["conn"] == op["conn"])
            t.check(accept and accept[0]["port"] == 443, "new user: the session is on 443 %s" % accept)
        t.check(r.log(r"Corrano Connected", 20) is not None, "new user: 'Corrano Connected'")
    finally:
        t.check(r.close() == 0, "new user: clean stop")


def upgrade_wins():
    """443 closed (and 11444, so that a slow machine cannot let it overtake):
    the port-80 attempt sends the exact upgrade request, takes the answer in
    three pieces and wins with row 3."""
    r = Run(closed=(443, 11444), front=Front(pieces=3, gap=0.2))
    try:
        won(r, 3, 80)
        ups = r.events("upgrade")
        t.check(ups and bytes.fromhex(ups[0]["request"]) == UPGRADE_REQUEST,
                "upgrade: exact request bytes %s" % (ups[:1],))
        tries = r.tries()
        t.check(tries[:2] == ["HQ via %s:443" % SERVER, "HQ via %s:80" % SERVER],
                "upgrade: tried 443 then 80: %s" % tries)
    finally:
        t.check(r.close() == 0, "upgrade: clean stop")


def wrong_upgrade_answer():
    """A wrong byte in the answer ends the port-80 attempt with the warning;
    the configured port still wins."""
    bad = bytearray(UPGRADE_ANSWER)
    bad[9] = ord("2")
    r = Run(closed=(443,), front=Front(answer=bytes(bad)))
    try:
        t.check(r.log(r"HTTP upgrade failed! Remote server is most likely not a Corrano", 30) is not None,
                "wrong upgrade answer: warning")
        won(r, 1, 11444)
    finally:
        t.check(r.close() == 0, "wrong upgrade answer: clean stop")


def pacing_and_drop():
    """443 and 80 accept but stay silent for 8 s: the attempts start about a
    second apart in the order 443, 80, 11444; 11444 wins; the silent
    connections are found closed by the appliance once the server reads
    them again."""
    r = Run()
    r.srv.server.delay_port(443, 8)
    r.srv.server.delay_port(80, 8)
    try:
        won(r, 1, 11444)
        accepts = [e for e in r.events("accept") if e["peer"].startswith("127.0.0.1:")]
        ports = [e["port"] for e in accepts[:3]]
        t.check(ports == [443, 80, 11444], "pacing: accept order %s" % ports)
        if len(accepts) >= 3:
            gaps = [accepts[i + 1]["time"] - accepts[i]["time"] for i in range(2)]
            t.check(all(0.5 <= g <= 15 for g in gaps), "pacing: about a second apart %s" % gaps)
            silent = {accepts[0]["conn"], accepts[1]["conn"]}
            end = time.monotonic() + 30
            while time.monotonic() < end and len(closed_conns(r) & silent) < 2:
                time.sleep(0.1)
            t.check(closed_conns(r) & silent == silent, "pacing: silent attempts dropped after the win")
    finally:
        t.check(r.close() == 0, "pacing: clean stop")


def closed_conns(r):
    return {e["conn"] for e in r.events("close")}


class TinyProxy:
    """tinyproxy from Debian on PROXY:PROXY_PORT with its own config and log,
    its outgoing connections bound to PROXY."""

    def __init__(self, connect_ports=(443, 80, 11444), basic=None):
        self.dir = tempfile.mkdtemp(prefix="brv-tinyproxy-")
        os.chmod(self.dir, 0o777)
        self.log = os.path.join(self.dir, "tp.log")
        conf = os.path.join(self.dir, "tp.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen %s\nBind %s\nAllow 127.0.0.0/8\nLogLevel Info\n"
                    "LogFile \"%s\"\nPidFile \"%s/tp.pid\"\nTimeout 60\nMaxClients 20\n"
                    % (PROXY_PORT, PROXY, PROXY, self.log, self.dir))
            for p in connect_ports:
                f.write("ConnectPort %d\n" % p)
            if basic:
                f.write("BasicAuth %s %s\n" % basic)
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while time.monotonic() < end and not brvhost_port_open(PROXY, PROXY_PORT):
            time.sleep(0.05)

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def brvhost_port_open(host, port):
    import socket
    s = socket.socket()
    s.settimeout(0.5)
    try:
        s.connect((host, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def proxied_order():
    """'+proxy' and every connection black-holed: the attempts go 443, 443
    via the proxy, 80, 80 via the proxy, 11444, and tinyproxy logs both
    CONNECTs."""
    tp = TinyProxy()
    r = Run(front=Front(blackhole=("127.0.0.1", PROXY)),
            extra="ProxyAddress=+%s:%d\n" % (PROXY, PROXY_PORT))
    try:
        want = ["HQ via %s:443" % SERVER, "HQ via %s:%d" % (PROXY, PROXY_PORT),
                "HQ via %s:80" % SERVER, "HQ via %s:%d" % (PROXY, PROXY_PORT),
                "HQ via %s:11444" % SERVER]
        end = time.monotonic() + 30
        while time.monotonic() < end and len(r.tries()) < 5:
            time.sleep(0.1)
        t.check(r.tries()[:5] == want, "proxied order: %s" % r.tries())
        end = time.monotonic() + 10
        while time.monotonic() < end and r.srv.recorder.select(lambda e: e["event"] == "blackhole"
                                                                and e["peer"].startswith(PROXY)) == []:
            time.sleep(0.1)
        for port in (443, 80):
            hit = [e for e in r.events("blackhole") if e["peer"].startswith(PROXY + ":") and e["port"] == port]
            t.check(hit, "proxied order: tinyproxy reached %d" % port)
        log = tp.text()
        t.check("CONNECT %s:443" % SERVER in log and "CONNECT %s:80" % SERVER in log,
                "proxied order: tinyproxy's log has both CONNECT lines")
    finally:
        t.check(r.close() == 0, "proxied order: clean stop")
        tp.stop()


def proxied_win():
    """Direct connections black-holed: the attempt through tinyproxy to 443
    wins (row 4) with "via proxy"."""
    tp = TinyProxy()
    r = Run(front=Front(blackhole=("127.0.0.1",)),
            extra="ProxyAddress=+%s:%d\n" % (PROXY, PROXY_PORT))
    try:
        won(r, 4, 443, via_proxy=True)
        t.check(r.log(r"Connected to %s via proxy %s:%d \(TLS via WEBPROXY\)"
                      % (SERVER, PROXY, PROXY_PORT), 5) is not None, "proxied win: proxy line")
        t.check("CONNECT %s:443" % SERVER in tp.text(), "proxied win: tinyproxy logged the CONNECT")
    finally:
        t.check(r.close() == 0, "proxied win: clean stop")
        tp.stop()


def protocol_4_through_tinyproxy():
    """Protocol 4 (no multi-connect): the one connection goes through
    tinyproxy and becomes operational."""
    tp = TinyProxy()
    r = Run(extra="Protocol=4\nProxyAddress=%s:%d\n" % (PROXY, PROXY_PORT))
    try:
        t.check(r.log(r"Connected to %s via proxy %s:%d \(TLS via WEBPROXY\)"
                      % (SERVER, PROXY, PROXY_PORT), 30) is not None, "Protocol 4: proxy line")
        t.check(r.srv.wait_step("operational", 30) is not None, "Protocol 4: operational")
        t.check(not r.tries(), "Protocol 4: no multi-connect attempts")
    finally:
        t.check(r.close() == 0, "Protocol 4: clean stop")
        tp.stop()


def proxy_basic_auth():
    """tinyproxy asking for Basic: the attempt through it answers the 407
    (on the same or a new connection, as tinyproxy keeps it or not) and
    wins; the local web UI answers meanwhile."""
    tp = TinyProxy(basic=("user", "secret"))
    r = Run(front=Front(blackhole=("127.0.0.1",)),
            extra="ProxyAddress=+%s:%d\nProxyUser=user\nProxyPass=secret\n" % (PROXY, PROXY_PORT))
    try:
        t.check(r.log(r"Proxy response\(2\) => 407", 30) is not None, "Basic: the 407")
        answered = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10",
                                   "http://127.0.0.1:11444/"], capture_output=True, text=True).stdout
        t.check(answered == "200", "Basic: the local web UI answers meanwhile (%s)" % answered)
        won(r, 4, 443, via_proxy=True)
        t.check(r.log(r"Proxy Auth\(8\): Basic$", 5) is not None, "Basic: the scheme logged, not the value")
        t.check(not any("c2VjcmV0" in l or "dXNlcjpzZWNyZXQ" in l for l in r.h.err),
                "Basic: the value is never logged")
    finally:
        t.check(r.close() == 0, "Basic: clean stop")
        tp.stop()


def proxy_refuses_443():
    """tinyproxy without ConnectPort 443 answers 403: "Rejected by proxy,
    reason: 403"; the attempt through it to port 80 (row 5) wins."""
    tp = TinyProxy(connect_ports=(80,))
    r = Run(front=Front(blackhole=("127.0.0.1",)),
            extra="ProxyAddress=+%s:%d\n" % (PROXY, PROXY_PORT))
    try:
        t.check(r.log(r"Rejected by proxy, reason: 403", 30) is not None, "403: rejected line")
        won(r, 5, 80, via_proxy=True)
    finally:
        t.check(r.close() == 0, "403: clean stop")
        tp.stop()


def sync2_with_auto():
    """TLS 1.0 and the own record format with Protocol 0: a key handed over
    by sync 1 is used for that link but not stored, so after the server's
    reconnect request a sync 2 (use the stored key) finds none and the
    appliance closes that link; multi-connect starts again and a plain sync
    makes the next link operational, messages going both ways."""
    r = Run(backend="own", tls={"version": 0x0301})
    r.srv.script.sync_status = [1]
    try:
        op = r.srv.wait_step("operational", 40)
        if not t.check(op is not None, "sync 2: first link operational"):
            return
        t.check(r.srv.wait_step("key-ack", 10, conn=op["conn"]) is not None, "sync 2: key ack")
        r.srv.script.sync_status = [2]
        mark = r.srv.mark()
        r.srv.session(op["conn"]).reconnect()
        second = r.srv.wait_step("sync", 60, mark)
        if not t.check(second is not None, "sync 2: the next link reached sync"):
            return
        gone = r.srv.wait_step("closed", 20, mark, conn=second["conn"])
        t.check(gone is not None, "sync 2: the appliance closed that link")
        r.srv.script.sync_status = [0]
        mark = r.srv.mark()
        lines = len(r.h.err)
        op3 = r.srv.wait_step("operational", 90, mark)
        if not t.check(op3 is not None, "sync 2: the link after it is operational"):
            return
        t.check(r.log(r"Trying HQ via %s:443" % SERVER, 5, start=lines) is not None,
                "sync 2: the new link came through multi-connect")
        m = r.srv.mark()
        r.srv.session(op3["conn"]).ping(flags=1)
        t.check(r.srv.wait_step("ping", 10, m, flags=0, conn=op3["conn"]) is not None,
                "sync 2: ping echoed on the new link")
    finally:
        t.check(r.close() == 0, "sync 2: clean stop")


FAKE = "127.0.0.6"
FAKE_PORT = 3128


class FakeProxy:
    """tests/peers/fake_proxy.py on FAKE:FAKE_PORT playing a script."""

    def __init__(self, script):
        import json
        self.dir = tempfile.mkdtemp(prefix="brv-fakeproxy-")
        self.log = os.path.join(self.dir, "requests.log")
        path = os.path.join(self.dir, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(brvhost.SOURCE, "tests", "peers",
                                                                       "fake_proxy.py"),
                                      FAKE, str(FAKE_PORT), path, self.log])
        end = time.monotonic() + 10
        while time.monotonic() < end and not brvhost_port_open(FAKE, FAKE_PORT):
            time.sleep(0.05)

    def requests(self):
        import json
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def fake_proxy_replies():
    """Replies of the scripted proxy through which the only open route goes:
    a 407 in pieces and a chunked 407 in pieces are read whole (no scheme
    offered that the appliance knows, so "Proxy authentication required"),
    33 header lines are a bad proxy response, and a 200 cut in pieces and led
    by the end of an old chunked body opens the tunnel that wins (row 4)."""
    many = "HTTP/1.1 407 Proxy Authentication Required\r\n" + \
        "".join("X-Line-%d: v\r\n" % i for i in range(33)) + "\r\n"
    cases = [
        ("split 407", {"pieces": ["HTTP/1.1 40", "7 Proxy Authentication Required\r\nProxy-Authen",
                                  "ticate: Kerberos\r\nContent-Length: 5\r\n\r", "\nab", "cde"],
                       "gap": 0.3, "then": "hold"}, "Proxy authentication required"),
        ("chunked 407", {"pieces": ["HTTP/1.1 407 x\r\nTransfer-Encoding: chunked\r\n"
                                    "Proxy-Authenticate: Kerberos\r\n\r\n4\r\nab",
                                    "cd\r\n10\r\n0123456789abcdef\r\n", "0\r\n\r\n"],
                         "gap": 0.3, "then": "hold"}, "Proxy authentication required"),
        ("33 header lines", {"pieces": [many], "then": "hold"}, "Bad proxy response"),
    ]
    for name, script, line in cases:
        fp = FakeProxy([script])
        r = Run(front=Front(blackhole=("127.0.0.1",)),
                extra="ProxyAddress=+%s:%d\n" % (FAKE, FAKE_PORT))
        try:
            t.check(r.log(line, 30) is not None, "fake proxy %s: %r" % (name, line))
            t.check(r.log("Bad proxy response", 1) is None or line == "Bad proxy response",
                    "fake proxy %s: read whole, not a bad response" % name)
            reqs = fp.requests()
            t.check(reqs and reqs[0]["request"].startswith("CONNECT %s:443 HTTP/1.0\r\n" % SERVER),
                    "fake proxy %s: CONNECT request %s" % (name, reqs[:1]))
        finally:
            t.check(r.close() == 0, "fake proxy %s: clean stop" % name)
            fp.stop()
    fp = FakeProxy([{"pieces": ["0\r\n\r\nHTTP/1.1 2", "00 Connection established\r", "\n\r\n"],
                     "gap": 0.2, "then": "tunnel"}])
    r = Run(front=Front(blackhole=("127.0.0.1",)),
            extra="ProxyAddress=+%s:%d\n" % (FAKE, FAKE_PORT))
    try:
        won(r, 4, 443, via_proxy=True)
    finally:
        t.check(r.close() == 0, "fake proxy tunnel: clean stop")
        fp.stop()


def reconnect_after_closing_407():
    """The scripted proxy answers a CONNECT without credentials with a Basic
    407 that closes the connection: the attempt connects to the proxy again,
    sends the CONNECT with the Basic value on the new connection, and that
    tunnel wins (port 80 is closed, so only 443 through the proxy can); the
    answer with credentials is held back for three seconds, and the local web
    UI answers meanwhile."""
    fp = FakeProxy([
        {"pieces": ["HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                    "realm=\"p\"\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"],
         "then": "close",
         "authorized": {"pieces": ["", "HTTP/1.1 200 Connection established\r\n\r\n"],
                        "gap": 3.0, "then": "tunnel"}}])
    r = Run(closed=(80,), front=Front(blackhole=("127.0.0.1",)),
            extra="ProxyAddress=+%s:%d\nProxyUser=user\nProxyPass=secret\n" % (FAKE, FAKE_PORT))
    try:
        def to_443():
            return [x for x in fp.requests() if x["request"].startswith("CONNECT %s:443 " % SERVER)]
        end = time.monotonic() + 30
        while time.monotonic() < end and len(to_443()) < 2:
            time.sleep(0.1)
        reqs = to_443()
        answered = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "2",
                                   "http://127.0.0.1:11444/"], capture_output=True, text=True).stdout
        t.check(answered == "200", "closing 407: the local web UI answers while the proxy holds back "
                "its second answer (%s)" % answered)
        t.check(len(reqs) >= 2 and reqs[0]["conn"] != reqs[1]["conn"]
                and "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=" in reqs[1]["request"]
                and "Proxy-Authorization" not in reqs[0]["request"],
                "closing 407: the CONNECT to 443 again on a new connection, with the Basic value: %s"
                % [x["request"][:60] for x in reqs[:2]])
        won(r, 4, 443, via_proxy=True)
    finally:
        t.check(r.close() == 0, "closing 407: clean stop")
        fp.stop()


def all_fail():
    """Every listener closed and no proxy: each attempt fails, "Cannot connect
    to Corrano" once they all have, and the main loop starts again later."""
    r = Run(closed=PORTS, extra="ProxyAddress=-\n")
    try:
        t.check(r.log(r"Cannot connect to Corrano", 30) is not None, "all failed: line")
        tries = r.tries()
        t.check(tries[:3] == ["HQ via %s:%d" % (SERVER, p) for p in PORTS], "all failed: tried %s" % tries)
        n = len(r.h.err)
        t.check(r.log(r"Trying HQ via %s:443" % SERVER, 60, start=n) is not None,
                "all failed: a new start after the back-off")
    finally:
        t.check(r.close() == 0, "all failed: clean stop")


if __name__ == "__main__":
    try:
        new_user_path()
        upgrade_wins()
        wrong_upgrade_answer()
        pacing_and_drop()
        if shutil.which("tinyproxy"):
            proxied_order()
            proxied_win()
            protocol_4_through_tinyproxy()
            proxy_basic_auth()
            proxy_refuses_443()
        else:
            t.check(False, "tinyproxy is installed (scripts/install-deps.sh)")
        sync2_with_auto()
        fake_proxy_replies()
        reconnect_after_closing_407()
        all_fail()
    finally:
        shutil.rmtree(CERTS, ignore_errors=True)
    t.done()
