"""The Modbus slave over Modbus TCP, in a network namespace of its own: mbpoll and pymodbus read
and write, replies carry the request's transaction and unit identifiers, pipelined and split
requests are answered once each and in order, malformed MBAP lengths get no reply and break
nothing, a connection beyond MaxTcpSockets is served in place of the one idle longest (so
peers that stall in a header lock nobody out) while the others keep working, and
with EthernetAndSIO the serial port's registers sit 10000 above the TCP port's."""
import asyncio
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mbpeers as mp  # noqa: E402

mp.enter_netns()

from pymodbus.client import AsyncModbusTcpClient, ModbusTcpClient  # noqa: E402

ck = mp.Checks()
mp.require("mbpoll")

HREGS = mp.HREGS
PORT = mp.TCP_PORT


def mbap(tid, unit, pdu, length=None):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1 if length is None else length, unit) + pdu


def read_reply(sock, timeout=1.0):
    """One MBAP reply, or b"" on close, or None when nothing comes within the time."""
    sock.settimeout(timeout)
    buf = b""
    try:
        # Never reads past this reply, so a pipelined second one stays in the socket.
        while len(buf) < 6 or len(buf) < 6 + struct.unpack(">H", buf[4:6])[0]:
            need = 6 - len(buf) if len(buf) < 6 else 6 + struct.unpack(">H", buf[4:6])[0] - len(buf)
            chunk = sock.recv(need)
            if not chunk:
                return buf
            buf += chunk
    except socket.timeout:
        return buf or None
    return buf


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=2)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


FC3_0_3 = bytes.fromhex("0300000003")


def fc3_reply(tid, unit, values):
    pdu = bytes([3, 2 * len(values)]) + b"".join(struct.pack(">H", v) for v in values)
    return mbap(tid, unit, pdu)


d = mp.scratch()
host = mp.MbHost(d, [mp.tcp_port()])
if not host.wait_ready():
    print("".join(host.err))
    raise SystemExit("FAIL: mbhost did not start")
try:
    host.area_set(HREGS, 0, [7, 8, 9])

    # mbpoll reads and writes.
    base = ["-m", "tcp", "-p", PORT, "-a", "1", "-1", "-0"]
    rc, got, err = mp.mbpoll(base + ["-t", "4", "-r", "0", "-c", "3", "127.0.0.1"])
    ck.check(rc == 0 and got == [7, 8, 9], "mbpoll TCP read: %r %r" % (got, err))
    rc, _, err = mp.mbpoll(base + ["-t", "4", "-r", "6", "127.0.0.1", "1234"])
    ck.check(rc == 0 and host.area_get(HREGS, 6, 1) == [1234], "mbpoll TCP write: %r" % err)

    # pymodbus rejects a reply whose identifiers differ from its request's.
    c = ModbusTcpClient("127.0.0.1", port=PORT, timeout=2)
    ck.check(c.connect(), "pymodbus connects")
    rr = c.read_holding_registers(0, 3, slave=1)
    ck.check(not rr.isError() and rr.registers == [7, 8, 9], "pymodbus read: %r" % rr)
    wr = c.write_registers(20, [5, 6], slave=1)
    ck.check(not wr.isError() and host.area_get(HREGS, 20, 2) == [5, 6], "pymodbus write: %r" % wr)
    c.close()

    async def pipelined():
        client = AsyncModbusTcpClient("127.0.0.1", port=PORT, timeout=3)
        await client.connect()
        try:
            return await asyncio.wait_for(asyncio.gather(
                *(client.read_holding_registers(i, 1, slave=1) for i in range(3))), 10)
        finally:
            await client.close() if asyncio.iscoroutinefunction(client.close) else client.close()

    try:
        replies = [r.registers for r in asyncio.run(pipelined())]
    except (asyncio.TimeoutError, AttributeError) as e:
        replies = repr(e)
    ck.check(replies == [[7], [8], [9]], "pymodbus pipelined reads: %r" % (replies,))

    # Raw MBAP streams: identifiers echoed, splits joined, pipelined requests in order.
    s = connect()
    for tid, unit in [(0x1234, 1), (0xfffe, 7), (1, 255)]:
        s.sendall(mbap(tid, unit, FC3_0_3))
        ck.check(read_reply(s) == fc3_reply(tid, unit, [7, 8, 9]), "identifiers %x/%d echoed" % (tid, unit))
    req = mbap(0x0101, 1, FC3_0_3)
    s.sendall(req[:5])
    time.sleep(0.05)
    s.sendall(req[5:])
    ck.check(read_reply(s) == fc3_reply(0x0101, 1, [7, 8, 9]), "request split over two sends answered")
    ck.check(read_reply(s, 0.3) is None, "split request answered once")
    s.sendall(mbap(10, 1, bytes.fromhex("0300000001")) + mbap(11, 1, bytes.fromhex("0300020001")))
    ck.check(read_reply(s) == fc3_reply(10, 1, [7]) and read_reply(s) == fc3_reply(11, 1, [9]),
             "two requests in one send answered in order")
    s.sendall(mbap(12, 1, bytes.fromhex("0800000000")))
    ck.check(read_reply(s) == mbap(12, 1, bytes.fromhex("8801")), "FC8 over TCP is exception 1")
    s.sendall(mbap(13, 1, bytes.fromhex("03000000")))      # PDU too short for FC3
    ck.check(read_reply(s) == mbap(13, 1, bytes.fromhex("8303")), "short FC3 PDU is exception 3")
    s.close()

    # MBAP lengths no request can have: no reply, and the slave keeps serving others.
    for length in (0, 1, 300):
        s = connect()
        s.sendall(mbap(20, 1, FC3_0_3, length=length) + b"\x00" * 8)
        r = read_reply(s, 0.5)
        ck.check(not r, "MBAP length %d: no reply (%r)" % (length, r))
        s.close()
        s = connect()
        s.sendall(mbap(21, 1, FC3_0_3))
        ck.check(read_reply(s) == fc3_reply(21, 1, [7, 8, 9]), "served after MBAP length %d" % length)
        s.close()

    # MaxTcpSockets=16: a 17th connection is served, and the connection idle longest (the
    # first, served before the others) gives way; the other 15 keep working.
    time.sleep(0.2)
    socks = [connect() for _ in range(16)]
    served = []
    for i, s in enumerate(socks):
        s.sendall(mbap(100 + i, 1, FC3_0_3))
        served.append(read_reply(s) == fc3_reply(100 + i, 1, [7, 8, 9]))
    ck.check(all(served), "16 connections served (%r)" % served)
    extra = connect()
    extra.sendall(mbap(200, 1, FC3_0_3))
    ck.check(read_reply(extra) == fc3_reply(200, 1, [7, 8, 9]), "17th connection served")
    ck.check(read_reply(socks[0]) == b"", "the connection idle longest is closed for it")
    for i, s in enumerate(socks[1:] + [extra], start=1):
        s.sendall(mbap(300 + i, 1, FC3_0_3))
    ck.check(all(read_reply(s) == fc3_reply(300 + i, 1, [7, 8, 9])
                 for i, s in enumerate(socks[1:] + [extra], start=1)), "the other 16 still served")
    for s in socks + [extra]:
        s.close()

    # Sixteen peers that send part of a header and stop lock no other master out.
    time.sleep(0.2)
    stalled = [connect() for _ in range(16)]
    for s in stalled:
        s.sendall(mbap(400, 1, FC3_0_3)[:3])
    time.sleep(0.2)
    rc, got, err = mp.mbpoll(base + ["-t", "4", "-r", "0", "-c", "3", "127.0.0.1"])
    ck.check(rc == 0 and got == [7, 8, 9], "mbpoll served beside 16 stalled peers: %r %r" % (got, err))
    for s in stalled:
        s.close()
finally:
    status = host.stop()
ck.check(status == 0, "mbhost stop exits 0 (%r): %s" % (status, "".join(host.err)[-500:]))

# EthernetAndSIO=1: register 5 written over TCP and over serial lands 10000 apart.
d2 = mp.scratch()
pair = mp.PtyPair(d2, "panel", "master")
plc = mp.text(mp.PLC_DEFAULT, EthernetAndSIO=1)
host = mp.MbHost(d2, [mp.tcp_port(),
                      mp.serial_port(pair.a)], plc=plc)
try:
    ck.check(host.wait_ready(), "mbhost with TCP and serial ports starts")
    tcp = mp.mb_client(("tcp", "127.0.0.1", PORT), ["w6:5:111", "r3:5:1"])
    ser = mp.mb_client(("rtu", pair.b, 9600), ["w6:5:222", "r3:5:1", "r3:9999:1", "r3:10000:1"])
    ck.check([r.get("values") for r in tcp[1:]] == [[111]], "TCP reads back its own register 5: %r" % tcp)
    ck.check(ser[1].get("values") == [222] and ser[2].get("values") is not None
             and ser[3].get("error") == "EMBXILADD", "serial port sees a 10000-register area: %r" % ser)
    ck.check(host.area_get(HREGS, 5, 1) == [111] and host.area_get(HREGS, 10005, 1) == [222],
             "area get shows the two writes 10000 apart")
finally:
    status = host.stop()
    pair.close()
ck.check(status == 0, "mbhost stop exits 0 (%r): %s" % (status, "".join(host.err)[-500:]))
ck.done()
