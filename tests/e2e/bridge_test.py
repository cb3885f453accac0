#!/usr/bin/python3
"""The remote user's bridge of the test central server against brv-host, in a
network namespace of its own: a local port of the server whose connections
each open a channel of a module's service, here the master module's "http"
(the forwarded local web UI), so that plain curl at the server's side gets
the pages through the link. Shown: a page through the bridge equals the one
curl gets from 127.0.0.1:11444 but for its date lines; ten clients at once
each get their whole page; a client that sends a request in small pieces and
then half of one more is answered and ends cleanly; every channel the bridge
opened is closed again at both ends. The set-up (certificates, server,
brv-host with Protocol 1 and AccessTVX) is that of web_forward_test."""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
import web_forward_test as forward  # noqa: E402
from central.bridge import Bridge  # noqa: E402

t = base.t


def curl_via(port, path):
    cmd = ["curl", "-s", "-i", "--raw", "--max-time", "20", "-H", "User-Agent: " + forward.AGENT,
           "-H", "Host: 127.0.0.1:11444", "-H", "Connection: close",
           "http://127.0.0.1:%d%s" % (port, path)]
    return subprocess.run(cmd, capture_output=True, timeout=30).stdout


def run():
    r = forward.Run(1)
    bridge = None
    try:
        op = r.operational()
        if not t.check(op is not None, "operational"):
            return
        sess = r.session(op)
        bridge = Bridge(sess, module=0, service="http").start()

        direct = forward.curl("/jslib.js", ["Connection: close"])
        via = curl_via(bridge.port, "/jslib.js")
        t.check(direct.startswith(b"HTTP/1.1 200 OK\r\n") and len(direct) > 4096,
                "curl gets the page directly: %d bytes" % len(direct))
        t.check(forward.without_dates(via) == forward.without_dates(direct),
                "the page through the bridge is the same: %d against %d bytes"
                % (len(via), len(direct)))

        results = [None] * 10

        def one(i):
            results[i] = curl_via(bridge.port, "/jslib.js")
        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(results))]
        for th in threads:
            th.start()
        for th in threads:
            th.join(60)
        t.check(all(x is not None and forward.without_dates(x) == forward.without_dates(direct)
                    for x in results),
                "ten clients at once each get the whole page: %s"
                % [len(x) if x is not None else None for x in results])

        # A request in pieces, then a client that stops in the middle of the
        # next one: answered, and closed at both ends once it hangs up.
        c = socket.create_connection(("127.0.0.1", bridge.port), timeout=20)
        req = forward.request("/", ["Connection: close"])
        for i in range(0, len(req), 7):
            c.sendall(req[i:i + 7])
            time.sleep(0.01)
        got = b""
        while True:
            data = c.recv(65536)
            if not data:
                break
            got += data
        c.close()
        t.check(got.startswith(b"HTTP/1.1 200 OK\r\n"), "a request in pieces is answered: %r" % got[:40])
        c = socket.create_connection(("127.0.0.1", bridge.port), timeout=20)
        c.sendall(b"GET / HTTP/1.1\r\nHost: 127.0")
        time.sleep(0.5)
        c.close()

        deadline = time.monotonic() + 20
        while bridge.channels() and time.monotonic() < deadline:
            time.sleep(0.1)
        t.check(bridge.channels() == [], "every bridged channel ended: %s" % bridge.channels())
        t.check(bridge.stats["opened"] == 13 and bridge.stats["closed"] == 13,
                "13 channels opened and closed: %s" % bridge.stats)
        t.check(curl_via(bridge.port, "/").startswith(b"HTTP/1.1 200 OK\r\n"),
                "the appliance still serves after the half request")
    finally:
        if bridge is not None:
            bridge.stop()
        t.check(r.close() == 0, "brv-host ends cleanly")


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    run()
    shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
