#!/usr/bin/python3
"""Benchmark of the server link against the test central server (TLS 1.2 on
the server's OpenSSL back-end), in a network namespace of its own:

  link        the server seals N pings of 4096 payload bytes (flags 1) on the
              operational link of brv-host; the appliance reads, decrypts and
              dispatches each one and answers it with an 8-byte ping. The
              records are sealed before the clock starts; timed from handing
              them to the socket to the N-th answer recorded by the server.
  back        the other direction: the server, as a remote user, opens the
              web UI's "http" session and sends K pipelined requests for
              /jslib.js; the appliance answers them in data messages of at
              most 4096 bytes. Timed from the first request to the session's
              close after the last answer; messages per second and MB/s of
              answer bytes, appliance to server.
  s_client    the same server, the same port, TLS 1.2 and suite, the same N
              messages of the same bytes sealed and sent the same way, read by
              `openssl s_client` into a pipe; timed until the bench has read
              every byte from s_client's output. For "back", s_client writes
              as many bytes as the appliance answered, in 4096-byte writes, to
              a Python ssl reader on the same certificate and suite (the test
              server's own back-end reads link records only); timed from its
              first byte read to its last.
  idle        VmRSS and VmHWM of brv-host and the C library heap it holds
              ([heap] and anonymous mappings from /proc/PID/smaps) after
              IDLE seconds in the operational state, and the module's tracked
              heap (blocks and bytes with their headers, logged at every link
              tick when BRV_TEST_HEAP_REPORT=1) against the 256 KiB goal.

    bench/link_bench.py [BUILD_DIR] [--messages N] [--rounds R] [--idle S]

BUILD_DIR is a build tree with host/brv-host (default build/default). The
figures are printed as a table; nothing is asserted.
"""

import argparse
import os
import re
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAYLOAD = 4096
PING = 5


def args():
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--messages", type=int, default=2000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--idle", type=float, default=25.0)
    p.add_argument("--requests", type=int, default=200)
    return p.parse_args()


A = args()
os.environ["BRV_BINARY_DIR"] = os.path.abspath(A.build)
os.environ["BRV_TEST_HEAP_REPORT"] = "1"
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
import web_forward_test as wf  # noqa: E402
from central import message  # noqa: E402


def pings(n):
    body = bytes(i & 0xFF for i in range(PAYLOAD))
    return [message(PING, body, flags=1) for _ in range(n)]


def seal_all(conn, msgs):
    """The records of the messages, sealed in order in the connection's TLS
    session but not yet sent, so that the timed part is the wire and the
    client rather than the Python server's record layer and recorder."""
    return conn.server.call(lambda: b"".join(bytes(conn.framing.send(m, False)[0]) for m in msgs),
                            timeout=120)


def queue_all(conn, records):
    conn.server.call(lambda: conn._queue(bytearray(records)), timeout=60)


def count_answers(srv, conn_id, start):
    return sum(1 for e in srv.recorder.entries[start:]
               if e["event"] == "link" and e["step"] == "ping" and e.get("flags") == 0
               and e.get("conn") == conn_id)


def link_round(r, op, n):
    msgs = pings(n)
    conn = r.srv.session(op["conn"]).conn
    records = seal_all(conn, msgs)
    mark = r.srv.mark()
    t0 = time.monotonic()
    queue_all(conn, records)
    deadline = t0 + 120
    got = 0
    while time.monotonic() < deadline:
        got = count_answers(r.srv, op["conn"], mark)
        if got >= n:
            break
        time.sleep(0.01)
    return time.monotonic() - t0, got


def s_client_round(r, n, suite):
    msgs = pings(n)
    want = sum(len(m) for m in msgs)
    before = {c.id for c in r.srv.server.connections()}
    p = subprocess.Popen(["openssl", "s_client", "-quiet", "-tls1_2", "-cipher",
                          suite + ":@SECLEVEL=0", "-connect",
                          "%s:%d" % (base.SERVER, base.PORT)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        conn = None
        deadline = time.monotonic() + 10
        while conn is None and time.monotonic() < deadline:
            for c in r.srv.server.connections():
                if c.id not in before:
                    conn = c
            time.sleep(0.01)
        if conn is None:
            return None, 0
        time.sleep(0.5)  # the TLS handshake
        got = [0]

        def drain():
            while got[0] < want:
                b = p.stdout.read1(65536)
                if not b:
                    return
                got[0] += len(b)
        reader = threading.Thread(target=drain, daemon=True)
        records = seal_all(conn, msgs)
        t0 = time.monotonic()
        queue_all(conn, records)
        reader.start()
        reader.join(120)
        return time.monotonic() - t0, got[0] // len(msgs[0])
    finally:
        p.kill()
        p.wait(5)


def back_round(r, op, k, channel):
    """K pipelined GET /jslib.js on one "http" session: (seconds, answer bytes,
    data messages)."""
    sess = r.srv.session(op["conn"])
    mark = r.srv.mark()
    sess.open_channel(channel, "http")
    e = r.srv.wait_step("open-answer", 10, mark, channel=channel)
    if e is None or e["status"] != 0:
        return None, 0, 0
    reqs = [wf.request("/jslib.js", ["Connection: close"] if i == k - 1 else ()) for i in range(k)]
    t0 = time.monotonic()
    for i in range(0, k, 30):
        sess.send_data(channel, b"".join(reqs[i:i + 30]))
    closed = r.srv.wait_step("close", 120, mark, channel=channel)
    t = time.monotonic() - t0
    if closed is None:
        return None, 0, 0
    got = len(sess.channels.get(channel, b""))
    pieces = sum(1 for x in r.srv.recorder.entries[mark:]
                 if x["event"] == "link" and x["step"] == "data" and x.get("channel") == channel)
    return t, got, pieces


def s_client_back_round(total, suite):
    """s_client writes total bytes in 4096-byte writes to a Python ssl reader:
    (seconds from its first byte to its last, bytes read)."""
    import socket
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(suite + ":@SECLEVEL=0")
    ctx.load_cert_chain(*base.LEAF)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((base.SERVER, 0))
    ls.listen(1)
    port = ls.getsockname()[1]
    result = [None, 0]

    def sink():
        c, _ = ls.accept()
        with ctx.wrap_socket(c, server_side=True) as tc:
            t0 = None
            got = 0
            while got < total:
                b = tc.recv(65536)
                if not b:
                    break
                if t0 is None:
                    t0 = time.monotonic()
                got += len(b)
            result[:] = [time.monotonic() - t0 if t0 else None, got]
    th = threading.Thread(target=sink, daemon=True)
    th.start()
    p = subprocess.Popen(["openssl", "s_client", "-quiet", "-tls1_2", "-cipher",
                          suite + ":@SECLEVEL=0", "-connect", "%s:%d" % (base.SERVER, port)],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        block = bytes(i & 0xFF for i in range(4096))
        sent = 0
        while sent < total:
            n = min(4096, total - sent)
            p.stdin.write(block[:n])
            sent += n
        p.stdin.flush()
        th.join(120)
    finally:
        p.kill()
        p.wait(5)
        ls.close()
    return result[0], result[1]


def idle_figures(pid):
    status = open("/proc/%d/status" % pid).read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    hwm = int(re.search(r"VmHWM:\s+(\d+)", status).group(1))
    heap = anon = 0
    kind = None
    for line in open("/proc/%d/smaps" % pid):
        f = line.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            name = f[5] if len(f) > 5 else ""
            kind = "heap" if name == "[heap]" else ("anon" if name == "" else None)
        elif f[0] == "Rss:" and kind == "heap":
            heap += int(f[1])
        elif f[0] == "Rss:" and kind == "anon":
            anon += int(f[1])
    return rss, hwm, heap, anon


def tracked_heap(h):
    """The last tracked-heap line brv-host logged: (blocks, bytes), or None."""
    last = None
    for line in list(h.out) + list(h.err):
        m = re.search(r"Test run: (\d+) tracked blocks, (\d+) heap bytes", line)
        if m:
            last = (int(m.group(1)), int(m.group(2)))
    return last


def main():
    brvhost.enter_netns()
    base.make_certificates()
    r = wf.Run(1)
    try:
        op = r.operational(30)
        if op is None:
            print("brv-host did not reach the operational state")
            return 1
        tls = [e for e in r.srv.recorder.entries
               if e["event"] == "tls" and e.get("conn") == op["conn"]]
        suite = tls[0].get("cipher") if tls else "?"
        time.sleep(A.idle)
        rss, hwm, heap, anon = idle_figures(r.h.proc.pid)
        tracked = tracked_heap(r.h)
        rows = []
        back = []
        for i in range(A.rounds):
            lt, lgot = link_round(r, op, A.messages)
            st, sgot = s_client_round(r, A.messages, suite)
            rows.append((lt, lgot, st, sgot))
            bt, bgot, bpieces = back_round(r, op, A.requests, 0x0400 + i)
            ct, cgot = s_client_back_round(bgot, suite) if bgot else (None, 0)
            back.append((bt, bgot, bpieces, ct, cgot))
        rss2, hwm2, _, _ = idle_figures(r.h.proc.pid)
    finally:
        r.close()
    mb = PAYLOAD / 1e6
    print("TLS 1.2 %s (the suite brv-host settled, given to s_client too); %d messages of %d payload"
          " bytes per round, server to client" % (suite, A.messages, PAYLOAD))
    print("%-6s %-10s %10s %10s %8s   %s" % ("round", "client", "msg/s", "MB/s", "done", "ratio"))
    for i, (lt, lgot, st, sgot) in enumerate(rows, 1):
        lr = lgot / lt
        sr = (sgot / st) if st else 0
        print("%-6d %-10s %10.0f %10.2f %8d" % (i, "brv-host", lr, lr * mb, lgot))
        print("%-6d %-10s %10.0f %10.2f %8d   brv-host/s_client %.2f"
              % (i, "s_client", sr, sr * mb, sgot, lr / sr if sr else 0))
    print()
    print("appliance to server: %d pipelined GET /jslib.js on one \"http\" session per round,"
          " answered in data messages of at most 4096 bytes" % A.requests)
    print("%-6s %-10s %10s %10s %10s   %s" % ("round", "sender", "msg/s", "MB/s", "bytes", "ratio"))
    for i, (bt, bgot, bpieces, ct, cgot) in enumerate(back, 1):
        if not bt:
            print("%-6d brv-host   the session did not complete" % i)
            continue
        br = bgot / bt / 1e6
        print("%-6d %-10s %10.0f %10.2f %10d" % (i, "brv-host", bpieces / bt, br, bgot))
        cr = cgot / ct / 1e6 if ct else 0
        print("%-6d %-10s %10.0f %10.2f %10d   brv-host/s_client %.2f"
              % (i, "s_client", (cgot / 4096) / ct if ct else 0, cr, cgot, br / cr if cr else 0))
    print()
    print("idle, connected brv-host after %.0f s: VmRSS %d KiB, VmHWM %d KiB, [heap] %d KiB,"
          " anonymous %d KiB" % (A.idle, rss, hwm, heap, anon))
    if tracked:
        print("tracked heap of the idle module: %d blocks, %.1f KiB (goal: at most 256 KiB)"
              % (tracked[0], tracked[1] / 1024))
    else:
        print("tracked heap: no report in the log")
    print("after the rounds: VmRSS %d KiB, VmHWM %d KiB" % (rss2, hwm2))
    return 0


sys.exit(main())
