"""Frame separation of the Modbus slave on a paced line: ptyline relays between the master's
terminal and the slave's (both its own, so no other relay sits in the path) at line speed and
holds the request back for a gap after its fourth byte. Below the slave's silence threshold the two halves are one request and answered; above
it the request is split and nothing is answered. At 9600 bit/s the slave measures with the
millisecond tick, above 19200 with its own 0.1 ms timer, which `status` shows."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mbpeers as mp  # noqa: E402

import serial  # noqa: E402

ck = mp.Checks()
mp.require(mp.PTYLINE)

REQ = bytes.fromhex("010300000002")
REQ += mp.crc16(REQ)
REPLY = bytes.fromhex("0103040007" "0008")
REPLY += mp.crc16(REPLY)

# (Speed setting, baud, gap in character times, answered?). At 9600 bit/s 8N1 the threshold
# between two 4-byte groups is 7.9 ms between their last bytes, of which 4.2 ms is the second
# group's own line time.
CASES = [
    ("0096", 9600, 2.0 / 1.0417, True),      # 2.0 ms of silence
    ("0096", 9600, 6.0 / 1.0417, False),     # 6.0 ms
    # At 38400 bit/s the silence is 3.5 characters (0.91 ms), timed with the port timer.
    ("0384", 38400, 1.5, True),              # 0.39 ms
    ("0384", 38400, 12.0, False),            # 3.1 ms
]


class Line:
    """ptyline between the master's terminal and the slave's, A = master side; both are made
    by ptyline and linked at the paths a and b."""

    def __init__(self, a, b, baud):
        self.proc = subprocess.Popen([mp.PTYLINE, "--a", "new:" + a, "--b", "new:" + b,
                                      "--baud", str(baud)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        ready = json.loads(self.proc.stdout.readline() or "{}")
        if not ready.get("ready"):
            raise SystemExit("FAIL: ptyline did not start")

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline() or "{}")

    def close(self):
        self.cmd("quit")
        self.proc.wait(5)


# A machine that wakes its sleepers late stretches and shrinks the pauses of the fast line by
# itself; there only the 9600 bit/s cases are judged (the unit tests time both speeds exactly).
WAKE_US = mp.wake_latency_us()
if WAKE_US > mp.FAST_LINE_WAKE_US:
    print("SKIP: 38400 bit/s cases not judged: this machine wakes a sleeper %.0f us late (90th "
          "percentile), more than the %d us such a line allows" % (WAKE_US, mp.FAST_LINE_WAKE_US))

for speed, baud, gap_chars, answered in CASES:
    if baud > 9600 and WAKE_US > mp.FAST_LINE_WAKE_US:
        continue
    d = mp.scratch()
    master_end, slave_end = os.path.join(d, "master"), os.path.join(d, "panel")
    line = Line(master_end, slave_end, baud)
    gap_us = int(gap_chars * 10 * 1e6 / baud)
    host = mp.MbHost(d, [mp.serial_port(slave_end, Speed=speed)])
    try:
        ck.check(host.wait_ready(), "mbhost starts at %s" % speed)
        host.area_set(3, 0, [7, 8])
        got = []
        with serial.Serial(master_end, baud, timeout=0.5) as port:
            # Two requests without a gap first: an idle machine can be slow to wake for the
            # first bytes, and this is not what is measured.
            for _ in range(2):
                port.reset_input_buffer()
                port.write(REQ)
                port.read(len(REPLY))
                time.sleep(0.05)
            for _ in range(6):
                ck.check(line.cmd("gap ab 4 %d" % gap_us).get("ok"), "ptyline takes the gap")
                port.reset_input_buffer()
                port.write(REQ)
                got.append(port.read(len(REPLY)))
                time.sleep(0.05)
        # A busy machine can now and then stretch a pause inside the request past the
        # 3.5-character silence, so two of six may go unanswered; a split one never may be.
        good = sum(g == REPLY for g in got)
        ok = good >= 4 and all(g in (REPLY, b"") for g in got) if answered else got == [b""] * 6
        ck.check(ok, "%d bit/s, gap %.1f chars: %s, got %r" %
                 (baud, gap_chars, "answered" if answered else "unanswered", got))
    finally:
        ck.check(host.stop() == 0, "mbhost stop exits 0: %s" % "".join(host.err)[-500:])
        line.close()
# Above 19200 bit/s the slave times frames with its own port timer, up to it with the tick.
for speed, timer in (("0192", False), ("0384", True), ("1152", True)):
    d = mp.scratch()
    pair = mp.PtyPair(d, "panel", "master")
    host = mp.MbHost(d, [mp.serial_port(pair.a, Speed=speed)])
    try:
        ports = (host.cmd("status") if host.wait_ready() else {}).get("ports", [])
        ck.check(len(ports) == 1 and ports[0].get("open") and ports[0].get("timer") is timer,
                 "Speed %s: port timer %s (%r)" % (speed, "registered" if timer else "not registered", ports))
    finally:
        ck.check(host.stop() == 0, "mbhost stop exits 0: %s" % "".join(host.err)[-500:])
        pair.close()
ck.done()
