"""Byte-level pass-through of the gateway plug-in on two paced lines: ptyline at 9600 bit/s
between the panel's COM2 and a host master, and between the panel's COM1 and the libmodbus
slave, with the panel idle. From the two lines' time stamps: the host's first query byte is on
the PLC line before the host has sent its last one, and the PLC's first reply byte reaches the
host before the PLC has sent its last one; the host gets each reply once, whole, and the
slave's mapping shows the host's write. Long frames (about 200 bytes, some 210 ms on the wire)
keep the margins wide on a busy machine: forwarding needs a few milliseconds to begin, and each
first byte is asked to be on the other line before half of its frame has been sent; without
forwarding it comes only after the whole frame."""
import os
import select
import sys
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwpeers as gp  # noqa: E402
import mbpeers as mp  # noqa: E402

ck = mp.Checks()
gp.require()
REGS = 100
START = 200


def frame(body):
    return bytes(body) + mp.crc16(bytes(body))


def byte_times(bursts, direction, char_us):
    """[(time in s, byte)] of one direction, estimated: a burst is stamped with its first byte,
    and the bytes of a burst leave one character time apart (a late turn of ptyline sends a
    few at once, so an estimate can be a character or two off)."""
    out = []
    for t, d, data in bursts:
        if d == direction:
            out.extend((t + i * char_us / 1e6, b) for i, b in enumerate(data))
    return out


def span(times, payload):
    """Times of the first and last byte of payload in the byte stream, or None."""
    stream = bytes(b for _, b in times)
    at = stream.find(payload)
    if at < 0:
        return None
    return times[at][0], times[at + len(payload) - 1][0]


def overtakes(what, sent, passed, payload):
    """Checks that the first byte of payload was passed on before half of payload had been
    sent (halfway: far from either end, whatever the machine's load), and prints the figures."""
    s, p = span(sent, payload), span(passed, payload)
    if not ck.check(s is not None and p is not None, "%s is on both lines" % what):
        return
    lead, length = (p[0] - s[0]) * 1e3, (s[1] - s[0]) * 1e3
    print("%s: first byte passed on after %.1f ms, last byte sent at %.1f ms" % (what, lead, length))
    ck.check(lead < length / 2, "%s: first byte passed on after %.1f ms, before half of its %.1f ms"
             % (what, lead, length))


def ask(fd, query, reply_len, timeout=5.0):
    """Writes the query and reads until reply_len bytes came, then 0.3 s more for extras."""
    os.write(fd, query)
    got = b""
    deadline = time.monotonic() + timeout
    while len(got) < reply_len and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            got += os.read(fd, 4096)
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            got += os.read(fd, 4096)
    return got


def main():
    d = mp.scratch()
    line = gp.Line(d, baud=9600)                       # panel COM1 <-> the slave
    hd = os.path.join(d, "host")
    os.mkdir(hd)
    hline = gp.Line(hd, baud=9600)                     # panel COM2 <-> the host master
    plc = gp.Plc(line.b)
    port = dict(gp.PORT, SIOGateway="1")
    host = gp.GwHost(d, line.a, port, {1: ({"SlvAddr": "001", "Timeout": "1"}, [])},
                     maps={"COM2": hline.a})
    fd = -1
    try:
        ck.check(host.wait_ready(), "mbhost with TXB_GWY and the gateway starts: %s" % "".join(host.err))
        fd = os.open(hline.b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(fd)
        values = [(7 * i + 3) & 0xFFFF for i in range(REGS)]
        body = [1, 16, START >> 8, START & 0xFF, 0, REGS, 2 * REGS]
        for v in values:
            body += [v >> 8, v & 0xFF]
        write = frame(body)
        write_reply = frame([1, 16, START >> 8, START & 0xFF, 0, REGS])
        got = ask(fd, write, len(write_reply))
        ck.check(got == write_reply, "the host's FC16 of %d registers is answered once: %s" % (REGS, got.hex()))
        ck.check(plc.mapping().get("holding", [])[START:START + REGS] == values,
                 "the slave holds what the host wrote")
        read = frame([1, 3, START >> 8, START & 0xFF, 0, REGS])
        read_reply = frame([1, 3, 2 * REGS] + sum(([v >> 8, v & 0xFF] for v in values), []))
        got = ask(fd, read, len(read_reply))
        ck.check(got == read_reply, "the host's FC3 of %d registers is answered once, whole (%d bytes)"
                 % (REGS, len(got)))
    finally:
        if fd >= 0:
            os.close(fd)
        host.stop()
        plc.close()
        hline.close()   # quitting writes each line's last burst to its log
        line.close()

    char_us = line.char_us
    host_in = byte_times(hline.bursts(), "ba", char_us)    # host master -> panel
    host_out = byte_times(hline.bursts(), "ab", char_us)   # panel -> host master
    plc_out = byte_times(line.bursts(), "ab", char_us)     # panel -> slave
    plc_in = byte_times(line.bursts(), "ba", char_us)      # slave -> panel
    overtakes("the host's FC16 query", host_in, plc_out, write)
    overtakes("the slave's FC3 reply", plc_in, host_out, read_reply)
    ck.check(bytes(b for _, b in plc_out) == write + read, "the PLC line carried the two queries once each")
    ck.check(bytes(b for _, b in host_out) == write_reply + read_reply, "the host got each reply once")

main()
ck.done()
