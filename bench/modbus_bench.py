"""Requests per second and latency of the Modbus slave plug-in in mbhost, as a ratio of a
libmodbus reference server measured in the same run with the same lock-step load generator.

Rows: FC3 x 1, 10 and 125 registers, FC1 x 2000 coils and FC16 x 123 registers over TCP with
1 and 16 connections, and FC3 x 1, 10 and 125 over RTU on a bare socat pty pair at 115200 bit/s.
The pty pair does not pace bytes, so an RTU row measures the CPU path only; beside it stands
the line's physical limit: the requests per second a real 115200 bit/s 8N1 line could carry,
request and answer bytes at 10 bits each plus a 3.5-character silence behind each frame.
Each row runs the reference and the plug-in alternately, RUNS times each (at least 5), and
prints for each side the median and the range (lowest-highest) of the runs' rates, the median
p50 and p99 latency, and the server process's CPU time per request (median), so that a slow
reference cannot pass for a fast plug-in. The ratio is the plug-in's median over the
reference's; 1.0 or more means the plug-in serves at least as many requests per second as
libmodbus. Everything runs in a network namespace of its own.

Run:
    cmake --preset bench -B build/bench && cmake --build build/bench
    /usr/bin/python3 bench/modbus_bench.py --bench-dir build/bench --host-dir build/bench
Options: --seconds S per run (default 3), --runs N (default 5), --rows tcp,rtu.
"""
import argparse
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "modbus"))


def enter_netns():
    if os.environ.get("BRV_BENCH_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, BRV_BENCH_NETNS="1")
    os.execvpe("unshare", ["unshare", "--net", sys.executable] + sys.argv, env)


def wait_line(proc, word, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        line = proc.stdout.readline()
        if not line:
            return False
        if word in line:
            return True
    return False


CLK_TCK = os.sysconf("SC_CLK_TCK")
BAUD = 115200
CHAR_BITS = 10                                  # 8N1, as mb-load opens the line


def cpu_seconds(pid):
    """User plus system time of a process (all its threads) so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def load(bench_dir, target, clients, seconds, op, server_pid):
    """One mb-load run with the server's CPU time per answered request beside it."""
    cmd = [os.path.join(bench_dir, "mb-load")] + [str(t) for t in target] + [str(clients), str(seconds), op]
    cpu0 = cpu_seconds(server_pid)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    cpu = cpu_seconds(server_pid) - cpu0
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    if r.returncode != 0 or not lines:
        return {"rps": 0.0, "p50_us": 0, "p99_us": 0, "errors": -1, "cpu_us": 0.0,
                "why": r.stderr.strip()[-200:]}
    out = json.loads(lines[-1])
    out["cpu_us"] = cpu * 1e6 / max(out.get("requests", 0), 1)
    return out


def frame_bytes(op):
    """(request, answer) bytes of one RTU exchange of op, address and CRC included."""
    function, count = (int(v) for v in op[2:].split("x"))
    if function == 3:
        return 8, 5 + 2 * count
    if function == 1:
        return 8, 5 + (count + 7) // 8
    return 9 + 2 * count, 8


def line_limit(op, baud=BAUD):
    """Requests per second a real line of that speed could carry at most."""
    request, answer = frame_bytes(op)
    seconds = (request + answer + 2 * 3.5) * CHAR_BITS / baud
    return 1.0 / seconds


def median(values):
    v = sorted(values)
    n = len(v)
    return (v[n // 2] + v[(n - 1) // 2]) / 2 if n else 0.0


def summary(runs):
    """Median and range of the runs' rates, median latencies and CPU per request."""
    rates = [r["rps"] for r in runs]
    return {"rps": median(rates), "low": min(rates), "high": max(rates),
            "p50_us": median([r["p50_us"] for r in runs]), "p99_us": median([r["p99_us"] for r in runs]),
            "cpu_us": median([r["cpu_us"] for r in runs]), "errors": sum(max(r.get("errors", 0), 0) for r in runs)
            + (1 if any(r.get("errors", 0) < 0 for r in runs) else 0)}


class RefServer:
    def __init__(self, bench_dir, args):
        self.proc = subprocess.Popen([os.path.join(bench_dir, "mb-ref-server")] + [str(a) for a in args],
                                     stdout=subprocess.PIPE, text=True)
        if not wait_line(self.proc, "ready"):
            raise SystemExit("mb-ref-server did not start")
        self.pid = self.proc.pid

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class PluginServer:
    def __init__(self, directory, ports):
        import mbpeers
        self.host = mbpeers.MbHost(directory, ports)
        if not self.host.wait_ready():
            raise SystemExit("mbhost did not start: " + "".join(self.host.err)[-400:])
        self.pid = self.host.proc.pid

    def stop(self):
        self.host.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-dir", default=os.path.join(HERE, "..", "build", "bench"))
    ap.add_argument("--host-dir", default=None)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--rows", default="tcp,rtu")
    a = ap.parse_args()
    if a.runs < 5:
        ap.error("--runs: at least 5 runs of each side give a median and a range worth printing")
    enter_netns()
    # mbpeers finds mbhost and the plug-in in BRV_BINARY_DIR when it is imported.
    os.environ["BRV_BINARY_DIR"] = os.path.abspath(a.host_dir or a.bench_dir)
    import mbpeers as mp0

    work = tempfile.mkdtemp(prefix="mbbench-")
    atexit.register(shutil.rmtree, work, True)
    results = []
    if "tcp" in a.rows:
        ref_port, plug_port = mp0.TCP_PORT + 1, mp0.TCP_PORT
        ref_tcp = RefServer(a.bench_dir, ["tcp", ref_port])
        plug_tcp = None
        try:
            plug_tcp = PluginServer(tempfile.mkdtemp(dir=work), [mp0.tcp_port(MaxTcpSockets=64)])
            for op in ("fc3x1", "fc3x10", "fc3x125", "fc1x2000", "fc16x123"):
                for clients in (1, 16):
                    runs = {"ref": [], "plugin": []}
                    for _ in range(a.runs):
                        for side, port, pid in (("ref", ref_port, ref_tcp.pid), ("plugin", plug_port, plug_tcp.pid)):
                            runs[side].append(load(a.bench_dir, ("tcp", "127.0.0.1", port), clients,
                                                   a.seconds, op, pid))
                    results.append(("tcp", op, clients, runs))
        finally:
            if plug_tcp:
                plug_tcp.stop()
            ref_tcp.stop()

    if "rtu" in a.rows:
        for op in ("fc3x1", "fc3x10", "fc3x125"):
            runs = {"ref": [], "plugin": []}
            for _ in range(a.runs):
                for side in ("ref", "plugin"):
                    d = tempfile.mkdtemp(dir=work)
                    pair = mp0.PtyPair(d, "slave", "master")
                    try:
                        if side == "ref":
                            srv = RefServer(a.bench_dir, ["rtu", pair.a, BAUD])
                        else:
                            srv = PluginServer(d, [mp0.serial_port(pair.a, Speed="1152")])
                        runs[side].append(load(a.bench_dir, ("rtu", pair.b, BAUD), 1, a.seconds, op, srv.pid))
                        srv.stop()
                    finally:
                        pair.close()
            results.append(("rtu-pty", op, 1, runs))

    print("%d runs of %.0f s per side and row, sides alternating; rps: median (lowest-highest); "
          "p50/p99: median latency; CPU: server CPU time per request, median; ratio: plug-in median / "
          "reference median" % (a.runs, a.seconds))
    print("RTU rows: a pty pair does not pace bytes; 'line' is what a real %d bit/s 8N1 line carries "
          "at most (frames at %d bits a byte and a 3.5-character silence behind each)" % (BAUD, CHAR_BITS))
    print("%-8s %-9s %4s | %8s %17s %6s %6s %6s | %8s %17s %6s %6s %6s | %6s | %s" % (
        "link", "request", "conn", "ref rps", "range", "p50us", "p99us", "CPUus",
        "plug rps", "range", "p50us", "p99us", "CPUus", "ratio", "line"))
    for kind, op, clients, runs in results:
        ref, plug = summary(runs["ref"]), summary(runs["plugin"])
        ratio = plug["rps"] / ref["rps"] if ref["rps"] else 0.0
        limit = "%.0f rps" % line_limit(op) if kind.startswith("rtu") else "-"
        print("%-8s %-9s %4d | %8.0f %17s %6.0f %6.0f %6.1f | %8.0f %17s %6.0f %6.0f %6.1f | %6.2f | %s%s" % (
            kind, op, clients, ref["rps"], "%.0f-%.0f" % (ref["low"], ref["high"]), ref["p50_us"], ref["p99_us"],
            ref["cpu_us"], plug["rps"], "%.0f-%.0f" % (plug["low"], plug["high"]), plug["p50_us"], plug["p99_us"],
            plug["cpu_us"], ratio, limit,
            "" if plug["errors"] == 0 and ref["errors"] == 0
            else "  (errors: ref %d, plugin %d)" % (ref["errors"], plug["errors"])))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
