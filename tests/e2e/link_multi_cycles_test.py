#!/usr/bin/python3
"""Reliability of multi-connect: one brv-host (Protocol 0, loop clocks 1000
times faster) runs 1,000 connect cycles against a test central server that
ends every connection at a random point: at once, after a few of the
appliance's reads (inside the TLS handshake or the link handshake), shortly
after it is operational, or never answering at all (a black hole). The
process must survive, every wait between two starts must be one of the
main loop's back-offs, and descriptors and tracked blocks must come back to
their level."""
import os
import random
import re
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

sys.path.insert(0, os.path.join(brvhost.SOURCE, "tests", "peers"))
from central import LinkServer, Script, read_name_mask  # noqa: E402
from central.certs import Ca  # noqa: E402
from central.upgrade import BlackHole, Front  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()

SERVER = "127.0.0.2"
PORTS = (443, 80, 11444)
SCALE = 1000
CYCLES = 1000


class Closer:
    """A framing in front of the TLS back-end that closes its connection
    after a chosen number of reads."""

    def __init__(self, conn, inner, reads):
        self.conn, self.inner, self.left = conn, inner, reads

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def receive(self, data):
        self.left -= 1
        if self.left <= 0:
            self.conn._close("closed at random")
            return []
        return self.inner.receive(data)


class RandomFront(Front):
    """Per connection: 25 % closed at once, 45 % closed after 1-4 reads,
    25 % left to become operational and closed 20 ms later, 5 % black-holed."""

    def __init__(self, seed):
        super().__init__()
        self.rng = random.Random(seed)

    def wrap(self, conn, inner_factory):
        x = self.rng.random()
        if x < 0.05:
            return BlackHole(conn)
        if x < 0.30:
            threading.Timer(0, lambda: conn.abort("abort at accept")).start()
            return super().wrap(conn, inner_factory)
        if x < 0.75:
            return Closer(conn, super().wrap(conn, inner_factory), self.rng.randint(1, 4))
        threading.Timer(0.02, lambda: conn.close("closed after a while")).start()
        return super().wrap(conn, inner_factory)


class TimedHost(brvhost.TimedHost):
    def starts(self):
        return [(w, x) for w, x in self.texts() if x == "Initiate HQ connection"]


def blocks_at(host, index):
    """The tracked blocks reported just before start number index."""
    seen = 0
    blocks = None
    for _, text in host.texts():
        m = re.match(r"Test run: (\d+) tracked blocks, (\d+) in the log$", text)
        if m:
            blocks = int(m.group(1)) - int(m.group(2))
        elif text == "Initiate HQ connection":
            seen += 1
            if seen == index:
                return blocks
    return None


def cycles():
    certs = tempfile.mkdtemp(prefix="brv-cycles-certs-")
    ca = Ca(certs)
    srv = LinkServer([(SERVER, p) for p in PORTS], Script(read_name_mask(brvhost.SOURCE)), "openssl",
                     *ca.leaf("leaf", 0x5000))
    srv.front = RandomFront(1234)
    srv.__enter__()
    d = tempfile.mkdtemp(prefix="brv-cycles-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s\nDomain=plant\n" % SERVER)
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    h = TimedHost(directory=d, args=["-d", "102", "-c", ca.pem], configured=False,
                  env={"BRV_TEST_TIME_SCALE": str(SCALE)})
    try:
        end = time.monotonic() + 600
        fd_base = None
        while time.monotonic() < end and h.proc.poll() is None and len(h.starts()) <= CYCLES:
            if fd_base is None and len(h.starts()) >= 100:
                fd_base = len(os.listdir("/proc/%d/fd" % h.proc.pid))
            time.sleep(0.2)
        starts = h.starts()
        t.check(h.proc.poll() is None, "brv-host still runs after %d starts" % len(starts))
        t.check(len(starts) > CYCLES, "%d connect cycles within the time" % (len(starts) - 1))
        fd_end = len(os.listdir("/proc/%d/fd" % h.proc.pid)) if h.proc.poll() is None else -1
        print("descriptors %s -> %s" % (fd_base, fd_end))
        t.check(fd_base is not None and fd_end <= fd_base + 3,
                "descriptors back to their level (%s at start 100, %s at the end)" % (fd_base, fd_end))
        # Blocks besides the log's own entries (whose number follows the
        # lengths of the lines kept): the event queue and the caches wander a
        # little, a block lost per cycle would add about 700 between the windows.
        early = [b for b in (blocks_at(h, i) for i in range(300, 320)) if b is not None]
        late = [b for b in (blocks_at(h, i) for i in range(len(starts) - 20, len(starts))) if b is not None]
        print("tracked blocks %s -> %s" % (early and max(early), late and max(late)))
        t.check(early and late and max(late) <= max(early) + 50, "tracked blocks stay level")
        # Waits in loop seconds: a reset's 10 plus up to 10, a failed start's
        # 10 to 60 plus up to 10, or the 600-s set-up deadline of a start
        # that never completes followed by a reset's wait; each start itself
        # takes a moment, and a millisecond of a busy machine is a loop second
        # (under ASan with every other test running, a real second late has
        # been seen); a start held back by the long wait of a disabled
        # appliance (43200 s) or a stalled task stays far above the bound.
        waits = [(starts[i + 1][0] - starts[i][0]) * SCALE for i in range(len(starts) - 1)]
        short = [round(w, 1) for w in waits if w < 9.0]
        long_ = [round(w, 1) for w in waits if w > 3000.0]
        print("waits: min %.1f, max %.1f loop seconds" % (min(waits), max(waits)))
        t.check(not short, "no start sooner than a back-off: %s" % short[:10])
        t.check(not long_, "no wait beyond the set-up deadline: %s" % long_[:10])
        won = sum(1 for _, x in h.texts() if x.startswith("Conn: A="))
        failed = sum(1 for _, x in h.texts() if x == "Cannot connect to Corrano")
        print("%d cycles: %d won, %d all failed" % (len(starts) - 1, won, failed))
        t.check(won > 0 and failed > 0, "both outcomes occur (%d won, %d failed)" % (won, failed))
    finally:
        rc = h.finish(60)
        t.check(rc == 0, "brv-host ends cleanly (%s)" % rc)
        srv.__exit__()
        h.cleanup()
        import shutil
        shutil.rmtree(certs, ignore_errors=True)


cycles()
t.done()
