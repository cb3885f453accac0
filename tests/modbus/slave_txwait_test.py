"""The Modbus slave's reply delay on a serial port: with TxWait=080 no reply leaves before 80 ms
have passed since the request came in, and with TxWait=000 the same requests are answered as
well. Each delay is timed from just before the request is written, so a busy machine can only
make it look longer; a reply is judged late enough from 70 ms on (the tick counts whole
milliseconds)."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mbpeers as mp  # noqa: E402

import serial  # noqa: E402

ck = mp.Checks()
mp.require()

REQ = bytes.fromhex("010300000002")
REQ += mp.crc16(REQ)
REPLY = bytes.fromhex("0103040007" "0008")
REPLY += mp.crc16(REPLY)
ROUNDS = 5

for tx_wait, least in (("080", 0.070), ("000", 0.0)):
    d = mp.scratch()
    pair = mp.PtyPair(d, "panel", "master")
    host = mp.MbHost(d, [mp.serial_port(pair.a, TxWait=tx_wait)])
    try:
        ck.check(host.wait_ready(), "mbhost starts with TxWait=%s" % tx_wait)
        host.area_set(mp.HREGS, 0, [7, 8])
        got, delays = [], []
        with serial.Serial(pair.b, 9600, timeout=2) as port:
            for _ in range(ROUNDS):
                port.reset_input_buffer()
                t0 = time.monotonic()
                port.write(REQ)
                got.append(port.read(len(REPLY)))
                delays.append(time.monotonic() - t0)
                time.sleep(0.05)
        ck.check(got == [REPLY] * ROUNDS, "TxWait=%s: every request answered (%r)" % (tx_wait, got))
        ck.check(all(t >= least for t in delays),
                 "TxWait=%s: no reply before %.0f ms (%s)"
                 % (tx_wait, least * 1000, ", ".join("%.1f ms" % (t * 1000) for t in delays)))
    finally:
        ck.check(host.stop() == 0, "mbhost stop exits 0: %s" % "".join(host.err)[-500:])
        pair.close()
ck.done()
