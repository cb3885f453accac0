"""The gateway plug-in as a plain Modbus master against real slaves, with ptyline as the wire:
the scan returns exactly the libmodbus slave's mapping in every device type and both 32-bit
word orders, the captured requests have the expected bytes and block sizes, writes change the
slave's mapping, and every failure (exception 2, an absent slave, refused ranges, bad slave
addresses) shows in the log while the other nodes keep scanning. On a line of their own: a
flipped CRC bit is retried, a copy from another slave address is an illegal response, TxWait
holds requests back; and the same scan in Modbus ASCII against the pymodbus ASCII slave."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwpeers as gp  # noqa: E402
import mbpeers as mp  # noqa: E402

ck = mp.Checks()
gp.require()

PLC1 = {"SlvAddr": "001", "Model": "8", "Timeout": "1", "Retry": "1"}


def entries_with(host, code, number=None, args=None, since=0):
    return [e for e in host.entries(since) if e["code"] == code and (number is None or e["number"] == number)
            and (args is None or e["args"] == args)]


def injected_is_illegal(host, line, frame):
    """Injects frame towards the panel while a request waits for the slave's late reply (the
    line is idle for a moment between a reply and the next request, so up to three tries) and
    tells whether the node reported an illegal response for it."""
    seq = host.last_seq()
    for _ in range(3):
        if not line.cmd("inject ba " + " ".join("%02x" % b for b in frame)).get("ok"):
            return False
        time.sleep(0.6)
        if entries_with(host, gp.PACKET_ILLEGAL, 1, since=seq):
            return True
    return False


def main_line():
    d = mp.scratch()
    line = gp.Line(d)
    plc = gp.Plc(line.b)
    nodes = {
        1: (PLC1, ["400001 300", "300001 4", "000001 32 bit", "100017 16", "D400001 2", "401001 2"]),
        2: ({"SlvAddr": "002", "Timeout": "1"}, ["400001 2"]),                 # nobody answers
        3: (dict(PLC1, Model="12"), ["D400001 2", "400001 10"]),
        4: ({"SlvAddr": "000"}, []),
        5: ({"SlvAddr": "248"}, []),
        6: (dict(PLC1, Model="10"), ["300001 4"]),                             # no input registers
        7: (dict(PLC1, AdjustLen="100"), ["400101 100"]),
        8: (dict(PLC1, Adjust="1", CustomCnt="1", Custom01="0000,00000,HR,01000,03,0010,06,0001"), []),
        # Custom ranges: 0-99 read 50 at a time, 100-999 read 125 at a time.
        9: (dict(PLC1, Adjust="1", CustomCnt="2", Custom01="0000,00000,HR,00100,03,0050,10,0050",
                 Custom02="0000,00100,HR,00900,03,0125,10,0100"), ["400001 120", "400131 10"]),
        10: (dict(PLC1, IECOdr="1"), ["%MW10 4"]),                              # IEC names, from 0
    }
    host = gp.GwHost(d, line.a, gp.PORT, nodes)
    try:
        ck.check(host.wait_ready(), "mbhost with TXB_GWY starts: %s" % "".join(host.err))
        states = {n["number"]: n["state"] for n in (host.cmd("status") or {}).get("nodes", [])}
        ck.check(states.get(4) == 0 and states.get(5) == 0, "SlvAddr 0 and 248 fail the node: %r" % states)
        ck.check(all(states.get(n) == 10 for n in (1, 2, 3, 6, 7, 8, 9, 10)), "the other nodes are ready: %r" % states)

        n1 = host.wait_node(1, lambda n: sum(i["updates"] > 0 for i in n["items"]) >= 5 and n["passes"] >= 2)
        n3 = host.wait_node(3, gp.all_updated)
        n7 = host.wait_node(7, gp.all_updated)
        n9 = host.wait_node(9, gp.all_updated)
        n10 = host.wait_node(10, gp.all_updated)
        m = plc.mapping()
        ck.check(bool(m.get("holding")), "the slave prints its mapping")
        hold, iregs, coils, inputs = m.get("holding", []), m.get("input_regs", []), m.get("coils", []), m.get("inputs", [])
        items = {(i["device"], i["address"]): i for i in n1.get("items", [])}

        def values(dev, addr):
            return items.get((dev, addr), {}).get("values")
        ck.check(values(0x00, 0) == hold[:300], "400001 x 300 is the slave's holding registers 0-299")
        ck.check(values(0x01, 0) == iregs[:4], "300001 x 4: %r" % values(0x01, 0))
        ck.check(values(0x90, 0) == coils[:32], "000001 x 32 bits: %r" % values(0x90, 0))
        ck.check(values(0x81, 1) == gp.words_of_bits(inputs, 16, 16), "100017 x 16 words of discrete inputs")
        ck.check(values(0x03, 0) == gp.dwords(hold, 0, 2, False), "D400001 with Model 8: low register first %r"
                 % values(0x03, 0))
        n3items = {(i["device"], i["address"]): i["values"] for i in n3.get("items", [])}
        ck.check(n3items.get((0x03, 0)) == gp.dwords(hold, 0, 2, True), "D400001 with Model 12: high register first")
        ck.check(n7.get("items", [{}])[0].get("values") == hold[100:200], "AdjustLen 100 still reads 400101 x 100")
        n9items = {(i["device"], i["address"]): i["values"] for i in n9.get("items", [])}
        ck.check(n9items.get((0x00, 0)) == hold[:120] and n9items.get((0x00, 130)) == hold[130:140],
                 "custom ranges: 400001 x 120 and 400131 x 10 are the slave's registers")
        ck.check(n10.get("items", [{}])[0].get("values") == hold[10:14], "IECOdr 1: %MW10 x 4 is holding registers 10-13")

        # Exception 2 for a read beyond the slave's 1000 registers; the item keeps its values.
        exc = entries_with(host, gp.PACKET_EXCEPTION, 1, ["2", "1"])
        ck.check(bool(exc), "exception 2 (illegal data address) reported for node 1")
        ck.check(items.get((0x00, 1000), {}).get("updates") == 0 and values(0x00, 1000) == [0, 0],
                 "the refused block stores nothing: %r" % items.get((0x00, 1000)))
        ck.check(not entries_with(host, gp.PACKET_CHECKSUM) and not entries_with(host, gp.PACKET_ILLEGAL),
                 "no checksum or illegal-response errors on a clean line")
        # The absent slave times out, and node 1 scans on.
        ck.check(bool(entries_with(host, gp.PACKET_TIMEOUT, 2)) and bool(entries_with(host, gp.NODE_FAILED, 2, ["1"])),
                 "slave 2 times out and its node reports the failure")
        before = host.node(1).get("passes", 0)
        time.sleep(2.5)
        ck.check(host.node(1).get("passes", 0) > before, "node 1 keeps scanning while node 2 times out")
        ck.check(bool(entries_with(host, 130, 6, ["PLC6", "300001"])),
                 "Model 10 refuses 300001 with error 130 naming PLC6 and 300001")

        # The requests on the wire.
        reqs = line.requests()
        for want, what in [
            ("01030000000ac5cd", "10 holding registers at 0 with CRC C5 CD"),
            ("01030000007d", "300 registers: 125 at 0"), ("0103007d007d", "125 at 125"), ("010300fa0032", "50 at 250"),
            ("010300640030", "AdjustLen 100: 48 at 100"), ("010300940030", "48 at 148"), ("010300c40004", "4 at 196"),
            ("010300000032", "custom ranges: 50 at 0"), ("010300320032", "50 at 50"),
            ("010300640028", "40 at 100: the rest joined with 400131 x 10 in the second range"),
            ("010100000020", "32 coils with FC1"), ("010200100100", "16 input words: FC2, 256 inputs at 16"),
            ("010400000004", "FC4 x 4"), ("010300000004", "two 32-bit values: 4 registers"),
        ]:
            ck.check(line.sent(want), "capture shows %s (%s)" % (want, what))
        sizes = [int.from_bytes(r[4:6], "big") for r in reqs if len(r) == 8 and r[:2] == b"\x01\x03"]
        ck.check(sizes and max(sizes) == 125, "no read of more than 125 registers: %r" % sorted(set(sizes)))

        # Writes change the slave's mapping: FC16, FC15 for a coil, FC6 through a custom range.
        for cmd in ["write 1 400011 1234 4321", "write 1 000005 bit 1", "write 8 400003 77"]:
            r = host.cmd(cmd) or {}
            ck.check(r.get("ok"), "%s queued: %r" % (cmd, r))
        host.wait_node(8, lambda n: n.get("writes_done", 0) >= 1)
        host.wait_node(1, lambda n: n.get("writes_done", 0) >= 2)
        m = plc.mapping()
        ck.check(m.get("holding", [])[10:12] == [1234, 4321], "FC16 reached holding registers 10-11")
        ck.check(m.get("coils", [0] * 5)[4] == 1, "FC15 set coil 4")
        ck.check(m.get("holding", [0] * 3)[2] == 77, "FC6 wrote holding register 2")
        for want, what in [("0106000200" "4d", "a single-register FC6 frame went out"),
                           ("0110000a000204" "04d210e1", "the FC16 frame carries 1234 and 4321"),
                           ("010f0004000101" "01", "the coil went as FC15 with one coil")]:
            ck.check(line.wait_request(want), what)
        n1 = host.wait_node(1, lambda n: any(i["address"] == 0 and i["device"] == 0 and i["values"][10] == 1234
                                             for i in n["items"]))
        ck.check(any(i["address"] == 0 and i["device"] == 0 and i["values"][10:12] == [1234, 4321]
                     for i in n1.get("items", [])), "the scan reads the written values back")
        ck.check(host.stop() == 0, "mbhost stops cleanly")
    finally:
        if host.proc.poll() is None:
            host.stop()
        plc.close()
        line.close()


def fault_line():
    """One node, one request per pass, and a slave that answers 200 ms late, so that a frame
    injected on the line lands while a request waits for its reply."""
    d = mp.scratch()
    line = gp.Line(d)
    plc = gp.Plc(line.b, extra=["--late", "200"])
    host = gp.GwHost(d, line.a, gp.PORT, {1: (PLC1, ["400001 10"])})
    try:
        ck.check(host.wait_ready(), "mbhost starts for the fault cases")
        host.wait_node(1, gp.all_updated)
        want = plc.mapping().get("holding", [])[:10]
        seq = host.last_seq()
        ck.check(line.cmd("flip ba 4").get("ok"), "ptyline takes the flip")
        replies = host.node(1).get("replies", 0)
        host.wait_node(1, lambda n: n["replies"] >= replies + 2, timeout=10)
        ck.check(bool(entries_with(host, gp.PACKET_CHECKSUM, 1, since=seq)), "a flipped bit is a checksum error")
        ck.check(not entries_with(host, gp.NODE_FAILED, 1, since=seq), "the retry answered: the node did not fail")

        # A well-formed reply from slave 9 with other data: refused, never stored.
        foreign = bytes([9, 3, 20] + [0xFF] * 20)
        foreign += mp.crc16(foreign)
        ck.check(injected_is_illegal(host, line, foreign), "a reply from slave 9 is an illegal response")
        time.sleep(0.5)
        ck.check(host.node(1).get("items", [{}])[0].get("values") == want, "and the values are the slave's")
        host.stop()

        # TxWait 20: at least 20 ms of silence between a reply and the next request.
        line.close()
        plc.close()
        d = mp.scratch()
        line = gp.Line(d)
        plc = gp.Plc(line.b)
        host = gp.GwHost(d, line.a, dict(gp.PORT, TxWait="20"), {1: (PLC1, ["400001 10"])})
        ck.check(host.wait_ready(), "mbhost starts with TxWait 20")
        host.wait_node(1, lambda n: n["replies"] >= 20)
        bursts = line.bursts()
        gaps = []
        for (t0, d0, b0), (t1, d1, b1) in zip(bursts, bursts[1:]):
            if d0 == "ba" and d1 == "ab":
                gaps.append(((t1 - t0) * 1000 - len(b0) * line.char_us / 1000.0, b0.hex(), b1.hex()))
        shortest = min(gaps) if gaps else (-1, "", "")
        # The wait is counted in whole milliseconds of the tick, and the capture's stamps are
        # those of a paced relay: a millisecond of slack each (without TxWait the gap is well
        # under one millisecond).
        ck.check(len(gaps) >= 10 and shortest[0] >= 18.0,
                 "TxWait 20: %d gaps, the shortest %.1f ms (reply %s, then %s)" % ((len(gaps),) + shortest))
        host.stop()
    finally:
        if host.proc.poll() is None:
            host.stop()
        plc.close()
        line.close()


def ascii_line():
    d = mp.scratch()
    line = gp.Line(d)
    plc = gp.Plc(line.b, "ascii")
    host = gp.GwHost(d, line.a, dict(gp.PORT, Mode="1"),
                     {1: (PLC1, ["400001 10", "000001 16 bit", "D400001 2", "300001 3"])})
    try:
        ck.check(host.wait_ready(), "mbhost starts in ASCII mode")
        n = host.wait_node(1, gp.all_updated)
        m = plc.mapping()
        got = {(i["device"], i["address"]): i["values"] for i in n.get("items", [])}
        ck.check(got.get((0x00, 0)) == m.get("holding", [])[:10], "ASCII: 400001 x 10 %r" % got.get((0x00, 0)))
        ck.check(got.get((0x90, 0)) == m.get("coils", [])[:16], "ASCII: 16 coils")
        ck.check(got.get((0x03, 0)) == gp.dwords(m.get("holding", [0] * 4), 0, 2, False), "ASCII: 32-bit values")
        ck.check(got.get((0x01, 0)) == m.get("input_regs", [])[:3], "ASCII: input registers")
        ck.check(line.sent(b":01030000000AF2\r\n".hex()), "capture shows :01030000000AF2 CR LF")
        r = host.cmd("write 1 400021 555 556") or {}
        host.wait_node(1, lambda n: n.get("writes_done", 0) >= 1)
        ck.check(r.get("ok") and plc.mapping().get("holding", [0] * 22)[20:22] == [555, 556],
                 "ASCII: FC16 write reached the slave")
        ck.check(host.stop() == 0, "mbhost stops cleanly in ASCII mode")
        # A short reply (2 registers where 10 were asked for, LRC correct), injected while a
        # request waits for the slave's late answer: illegal, never stored.
        plc.close()
        plc = gp.Plc(line.b, "ascii", ["--late", "200"])
        host = gp.GwHost(d, line.a, dict(gp.PORT, Mode="1"), {1: (PLC1, ["400001 10"])})
        ck.check(host.wait_ready(), "mbhost starts against the late ASCII slave")
        host.wait_node(1, gp.all_updated)
        ck.check(injected_is_illegal(host, line, b":010302000AF0\r\n"), "a short ASCII reply is an illegal response")
        time.sleep(0.5)
        n = host.node(1)
        got = {(i["device"], i["address"]): i["values"] for i in n.get("items", [])}
        ck.check(got.get((0x00, 0)) == plc.mapping().get("holding", [])[:10], "the values stay the slave's")
        ck.check(host.stop() == 0, "mbhost stops cleanly in ASCII mode")
    finally:
        if host.proc.poll() is None:
            host.stop()
        plc.close()
        line.close()


main_line()
fault_line()
ascii_line()
ck.done()
