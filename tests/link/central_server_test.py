#!/usr/bin/python3
"""The test central server of tests/peers: its own-record codec against the
known sizes and answers of the format (and against openssl's AES-CBC for the
encryption itself), the stream splitter on arbitrary chunks, and the server
with a plain TCP client: listeners closed, reopened and delayed while it
runs, refused streams, the JSON-lines record, and the program run by hand.

Runs in a network namespace of its own, so its listeners are private."""

import json
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("BRV_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
PYTHON = os.environ.get("BRV_PYTHON", "/usr/bin/python3")
PEERS = os.path.join(SOURCE, "tests", "peers")
sys.path.insert(0, PEERS)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import brvhost  # noqa: E402
from central import (WIRE_BODY_MAX, CentralServer, EchoSession,  # noqa: E402
                     PxpCodec, RecordSplitter, StreamRefused, checksum32, message)

ADDRESS = "127.0.0.2"
rng = random.Random(0x5EED)


def pair(key_len=16):
    key, iv = rng.randbytes(key_len), rng.randbytes(16)
    return PxpCodec(key, iv), PxpCodec(key, iv)


def openssl_cbc_decrypt(key, iv, data):
    cipher = "aes-128-cbc" if len(key) == 16 else "aes-256-cbc"
    out = subprocess.run(["openssl", "enc", "-d", "-" + cipher, "-nopad", "-K", key.hex(),
                          "-iv", iv.hex()], input=data, capture_output=True, check=True,
                         timeout=30)
    return out.stdout


class ChecksumTest(unittest.TestCase):
    def test_known_answers(self):
        for data, want in [(b"abcd", 0x2926C6C4), (b"abcdX", 0x2926C6C4),  # odd byte left out
                           (b"", 0xFFFFFFFF), (b"a", 0xFFFFFFFF)]:
            with self.subTest(data=data):
                self.assertEqual(checksum32(data), want)

    def test_long_inputs_reduce_modulo_65535(self):
        # Folding is reduction modulo 65535 with 0 kept as 0xFFFF: s1 is the
        # word sum, s2 the sum weighted by how many running sums each word
        # enters; both end in 1..0xFFFF. Lengths around the 255-word blocks.
        for length in (508, 510, 512, 4164, 8190):
            for data in (rng.randbytes(length), b"\xff" * length):
                words = struct.unpack("<%dH" % (length // 2), data)
                w = len(words)
                s1 = sum(words) % 65535 or 0xFFFF
                s2 = sum((w - i) * x for i, x in enumerate(words)) % 65535 or 0xFFFF
                with self.subTest(length=length, first=data[0]):
                    self.assertEqual(checksum32(data), (s2 << 16) | s1)


class RecordTest(unittest.TestCase):
    def test_sizes(self):
        # payload length -> body length
        for payload, body in [(0, 16), (4, 16), (5, 32), (20, 32), (21, 48), (4148, 4160)]:
            tx, rx = pair()
            msg = message(3, rng.randbytes(payload), status=1, flags=2, module=3, channel=0x1234)
            rec = tx.seal(msg)
            with self.subTest(payload=payload):
                self.assertEqual(len(rec), 5 + body)
                self.assertEqual(rec[:5], bytes([0x17, 3, 1, body >> 8, body & 0xFF]))
                self.assertEqual(rx.open(rec), msg)

    def test_layout_and_chain_against_openssl(self):
        # Bodies decrypt with openssl's AES-CBC, each record chained from the
        # last cipher block of the one before: message, zeros, checksum LE.
        for key_len in (16, 32):
            key, iv = rng.randbytes(key_len), rng.randbytes(16)
            tx = PxpCodec(key, iv)
            chain = iv
            for payload in (0, 5, 300):
                msg = message(8, rng.randbytes(payload), module=7)
                body = tx.seal(msg)[5:]
                plain = openssl_cbc_decrypt(key, chain, body)
                n = len(body)
                with self.subTest(key_len=key_len, payload=payload):
                    self.assertEqual(plain[:len(msg)], msg)
                    self.assertEqual(plain[len(msg):n - 4], bytes(n - 4 - len(msg)))
                    self.assertEqual(struct.unpack("<I", plain[n - 4:])[0],
                                     checksum32(plain[:n - 4]))
                chain = body[-16:]

    def test_body_bound(self):
        tx, rx = pair(32)
        with self.assertRaises(ValueError):
            tx.seal(message(3, bytes(4149)))          # body 4176 > 4167
        # The refused seal did not move the chain.
        self.assertEqual(rx.open(tx.seal(message(3, b"after"))), message(3, b"after"))
        # The receiver's header check: 4167 passes, 4168 does not.
        s = RecordSplitter()
        self.assertEqual(s.feed(bytes([0x17, 3, 1, 0x10, 0x47])), [])
        self.assertEqual(len(s.feed(bytes(4167))[0]), 4172)
        with self.assertRaisesRegex(ValueError, "oversized"):
            RecordSplitter().feed(bytes([0x17, 3, 1, 0x10, 0x48]))
        # A body of 4167 bytes is not whole blocks: the opening refuses it.
        with self.assertRaises(ValueError):
            rx.open(bytes([0x17, 3, 1, 0x10, 0x47]) + bytes(4167))
        # With the bound lifted (the appliance's own longer records).
        big_tx, big_rx = pair()
        big_tx.max_body = big_rx.max_body = WIRE_BODY_MAX
        msg = message(8, rng.randbytes(8188))
        self.assertEqual(big_rx.open(big_tx.seal(msg)), msg)

    def test_refusals(self):
        def mutate(rec, offset, value):
            rec = bytearray(rec)
            rec[offset] = value
            return bytes(rec)

        def bad_length(tx):   # length field one past what a 16-byte body holds
            return tx.seal(message(3, b"abcd"), length_field=9)

        cases = [
            ("version 03 02", lambda tx: mutate(tx.seal(message(3)), 2, 2)),
            ("version 02 01", lambda tx: mutate(tx.seal(message(3)), 1, 2)),
            ("record type", lambda tx: mutate(tx.seal(message(3)), 0, 0x16)),
            ("body byte", lambda tx: mutate(tx.seal(message(3, bytes(40))), 5 + 20, 0x55)),
            ("checksum byte", lambda tx: (lambda r: mutate(r, len(r) - 1, r[-1] ^ 1))(
                tx.seal(message(3, b"x")))),
            ("not whole blocks", lambda tx: bytes([0x17, 3, 1, 0, 15]) + bytes(15)),
            ("empty body", lambda tx: bytes([0x17, 3, 1, 0, 0])),
            ("length field", bad_length),
            ("short-cut length field",
             lambda tx: tx.seal_shortcut(message(3, b"ab"), length_field=9)),
            ("truncated", lambda tx: tx.seal(message(3))[:-1]),
        ]
        for name, make in cases:
            tx, rx = pair()
            rec = make(tx)
            before = rx.iv
            with self.subTest(name), self.assertRaises(ValueError):
                rx.open(rec)
            self.assertEqual(rx.iv, before, name)
        # The edge of the length check: a field of exactly body - 8 is taken.
        tx, rx = pair()
        self.assertEqual(len(rx.open(tx.seal(message(3, b"abcd"), length_field=8))), 16)

    def test_shortcut(self):
        # message length -> body length; only the first and last blocks are
        # encrypted, so the blocks between stand plain on the wire.
        for key_len in (16, 32):
            key, iv = rng.randbytes(key_len), rng.randbytes(16)
            tx, rx = PxpCodec(key, iv), PxpCodec(key, iv)
            for payload, body in [(0, 16), (8, 16), (9, 32), (40, 48), (4152, 4160)]:
                msg = message(3, rng.randbytes(payload), flags=1, channel=9)
                chain = tx.iv
                rec = tx.seal_shortcut(msg)
                with self.subTest(key_len=key_len, payload=payload):
                    self.assertEqual(len(rec), 5 + body)
                    b = rec[5:]
                    first = openssl_cbc_decrypt(key, chain, b[:16])
                    self.assertEqual(struct.unpack_from("<H", first, 6)[0], payload | 0x8000)
                    if body > 16:
                        self.assertEqual(openssl_cbc_decrypt(key, b[:16], b[-16:]),
                                         (msg + bytes(body - len(msg)))[-16:])
                        self.assertEqual(b[16:-16], (msg + bytes(body))[16:body - 16])
                    self.assertEqual(rx.open(rec), msg)
                    # The chain runs on into a normal record.
                    follow = message(5, b"next")
                    self.assertEqual(rx.open(tx.seal(follow)), follow)
            with self.assertRaises(ValueError):
                tx.seal_shortcut(message(3, bytes(4153)))

    def test_splitter_on_any_chunks(self):
        tx = pair()[0]
        stream = [tx.seal(message(3, rng.randbytes(n))) for n in (0, 4, 5, 1000, 4148)]
        stream.insert(2, tx.seal_shortcut(message(3, rng.randbytes(30))))
        data = b"".join(stream)
        splits = {"whole": [data], "bytes": [data[i:i + 1] for i in range(len(data))]}
        for seed in range(5):
            r = random.Random(seed)
            cuts = sorted(r.sample(range(1, len(data)), 40))
            splits["random %d" % seed] = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
        for name, chunks in splits.items():
            s = RecordSplitter()
            got = []
            for c in chunks:
                got += s.feed(c)
            with self.subTest(name):
                self.assertEqual(got, stream)
                self.assertEqual(s.pending, 0)
        s = RecordSplitter()
        self.assertEqual(s.feed(data[:len(stream[0]) + 3]), [stream[0]])
        self.assertEqual(s.pending, 3)
        # Records in front of a refused header still come out, then the stream is dead.
        s = RecordSplitter()
        with self.assertRaises(StreamRefused) as cm:
            s.feed(stream[0] + stream[1] + bytes([0x17, 3, 2, 0, 16]))
        self.assertEqual(cm.exception.items, stream[:2])
        with self.assertRaises(StreamRefused):
            s.feed(stream[2])


# --- the server -------------------------------------------------------------------
class Client:
    """A plain TCP client that speaks the own record format on fixed keys."""

    def __init__(self, port, keys, address=ADDRESS, rcvbuf=None):
        key, iv_up, iv_down = keys
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(5)
        self.sock.connect((address, port))
        self.tx = PxpCodec(key, iv_up)
        self.rx = PxpCodec(key, iv_down)
        self.splitter = RecordSplitter()
        self.records = []

    def send(self, msg):
        self.sock.sendall(self.tx.seal(msg))

    def receive(self, timeout=5.0):
        end = time.monotonic() + timeout
        while not self.records:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no record")
            self.sock.settimeout(left)
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.records += self.splitter.feed(data)
        return self.rx.open(self.records.pop(0))

    def at_eof(self, timeout=5.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def answered(c):
    """Whether anything has come back to the client yet (without waiting)."""
    c.sock.setblocking(False)
    try:
        c.sock.recv(1, socket.MSG_PEEK)  # a byte, or the end: either came back
        return True
    except BlockingIOError:
        return False
    finally:
        c.sock.settimeout(5)


def refused(port, address=ADDRESS):
    try:
        socket.create_connection((address, port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


def keys():
    return rng.randbytes(16), rng.randbytes(16), rng.randbytes(16)


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def server(self, ports=(443, 80, 11444), **kw):
        return CentralServer([(ADDRESS, p) for p in ports], records=self.tmp.name, **kw)

    def test_listeners_close_reopen(self):
        k = keys()
        with self.server(closed={80}, keys=k, session=EchoSession) as srv:
            self.assertEqual(srv.ports(), [443, 11444])
            self.assertTrue(refused(80))
            c = Client(443, k)
            srv.close_port(443)
            self.assertTrue(refused(443))
            # The connection accepted before the close is still served.
            c.send(message(5, b"ping", flags=1))
            self.assertEqual(c.receive(), message(5, b"ping", flags=1))
            c.close()
            srv.open_port(80)
            srv.open_port(443)
            self.assertEqual(srv.ports(), [80, 443, 11444])
            for port in (80, 443):
                c = Client(port, k)
                c.send(message(5, b"p%d" % port))
                self.assertEqual(c.receive(), message(5, b"p%d" % port))
                c.close()
            with self.assertRaises(ValueError):
                srv.open_port(8080)   # never configured
        events = [(e["event"], e.get("port")) for e in srv.recorder.entries
                  if e["event"] in ("listen", "unlisten")]
        self.assertEqual(events[:3], [("listen", 443), ("listen", 11444), ("unlisten", 443)])
        self.assertIn(("listen", 80), events)

    def test_delayed_port(self):
        # Shown by order: while a delayed port's connection lies unread, a
        # connection on a port without delay is answered; the delayed one is
        # answered after its delay (a lower bound no slowness can break).
        # With the delay taken back the roles change.
        k = keys()
        with self.server(keys=k, session=EchoSession) as srv:
            for delayed, prompt in [(443, 80), (80, 443)]:
                with self.subTest(delayed=delayed):
                    srv.delay_port(prompt, 0)
                    srv.delay_port(delayed, 3.0)
                    start = time.monotonic()
                    slow = Client(delayed, k)
                    slow.send(message(5, b"x"))
                    fast = Client(prompt, k)
                    fast.send(message(5, b"y"))
                    self.assertEqual(fast.receive(timeout=10), message(5, b"y"))
                    self.assertFalse(slow.records or answered(slow), "the delayed connection is still unread")
                    self.assertEqual(slow.receive(timeout=10), message(5, b"x"))
                    self.assertGreaterEqual(time.monotonic() - start, 2.9)
                    slow.close()
                    fast.close()

    def test_record_of_both_directions(self):
        k = keys()
        with self.server(keys=k) as srv:
            c = Client(11444, k)
            conn = srv.wait_connection()
            c.send(message(8, b"\x01\x02hello", status=1, flags=2, module=3, channel=0x1234))
            self.assertIsNotNone(srv.recorder.wait_for(
                lambda e: e["event"] == "message" and e["dir"] == "in"))
            conn.send_message(3, b"reply" * 10, module=3, channel=7, shortcut=True)
            conn.send_message(20, module=0, flags=1)
            self.assertEqual(c.receive(), message(3, b"reply" * 10, module=3, channel=7))
            self.assertEqual(c.receive(), message(20, flags=1))
            c.close()
            self.assertIsNotNone(srv.recorder.wait_for(lambda e: e["event"] == "close"))
        with open(os.path.join(self.tmp.name, "records.jsonl")) as f:
            lines = [json.loads(line) for line in f]
        by_event = {}
        for e in lines:
            self.assertIsInstance(e["time"], float)
            by_event.setdefault(e["event"], []).append(e)
        accept = by_event["accept"][0]
        self.assertEqual((accept["address"], accept["port"]), (ADDRESS, 11444))
        msgs = by_event["message"]
        self.assertEqual([(m["dir"], m["conn"]) for m in msgs],
                         [("in", conn.id), ("out", conn.id), ("out", conn.id)])
        self.assertEqual(msgs[0]["record"], {"type": 0x17, "version": "0301", "length": 32})
        self.assertEqual(msgs[0]["header"], {"opcode": 8, "status": 1, "flags": 2, "module": 3,
                                             "channel": 0x1234, "length": 7})
        self.assertEqual(msgs[0]["payload"], "0102" + b"hello".hex())
        self.assertEqual(msgs[1]["record"], {"type": 0x17, "version": "0301", "length": 64,
                                             "shortcut": True})
        self.assertEqual(msgs[1]["header"]["length"], 50)
        self.assertEqual(msgs[2]["header"], {"opcode": 20, "status": 0, "flags": 1, "module": 0,
                                             "channel": 0, "length": 0})
        self.assertEqual(by_event["close"][0]["reason"], "peer closed")

    def test_refused_stream_ends_connection(self):
        k = keys()
        with self.server(keys=k) as srv:
            for name, tail in [("version", bytes([0x17, 3, 2, 0, 16]) + bytes(16)),
                               ("checksum", None)]:
                c = Client(443, k)
                good = c.tx.seal(message(3, b"good"))
                if tail is None:
                    tail = bytearray(c.tx.seal(message(3, b"bad")))
                    tail[-1] ^= 0xFF
                c.sock.sendall(good + bytes(tail))
                with self.subTest(name):
                    self.assertTrue(c.at_eof())
                c.close()
        refusals = [e for e in srv.recorder.entries if e["event"] == "refused"]
        self.assertEqual(len(refusals), 2)
        self.assertIn("version", refusals[0]["reason"])
        self.assertIn("checksum", refusals[1]["reason"])
        good = [e for e in srv.recorder.entries if e["event"] == "message"]
        self.assertEqual([e["payload"] for e in good], [b"good".hex()] * 2)

    def test_close_after_queue_and_abort(self):
        k = keys()
        with self.server(keys=k) as srv:
            # A small receive window and 8 MB queued: most of it is still in
            # the server's own queue when the close is asked for.
            c = Client(443, k, rcvbuf=4096)
            conn = srv.wait_connection()
            msgs = [message(3, rng.randbytes(4000), channel=i) for i in range(2000)]
            for m in msgs:
                conn.send(m)
            conn.close()
            self.assertEqual([c.receive() for _ in msgs], msgs)
            self.assertTrue(c.at_eof())
            c.close()
            c = Client(443, k)
            srv.wait_connection(start_id=conn.id).abort()
            with self.assertRaises(ConnectionResetError):
                c.sock.settimeout(5)
                c.sock.recv(1)
            c.close()

    def test_raw_bytes_without_keys(self):
        with self.server(ports=(443,)) as srv:
            s = socket.create_connection((ADDRESS, 443), timeout=5)
            s.sendall(b"\x16\x03\x03hello")
            entry = srv.recorder.wait_for(lambda e: e["event"] == "raw")
            s.close()
        self.assertEqual(entry["dir"], "in")
        self.assertEqual(entry["data"], b"\x16\x03\x03hello".hex())

    def test_program(self):
        out = subprocess.run([PYTHON, os.path.join(PEERS, "central_server.py"), "--help"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0)
        for option in ("--listen", "--records", "--closed", "--delay", "--control"):
            self.assertIn(option, out.stdout)
        key, up, down = keys()
        control = os.path.join(self.tmp.name, "control")
        p = subprocess.Popen([PYTHON, os.path.join(PEERS, "central_server.py"),
                              "--listen", "127.0.0.3:0,8443", "--records", self.tmp.name,
                              "--control", control,
                              "--closed", "8443", "--echo", "--key", key.hex(),
                              "--iv-in", up.hex(), "--iv-out", down.hex()],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        try:
            line = p.stdout.readline()
            self.assertRegex(line, r"^central: listening 127\.0\.0\.3:\d+$")
            port = int(line.rsplit(":", 1)[1])
            self.assertTrue(refused(8443, "127.0.0.3"))
            c = Client(port, (key, up, down), "127.0.0.3")
            c.send(message(5, b"by hand", flags=1))
            self.assertEqual(c.receive(), message(5, b"by hand", flags=1))
            for command, answer in [("open 8443", "ok open 8443"),
                                    ("close %d" % port, "ok closed %d" % port),
                                    ("delay 8443 2", "ok delay 8443 2"),
                                    ("ports", "ok 127.0.0.3:8443"),
                                    ("bogus", "error unknown command: bogus")]:
                p.stdin.write(command + "\n")
                p.stdin.flush()
                got = p.stdout.readline().strip()
                while got.startswith("central:"):
                    got = p.stdout.readline().strip()
                self.assertEqual(got, answer)
            self.assertTrue(refused(port, "127.0.0.3"))
            c.close()
            # The same commands on the control socket; quit there ends the program.
            with socket.socket(socket.AF_UNIX) as ctl:
                ctl.settimeout(5)
                ctl.connect(control)
                f = ctl.makefile("rw")
                for command, answer in [("open %d" % port, "ok open %d" % port),
                                        ("quit", "ok quit")]:
                    f.write(command + "\n")
                    f.flush()
                    self.assertEqual(f.readline().strip(), answer)
                f.close()
            self.assertEqual(p.wait(10), 0)
            self.assertFalse(os.path.exists(control))
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdin.close()
            p.stdout.close()
        with open(os.path.join(self.tmp.name, "records.jsonl")) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([(e["dir"], e["payload"]) for e in lines if e["event"] == "message"],
                         [("in", b"by hand".hex()), ("out", b"by hand".hex())])


if __name__ == "__main__":
    brvhost.enter_netns()
    unittest.main(verbosity=2)
