"""Soak of the gateway plug-in's scan master: mbhost scans five item runs of the pymodbus RTU
slave over a bare socat pty pair and writes holding registers and coils between its passes
for SECONDS. Clean means: mbhost never stops on its own, no sanitizer report on its standard
error, no checksum or illegal-response error, every write done, the scan's values equal the
slave's mapping at the end, and `stop` exits 0 (which, under ASan, includes the leak check).

    gateway_soak.py [SECONDS]          (BRV_BINARY_DIR names the build, an ASan one in CI)
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwpeers as gp  # noqa: E402
import mbpeers as mp  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
ck = mp.Checks()
for p in (mp.MBHOST, gp.GWY):
    if not os.path.exists(p):
        print("FAIL: missing", p)
        sys.exit(1)

d = mp.scratch()
pair = mp.PtyPair(d, "com1", "plc")
plc = gp.Plc(pair.b, "rtu")
SCAN = ["400001 300", "300001 4", "000001 32 bit", "100017 16", "D400001 2"]
host = gp.GwHost(d, pair.a, gp.PORT, {1: ({"SlvAddr": "001", "Timeout": "1", "Retry": "1"}, SCAN)})
writes = 0
try:
    ck.check(host.wait_ready(), "mbhost starts: %s" % "".join(host.err))
    end = time.monotonic() + SECONDS
    k = 0
    while time.monotonic() < end and host.proc.poll() is None:
        r1 = host.cmd("write 1 %d %d %d" % (400501 + k % 100, k & 0xFFFF, (k * 3) & 0xFFFF)) or {}
        r2 = host.cmd("write 1 %06d bit %d" % (1001 + k % 500, k & 1)) or {}
        writes += bool(r1.get("ok")) + bool(r2.get("ok"))
        k += 1
        time.sleep(0.2)
    ck.check(host.proc.poll() is None, "mbhost ran for %.0f s: %s" % (SECONDS, "".join(host.err)[-3000:]))
    if host.proc.poll() is not None:
        ck.done()
    n = host.wait_node(1, lambda n: n.get("writes_done", 0) + n.get("writes_failed", 0) >= writes, timeout=30)
    ck.check(n.get("writes_done") == writes and n.get("writes_failed") == 0,
             "%d writes queued, %r done, %r failed" % (writes, n.get("writes_done"), n.get("writes_failed")))
    # A pass that began after the last write has finished.
    passes = n.get("passes", 0)
    n = host.wait_node(1, lambda n: n.get("passes", 0) >= passes + 2, timeout=30)
    m = plc.mapping()
    items = {(i["device"], i["address"]): i["values"] for i in n.get("items", [])}
    ck.check(items.get((0x00, 0)) == m.get("holding", [])[:300], "holding registers equal the slave's")
    ck.check(items.get((0x90, 0)) == m.get("coils", [])[:32], "coils equal the slave's")
    ck.check(items.get((0x03, 0)) == gp.dwords(m.get("holding", [0] * 4), 0, 2, False), "32-bit values")
    bad = [e for e in host.entries() if e["code"] in (gp.PACKET_CHECKSUM, gp.PACKET_ILLEGAL, gp.NODE_FAILED)]
    ck.check(not bad, "no checksum, illegal-response or node errors: %r" % bad[:5])
    print("soak: %d replies in %d passes, %d writes, %d time-outs" % (
        n.get("replies", 0), n.get("passes", 0), writes,
        len([e for e in host.entries() if e["code"] == gp.PACKET_TIMEOUT])))
    ck.check(n.get("replies", 0) > 100, "the scan kept going: %r replies" % n.get("replies"))
finally:
    status = host.stop(timeout=60)
    plc.close()
    pair.close()
err = "".join(host.err)
ck.check(status == 0, "mbhost stop exits 0 (%r)" % status)
ck.check("Sanitizer" not in err and "runtime error" not in err, "no sanitizer report: %s" % err[-2000:])
ck.done()
