"""mbhost with the slave plug-in under valgrind: after serial and TCP traffic (including a
connection left open and a half-sent request), `stop` shuts everything down with no leaked
block and no memory error. Sanitizer builds cannot run under valgrind; there the test only
says so (the sanitizer runs of the other tests cover leaks there)."""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mbpeers as mp  # noqa: E402

mp.enter_netns()

if mp.asan_build():
    print("sanitizer build: valgrind check not applicable")
    sys.exit(0)

ck = mp.Checks()
mp.require("valgrind")

PORT = mp.TCP_PORT
d = mp.scratch()
pair = mp.PtyPair(d, "panel", "master")
vlog = os.path.join(d, "valgrind.log")
host = mp.MbHost(d, [mp.tcp_port(),
                     mp.serial_port(pair.a)],
                 prefix=["valgrind", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                         "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
                         "--log-file=" + vlog])
try:
    ck.check(host.wait_ready(60), "mbhost starts under valgrind")
    host.area_set(3, 0, [42])
    res = mp.mb_client(("tcp", "127.0.0.1", PORT), ["r3:0:1", "w16:1:1,2"], options=["timeout=3000"])
    ck.check([r.get("values", r.get("ok")) for r in res] == [[42], True], "TCP traffic: %r" % res)
    res = mp.mb_client(("rtu", pair.b, 9600), ["r3:0:1"], options=["timeout=3000"])
    ck.check(res and res[0].get("values") == [42], "serial traffic: %r" % res)
    # Left for stop to clean up: an idle connection and one holding half a request.
    idle = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    half = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    half.sendall(struct.pack(">HHHB", 1, 0, 6, 1) + b"\x03\x00")
finally:
    status = host.stop(120)
    pair.close()
with open(vlog) as f:
    report = f.read()
ck.check(status == 0, "stop exits 0 under valgrind (%r)\n%s" % (status, report[-3000:]))
ck.check("ERROR SUMMARY: 0 errors" in report, "no memory error or leak reported:\n" + report[-3000:])
ck.done()
