#!/usr/bin/python3
"""The server status page fetched over kept-alive connections while a device
relay carries traffic, next to the same traffic alone, in one run of brv-host
against the test central server (the set-up of tests/e2e/relay_device_test:
an echo device on 127.0.0.1, the relay's module attached once the server
approves the appliance, one session that the server opens as a remote user).

Each round sends SIZE bytes through the session and waits until the device
has echoed every byte back; "alone" rounds and "with fetches" rounds
alternate. During a "with fetches" round, CONNS kept-alive connections (a process
each) fetch /cgi-bin/cgi_status?status=HQ, back to back or one every
INTERVAL seconds, until the round's bytes are back. Rounds go on until at least ROUNDS of each kind have run and at
least FETCHES pages were fetched. Every fetch must answer 200 with the whole
page (the relays table in it); the figures are the medians of the rounds'
throughput and their ratio. The whole run happens in a network namespace of
its own and stops by itself.

    /usr/bin/python3 bench/status_page_bench.py [--size MIB] [--rounds R]
        [--fetches N] [--conns C] [--interval S]

Exit status 1 when a fetch failed or the echo did not come back; the
throughput figures themselves are not asserted (they go into the issue's
note).
"""

import argparse
import http.client
import multiprocessing
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
from central import keepalive  # noqa: E402

DEVICE_PORT = 7000
CHANNEL = 0x0100
PAGE = "/cgi-bin/cgi_status?status=HQ"


def echo_device(stop):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", DEVICE_PORT))
    ls.listen(4)
    ls.settimeout(0.5)
    while not stop.is_set():
        try:
            c, _ = ls.accept()
        except socket.timeout:
            continue
        c.settimeout(0.5)
        with c:
            while not stop.is_set():
                try:
                    data = c.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                c.sendall(data)
    ls.close()


def start_host():
    d = tempfile.mkdtemp(prefix="brv-status-bench-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
        f.write('Relay1=sn="#E1" name="Echo" loc="127.0.0.1:%d" hqa="10.0.0.5:80" max=1\n' % DEVICE_PORT)
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    return brvhost.Host(directory=d, args=["-d", "2", "-c", base.CA.pem], configured=False)


class Run(base.Run):
    def __init__(self):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "openssl", *base.LEAF).__enter__()
        self.h = start_host()
        self.rc = None


def fetch_loop(stop, ok, failed, interval):
    """One kept-alive connection fetching the status page until stop is set,
    one fetch every interval seconds (0: back to back). A process of its own,
    so that the fetches do not take the test server's interpreter lock."""
    def connect():
        return http.client.HTTPConnection("127.0.0.1", 11444, timeout=30)
    c = connect()
    next_at = time.monotonic()
    while not stop.is_set():
        if interval > 0:
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            next_at += interval
        try:
            c.request("GET", PAGE, headers={"Connection": "keep-alive"})
            r = c.getresponse()
            body = r.read()
            whole = r.status == 200 and b"Operational Corrano Relays" in body and body.rstrip().endswith(b"</html>")
            with (ok if whole else failed).get_lock():
                (ok if whole else failed).value += 1
            if r.getheader("Connection", "").lower() == "close":
                with failed.get_lock():
                    failed.value += 1  # the kept-alive connection was not kept
                c.close()
                c = connect()
        except (OSError, http.client.HTTPException):
            with failed.get_lock():
                failed.value += 1
            c.close()
            c = connect()
    c.close()


class Fetcher:
    """Kept-alive connections (one process each) fetching the status page."""

    def __init__(self, conns, interval):
        self.conns = conns
        self.interval = interval
        self.ok = multiprocessing.Value("i", 0)
        self.failed = multiprocessing.Value("i", 0)
        self.stop = multiprocessing.Event()
        self.procs = []

    def start(self):
        self.stop.clear()
        self.procs = [multiprocessing.Process(target=fetch_loop, args=(self.stop, self.ok, self.failed, self.interval),
                                              daemon=True) for _ in range(self.conns)]
        for p in self.procs:
            p.start()

    def finish(self):
        self.stop.set()
        for p in self.procs:
            p.join(60)


def transfer(sess, module, size):
    """Seconds for size bytes to go through the relay and come back."""
    chunk = os.urandom(4000)
    start_len = len(sess.channels.get(CHANNEL, b""))
    began = time.monotonic()
    sent = 0
    while sent < size:
        n = min(len(chunk), size - sent)
        sess.send_data(CHANNEL, chunk[:n], module=module)
        sent += n
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline and len(sess.channels.get(CHANNEL, b"")) < start_len + size:
        time.sleep(0.01)
    if len(sess.channels.get(CHANNEL, b"")) < start_len + size:
        return None
    return time.monotonic() - began


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=float, default=4.0, help="MiB per round")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--fetches", type=int, default=1000)
    ap.add_argument("--conns", type=int, default=2)
    ap.add_argument("--interval", type=float, default=0.0,
                    help="seconds between the fetches of one connection (0: back to back)")
    args = ap.parse_args()
    size = int(args.size * (1 << 20))

    brvhost.enter_netns()
    base.make_certificates()
    stop = threading.Event()
    device = threading.Thread(target=echo_device, args=(stop,), daemon=True)
    device.start()
    r = Run()
    status = 0
    try:
        op = r.operational()
        if op is None:
            print("the link did not become operational")
            return 1
        sess = r.session(op)
        mark = r.srv.mark()
        keepalive.domain_notice(sess, state=9)
        sc = r.srv.wait_step("slave-connect", 40, mark, version=11)
        if sc is None:
            print("the relay's module did not attach")
            return 1
        module = sc["module"]
        mark = r.srv.mark()
        sess.open_channel(CHANNEL, "", module=module)
        answer = r.srv.wait_step("open-answer", 15, mark, channel=CHANNEL)
        if answer is None or answer["status"] != 0:
            print("the relay session did not open: %s" % answer)
            return 1
        transfer(sess, module, 1 << 20)  # warm-up

        alone, with_fetches = [], []
        fetcher = Fetcher(args.conns, args.interval)
        while len(alone) < args.rounds or len(with_fetches) < args.rounds or fetcher.ok.value + fetcher.failed.value < args.fetches:
            s = transfer(sess, module, size)
            if s is None:
                print("the echo did not come back (alone)")
                return 1
            alone.append(size / s)
            fetcher.start()
            s = transfer(sess, module, size)
            fetcher.finish()
            if s is None:
                print("the echo did not come back (with fetches)")
                return 1
            with_fetches.append(size / s)
            if len(alone) > 50:
                break
        mib = float(1 << 20)
        a = statistics.median(alone) / mib
        w = statistics.median(with_fetches) / mib
        print("rounds: %d alone, %d with fetches; %.1f MiB each" % (len(alone), len(with_fetches), args.size))
        print("relay echo alone:        median %.2f MiB/s (%.2f-%.2f)" % (a, min(alone) / mib, max(alone) / mib))
        print("relay echo with fetches: median %.2f MiB/s (%.2f-%.2f)" % (w, min(with_fetches) / mib,
                                                                       max(with_fetches) / mib))
        print("ratio with/alone: %.3f" % (w / a))
        print("status pages fetched: %d answered in full, %d failed, over %d kept-alive connections per round "
              "(%s)" % (fetcher.ok.value, fetcher.failed.value, args.conns,
                          "a fetch every %g s on each" % args.interval if args.interval > 0 else "back to back"))
        if fetcher.failed.value != 0:
            status = 1
    finally:
        rc = r.close()
        stop.set()
        device.join(5)
        shutil.rmtree(base.CERTS, ignore_errors=True)
        if rc != 0:
            print("brv-host ended with %r" % rc)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
