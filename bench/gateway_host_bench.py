"""Latency the panel's gateway adds to a host master's query: a pymodbus RTU master reads
FC3 x N registers from the libmodbus RTU slave of tests/peers, once directly over a bare socat
pty pair and once through mbhost with TXB_GWY (master on COM2, slave on COM1, two socat
pairs), the latter with the panel idle and with the panel scanning the same slave. Same run,
same master; the pairs do not pace bytes, so this is the CPU and wake-up path only. Prints the
median and 95th percentile per case in milliseconds, and the added median over direct.

Run:
    cmake --preset bench -B build/bench && cmake --build build/bench
    /usr/bin/python3 bench/gateway_host_bench.py --build-dir build/bench
Options: --queries N per case (default 300), --count registers (default 50).
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "modbus"))


def measure(path, queries, count):
    from pymodbus.client import ModbusSerialClient
    client = ModbusSerialClient(port=path, baudrate=115200, timeout=2)
    if not client.connect():
        sys.exit("cannot open %s" % path)
    times, errors = [], 0
    try:
        for _ in range(queries):
            t0 = time.perf_counter()
            r = client.read_holding_registers(0, count, slave=1)
            dt = (time.perf_counter() - t0) * 1000.0
            if r.isError() or len(r.registers) != count:
                errors += 1
            else:
                times.append(dt)
    finally:
        client.close()
    return times, errors


def report(name, times, errors, base=None):
    if not times:
        print("%-28s no answers (%d errors)" % (name, errors))
        return None
    med = statistics.median(times)
    p95 = sorted(times)[int(0.95 * (len(times) - 1))]
    extra = "" if base is None else "  added %+.2f ms" % (med - base)
    print("%-28s median %6.2f ms  p95 %6.2f ms  (%d answers, %d errors)%s" % (name, med, p95, len(times), errors, extra))
    return med


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "build", "bench"))
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--count", type=int, default=50)
    a = ap.parse_args()
    os.environ["BRV_BINARY_DIR"] = os.path.abspath(a.build_dir)
    import gwpeers as gp  # noqa: E402  (after BRV_BINARY_DIR is set)
    import mbpeers as mp  # noqa: E402
    for p in (mp.MBHOST, gp.GWY, gp.PLC_SERVER):
        if not os.path.exists(p):
            sys.exit("missing %s (build the bench preset)" % p)

    d = mp.scratch()
    pair = mp.PtyPair(d, "direct-master", "direct-plc")
    plc = gp.Plc(pair.b)
    try:
        times, errors = measure(pair.a, a.queries, a.count)
    finally:
        plc.close()
        pair.close()
    base = report("direct libmodbus slave", times, errors)

    for scan, name in (([], "through the gateway, idle"), (["400001 125"], "through the gateway, scan")):
        line = mp.PtyPair(d, "com1", "plc")
        hpair = mp.PtyPair(d, "com2", "master")
        plc = gp.Plc(line.b)
        host = gp.GwHost(d, line.a, dict(gp.PORT, SIOGateway="1"),
                         {1: ({"SlvAddr": "001", "Timeout": "1"}, scan)}, maps={"COM2": hpair.a})
        try:
            if not host.wait_ready():
                sys.exit("mbhost did not start: %s" % "".join(host.err))
            times, errors = measure(hpair.b, a.queries, a.count)
            passes = host.node(1).get("passes", 0) if scan else 0
        finally:
            host.stop()
            plc.close()
            hpair.close()
            line.close()
        report(name + (" (%d passes)" % passes if scan else ""), times, errors, base)


main()
