"""The gateway plug-in carrying a host master's traffic: mbpoll on COM2 reads and writes the
libmodbus slave on the PLC line through the panel while the panel keeps scanning the same
slave, with ptyline as both wires. The host's reads give the slave's mapping, its writes change
it, an exception reaches the host as it is, a noise byte ahead of its queries spoils none of
them, the panel's scan stays correct meanwhile and a stop under the host's full traffic is
quick and clean. The same pass-through in Modbus ASCII: a
pymodbus ASCII master on COM2, the pymodbus ASCII slave on the PLC line."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwpeers as gp  # noqa: E402
import mbpeers as mp  # noqa: E402

import serial  # noqa: E402

ck = mp.Checks()
gp.require()
MBPOLL = "/usr/bin/mbpoll"
if not os.path.exists(MBPOLL):
    print("FAIL: mbpoll is not installed")
    sys.exit(1)


def mbpoll(*args):
    """One mbpoll run (args hold the device path); (return code, {reference: value}, output)."""
    cmd = [MBPOLL, "-m", "rtu", "-b", "115200", "-P", "none", "-a", "1", "-o", "3", "-1"] + list(args)
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        return -1, {}, "timed out"
    values = {int(m.group(1)): int(m.group(2)) for m in re.finditer(r"^\[(\d+)\]:\s+(-?\d+)", r.stdout, re.M)}
    return r.returncode, values, r.stdout + r.stderr


def main():
    d = mp.scratch()
    line = gp.Line(d)                                  # panel COM1 <-> the slave
    hd = os.path.join(d, "host")
    os.mkdir(hd)
    hline = gp.Line(hd)                                # panel COM2 <-> mbpoll
    plc = gp.Plc(line.b)
    port = dict(gp.PORT, SIOGateway="1")
    nodes = {1: ({"SlvAddr": "001", "Timeout": "1"}, ["400001 40", "300001 4"])}
    host = gp.GwHost(d, line.a, port, nodes, maps={"COM2": hline.a})
    try:
        ck.check(host.wait_ready(), "mbhost with TXB_GWY and the gateway starts: %s" % "".join(host.err))
        names = []
        task = "/proc/%d/task" % host.proc.pid
        for tid in os.listdir(task):
            try:
                with open(os.path.join(task, tid, "comm")) as f:
                    names.append(f.read().strip())
            except OSError:
                pass   # a thread that ended meanwhile
        ck.check("SIOGATEWAY" in names, "the gateway's thread runs as SIOGATEWAY: %s" % sorted(names))
        before = host.wait_node(1, gp.all_updated)
        ck.check(gp.all_updated(before), "the panel scans before the host asks")
        m = plc.mapping()
        hold, iregs, coils = m.get("holding", []), m.get("input_regs", []), m.get("coils", [])

        def poll(*args):
            return mbpoll(*args)

        for rnd in range(3):
            rc, got, out = poll("-t", "4", "-r", "101", "-c", "20", hline.b)
            ck.check(rc == 0 and [got.get(101 + i) for i in range(20)] == hold[100:120],
                     "round %d: mbpoll reads 20 holding registers through the gateway: %s" % (rnd, out[-200:]))
        # One noise byte on COM2 ahead of the host's next queries: dropped at the silence
        # after it, so they are answered.
        with serial.Serial(hline.b, 115200) as noisy:
            noisy.write(b"\x00")
            noisy.flush()
        time.sleep(0.2)
        for rnd in range(2):
            rc, got, out = poll("-t", "4", "-r", "101", "-c", "20", hline.b)
            ck.check(rc == 0 and [got.get(101 + i) for i in range(20)] == hold[100:120],
                     "after a noise byte, query %d is answered: %s" % (rnd, out[-200:]))
        rc, got, out = poll("-t", "3", "-r", "1", "-c", "4", hline.b)
        ck.check(rc == 0 and [got.get(1 + i) for i in range(4)] == iregs[:4], "input registers: %s" % out[-200:])
        rc, got, out = poll("-t", "0", "-r", "1", "-c", "16", hline.b)
        ck.check(rc == 0 and [got.get(1 + i) for i in range(16)] == coils[:16], "coils: %s" % out[-200:])

        rc, _, out = poll("-t", "4", "-r", "501", hline.b, "4321", "8765")
        m2 = plc.mapping()
        ck.check(rc == 0 and m2.get("holding", [])[500:502] == [4321, 8765],
                 "mbpoll writes two holding registers through the gateway: %s" % out[-200:])
        rc, got, out = poll("-t", "4", "-r", "501", "-c", "2", hline.b)
        ck.check(rc == 0 and got.get(501) == 4321 and got.get(502) == 8765, "and reads them back")
        # The panel writes the register it scans; the host sees the new value.
        w = host.cmd("write 1 400003 777") or {}
        ck.check(w.get("ok"), "the panel queues a write: %r" % w)
        n = host.wait_node(1, lambda n: n["items"] and n["items"][0]["values"][2] == 777)
        ck.check(bool(n) and n["items"][0]["values"][2] == 777, "the panel's scan sees its own write")
        rc, got, out = poll("-t", "4", "-r", "3", "-c", "1", hline.b)
        ck.check(rc == 0 and got.get(3) == 777, "the host reads the panel's write: %s" % out[-200:])

        # Beyond the slave's 1000 holding registers: the slave's exception goes back as it is.
        rc, _, out = poll("-t", "4", "-r", "1000", "-c", "5", hline.b)
        ck.check(rc != 0 and "Illegal data address" in out,
                 "an exception from the slave reaches the host: %s" % out[-200:])

        after = host.node(1)
        ck.check(after.get("passes", 0) > before.get("passes", 0) + 3, "the panel kept scanning: %d -> %d"
                 % (before.get("passes", 0), after.get("passes", 0)))
        m3 = plc.mapping().get("holding", [])
        ck.check(after["items"][0]["values"] == m3[:40], "the panel's scan still holds the slave's registers")
        # Stop while the host polls without pause and the panel scans: the gateway thread ends
        # within its 3 s (one that does not is reported as an internal error, which mbhost
        # prints after its stop) and mbhost exits cleanly. The time is printed, not judged.
        busy = subprocess.Popen([MBPOLL, "-m", "rtu", "-b", "115200", "-P", "none", "-a", "1", "-o", "1",
                                 "-l", "11", "-t", "4", "-r", "1", "-c", "50", hline.b],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            first = busy.stdout.readline()
            polled = any(busy.stdout.readline().startswith("[1]") for _ in range(200))
            ck.check(polled, "the host polls continuously before the stop: %r" % first)
            t0 = time.monotonic()
            rc = host.stop(timeout=30)
            took = time.monotonic() - t0
            print("stop under traffic: %.2f s" % took, flush=True)
            for _ in range(100):   # the reader of its standard error may lag behind the exit
                if any("mbhost: stopped" in line for line in host.err):
                    break
                time.sleep(0.05)
            err = "".join(host.err)
            ck.check(rc == 0 and "mbhost: stopped" in err and "mbhost: internal" not in err,
                     "stop under traffic: exit %r, no thread left running: %s" % (rc, err))
        finally:
            busy.kill()
            busy.wait(5)
    finally:
        host.stop()
        plc.close()
        hline.close()
        line.close()


def ascii_line():
    from pymodbus.client import ModbusSerialClient
    from pymodbus.transaction import ModbusAsciiFramer
    d = mp.scratch()
    line = gp.Line(d)
    hd = os.path.join(d, "host")
    os.mkdir(hd)
    hline = gp.Line(hd)
    plc = gp.Plc(line.b, "ascii")
    port = dict(gp.PORT, Mode="1", SIOGateway="1")
    host = gp.GwHost(d, line.a, port, {1: ({"SlvAddr": "001", "Timeout": "1"}, ["400001 10"])},
                     maps={"COM2": hline.a})
    client = ModbusSerialClient(port=hline.b, framer=ModbusAsciiFramer, baudrate=115200, timeout=3)
    try:
        ck.check(host.wait_ready(), "ASCII: mbhost starts: %s" % "".join(host.err))
        ck.check(gp.all_updated(host.wait_node(1, gp.all_updated)), "ASCII: the panel scans")
        ck.check(bool(client.connect()), "ASCII: the pymodbus master opens COM2's other end")
        hold = plc.mapping().get("holding", [])
        r = client.read_holding_registers(100, 12, slave=1)
        ck.check(not r.isError() and list(r.registers) == hold[100:112],
                 "ASCII: the host reads 12 holding registers through the gateway: %r" % (r,))
        w = client.write_registers(600, [31, 32, 33], slave=1)
        ck.check(not w.isError() and plc.mapping().get("holding", [])[600:603] == [31, 32, 33],
                 "ASCII: the host writes three registers through the gateway: %r" % (w,))
        n = host.node(1)
        ck.check(n.get("items", [{}])[0].get("values") == plc.mapping().get("holding", [])[:10],
                 "ASCII: the panel's scan is still right")
        ck.check(host.stop() == 0, "ASCII: mbhost stops cleanly: %s" % "".join(host.err))
    finally:
        client.close()
        host.stop()
        plc.close()
        hline.close()
        line.close()


main()
ascii_line()
ck.done()
