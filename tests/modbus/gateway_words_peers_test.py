"""The gateway's tuning words and "ComSys.cfg" with real peers: the libmodbus slave on the PLC
line, a raw RTU host master on COM2, ptyline as both wires and mbhost's `word` and `ctl`
commands as the panel's screens. A save request with analysis off writes the tuning into the
file's "COM1" section and keeps the other sections; with analysis on it is refused and the
file stays as it was. In analysis, the words for the host's wait (6707 the average of 100
queries, 6706 the largest) are checked against the wait measured in the two captures: from
the query's first byte on the host's line to its first byte on the PLC line. A query to an
absent slave leaves the host without an answer while the panel scans on. Without a COM2 device
the gateway does not start (message 9 "COM2") and the panel scans on as an ordinary master."""
import os
import random
import select
import subprocess
import sys
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwpeers as gp  # noqa: E402
import mbpeers as mp  # noqa: E402

ck = mp.Checks()
gp.require()

# Holding registers 100-109 of slave 1: unlike any of the panel's own requests.
QUERY = bytes([1, 3, 0, 100, 0, 10])
QUERY += mp.crc16(QUERY)
REPLY_LEN = 5 + 20


class RawHost:
    """The host master: RTU frames written to and read from COM2's other end."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def ask(self, frame, expect, timeout=2.0):
        """Sends frame; the bytes of the answer (at most expect) within timeout."""
        os.write(self.fd, frame)
        got = b""
        deadline = time.monotonic() + timeout
        while len(got) < expect:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            got += os.read(self.fd, 256)
        return got

    def close(self):
        os.close(self.fd)


def word(host, n):
    r = host.cmd("word get %d" % n) or {}
    return (r.get("values") or [None])[0]


def wait_word(host, n, predicate, timeout=5):
    deadline = time.monotonic() + timeout
    v = word(host, n)
    while not predicate(v) and time.monotonic() < deadline:
        time.sleep(0.02)
        v = word(host, n)
    return v


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def waits(hline, line, sent_at):
    """The host's wait of each query sent at the times sent_at (monotonic s, the clock of
    ptyline's stamps), in ms: from the first host-to-panel burst after it to the burst on the
    PLC line that carries the query's first byte. A busy machine can make ptyline cut a frame
    into several bursts, so the PLC line's requests are searched as one stream. None where a
    capture misses the query."""
    host_bursts = [t for t, d, _ in hline.bursts() if d == "ba"]
    plc_bursts = [(t, b) for t, d, b in line.bursts() if d == "ab"]
    out = []
    for i, t0 in enumerate(sent_at):
        t1 = sent_at[i + 1] if i + 1 < len(sent_at) else float("inf")
        h = next((t for t in host_bursts if t0 <= t < t1), None)
        p = None
        if h is not None:
            window = [(t, b) for t, b in plc_bursts if h - 0.001 <= t < t1]
            at = b"".join(b for _, b in window).find(QUERY)
            for t, b in window:
                if 0 <= at < len(b):
                    p = t
                    break
                at -= len(b)
        out.append(None if h is None or p is None else (p - h) * 1000.0)
    return out


def main():
    d = mp.scratch()
    line = gp.Line(d)
    hd = os.path.join(d, "host")
    os.mkdir(hd)
    hline = gp.Line(hd)
    plc = gp.Plc(line.b)
    cfgdir = os.path.join(d, "cfg")
    os.mkdir(cfgdir)
    cfg = os.path.join(cfgdir, "ComSys.cfg")
    other = b"; written by the panel's editor\r\n[COM5]\r\nSIOGatewayBlockSizeMax=00030\r\n"
    with open(cfg, "wb") as f:
        f.write(other)
    nodes = {1: ({"SlvAddr": "001", "Timeout": "1"}, ["400001 40", "300001 4"])}
    host = gp.GwHost(d, line.a, dict(gp.PORT, SIOGateway="1"), nodes, maps={"COM2": hline.a}, cfgdir=cfgdir)
    master = None
    try:
        ck.check(host.wait_ready(), "mbhost with the gateway starts: %s" % "".join(host.err))
        ck.check(gp.all_updated(host.wait_node(1, gp.all_updated)), "the panel scans")
        master = RawHost(hline.b)
        ck.check(len(master.ask(QUERY, REPLY_LEN)) == REPLY_LEN, "the host is answered through the gateway")

        # The save with analysis off: the start values of the tuning in section COM1.
        ck.check(word(host, 6705) == 1 and word(host, 6704) == 100, "tuning words at their defaults")
        host.cmd("word set 6701 1")
        ck.check(wait_word(host, 6702, lambda v: v == 1) == 1, "6702 reads 1 after the save")
        saved = read(cfg)
        ck.check(saved == other + b"[COM1]\r\nSIOGatewayInterruptFrequency=00001\r\nSIOGatewayBlockSizeMax=00100\r\n",
                 "ComSys.cfg holds COM1 with 00001 and 00100 and the other section: %r" % saved)
        ck.check(sorted(os.listdir(cfgdir)) == ["ComSys.cfg"], "no temporary file is left: %r" % os.listdir(cfgdir))

        # With analysis on a save is refused (6701 back to 0) and the file stays as it was,
        # although the words now hold another interval.
        host.cmd("word set 6701 0")
        host.cmd("word set 6705 2")
        host.cmd("word set 6700 1")
        time.sleep(0.2)   # a good many 10 ms cycles of the gateway thread
        host.cmd("word set 6701 1")
        ck.check(wait_word(host, 6701, lambda v: v == 0) == 0, "6701 goes back to 0 while analysis runs")
        ck.check(read(cfg) == saved, "the file is unchanged")

        # Analysis: the first query starts the measurement, the next 100 are its batch.
        sent_at = []
        for _ in range(101):
            time.sleep(random.uniform(0, 0.004))   # queries at varying points of the scan
            sent_at.append(time.monotonic())
            master.ask(QUERY, REPLY_LEN)
        average, largest = word(host, 6707), word(host, 6706)
        master.ask(QUERY, REPLY_LEN)   # the capture writes a burst once the next one begins
        time.sleep(0.2)
        measured = [w for w in waits(hline, line, sent_at)[1:] if w is not None]
        ck.check(len(measured) >= 90, "the captures show the wait of %d of 100 queries" % len(measured))
        if measured:
            mean = sum(measured) / len(measured)
            print("host wait: measured mean %.1f ms, largest %.1f ms of %d; 6707 = %r, 6706 = %r"
                  % (mean, max(measured), len(measured), average, largest))
            ck.check(average is not None and abs(average - mean) <= 10,
                     "6707 = %r ms, within 10 ms of the measured mean %.1f ms" % (average, mean))
            ck.check(largest is not None and abs(largest - max(measured)) <= 10 and largest >= average,
                     "6706 = %r ms, the largest wait (measured %.1f ms)" % (largest, max(measured)))

        # A host query to an absent slave gets no answer; the panel scans on meanwhile.
        passes = host.node(1).get("passes", 0)
        absent = bytes([9, 3, 0, 0, 0, 1])
        ck.check(master.ask(absent + mp.crc16(absent), 7, timeout=1.5) == b"",
                 "a query to an absent slave gets no answer")
        ck.check(host.node(1).get("passes", 0) > passes, "the panel kept scanning meanwhile")
        ck.check(len(master.ask(QUERY, REPLY_LEN)) == REPLY_LEN, "and the next host query is answered")

        # The control requests as the panel's runtime sends them.
        r7 = (host.cmd("ctl 1 1 : 7") or {}).get("result")
        r2 = (host.cmd("ctl 1 2 : 0") or {}).get("result")
        ck.check(r7 == 0 and r2 == 113, "ctl: command 1 code 7 gives %r, command 2 gives %r" % (r7, r2))
        ck.check(host.stop() == 0, "mbhost stops cleanly: %s" % "".join(host.err))
    finally:
        if master:
            master.close()
        host.stop()
        plc.close()
        hline.close()
        line.close()


def no_host_port():
    """COM2 leads to no device: message 9 "COM2", no gateway, and the panel scans on."""
    d = mp.scratch()
    line = gp.Line(d)
    plc = gp.Plc(line.b)
    host = gp.GwHost(d, line.a, dict(gp.PORT, SIOGateway="1"),
                     {1: ({"SlvAddr": "001", "Timeout": "1"}, ["400001 10"])},
                     maps={"COM2": os.path.join(d, "no-such-terminal")})
    try:
        ck.check(host.wait_ready(), "without a COM2 device mbhost still starts: %s" % "".join(host.err))
        msgs = [e for e in host.entries() if e.get("kind") == "message" and e.get("code") == 9]
        ck.check(len(msgs) == 1 and "COM2" in msgs[0].get("args", []),
                 "message 9 names COM2: %r" % msgs)
        n = host.wait_node(1, gp.all_updated)
        ck.check(gp.all_updated(n) and n["items"][0].get("values") == plc.mapping().get("holding", [])[:10],
                 "the panel scans the slave as an ordinary master: %r" % n.get("items"))
        r1 = (host.cmd("ctl 1 1 : 1") or {}).get("result")
        ck.check(r1 == 0, "no gateway mode: command 1 code 1 goes to the framework (0), not refused: %r" % r1)
        ck.check(host.stop() == 0, "mbhost stops cleanly: %s" % "".join(host.err))
    finally:
        host.stop()
        plc.close()
        line.close()


main()
no_host_port()
ck.done()
