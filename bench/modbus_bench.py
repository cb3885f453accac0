"""Requests per second and latency of the Modbus slave plug-in in mbhost, as a ratio of a
libmodbus reference server measured in the same run with the same lock-step load generator.

Rows: FC3 x 125 registers, FC1 x 2000 coils and FC16 x 123 registers over TCP with 1 and 16
connections, and FC3 x 125 over RTU on a bare socat pty pair (which does not pace bytes, so
this is the CPU path only). Each row runs the reference and the plug-in alternately, RUNS
times each, and keeps the best run of each side. A ratio of 1.0 or more means the plug-in
serves at least as many requests per second as libmodbus. Everything runs in a network
namespace of its own.

Run:
    cmake --preset bench -B build/bench && cmake --build build/bench
    /usr/bin/python3 bench/modbus_bench.py --bench-dir build/bench --host-dir build/bench
Options: --seconds S per run (default 3), --runs N (default 2), --rows tcp,rtu.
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


def load(bench_dir, target, clients, seconds, op):
    cmd = [os.path.join(bench_dir, "mb-load")] + [str(t) for t in target] + [str(clients), str(seconds), op]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    if r.returncode != 0 or not lines:
        return {"rps": 0.0, "p50_us": 0, "p99_us": 0, "errors": -1, "why": r.stderr.strip()[-200:]}
    return json.loads(lines[-1])


class RefServer:
    def __init__(self, bench_dir, args):
        self.proc = subprocess.Popen([os.path.join(bench_dir, "mb-ref-server")] + [str(a) for a in args],
                                     stdout=subprocess.PIPE, text=True)
        if not wait_line(self.proc, "ready"):
            raise SystemExit("mb-ref-server did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class PluginServer:
    def __init__(self, directory, ports):
        import mbpeers
        self.host = mbpeers.MbHost(directory, ports)
        if not self.host.wait_ready():
            raise SystemExit("mbhost did not start: " + "".join(self.host.err)[-400:])

    def stop(self):
        self.host.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-dir", default=os.path.join(HERE, "..", "build", "bench"))
    ap.add_argument("--host-dir", default=None)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--rows", default="tcp,rtu")
    a = ap.parse_args()
    enter_netns()
    # mbpeers finds mbhost and the plug-in in BRV_BINARY_DIR when it is imported.
    os.environ["BRV_BINARY_DIR"] = os.path.abspath(a.host_dir or a.bench_dir)
    import mbpeers as mp0

    rows = []
    if "tcp" in a.rows:
        for op in ("fc3x125", "fc1x2000", "fc16x123"):
            for clients in (1, 16):
                rows.append(("tcp", op, clients))
    if "rtu" in a.rows:
        rows.append(("rtu", "fc3x125", 1))

    work = tempfile.mkdtemp(prefix="mbbench-")
    atexit.register(shutil.rmtree, work, True)
    results = []
    ref_port, plug_port = mp0.TCP_PORT + 1, mp0.TCP_PORT
    ref_tcp = plug_tcp = None
    if "tcp" in a.rows:
        ref_tcp = RefServer(a.bench_dir, ["tcp", ref_port])
        plug_tcp = PluginServer(tempfile.mkdtemp(dir=work), [mp0.tcp_port(MaxTcpSockets=64)])
    try:
        for kind, op, clients in rows:
            if kind != "tcp":
                continue
            best = {"ref": None, "plugin": None}
            for _ in range(a.runs):
                for side, port in (("ref", ref_port), ("plugin", plug_port)):
                    r = load(a.bench_dir, ("tcp", "127.0.0.1", port), clients, a.seconds, op)
                    if best[side] is None or r["rps"] > best[side]["rps"]:
                        best[side] = r
            results.append((kind, op, clients, best))
    finally:
        if plug_tcp:
            plug_tcp.stop()
        if ref_tcp:
            ref_tcp.stop()

    if "rtu" in a.rows:
        best = {"ref": None, "plugin": None}
        for _ in range(a.runs):
            for side in ("ref", "plugin"):
                d = tempfile.mkdtemp(dir=work)
                pair = mp0.PtyPair(d, "slave", "master")
                try:
                    if side == "ref":
                        srv = RefServer(a.bench_dir, ["rtu", pair.a, 115200])
                    else:
                        srv = PluginServer(d, [mp0.serial_port(pair.a, Speed="1152")])
                    r = load(a.bench_dir, ("rtu", pair.b, 115200), 1, a.seconds, "fc3x125")
                    srv.stop()
                finally:
                    pair.close()
                if best[side] is None or r["rps"] > best[side]["rps"]:
                    best[side] = r
        results.append(("rtu-pty", "fc3x125", 1, best))

    print("%-8s %-9s %7s | %10s %7s %7s | %10s %7s %7s | %6s" % (
        "link", "request", "clients", "ref rps", "p50 us", "p99 us", "plug rps", "p50 us", "p99 us", "ratio"))
    for kind, op, clients, best in results:
        ref, plug = best["ref"], best["plugin"]
        ratio = plug["rps"] / ref["rps"] if ref["rps"] else 0.0
        print("%-8s %-9s %7d | %10.0f %7d %7d | %10.0f %7d %7d | %6.2f%s" % (
            kind, op, clients, ref["rps"], ref["p50_us"], ref["p99_us"], plug["rps"], plug["p50_us"],
            plug["p99_us"], ratio, "" if plug.get("errors", 0) == 0 else "  (plugin errors %s)" % plug.get("errors")))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
