"""Scan rate of the gateway plug-in's Modbus master in mbhost, next to a libmodbus master
polling the same slave in the same run: requests per second, lock-step, FC3 x 125 registers
against the libmodbus RTU slave of tests/peers over a bare socat pty pair (which does not pace
bytes, so this is the CPU and wake-up path only). Each side runs RUNS times, alternately, and
keeps its best run; the ratio is the gateway's figure over libmodbus's.

Run:
    cmake --preset bench -B build/bench && cmake --build build/bench
    /usr/bin/python3 bench/gateway_scan_bench.py --build-dir build/bench
Options: --seconds S per run (default 3), --runs N (default 2), --item "400001 125".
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "build", "bench"))
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--item", default="400001 125")
    a = ap.parse_args()
    build = os.path.abspath(a.build_dir)
    os.environ["BRV_BINARY_DIR"] = build
    import gwpeers as gp  # noqa: E402  (after BRV_BINARY_DIR is set)
    import mbpeers as mp  # noqa: E402
    load_exe = os.path.join(build, "mb-load")
    for p in (mp.MBHOST, gp.GWY, gp.PLC_SERVER, load_exe):
        if not os.path.exists(p):
            sys.exit("missing %s (build the bench preset)" % p)
    d = tempfile.mkdtemp(prefix="gwbench-")
    atexit.register(shutil.rmtree, d, True)

    def gateway_run():
        pair = mp.PtyPair(d, "com1", "plc")
        plc = gp.Plc(pair.b)
        host = gp.GwHost(d, pair.a, gp.PORT, {1: ({"SlvAddr": "001", "Timeout": "1"}, [a.item])})
        try:
            if not host.wait_ready():
                return 0.0, "mbhost did not start"
            host.wait_node(1, lambda n: n["replies"] > 10, timeout=10)
            r0, t0 = host.node(1).get("replies", 0), time.monotonic()
            time.sleep(a.seconds)
            r1, t1 = host.node(1).get("replies", 0), time.monotonic()
            errors = len([e for e in host.entries() if e["code"] != gp.PACKET_TIMEOUT])
            return (r1 - r0) / (t1 - t0), "errors %d" % errors
        finally:
            host.stop()
            plc.close()
            pair.close()

    def libmodbus_run():
        pair = mp.PtyPair(d, "master", "plc")
        plc = gp.Plc(pair.b)
        try:
            r = subprocess.run([load_exe, "rtu", pair.a, "115200", "1", str(a.seconds), "fc3x125"],
                               capture_output=True, text=True, timeout=a.seconds + 60)
            lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
            res = json.loads(lines[-1]) if lines else {}
            return float(res.get("rps", 0.0)), "errors %s" % res.get("errors", "?")
        finally:
            plc.close()
            pair.close()

    best = {"gateway": (0.0, ""), "libmodbus": (0.0, "")}
    for run in range(a.runs):
        for name, fn in (("libmodbus", libmodbus_run), ("gateway", gateway_run)):
            rps, note = fn()
            print("run %d %-9s %8.0f requests/s (%s)" % (run + 1, name, rps, note), flush=True)
            if rps > best[name][0]:
                best[name] = (rps, note)
    g, l = best["gateway"][0], best["libmodbus"][0]
    print("FC3 x 125 over a bare pty pair: gateway scan %.0f/s, libmodbus master %.0f/s, ratio %.2f"
          % (g, l, g / l if l else 0.0))


if __name__ == "__main__":
    main()
