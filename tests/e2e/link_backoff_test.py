#!/usr/bin/python3
"""The server link against a central server whose listeners are all closed:
brv-host in a network namespace of its own, `Server` naming two loopback
addresses of the namespace with nothing listening, `Protocol` 1. The log
must show every round's connect attempts in the fallback order (configured
port, 443, 80, each through both servers), the main loop's back-off waits
(10, 20, 30 s plus up to 10 s), the cannot-connect line of the first failed
round and of every 61st after it, no attempt towards any address outside
the namespace's loopback, and descriptors and tracked blocks that stay at
their level over 100 failed rounds.

The loop's clocks run faster by BRV_TEST_TIME_SCALE (a knob of whole-module
test runs); the waits are read back in real seconds divided by the scale."""
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()

SERVERS = ("127.0.0.2", "127.0.0.3")
PORT = 11445
ORDER = ["%s:%d" % (s, p) for p in (PORT, 443, 80) for s in SERVERS]
LINE = re.compile(r"^\s*\d+: (.*)$")
# The test build's DNS-over-HTTP service: ten loopback addresses, port 80.
DNS_SERVICE = re.compile(r"127\.0\.0\.5\d:80$")


class TimedHost(brvhost.TimedHost):
    """brv-host whose log lines (standard error) are kept with the monotonic
    time at which each arrived."""

    def log(self):
        return self.texts()

    def rounds(self):
        """The connect attempts: one entry per "Initiate HQ connection", with
        its time, the "try" targets of the round and the tracked blocks
        reported just before it."""
        result = []
        blocks = None
        for when, text in self.log():
            m = re.match(r"Test run: (\d+) tracked blocks, (\d+) in the log$", text)
            if m:
                blocks = int(m.group(1)) - int(m.group(2))
            elif text == "Initiate HQ connection":
                result.append({"time": when, "tries": [], "dns": [], "blocks": blocks, "cannot": 0})
            elif result:
                m = re.match(r"try (\S+)$", text)
                if m and DNS_SERVICE.match(m.group(1)):
                    # The DNS fallback's query link, started by a failed round.
                    result[-1]["dns"].append(m.group(1))
                elif m:
                    result[-1]["tries"].append(m.group(1))
                elif text == "Corrano Connection Failed":
                    # The master module's line for a failed round.
                    result[-1]["cannot"] += 1
        return result

    def wait_rounds(self, n, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.proc.poll() is None:
            if len(self.rounds()) >= n:
                return True
            time.sleep(0.05)
        return len(self.rounds()) >= n


def start(scale):
    d = tempfile.mkdtemp(prefix="brv-link-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s %s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (SERVERS[0], SERVERS[1], PORT))
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    return TimedHost(directory=d, args=["-d", "102"], configured=False,
                     env={"BRV_TEST_TIME_SCALE": str(scale)})


def open_descriptors(pid, samples=10):
    """The fewest descriptors seen over a second: a round's connect or the DNS
    fallback's query may hold one for a moment, a leak holds it for good."""
    seen = []
    for _ in range(samples):
        seen.append(len(os.listdir("/proc/%d/fd" % pid)))
        time.sleep(0.1)
    return min(seen)


def back_off_waits():
    """Scale 20: the waits between the first rounds, in loop seconds."""
    scale = 20.0
    h = start(int(scale))
    try:
        # A round's tries are logged after its start line: the fourth round
        # is whole once the fifth has begun.
        t.check(h.wait_rounds(5, 40), "five connect rounds: %s" % h.log()[-10:])
        r = h.rounds()[:4]
        for i, rnd in enumerate(r):
            t.check(rnd["tries"] == ORDER, "round %d tries %s in the fallback order" % (i + 1, rnd["tries"]))
        t.check(len(r[0]["dns"]) == 1 and DNS_SERVICE.match(r[0]["dns"][0]),
                "the first failed round starts one DNS query on loopback: %s" % r[0]["dns"])
        t.check(r[0]["cannot"] == 1 and all(x["cannot"] == 0 for x in r[1:3]),
                "the first failed round alone logs Corrano Connection Failed: %s" % [x["cannot"] for x in r])
        for i, base in enumerate((10, 20, 30)):
            # The next round starts after the wait; the round itself takes
            # milliseconds against refused connects.
            wait = (r[i + 1]["time"] - r[i]["time"]) * scale
            print("wait %d: %.1f loop seconds" % (i + 1, wait))
            t.check(base - 1.0 <= wait <= base + 10 + 4.0,
                    "wait %d is %g s plus up to 10 s (%.1f s)" % (i + 1, base, wait))
    finally:
        t.check(h.finish() == 0, "brv-host ends cleanly")
        h.cleanup()


def hundred_rounds():
    """Scale 200: 100 failed rounds; descriptors and tracked blocks stay level."""
    h = start(200)
    try:
        t.check(h.wait_rounds(4, 30), "the rounds start")
        fd_base = open_descriptors(h.proc.pid)
        t.check(h.wait_rounds(121, 240), "121 rounds within the time: %d" % len(h.rounds()))
        fd_end = open_descriptors(h.proc.pid)
        r = h.rounds()
        t.check(fd_end <= fd_base, "descriptors stay at %d (now %d)" % (fd_base, fd_end))
        t.check(all(x["tries"] == ORDER for x in r[:120]), "every round tries the fallback order")
        cannot = [i + 1 for i, x in enumerate(r[:120]) if x["cannot"]]
        t.check(cannot == [1, 62], "Corrano Connection Failed after rounds 1 and 62: %s" % cannot)
        # Blocks besides the log's own entries: a block lost per round would
        # add 30 between the two windows.
        early = max(x["blocks"] for x in r[80:91])
        late = max(x["blocks"] for x in r[110:121])
        print("descriptors %d -> %d, tracked blocks %d -> %d" % (fd_base, fd_end, early, late))
        t.check(late <= early + 5, "tracked blocks stay level: %d at rounds 81-91, %d at 111-121" % (early, late))
        outside = sorted({a for x in r for a in x["tries"] + x["dns"] if not a.startswith("127.")})
        t.check(not outside, "no attempt leaves the namespace's loopback: %s" % outside)
    finally:
        t.check(h.finish() == 0, "brv-host ends cleanly")
        h.cleanup()


back_off_waits()
hundred_rounds()
t.done()
