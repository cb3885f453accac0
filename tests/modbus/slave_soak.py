"""Load soak of the Modbus slave for the ThreadSanitizer build (scripts/tsan-soak.sh): a serial
master on a socat pty pair, four Modbus TCP clients and `area set` from the panel side in a
loop, all at once for SECONDS (default 60). Every reply is checked; exception 4 (area lock
busy) is the only refusal allowed, and at most 1% of the serial requests may go unanswered. Fails on a wrong or missing reply, on a sanitizer report
in mbhost's output, or when `stop` does not end mbhost cleanly."""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mbpeers as mp  # noqa: E402

mp.enter_netns()
import serial  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
PORT = mp.TCP_PORT
HREGS = mp.HREGS
ck = mp.Checks()
stop_at = time.monotonic() + SECONDS
counts = {}
errors = []
lock = threading.Lock()


def note(name, ok, what=""):
    with lock:
        c = counts.setdefault(name, [0, 0])
        c[0 if ok else 1] += 1
        if not ok and len(errors) < 20:
            errors.append("%s: %s" % (name, what))


def tcp_client(k):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=2)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tid = 0
    # Bounded by time and by count.
    for _ in range(10_000_000):
        if time.monotonic() > stop_at:
            break
        tid = (tid + 1) & 0xFFFF
        start = 100 + 10 * k
        if tid % 2:
            pdu = struct.pack(">BHHB", 16, start, 2, 4) + struct.pack(">HH", tid, k)
            want = struct.pack(">BHH", 16, start, 2)
        else:
            pdu = struct.pack(">BHH", 3, start, 2)
            want = None
        s.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, 1) + pdu)
        try:
            head = b""
            while len(head) < 7:
                chunk = s.recv(7 - len(head))
                if not chunk:
                    raise OSError("closed")
                head += chunk
            n = struct.unpack(">H", head[4:6])[0] - 1
            body = b""
            while len(body) < n:
                chunk = s.recv(n - len(body))
                if not chunk:
                    raise OSError("closed")
                body += chunk
        except OSError as e:
            note("tcp", False, "client %d: %s" % (k, e))
            return
        if body[:1] == bytes([pdu[0] | 0x80]):
            note("tcp", body == bytes([pdu[0] | 0x80, 4]), "client %d exception %s" % (k, body.hex()))
        elif want is not None:
            note("tcp", head[:2] == struct.pack(">H", tid) and body == want, "client %d write %s" % (k, body.hex()))
        else:
            # The last write of this client's own two registers: (its tid, k).
            ok = head[:2] == struct.pack(">H", tid) and body[:2] == b"\x03\x04" and body[4:6] == struct.pack(">H", k)
            note("tcp", ok, "client %d read %s" % (k, body.hex()))
    s.close()


def serial_master(path):
    with serial.Serial(path, 115200, timeout=0.5) as port:
        for i in range(10_000_000):
            if time.monotonic() > stop_at:
                break
            frame = struct.pack(">BBHH", 1, 3, 0, 4)
            port.reset_input_buffer()
            port.write(frame + mp.crc16(frame))
            reply = port.read(13)
            if not reply:
                # socat may relay a request in two pieces; under load the pause between them
                # can exceed the 0.3 ms silence of 115200 bit/s, which rightly splits the frame.
                note("serial-silent", True)
                continue
            ok = len(reply) == 13 and reply[:3] == b"\x01\x03\x08" and mp.crc16(reply[:-2]) == reply[-2:]
            busy = reply[:3] == b"\x01\x83\x04" and len(reply) >= 5
            if busy:
                reply += port.read(8)   # an exception reply is 5 bytes; drain the rest of the wait
            note("serial", ok or busy, "reply %s" % reply.hex())


d = mp.scratch()
pair = mp.PtyPair(d, "panel", "master")
host = mp.MbHost(d, [mp.tcp_port(),
                     mp.serial_port(pair.a, Speed="1152")])
if not host.wait_ready(30):
    print("".join(host.err))
    raise SystemExit("FAIL: mbhost did not start")
threads = [threading.Thread(target=tcp_client, args=(k,)) for k in range(4)]
threads.append(threading.Thread(target=serial_master, args=(pair.b,)))
for t in threads:
    t.start()
sets = 0
for i in range(10_000_000):
    if time.monotonic() > stop_at:
        break
    r = host.area_set(HREGS, 0, [i & 0xFFFF, (i * 3) & 0xFFFF, 1, 2])
    sets += r is not None
for t in threads:
    t.join(30)
status = host.stop(60)
pair.close()
err = "".join(host.err)
print("replies checked: %s, area sets: %d" % (counts, sets))
for e in errors:
    print("  ", e)
ck.check(not errors, "every reply correct or exception 4")
silent = counts.get("serial-silent", [0])[0]
ck.check(silent * 100 <= counts.get("serial", [0])[0], "at most 1%% of serial requests unanswered (%d)" % silent)
ck.check(counts.get("tcp", [0])[0] > 100 and counts.get("serial", [0])[0] > 100 and sets > 100,
         "all four kinds of traffic ran")
ck.check("ThreadSanitizer" not in err and "AddressSanitizer" not in err, "no sanitizer report:\n" + err[-3000:])
ck.check(status == 0, "mbhost stop exits 0 (%r)" % status)
ck.done()
