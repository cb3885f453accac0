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
              most 4096 bytes. Timed from handing the first request to the
              socket to the last answer message the server received;
              messages per second and MB/s of answer bytes, appliance to
              server.
  s_client    the same server, the same port, TLS 1.2 and suite, the same N
              messages of the same bytes sealed and sent the same way, read by
              `openssl s_client` into a pipe; timed from handing them to the
              socket until the bench has read every byte from s_client's
              output. For "back", s_client writes as many bytes as the
              appliance answered, in 4096-byte writes, to a Python ssl reader
              on the same certificate and suite (the test server's own
              back-end reads link records only); timed, once its handshake is
              done, from handing the first bytes to s_client to its last byte
              read.
  idle        VmRSS and VmHWM of brv-host and the C library heap it holds
              ([heap] and anonymous mappings from /proc/PID/smaps) after
              IDLE seconds in the operational state, and the module's tracked
              heap (blocks and bytes with their headers, logged at every link
              tick when BRV_TEST_HEAP_REPORT=1) against the 256 KiB goal.

Each round runs link, its s_client, back and its s_client in turn; R rounds
(at least 5) give each figure as the median and the range (lowest-highest).
Beside each rate stand the CPU seconds per MB of the side under test
(brv-host's process, or s_client's) and of the bench process, which is the
test server and the readers: a slow peer must not pass for a slow appliance.
brv-host runs with -d 101: its log on standard error (where the tracked-heap
report is read) at debug level 1 (--debug gives another; the e2e tests use 102). s_client runs
with OpenSSL's AES-NI, PCLMULQDQ and SHA extensions masked (OPENSSL_ia32cap,
the mask of bench/crypto_bench), as the panel has none of them; --mask ""
leaves them on.

    bench/link_bench.py [BUILD_DIR] [--messages N] [--requests K] [--rounds R]
        [--idle S] [--debug LEVEL] [--mask OPENSSL_IA32CAP]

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
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--idle", type=float, default=25.0)
    p.add_argument("--requests", type=int, default=200)
    p.add_argument("--debug", type=int, default=101, help="brv-host's -d (above 100: log echoed)")
    p.add_argument("--mask", default="~0x200000200000000:~0x20000000",
                   help="OPENSSL_ia32cap for s_client (empty: none)")
    a = p.parse_args()
    if a.rounds < 5:
        p.error("--rounds: at least 5 rounds give a median and a range worth printing")
    return a


A = args()
os.environ["BRV_BINARY_DIR"] = os.path.abspath(A.build)
os.environ["BRV_TEST_HEAP_REPORT"] = "1"
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
import web_forward_test as wf  # noqa: E402
from central import message  # noqa: E402


def cpu_seconds(pid):
    """The time all threads of a process have run so far, to the nanosecond
    (a round takes too little for /proc/PID/stat's clock ticks)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that has just ended
    return total / 1e9


class Meter:
    """Started when the first bytes are handed over: the wall time, the CPU
    time of the process under test (pid) and of this process (the server)."""

    def __init__(self, pid):
        self.pid = pid
        self.wall = time.monotonic()
        self.cpu = cpu_seconds(pid)
        self.own = time.process_time()

    def stop(self, wall_end=None):
        """(seconds, CPU seconds of the side, CPU seconds of the server)."""
        end = time.monotonic() if wall_end is None else wall_end
        return end - self.wall, cpu_seconds(self.pid) - self.cpu, time.process_time() - self.own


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
    """(seconds, answers, brv-host CPU seconds, server CPU seconds)."""
    msgs = pings(n)
    conn = r.srv.session(op["conn"]).conn
    records = seal_all(conn, msgs)
    mark = r.srv.mark()
    meter = Meter(r.h.proc.pid)
    queue_all(conn, records)
    deadline = meter.wall + 120
    got = 0
    while time.monotonic() < deadline:
        got = count_answers(r.srv, op["conn"], mark)
        if got >= n:
            break
        time.sleep(0.01)
    t, cpu, own = meter.stop()
    return t, got, cpu, own


def s_client(*args, **popen):
    """openssl s_client on TLS 1.2 with the bench's capability mask."""
    env = dict(os.environ)
    env.pop("OPENSSL_ia32cap", None)
    if A.mask:
        env["OPENSSL_ia32cap"] = A.mask
    return subprocess.Popen(["openssl", "s_client", "-quiet", "-tls1_2"] + list(args), env=env, **popen)


def new_connection(r, before, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for c in r.srv.server.connections():
            if c.id not in before:
                return c
        time.sleep(0.01)
    return None


def s_client_round(r, n, suite):
    """(seconds, messages read, s_client CPU seconds, server CPU seconds)."""
    msgs = pings(n)
    want = sum(len(m) for m in msgs)
    before = {c.id for c in r.srv.server.connections()}
    p = s_client("-cipher", suite + ":@SECLEVEL=0", "-connect", "%s:%d" % (base.SERVER, base.PORT),
                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        conn = new_connection(r, before)
        if conn is None or r.srv.recorder.wait_for(
                lambda e: e["event"] == "tls" and e.get("conn") == conn.id, 10) is None:
            return None, 0, 0.0, 0.0
        got = [0]

        def drain():
            while got[0] < want:
                b = p.stdout.read1(65536)
                if not b:
                    return
                got[0] += len(b)
        reader = threading.Thread(target=drain, daemon=True)
        records = seal_all(conn, msgs)
        meter = Meter(p.pid)
        queue_all(conn, records)
        reader.start()
        reader.join(120)
        t, cpu, own = meter.stop()
        return t, got[0] // len(msgs[0]), cpu, own
    finally:
        p.kill()
        p.wait(5)


def back_round(r, op, k, channel):
    """K pipelined GET /jslib.js on one "http" session: (seconds, answer bytes,
    data messages, brv-host CPU seconds, server CPU seconds)."""
    sess = r.srv.session(op["conn"])
    mark = r.srv.mark()
    sess.open_channel(channel, "http")
    e = r.srv.wait_step("open-answer", 10, mark, channel=channel)
    if e is None or e["status"] != 0:
        return None, 0, 0, 0.0, 0.0
    reqs = [wf.request("/jslib.js", ["Connection: close"] if i == k - 1 else ()) for i in range(k)]
    meter = Meter(r.h.proc.pid)
    epoch0 = time.time()
    for i in range(0, k, 30):
        sess.send_data(channel, b"".join(reqs[i:i + 30]))
    closed = r.srv.wait_step("close", 120, mark, channel=channel)
    if closed is None:
        return None, 0, 0, 0.0, 0.0
    data = [x for x in r.srv.recorder.entries[mark:]
            if x["event"] == "link" and x["step"] == "data" and x.get("channel") == channel]
    # The end is the last answer's arrival (recorded with the epoch time).
    last = data[-1]["time"] if data else time.time()
    t, cpu, own = meter.stop(meter.wall + (last - epoch0))
    got = len(sess.channels.get(channel, b""))
    return t, got, len(data), cpu, own


def s_client_back_round(total, suite):
    """s_client writes total bytes in 4096-byte writes to a Python ssl reader:
    (seconds from handing it the first bytes to the last byte read, bytes
    read, s_client CPU seconds, server CPU seconds)."""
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
    ready = threading.Event()
    result = [None, 0]

    def sink():
        c, _ = ls.accept()
        with ctx.wrap_socket(c, server_side=True) as tc:
            ready.set()
            got = 0
            while got < total:
                b = tc.recv(65536)
                if not b:
                    break
                got += len(b)
            result[:] = [time.monotonic(), got]
    th = threading.Thread(target=sink, daemon=True)
    th.start()
    p = s_client("-cipher", suite + ":@SECLEVEL=0", "-connect", "%s:%d" % (base.SERVER, port),
                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not ready.wait(10):
            return None, 0, 0.0, 0.0
        block = bytes(i & 0xFF for i in range(4096))
        meter = Meter(p.pid)
        sent = 0
        while sent < total:
            n = min(4096, total - sent)
            p.stdin.write(block[:n])
            sent += n
        p.stdin.flush()
        th.join(120)
        if result[0] is None:
            return None, result[1], 0.0, 0.0
        t, cpu, own = meter.stop(result[0])
        return t, result[1], cpu, own
    finally:
        p.kill()
        p.wait(5)
        ls.close()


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


def median(values):
    v = sorted(values)
    n = len(v)
    return (v[n // 2] + v[(n - 1) // 2]) / 2 if n else 0.0


def spread(values, fmt):
    """The median and the range of the values, as text."""
    if not values:
        return "-"
    return (fmt + " (" + fmt + "-" + fmt + ")") % (median(values), min(values), max(values))


def main():
    brvhost.enter_netns()
    base.make_certificates()
    r = wf.Run(1, debug=A.debug)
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
        # Per side: (seconds, messages, bytes, CPU of the side, CPU of the server).
        rows = {"link brv-host": [], "link s_client": [], "back brv-host": [], "back s_client": []}
        for i in range(A.rounds):
            lt, lgot, lcpu, lown = link_round(r, op, A.messages)
            rows["link brv-host"].append((lt, lgot, lgot * PAYLOAD, lcpu, lown))
            st, sgot, scpu, sown = s_client_round(r, A.messages, suite)
            if st:
                rows["link s_client"].append((st, sgot, sgot * PAYLOAD, scpu, sown))
            bt, bgot, bpieces, bcpu, bown = back_round(r, op, A.requests, 0x0400 + i)
            if bt:
                rows["back brv-host"].append((bt, bpieces, bgot, bcpu, bown))
                ct, cgot, ccpu, cown = s_client_back_round(bgot, suite)
                if ct:
                    rows["back s_client"].append((ct, cgot / 4096, cgot, ccpu, cown))
        rss2, hwm2, _, _ = idle_figures(r.h.proc.pid)
    finally:
        r.close()
    print("TLS 1.2 %s (the suite brv-host settled, given to s_client too); brv-host -d %d;"
          " s_client OPENSSL_ia32cap=%s" % (suite, A.debug, A.mask or "(unmasked)"))
    print("server to client: %d pings of %d payload bytes a round; appliance to server: %d pipelined"
          " GET /jslib.js on one \"http\" session a round, answered in data messages of at most 4096"
          " bytes" % (A.messages, PAYLOAD, A.requests))
    print("%d rounds, the sides alternating; each figure the median (lowest-highest); CPU s/MB: of"
          " the side under test, and of the bench process (test server and readers)" % A.rounds)
    print("%-14s %5s %24s %22s %24s %24s" % ("direction/side", "runs", "msg/s", "MB/s",
                                             "side CPU s/MB", "server CPU s/MB"))
    medians = {}
    for name, got in rows.items():
        rates = [m / t for t, m, _, _, _ in got if t]
        mbs = [b / t / 1e6 for t, _, b, _, _ in got if t]
        cpu = [c / (b / 1e6) for _, _, b, c, _ in got if b]
        own = [o / (b / 1e6) for _, _, b, _, o in got if b]
        medians[name] = (median(mbs), median(cpu))
        print("%-14s %5d %24s %22s %24s %24s" % (name, len(got), spread(rates, "%.0f"), spread(mbs, "%.2f"),
                                                 spread(cpu, "%.4f"), spread(own, "%.4f")))
    for d in ("link", "back"):
        (bm, bc), (sm, sc) = medians[d + " brv-host"], medians[d + " s_client"]
        print("%s: brv-host/s_client MB/s %.2f; s_client/brv-host CPU per MB %.2f (above 1: brv-host"
              " spends less)" % (d, bm / sm if sm else 0, sc / bc if bc else 0))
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
