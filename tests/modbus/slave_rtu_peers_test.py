"""The Modbus slave over RTU, answered to real masters across a socat pty pair: mbpoll reads
what `area set` put in every area and its writes show in `area get`; the libmodbus master gets
the standard exception for every bad request; a wrong slave address and a bad CRC get no
answer at all, and the bad CRC is reported as message 128 for COM1."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mbpeers as mp  # noqa: E402

import serial  # noqa: E402  (python3-serial)

ck = mp.Checks()
mp.require("mbpoll")

COILS, INPUTS, IREGS, HREGS = mp.COILS, mp.INPUTS, mp.IREGS, mp.HREGS


def start(directory, plc=None):
    pair = mp.PtyPair(directory, "panel", "master")
    host = mp.MbHost(directory, [mp.serial_port(pair.a)], plc=plc)
    if not host.wait_ready():
        print("".join(host.err))
        raise SystemExit("FAIL: mbhost did not start")
    return pair, host


d = mp.scratch()
pair, host = start(d)
rtu = ("rtu", pair.b, 9600)
try:
    # Values set on the panel side reach mbpoll in all four areas.
    host.area_set(HREGS, 0, [11, 22, 33, 44, 55, 66, 77, 88, 99, 1010])
    host.area_set(IREGS, 0, [501, 502, 503])
    host.area_set(COILS, 0, [0x0005, 0x0002])       # coils 0, 2 and 17
    host.area_set(INPUTS, 0, [0x0000, 0x8000])      # discrete input 31
    base = ["-m", "rtu", "-b", "9600", "-P", "none", "-a", "1", "-1", "-0"]
    for args, want in [
        (["-t", "4", "-r", "0", "-c", "10"], [11, 22, 33, 44, 55, 66, 77, 88, 99, 1010]),
        (["-t", "3", "-r", "1", "-c", "2"], [502, 503]),
        (["-t", "0", "-r", "0", "-c", "18"], [1, 0, 1] + [0] * 14 + [1]),
        (["-t", "1", "-r", "30", "-c", "2"], [0, 1]),
    ]:
        rc, got, err = mp.mbpoll(base + args + [pair.b])
        ck.check(rc == 0 and got == want, "mbpoll %s: rc %d, %r %r" % (args, rc, got, err))

    # mbpoll writes reach the panel side.
    rc, _, err = mp.mbpoll(base + ["-t", "4", "-r", "5", pair.b, "1234", "4321"])
    ck.check(rc == 0, "mbpoll register write: %r" % err)
    ck.check(host.area_get(HREGS, 5, 2) == [1234, 4321], "holding registers 5-6 after mbpoll write")
    rc, _, err = mp.mbpoll(base + ["-t", "0", "-r", "33", pair.b, "1"])
    ck.check(rc == 0, "mbpoll coil write: %r" % err)
    words = host.area_get(COILS, 2, 1) or [0]
    ck.check(words[0] & 0x0002, "coil 33 is bit 1 of coil word 2 after mbpoll write: %r" % words)

    # The libmodbus master: every request and the exception it must give.
    cases = [
        # (operation, expected error or None for success)
        ("r1:0:16", None), ("r2:0:16", None), ("r3:0:10", None), ("r4:0:3", None),
        ("r3:9999:1", None), ("r4:9999:1", None),
        ("r3:9999:2", "EMBXILADD"), ("r4:9999:2", "EMBXILADD"), ("r3:10000:1", "EMBXILADD"),
        ("r1:8191:1", None), ("r1:8191:2", "EMBXILADD"), ("r2:8191:2", "EMBXILADD"),
        ("w6:9999:7", None), ("w6:10000:7", "EMBXILADD"),
        ("w5:0:1", None), ("w5:8192:1", "EMBXILADD"),
        ("w16:9998:1,2", None), ("w16:9999:1,2", "EMBXILADD"),
        ("w15:8190:1,1", None), ("w15:8191:1,1", "EMBXILADD"),
    ]
    res = mp.mb_client(rtu, [c[0] for c in cases])
    ck.check(len(res) == len(cases), "one result per case: %d of %d" % (len(res), len(cases)))
    for (op, want), got in zip(cases, res):
        ck.check(got.get("error") == want, "%s: want %s, got %r" % (op, want, got))
    ck.check(host.area_get(HREGS, 9998, 2) == [1, 2], "FC16 at the end of the area stored")

    # Requests libmodbus will not build (or not read back) go raw over the line:
    # (request without CRC, expected reply without CRC).
    raw_cases = [
        ("010300000000", "018303"),              # FC3 quantity 0
        ("01030000007e", "018303"),              # FC3 quantity 126
        ("010100000000", "018103"),              # FC1 quantity 0
        ("0101000007d1", "018103"),              # FC1 quantity 2001
        ("010500001234", "018503"),              # FC5 value other than 0000/FF00
        ("0110000000010400010002", "019003"),    # FC16 byte count not 2 x quantity
        ("011000000000020001", "019003"),        # FC16 quantity 0
        ("010f0000000a0103", "018f03"),          # FC15 byte count 1 for 10 coils
        ("010800001234", "010800001234"),        # loop-back sub-function 0 echoed
        ("010800011234", "018804"),              # other sub-function
        ("0108000000", "018804"),                # 7-byte loop-back
        ("011100000000", "019101"),              # unsupported function, after the silence
    ]
    with serial.Serial(pair.b, 9600, timeout=0.5) as port:
        for req, want in raw_cases:
            frame = bytes.fromhex(req)
            port.reset_input_buffer()
            port.write(frame + mp.crc16(frame))
            expect = bytes.fromhex(want)
            got = port.read(len(expect) + 2)
            ck.check(got == expect + mp.crc16(expect), "raw %s: want %s, got %s" % (req, want, got.hex()))
            time.sleep(0.02)

    # Another slave address gets no answer; slave 1 is served again right after.
    res = mp.mb_client(rtu, ["slave:2", "r3:0:1", "slave:1", "r3:0:1"])
    ck.check([r.get("error") for r in res[1::2]] == ["ETIMEDOUT", None] and
             res[3].get("values") == [11], "slave 2 times out, slave 1 works: %r" % res)

    # A frame with a bad CRC is not answered within 300 ms and is reported as message 128.
    with serial.Serial(pair.b, 9600, timeout=0.3) as port:
        frame = bytes.fromhex("010300000001")
        crc = mp.crc16(frame)
        port.write(frame + bytes([crc[0] ^ 0x01, crc[1]]))
        ck.check(port.read(64) == b"", "bad CRC unanswered")
        port.write(frame + crc)
        good = port.read(7)
        ck.check(good == bytes.fromhex("010302000b") + mp.crc16(bytes.fromhex("010302000b")),
                 "the same frame with its CRC answered: %r" % good)
    ck.check(host.log_has(lambda e: e.get("kind") == "message" and e.get("code") == 128
                          and "COM1" in e.get("args", [])),
             "message 128 naming COM1 in the log")
finally:
    status = host.stop()
    pair.close()
ck.check(status == 0, "mbhost stop exits 0 (%r): %s" % (status, "".join(host.err)[-500:]))

# Without the input areas (IECOdr=1), FC4 and FC2 are unsupported functions.
d2 = mp.scratch()
pair, host = start(d2, plc=mp.text(mp.PLC_DEFAULT, IECOdr=1))
try:
    res = mp.mb_client(("rtu", pair.b, 9600), ["r4:0:1", "r2:0:1", "r3:0:1"])
    ck.check([r.get("error") for r in res] == ["EMBXILFUN", "EMBXILFUN", None],
             "IECOdr=1 FC4/FC2 unsupported, FC3 works: %r" % res)
finally:
    status = host.stop()
    pair.close()
ck.check(status == 0, "mbhost stop exits 0 (%r): %s" % (status, "".join(host.err)[-500:]))
ck.done()
