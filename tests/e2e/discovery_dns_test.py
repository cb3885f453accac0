#!/usr/bin/python3
"""Proxy auto-discovery and the DNS fallback of brv-host with the automatic
protocol, in a network namespace of its own.

Discovery: Python's http.server serves the auto-configuration script; both
of its proxies are added (the one in a comment is not) and tried without
credentials while the direct attempt hangs: the first refuses, the second
tunnels to the test central server, and the link comes up through it. A script that is not there (404)
adds no proxy. When every direct attempt fails at once (nothing listens on
the server's address), the script's proxies are still tried and the link
comes up through one of them.

DNS fallback: the server names (one written with capitals) resolve nowhere;
the first start asks the DNS-over-HTTP answer server on the test build's
service addresses (127.0.0.50-59, port 80), the next start connects through
the answer, and no second query goes out while the answer is younger than
30 minutes. With a proxy configured and the service addresses silent, the
same query goes through the proxy, also when the proxy is written
"+host:port".

The marks of ProxyAddress mean the same in every protocol mode:
"+host:port" with Protocol 4 connects through that proxy, and "-host:port"
is never dialled as a name by the DNS fallback."""
import functools
import http.server
import os
import re
import select
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

sys.path.insert(0, os.path.join(brvhost.SOURCE, "tests", "peers"))
from central import LinkServer, Script, read_name_mask  # noqa: E402
from central.certs import Ca  # noqa: E402

t = brvhost.Checks()
MASK = read_name_mask(brvhost.SOURCE)
CENTRAL = ("127.0.0.9", 443)
PAC = ("127.0.0.3", 8081)
REFUSING = ("127.0.0.5", 8888)
TUNNEL = ("127.0.0.4", 3128)
SCRIPT = """// "PROXY 10.9.9.9:1" in a comment must be ignored
function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return "DIRECT";
  return "PROXY %s:%d;PROXY %s:%d";
}
""" % (REFUSING + TUNNEL)


def serve(server):
    th = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    th.start()
    return server


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class FakeProxy:
    """A web proxy that records each CONNECT request's head; it refuses with
    503, or (tunnel) answers 200 and relays bytes to the tunnel's address."""

    def __init__(self, address, tunnel):
        self.requests = []
        self.tunnel = tunnel
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(address)
        self.sock.listen(8)
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        head = b""
        c.settimeout(10)
        try:
            while b"\r\n\r\n" not in head and len(head) < 8192:
                d = c.recv(4096)
                if not d:
                    return
                head += d
            self.requests.append(head.split(b"\r\n\r\n")[0].decode(errors="replace"))
            if not self.tunnel:
                c.sendall(b"HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
                return
            up = socket.create_connection(self.tunnel, timeout=10)
            c.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
            c.settimeout(None)
            up.settimeout(None)
            pair = {c: up, up: c}
            for _ in range(100000):
                r, _, _ = select.select(list(pair), [], [], 1)
                if self.stopped:
                    break
                for s in r:
                    d = s.recv(65536)
                    if not d:
                        return
                    pair[s].sendall(d)
        except OSError:
            pass
        finally:
            c.close()

    def stop(self):
        self.stopped = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.sock.close()


class DnsAnswers:
    """The DNS-over-HTTP answer server on 127.0.0.50-59, port 80."""

    def __init__(self, body, addresses=None):
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests.append({"line": self.requestline, "host": self.headers.get("Host"),
                                       "serial": self.headers.get("X-Serial"),
                                       "connection": self.headers.get("Connection")})
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        addresses = addresses or [("127.0.0.5%d" % i, 80) for i in range(10)]
        self.servers = [serve(http.server.ThreadingHTTPServer(a, Handler)) for a in addresses]

    def stop(self):
        for s in self.servers:
            s.shutdown()
            s.server_close()


def host(config, scale=20):
    d = tempfile.mkdtemp(prefix="brv-disc-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write(config)
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    return brvhost.Host(directory=d, args=["-d", "199", "-c", CA.pem], configured=False,
                        env={"BRV_TEST_TIME_SCALE": str(scale)})


def finish(h, what):
    rc = h.finish()
    if rc != 0:
        print("brv-host ended with %s; its last lines:" % rc)
        for line in h.err[-30:]:
            print("  | " + line)
    t.check(rc == 0, "%s: brv-host ends cleanly" % what)
    h.cleanup()


def discovery():
    pac_dir = tempfile.mkdtemp(prefix="brv-pac-")
    with open(os.path.join(pac_dir, "proxy.pac"), "w") as f:
        f.write(SCRIPT)
    pac = serve(http.server.ThreadingHTTPServer(PAC, functools.partial(Quiet, directory=pac_dir)))
    refusing, tunnel = FakeProxy(REFUSING, None), FakeProxy(TUNNEL, CENTRAL)
    srv = LinkServer([CENTRAL], Script(MASK), "openssl", *LEAF).__enter__()
    # The configured server's own address takes connections and never
    # answers, so that the direct attempt is still running when the script's
    # proxies arrive (a refused one would use up every combination at once).
    silent = socket.socket()
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    silent.bind(("127.0.0.2", 443))
    silent.listen(16)
    h = host("Server=127.0.0.2\nProtocol=0\nDomain=plant\nName=panel\n"
             "ProxyAddress=^http://%s:%d/proxy.pac\nProxyUser=user\nProxyPass=pw\n" % PAC)
    try:
        t.check(h.wait_for(r"Add proxy: 127\.0\.0\.5:8888", 30, "err") is not None,
                "discovery: the first proxy is added")
        t.check(h.wait_for(r"Add proxy: 127\.0\.0\.4:3128", 30, "err") is not None,
                "discovery: the second proxy is added")
        t.check(h.wait_for(r"found proxy: '127\.0\.0\.4:3128'", 1, "err") is not None,
                "discovery: '^' gives the scan's lines")
        t.check(srv.wait_step("operational", 40) is not None,
                "discovery: operational through the tunnelling proxy")
        t.check(h.wait_for(r"Connected to .*via proxy", 5, "err") is not None,
                "discovery: the winner goes through a proxy")
        t.check(not any(re.search(r"found proxy: '10\.9|Add proxy: 10\.9", line) for line in h.err),
                "discovery: the commented proxy is ignored")
        t.check(h.wait_for(r'Skip // "PROXY 10\.9\.9\.9:1"', 1, "err") is not None,
                "discovery: the comment is skipped")
        for name, p in (("refusing", refusing), ("tunnelling", tunnel)):
            t.check(any(r.startswith("CONNECT 127.0.0.2:443 HTTP/1.0") for r in p.requests),
                    "discovery: the %s proxy was asked to CONNECT: %s" % (name, p.requests))
            t.check(not any("proxy-authorization" in r.lower() for r in p.requests),
                    "discovery: no credentials to the %s proxy" % name)
    finally:
        if os.environ.get("BRV_DEBUG_LINES"):
            print("\n".join(l for l in h.err if re.search(r"Trying|proxy|Connect|WPAD|Fail|fail", l)))
        finish(h, "discovery")
        srv.__exit__()
        silent.close()

    h = host("Server=127.0.0.2\nProtocol=0\nDomain=plant\nName=panel\n"
             "ProxyAddress=http://%s:%d/missing.pac\n" % PAC)
    try:
        t.check(h.wait_for(r"WPAD fail: HTTP/1\.0 404", 30, "err") is not None,
                "discovery, missing script: the 404 ends the fetch")
        t.check(h.wait_for(r"Initiate HQ connection", 30, "err", start=0) is not None and
                not any("Add proxy" in line for line in h.err), "discovery, missing script: no proxy added")
    finally:
        finish(h, "discovery, missing script")
        refusing.stop()
        tunnel.stop()
        pac.shutdown()
        pac.server_close()
        shutil.rmtree(pac_dir, ignore_errors=True)


def discovery_after_direct_failures():
    """Nothing listens on the server's address: the direct attempts fail
    before the script arrives, and its proxies are tried all the same."""
    pac_dir = tempfile.mkdtemp(prefix="brv-pac-")
    with open(os.path.join(pac_dir, "proxy.pac"), "w") as f:
        f.write(SCRIPT)
    pac = serve(http.server.ThreadingHTTPServer(PAC, functools.partial(Quiet, directory=pac_dir)))
    refusing, tunnel = FakeProxy(REFUSING, None), FakeProxy(TUNNEL, CENTRAL)
    srv = LinkServer([CENTRAL], Script(MASK), "openssl", *LEAF).__enter__()
    h = host("Server=127.0.0.2\nProtocol=0\nDomain=plant\nName=panel\n"
             "ProxyAddress=http://%s:%d/proxy.pac\n" % PAC)
    try:
        t.check(srv.wait_step("operational", 40) is not None,
                "discovery after direct failures: operational through the tunnelling proxy")
        t.check(h.wait_for(r"Connected to .*via proxy", 5, "err") is not None,
                "discovery after direct failures: the winner goes through a proxy")
        t.check(any(r.startswith("CONNECT 127.0.0.2:443 HTTP/1.0") for r in tunnel.requests),
                "discovery after direct failures: the proxy was asked: %s" % tunnel.requests[:2])
    finally:
        finish(h, "discovery after direct failures")
        srv.__exit__()
        refusing.stop()
        tunnel.stop()
        pac.shutdown()
        pac.server_close()
        shutil.rmtree(pac_dir, ignore_errors=True)


def marks_in_every_mode():
    tunnel = FakeProxy(TUNNEL, CENTRAL)
    srv = LinkServer([CENTRAL], Script(MASK), "openssl", *LEAF).__enter__()
    h = host("Server=%s\nProtocol=4\nDomain=plant\nName=panel\nProxyAddress=+%s:%d\n"
             % ((CENTRAL[0],) + TUNNEL))
    try:
        t.check(srv.wait_step("operational", 40) is not None, "'+' with Protocol 4: operational")
        t.check(h.wait_for(r"Connected to 127\.0\.0\.9 via proxy 127\.0\.0\.4:3128 \(TLS via WEBPROXY\)",
                           5, "err") is not None, "'+' with Protocol 4: through the proxy")
    finally:
        finish(h, "'+' with Protocol 4")
        srv.__exit__()
        tunnel.stop()
    # No server name resolves: every start fails and asks the DNS fallback,
    # whose link has no proxy to dial.
    h = host("Server=hq1.test\nProtocol=0\nDomain=plant\nName=panel\nProxyAddress=-%s:%d\n" % REFUSING)
    try:
        first = h.wait_for(r"Initiate HQ connection", 30, "err")
        t.check(first is not None and
                h.wait_for(r"Initiate HQ connection", 30, "err", start=h.err.index(first) + 1) is not None,
                "'-': two starts")
        t.check(not any("Unknown Corrano server: -" in line for line in h.err),
                "'-': never dialled as a name")
    finally:
        finish(h, "'-'")


def dns_fallback():
    answers = DnsAnswers("?hq1.test=127.0.0.2\n?hq2.test=*127.0.0.3\n")
    srv = LinkServer([("127.0.0.2", 443)], Script(MASK), "openssl", *LEAF).__enter__()
    h = host("Server=HQ1.Test hq2.test\nProtocol=0\nDomain=plant\nName=panel\n")
    try:
        op = srv.wait_step("operational", 60)
        t.check(op is not None, "dns: operational through the fallback answer")
        t.check(len(answers.requests) == 1, "dns: one query: %s" % answers.requests)
        if answers.requests:
            q = answers.requests[0]
            t.check(q["line"] == "GET /dns/cgi/q?q=hq1.test+hq2.test HTTP/1.1", "dns: request line %r" % q["line"])
            t.check(re.fullmatch(r"127\.0\.0\.5\d", q["host"] or "") is not None, "dns: Host %r" % q["host"])
            t.check((q["serial"] or "").startswith("8357:") and q["connection"] == "close",
                    "dns: X-Serial %r, Connection %r" % (q["serial"], q["connection"]))
        t.check(h.wait_for(r"Got DNS response \(41\)", 1, "err") is not None, "dns: answer kept")
        t.check(h.wait_for(r"Try fallback 127\.0\.0\.2 for address HQ1\.Test", 1, "err") is not None,
                "dns: the name with capitals finds its answer")
        # The server goes away: later failed starts send no second query.
        srv.server.close_port(443, "127.0.0.2")
        if op is not None:
            srv.session(op["conn"]).conn.abort()
        mark = len(h.err)
        seen = h.wait_for(r"Initiate HQ connection", 30, "err", start=mark)
        later = h.wait_for(r"Initiate HQ connection", 30, "err",
                           start=(h.err.index(seen) + 1) if seen in h.err else mark)
        t.check(seen is not None and later is not None, "dns: two more starts after the server went")
        t.check(len(answers.requests) == 1, "dns: no second query within 30 minutes: %d" % len(answers.requests))
    finally:
        finish(h, "dns")
        srv.__exit__()
        answers.stop()


def dns_through_proxy(mark=""):
    """Nothing answers on the service addresses themselves: the query goes
    through the configured proxy (a CONNECT to port 80) to the answer server."""
    answers = DnsAnswers("?hq1.test=127.0.0.2\n", [("127.0.0.60", 80)])
    proxy = FakeProxy(TUNNEL, ("127.0.0.60", 80))
    h = host("Server=hq1.test\nProtocol=0\nDomain=plant\nName=panel\nProxyAddress=%s%s:%d\n"
             % ((mark,) + TUNNEL))
    try:
        t.check(h.wait_for(r"Got DNS response \(20\)", 30, "err") is not None,
                "dns via proxy %s: the answer arrives" % mark)
        t.check(any(re.match(r"CONNECT 127\.0\.0\.5\d:80 HTTP/1\.0\r\nHost: 127\.0\.0\.5\d:80\r\n", r)
                    for r in proxy.requests), "dns via proxy %s: CONNECT to port 80: %s" % (mark, proxy.requests[:1]))
        t.check(len(answers.requests) == 1 and
                answers.requests[0]["line"] == "GET /dns/cgi/q?q=hq1.test HTTP/1.1",
                "dns via proxy %s: the same query: %s" % (mark, answers.requests))
    finally:
        finish(h, "dns via proxy %s" % mark)
        proxy.stop()
        answers.stop()


def main():
    global CA, LEAF
    brvhost.enter_netns()
    certs = tempfile.mkdtemp(prefix="brv-disc-certs-")
    CA = Ca(certs)
    LEAF = CA.leaf("leaf", 0x5000)
    try:
        discovery()
        discovery_after_direct_failures()
        marks_in_every_mode()
        dns_fallback()
        dns_through_proxy()
        dns_through_proxy("+")
    finally:
        shutil.rmtree(certs, ignore_errors=True)
    t.done()


if __name__ == "__main__":
    main()
