"""ptyline between two socat pty pairs: bytes are paced at the line speed, and each fault
command changes exactly the next frame of its direction (gap, flipped bit, dropped byte,
cut-off, extra reply from another address with a valid CRC)."""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "modbus"))
from mbpeers import crc16, wake_latency_us, FAST_LINE_WAKE_US  # noqa: E402  (shared with the Modbus tests)
BINARY = os.environ.get("BRV_BINARY_DIR", os.path.join(HERE, "..", "..", "build", "default"))
PTYLINE = os.path.join(BINARY, "ptyline")
FRAME = bytes([0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD])

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def pair(d, a, b):
    pa, pb = os.path.join(d, a), os.path.join(d, b)
    p = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + pa, "pty,raw,echo=0,link=" + pb],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while not (os.path.exists(pa) and os.path.exists(pb)) and time.monotonic() < deadline:
        time.sleep(0.02)
    return p, pa, pb


def receive(fd, want, timeout=2.0):
    """Bytes and their arrival times until want bytes or the time-out."""
    got, times = b"", []
    deadline = time.monotonic() + timeout
    while len(got) < want and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            chunk = os.read(fd, 256)
            now = time.monotonic()
            got += chunk
            times += [now] * len(chunk)
    return got, times


def fast_line(d):
    """At 38400 bit/s a byte lasts 261 us and the silence that ends a frame is 0.91 ms, so the
    relay must pace well below a millisecond: no pause inside a frame may reach that silence.
    Here ptyline makes both terminals itself, so nothing but the kernel sits between it and the
    ends. After three frames to wake an idle machine up, one frame in ten may still show such a
    pause, for a machine busy with other work; the last of 8 bytes still leaves 7 character
    times (1.83 ms) after the first could have."""
    wake_us = wake_latency_us()
    master, dev = os.path.join(d, "master38"), os.path.join(d, "dev38")
    line = subprocess.Popen([PTYLINE, "--a", "new:" + master, "--b", "new:" + dev, "--baud", "38400"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        ready = json.loads(line.stdout.readline())
        fm = os.open(master, os.O_RDWR | os.O_NOCTTY)
        fd = os.open(dev, os.O_RDWR | os.O_NOCTTY)
        for _ in range(3):
            os.write(fm, FRAME)
            receive(fd, len(FRAME))
            time.sleep(0.02)
        pauses, lengths = [], []
        for _ in range(10):
            sent = time.monotonic()
            os.write(fm, FRAME)
            got, times = receive(fd, len(FRAME))
            if got == FRAME:
                pauses.append(max(t1 - t0 for t0, t1 in zip(times, times[1:])))
                lengths.append(times[-1] - sent)
            time.sleep(0.02)
        silence = 3.5 * ready.get("char_us", 0) / 1e6
        check(len(pauses) == 10 and min(lengths) >= 0.0017,
              "38400 bit/s: every frame relayed and still paced: frame %.0f us"
              % (min(lengths or [0]) * 1e6))
        longest = sorted(int(p * 1e6) for p in pauses)[-3:]
        if wake_us > FAST_LINE_WAKE_US:
            print("SKIP: pauses at 38400 bit/s not judged: this machine wakes a sleeper %.0f us "
                  "late (90th percentile); longest pauses %s us" % (wake_us, longest))
        else:
            check(sum(p >= silence for p in pauses) <= 1,
                  "38400 bit/s: no pause of 3.5 chars inside a frame: longest pauses %s us" % longest)
        line.stdin.write("quit\n")
        line.stdin.flush()
        os.close(fm)
        os.close(fd)
    finally:
        try:
            line.wait(5)
        except subprocess.TimeoutExpired:
            line.kill()
            line.wait(5)


def main():
    if not os.path.exists(PTYLINE) or not shutil.which("socat"):
        print("SKIP: ptyline or socat missing")
        return 0
    d = tempfile.mkdtemp(prefix="ptyline-test-")
    s1, master, a = pair(d, "master", "a")
    s2, b, dev = pair(d, "b", "dev")
    line = subprocess.Popen([PTYLINE, "--a", a, "--b", b, "--baud", "9600", "--log",
                             os.path.join(d, "wire.log")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready = json.loads(line.stdout.readline())
        check(ready.get("ready") and ready["char_us"] == 1042, "ready at 9600 8N1: %s" % ready)
        fm = os.open(master, os.O_RDWR | os.O_NOCTTY)
        fd = os.open(dev, os.O_RDWR | os.O_NOCTTY)

        def cmd(c):
            line.stdin.write(c + "\n")
            line.stdin.flush()
            return json.loads(line.stdout.readline())

        def send_ab(frame=FRAME, want=None):
            t0 = time.monotonic()
            os.write(fm, frame)
            got, times = receive(fd, want if want is not None else len(frame))
            time.sleep(0.03)   # let the frame end before the next one
            return got, [t - t0 for t in times]

        got, times = send_ab()
        check(got == FRAME, "relayed unchanged")
        # The first of 8 paced characters may go at once; the last is due 7
        # character times (7.3 ms) after it. Unpaced, all 8 come within 1 ms.
        check(times and times[-1] >= 0.007, "paced: last byte after %.1f ms (7 char times = 7.3 ms)"
              % (times[-1] * 1000 if times else -1))

        check(cmd("gap ab 4 20000")["ok"], "gap armed")
        got, times = send_ab()
        check(got == FRAME and times[4] - times[3] >= 0.015,
              "20 ms of silence after byte 4: %.1f ms" % ((times[4] - times[3]) * 1000 if len(times) > 4 else -1))

        cmd("flip ab 8")
        got, _ = send_ab()
        check(got == FRAME[:7] + bytes([FRAME[7] ^ 1]), "CRC byte flipped: %s" % got.hex())
        got, _ = send_ab()
        check(got == FRAME, "only the next frame is changed")

        cmd("drop ab 2")
        got, _ = send_ab(want=8)
        check(got == FRAME[:1] + FRAME[2:], "byte 2 dropped: %s" % got.hex())

        cmd("short ab 3")
        got, _ = send_ab(want=8)
        check(got == FRAME[:3], "cut after 3 bytes: %s" % got.hex())

        reply = bytes([0x01, 0x03, 0x02, 0x12, 0x34])
        reply += crc16(reply)
        cmd("foreign ba 5")
        os.write(fd, reply)
        got, _ = receive(fm, 2 * len(reply))
        stranger = bytes([0x05]) + reply[1:5]
        check(got == reply + stranger + crc16(stranger), "reply, then a stranger's copy: %s" % got.hex())

        cmd("jitter ab 2000")
        got, times = send_ab()
        # Up to 2 ms more per byte, and the delays add up along the frame (fixed seed).
        check(got == FRAME and times[-1] >= 0.011,
              "jitter stretches the frame and keeps every byte: %.1f ms" % (times[-1] * 1000 if times else -1))
        cmd("jitter ab 0")

        check(cmd("jump ab 1")["ok"] is False, "unknown command refused")
        check(cmd("gap xy 1 1")["ok"] is False, "unknown direction refused")
        cmd("quit")
        check(line.wait(5) == 0, "quit ends it")
        streams = {"ab": "", "ba": ""}
        stamped = True
        with open(os.path.join(d, "wire.log")) as f:
            for entry in f:
                stamp, direction, *hexes = entry.split()
                stamped = stamped and float(stamp) > 0
                streams[direction] += "".join(hexes)
        check(stamped and FRAME.hex() in streams["ab"] and reply.hex() in streams["ba"],
              "time-stamped hex of both directions in the log")
        os.close(fm)
        os.close(fd)
        fast_line(d)
    finally:
        if line.poll() is None:
            line.kill()
        line.wait(5)
        for s in (s1, s2):
            s.terminate()
            s.wait(5)
        if not failures:
            shutil.rmtree(d, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
