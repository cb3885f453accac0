#!/usr/bin/python3
"""The local web UI under clients that misbehave, as brv-host runs it: clients
that ask for a file and never read, kept-alive requests for a file above one
output buffer, and 2,000 idle connections while brv-host may open only 256
files. After each, a fresh request must be answered within a second and the
module task must stay at low CPU. The figures measured are printed."""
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
FRESH_LIMIT = 1.0    # seconds for a fresh request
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


def clients_that_never_read(pid, tid, count=10):
    clients = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        s.settimeout(5)
        s.connect(("127.0.0.1", PORT))
        s.sendall(b"GET /jslib.js HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        clients.append(s)
    time.sleep(0.2)
    took = fresh_request(25.0)
    report("fresh request behind %d clients that never read" % count, took, "s")
    t.check(took is not None and took < FRESH_LIMIT,
            "a fresh request is answered within %.1f s behind %d clients that never read" % (FRESH_LIMIT, count))
    share = cpu_share(pid, tid, 2.0)
    report("module task CPU with %d clients that never read" % count, share * 100, "% of a core")
    t.check(share < CPU_LIMIT, "the module task stays below %d %% CPU" % (CPU_LIMIT * 100))
    for s in clients:
        s.close()


def kept_alive_file(requests=30):
    """Kept-alive GETs of a file larger than one output buffer: the end of each
    answer must not wait for the client's delayed acknowledgement."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    req = b"GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: e2e\r\n\r\n"
    start = time.monotonic()
    done = 0
    try:
        for _ in range(requests):
            s.sendall(req)
            buf = b""
            while not buf.endswith(b"\r\n0\r\n\r\n"):
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("closed")
                buf += chunk
            done += 1
    except OSError:
        pass
    took = time.monotonic() - start
    s.close()
    rate = done / took if took > 0 else 0
    report("kept-alive GET /style.css", rate, "requests/s")
    t.check(done == requests, "all %d kept-alive requests answered" % requests)
    t.check(took < 0.5, "%d kept-alive answers of style.css within 0.5 s (took %.3f s)" % (requests, took))


def idle_connections(pid, tid, count=2000, budget=60.0):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = count + 100
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(need, soft), max(need, hard)))
    idle = []
    start = time.monotonic()
    while len(idle) < count and time.monotonic() - start < budget:
        s = socket.socket()
        s.settimeout(3)
        try:
            s.connect(("127.0.0.1", PORT))
            idle.append(s)
        except OSError:
            s.close()
    opened = time.monotonic() - start
    print("opened %d idle connections in %.1f s" % (len(idle), opened), flush=True)
    # brv-host may hold 256 descriptors: four times as many idle clients show
    # that none of them can lock the others out, even where a loaded machine
    # opens fewer than the whole count within the budget.
    t.check(len(idle) >= 1024, "at least 1024 of %d idle connections opened (%d)" % (count, len(idle)))
    share = cpu_share(pid, tid, 3.0)
    report("module task CPU with %d idle connections" % len(idle), share * 100, "% of a core")
    t.check(share < CPU_LIMIT, "the module task stays below %d %% CPU with idle connections" % (CPU_LIMIT * 100))
    took = fresh_request(5.0)
    report("fresh request with %d idle connections" % len(idle), took, "s")
    t.check(took is not None and took < FRESH_LIMIT,
            "a fresh request is answered within %.1f s with %d idle connections" % (FRESH_LIMIT, len(idle)))
    held = len(os.listdir("/proc/%d/fd" % pid))
    print("descriptors held by brv-host: %d" % held, flush=True)
    for s in idle:
        s.close()


def main():
    h = brvhost.Host(prefix=["prlimit", "--nofile=256:256", "--"])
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
