#!/usr/bin/python3
"""The local web UI under clients that misbehave, as brv-host runs it: clients
that ask for a file and never read, kept-alive requests for a file above one
output buffer, and four times as many idle connections as brv-host may open
files. After each, a fresh request must be answered and the module task must
stay at low CPU. What is shown is counted and ordered (every client connects,
brv-host keeps no more idle ones than its limit, the slow readers still get
their whole answers after a fresh client was served); times are printed, and
bound only as hang guards."""
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()

PORT = 11444
FD_LIMIT = 64        # descriptors brv-host may open
GUARD = 20.0         # seconds: a hang guard for one connect or answer
CPU_LIMIT = 0.20     # share of one core over the measuring window
CLK_TCK = os.sysconf("SC_CLK_TCK")


def task_of(pid, name="Brevant", timeout=10):
    """The thread id of the module task."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    if f.read().strip() == name:
                        return int(tid)
            except OSError:
                pass
        time.sleep(0.05)
    return None


def cpu_seconds(pid, tid):
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def cpu_share(pid, tid, seconds):
    before = cpu_seconds(pid, tid)
    start = time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid, tid) - before) / (time.monotonic() - start)


def fresh_request(timeout=5.0):
    """Seconds for GET /robots.txt on a new connection, or None when it was
    not answered within the time-out."""
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    except OSError:
        return None
    try:
        s.settimeout(max(0.1, timeout - (time.monotonic() - start)))
        s.sendall(b"GET /robots.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        with s.makefile("rb") as f:
            got = f.read()  # up to the server's close
    except OSError:
        return None
    finally:
        s.close()
    if not got.startswith(b"HTTP/1.0 200 OK") or not got.endswith(b"Disallow: /\n"):
        return None
    return time.monotonic() - start


def wait_for_server(timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if fresh_request(1.0) is not None:
            return True
        time.sleep(0.1)
    return False


def report(what, value, unit):
    shown = "none" if value is None else ("%.3f" % value)
    print("%s: %s %s" % (what, shown, unit), flush=True)


def closed_by_server(s):
    """Whether brv-host has closed this idle client's connection."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def read_answer(s):
    s.settimeout(GUARD)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk
    except OSError:
        return None


def clients_that_never_read(pid, tid, count=10):
    clients = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        s.settimeout(GUARD)
        s.connect(("127.0.0.1", PORT))
        s.sendall(b"GET /jslib.js HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        clients.append(s)
    time.sleep(0.2)
    # A module task that waited on one of them would answer nobody else
    # until that client read or was dropped: the fresh request is answered
    # while all of them still wait, and each gets its whole answer later.
    took = fresh_request(GUARD)
    report("fresh request behind %d clients that never read" % count, took, "s")
    t.check(took is not None, "a fresh request is answered behind %d clients that never read" % count)
    share = cpu_share(pid, tid, 2.0)
    report("module task CPU with %d clients that never read" % count, share * 100, "% of a core")
    t.check(share < CPU_LIMIT, "the module task stays below %d %% CPU" % (CPU_LIMIT * 100))
    answers = [read_answer(s) for s in clients]
    for s in clients:
        s.close()
    s = socket.create_connection(("127.0.0.1", PORT), timeout=GUARD)
    s.sendall(b"GET /jslib.js HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
    reference = read_answer(s)
    s.close()
    body = (reference or b"").partition(b"\r\n\r\n")[2]
    t.check(reference is not None and reference.startswith(b"HTTP/1.0 200 OK") and len(body) > 0,
            "/jslib.js is answered to a client that reads")
    t.check(all(a is not None and a.startswith(b"HTTP/1.0 200 OK") and a.partition(b"\r\n\r\n")[2] == body
                for a in answers),
            "each client that did not read gets the whole of /jslib.js afterwards (%s bytes of %d)"
            % ([len(a) if a is not None else None for a in answers], len(reference or b"")))


def kept_alive_file(requests=30):
    """Kept-alive GETs of a file larger than one output buffer, answered one
    after the other on one connection. (That the end of an answer never waits
    for the client's delayed acknowledgement is the accepted socket's
    TCP_NODELAY, checked by the server's unit test; the rate is printed.)"""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=GUARD)
    req = b"GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: e2e\r\n\r\n"
    start = time.monotonic()
    answers = []
    try:
        for _ in range(requests):
            s.sendall(req)
            buf = b""
            while not buf.endswith(b"\r\n0\r\n\r\n"):
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("closed")
                buf += chunk
            answers.append(buf)
    except OSError:
        pass
    took = time.monotonic() - start
    s.close()
    report("kept-alive GET /style.css", len(answers) / took if took > 0 else 0, "requests/s")
    t.check(len(answers) == requests and all(a == answers[0] for a in answers)
            and answers[0].startswith(b"HTTP/1.1 200 OK"),
            "all %d kept-alive requests answered alike (%d)" % (requests, len(answers)))


def idle_connections(pid, tid, count=4 * FD_LIMIT):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = count + 100
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(need, soft), max(need, hard)))
    # A server that made no room for newcomers would leave them in its
    # backlog (a connect then waits out its guard) or turn them away: the
    # fresh request and the count of what brv-host keeps below tell.
    idle = []
    start = time.monotonic()
    for _ in range(count):
        s = socket.socket()
        s.settimeout(GUARD)
        try:
            s.connect(("127.0.0.1", PORT))
        except OSError:
            s.close()
            break
        idle.append(s)
    print("opened %d idle connections in %.1f s" % (len(idle), time.monotonic() - start), flush=True)
    t.check(len(idle) == count, "all %d idle connections opened, four times the %d descriptors "
            "brv-host may hold (%d)" % (count, FD_LIMIT, len(idle)))
    share = cpu_share(pid, tid, 3.0)
    report("module task CPU with %d idle connections" % len(idle), share * 100, "% of a core")
    t.check(share < CPU_LIMIT, "the module task stays below %d %% CPU with idle connections" % (CPU_LIMIT * 100))
    took = fresh_request(GUARD)
    report("fresh request with %d idle connections" % len(idle), took, "s")
    t.check(took is not None, "a fresh request is answered after %d idle connections" % len(idle))
    # The fresh client came after all of them, and quiet ones made room for
    # each newcomer: besides it, at most 15 may still be open.
    closed = [closed_by_server(s) for s in idle]
    kept = [i for i, c in enumerate(closed) if not c]
    print("idle connections closed by brv-host: %d, kept: %s" % (closed.count(True), kept), flush=True)
    t.check(len(kept) <= 15, "brv-host keeps at most 15 of the idle connections (%d)" % len(kept))
    held = len(os.listdir("/proc/%d/fd" % pid))
    print("descriptors held by brv-host: %d" % held, flush=True)
    for s in idle:
        s.close()


def main():
    h = brvhost.Host(prefix=["prlimit", "--nofile=%d:%d" % (FD_LIMIT, FD_LIMIT), "--"])
    try:
        ok = t.check(wait_for_server(), "the web UI answers")
        tid = task_of(h.proc.pid) if ok else None
        ok = ok and t.check(tid is not None, "the module task is found")
        if ok:
            clients_that_never_read(h.proc.pid, tid)
            kept_alive_file()
            idle_connections(h.proc.pid, tid)
            t.check(h.proc.poll() is None, "brv-host still runs")
    finally:
        start = time.monotonic()
        rc = h.finish()
        if not t.check(rc == 0, "brv-host stops cleanly (rc=%s after %.1f s)" % (rc, time.monotonic() - start)):
            print("\n".join(h.out[-15:] + h.err[-15:]))
        h.cleanup()
    t.done()


main()
