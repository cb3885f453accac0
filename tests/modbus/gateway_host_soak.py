"""Soak of the gateway's pass-through: mbhost scans the pymodbus RTU slave over a bare pty
pair while mbpoll on a second pair (the panel's COM2) polls 50 holding registers through the
gateway without pause and the panel writes a register now and then, for SECONDS. Clean means:
mbhost never stops on its own, nothing on its standard error but its own lines, mbpoll's values
equal the slave's registers, the host kept getting answers, and `stop` exits 0 (under
ThreadSanitizer a race report makes it fail).

    gateway_host_soak.py [SECONDS]          (BRV_BINARY_DIR names the build)
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwpeers as gp  # noqa: E402
import mbpeers as mp  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
ck = mp.Checks()
for p in (mp.MBHOST, gp.GWY, "/usr/bin/mbpoll"):
    if not os.path.exists(p):
        print("FAIL: missing", p)
        sys.exit(1)

d = mp.scratch()
pair = mp.PtyPair(d, "com1", "plc")
hpair = mp.PtyPair(d, "com2", "master")
plc = gp.Plc(pair.b, "rtu")
port = dict(gp.PORT, SIOGateway="1")
host = gp.GwHost(d, pair.a, port, {1: ({"SlvAddr": "001", "Timeout": "1"}, ["400001 100", "300001 4"])},
                 maps={"COM2": hpair.a})
poller = None
try:
    ck.check(host.wait_ready(), "mbhost starts: %s" % "".join(host.err))
    # Into a file: a pipe nobody reads would stop mbpoll once it is full.
    polled = open(os.path.join(d, "mbpoll.out"), "w+")
    poller = subprocess.Popen(["/usr/bin/mbpoll", "-m", "rtu", "-b", "115200", "-P", "none", "-a", "1", "-o", "2",
                               "-l", "11", "-t", "4", "-r", "1", "-c", "50", hpair.b],
                              stdout=polled, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + SECONDS
    writes = 0
    # Bounded by the time and by the count.
    while time.monotonic() < deadline and writes < 100000 and host.proc.poll() is None:
        w = host.cmd("write 1 400080 %d" % (writes % 1000)) or {}
        writes += 1 if w.get("ok") else 0
        time.sleep(0.2)
    ck.check(host.proc.poll() is None, "mbhost ran the whole soak: %s" % "".join(host.err)[-2000:])
    poller.terminate()
    poller.wait(10)
    polled.seek(0)
    out = polled.read()
    polled.close()
    # mbpoll buffers its output and is stopped mid-poll: the last poll may be cut anywhere, even
    # inside a number, so only the polls before it are read.
    marker = "-- Polling slave 1..."
    out = out[:out.rfind(marker)] if marker in out else ""
    polls = out.count(marker)
    answers = re.findall(r"^\[(\d+)\]:\s+(-?\d+)$", out, re.M)
    failures = out.count("failed")
    ck.check(polls > 10 and len(answers) >= 50 * (polls - failures),
             "the host got answers: %d polls, %d values, %d failures" % (polls, len(answers), failures))
    hold = plc.mapping().get("holding", [])
    last = {}
    for ref, v in answers:
        last[int(ref)] = int(v)
    ck.check(all(last.get(i + 1) == hold[i] for i in range(50)), "the last values are the slave's registers")
    ck.check(failures <= max(2, polls // 100), "at most a few host time-outs: %d of %d" % (failures, polls))
    ck.check(writes > 0, "the panel wrote meanwhile: %d" % writes)
    rc = host.stop(15)
    ck.check(rc == 0, "stop exits 0: %r %s" % (rc, "".join(host.err)[-3000:]))
    print("gateway soak: %d host polls, %d failures, %d panel writes" % (polls, failures, writes))
finally:
    if poller and poller.poll() is None:
        poller.kill()
    host.stop(5)
    plc.close()
    hpair.close()
    pair.close()
ck.done()
