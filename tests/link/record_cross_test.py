#!/usr/bin/python3
"""The link's own record format as the module builds it (the link-record
program of the test build) against the test central server's codec, which
was written apart from it: records sealed by either side are opened by the
other, with AES-128 and AES-256, random keys, chaining values, headers and
payloads from empty to the longest the receive bound lets through, one CBC
chain across each whole run; records one past the bound, corrupted records
and the short-cut form are refused or taken alike on both sides."""

import os
import random
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("BRV_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BINARY = os.environ.get("BRV_BINARY_DIR", os.path.join(SOURCE, "build", "default"))
TOOL = os.path.join(BINARY, "link-record")
sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
from central import WIRE_BODY_MAX, PxpCodec, body_length, message  # noqa: E402

MAX_PAYLOAD = 4148            # body 4160, the last one within 4167
MAX_SHORTCUT_PAYLOAD = 4152   # short-cut body 4160: no checksum to hold
SEED = int(os.environ.get("BRV_SEED") or int.from_bytes(os.urandom(4), "little"))
rng = random.Random(SEED)


def tool(mode, key, iv, lines):
    """Runs link-record over the lines; one output line per input line."""
    out = subprocess.run([TOOL, mode, key.hex(), iv.hex()], input="".join(l + "\n" for l in lines),
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise AssertionError("link-record %s exited %d: %s" % (mode, out.returncode, out.stderr))
    got = out.stdout.splitlines()
    if len(got) != len(lines):
        raise AssertionError("link-record %s answered %d lines for %d"
                             % (mode, len(got), len(lines)))
    return got


def random_message(payload_len, fill=None):
    payload = bytes([fill]) * payload_len if fill is not None else rng.randbytes(payload_len)
    return message(rng.randrange(256), payload, status=rng.randrange(256), flags=rng.randrange(256),
                   module=rng.randrange(256), channel=rng.randrange(65536))


def payload_lengths(count, top):
    edges = [0, 1, 4, 5, 11, 12, 13, 20, 21, 4000, top - 1, top]
    return edges + [rng.randrange(top + 1) for _ in range(count)]


class CrossTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(TOOL, os.X_OK):
            raise AssertionError("no link-record program at %s (build the link-record target)"
                                 % TOOL)

    def test_python_seals_module_opens(self):
        for key_len in (16, 32):
            key, iv = rng.randbytes(key_len), rng.randbytes(16)
            tx = PxpCodec(key, iv)
            records, want = [], []
            lengths = payload_lengths(250, MAX_PAYLOAD)
            for i, n in enumerate(lengths):
                msg = random_message(n)
                if i % 5 == 3:   # short-cut records on the same chain
                    n = min(n + 4, MAX_SHORTCUT_PAYLOAD)
                    msg = random_message(n)
                    records.append(tx.seal_shortcut(msg))
                else:
                    records.append(tx.seal(msg))
                want.append(msg.hex())
            for fill in (0xFF, 0x00):   # word sums at their largest and smallest
                msg = random_message(MAX_PAYLOAD, fill)
                records.append(tx.seal(msg))
                want.append(msg.hex())
            for n in range(MAX_PAYLOAD + 1, 4168):
                with self.assertRaises(ValueError, msg="python sealed payload %d" % n):
                    tx.seal(random_message(n))
            # Last: one record past the bound, made with the bound lifted.
            tx.max_body = WIRE_BODY_MAX
            records.append(tx.seal(random_message(MAX_PAYLOAD + 1)))
            want.append("ERR")
            got = tool("open", key, iv, [r.hex() for r in records])
            for i, (g, w) in enumerate(zip(got, want)):
                with self.subTest(key_len=key_len, line=i, record_len=len(records[i])):
                    self.assertEqual(g, w)

    def test_module_seals_python_opens(self):
        for key_len in (16, 32):
            key, iv = rng.randbytes(key_len), rng.randbytes(16)
            rx = PxpCodec(key, iv)
            msgs = [random_message(n) for n in payload_lengths(250, MAX_PAYLOAD)]
            msgs.append(random_message(MAX_PAYLOAD, 0xFF))
            # Refused lines in the middle of the run: nothing sealed, the chain stays.
            too_long = {40: MAX_PAYLOAD + 1, 41: 4167, 120: 4160}
            for at, n in sorted(too_long.items()):
                msgs.insert(at, random_message(n))
            # The program writes the length field from the line's length.
            lines = [(m[:6] + struct.pack("<H", rng.randrange(65536)) + m[8:]).hex() for m in msgs]
            got = tool("seal", key, iv, lines)
            for i, (line, msg) in enumerate(zip(got, msgs)):
                with self.subTest(key_len=key_len, line=i, payload=len(msg) - 8):
                    if len(msg) - 8 > MAX_PAYLOAD:
                        self.assertEqual(line, "ERR")
                        continue
                    rec = bytes.fromhex(line)
                    n = body_length(len(msg) - 8)
                    self.assertEqual(rec[:5], bytes([0x17, 3, 1, n >> 8, n & 0xFF]))
                    self.assertEqual(len(rec), 5 + n)
                    self.assertEqual(rx.open(rec), msg)
            with self.assertRaises(ValueError):   # a record that Python's bound refuses
                PxpCodec(key, iv).open(PxpCodec(key, iv, WIRE_BODY_MAX).seal(
                    random_message(MAX_PAYLOAD + 1)))

    def test_refused_and_edge_records(self):
        # Each case turns a record sealed on the running chain into what is
        # sent; None expects the message back, else "ERR". A refused record
        # leaves both chains where they were, so the next one still opens.
        def flip(offset):
            def f(rec, _n):
                rec = bytearray(rec)
                rec[offset % len(rec)] ^= 0x5A
                return bytes(rec)
            return f

        def set_byte(offset, value):
            def f(rec, _n):
                rec = bytearray(rec)
                rec[offset] = value
                return bytes(rec)
            return f

        cases = [  # name, payload, how it is sealed, mutation, expected
            ("body byte", 300, "seal", flip(5 + 150), "ERR"),
            # The flip garbles the whole first block, header included: about once in
            # 200 records it reads as a short-cut record whose length fits, which has
            # no checksum and is taken. Either way both codecs must agree.
            ("first block byte", 300, "seal", flip(5 + 3), "EITHER"),
            ("checksum byte", 20, "seal", flip(-1), "ERR"),
            ("version 03 02", 20, "seal", set_byte(2, 2), "ERR"),
            ("version 03 00", 20, "seal", set_byte(2, 0), "ERR"),
            ("version 02 01", 20, "seal", set_byte(1, 2), "ERR"),
            ("version 03 03", 20, "seal", set_byte(2, 3), None),
            ("record type 0x16", 20, "seal", set_byte(0, 0x16), "ERR"),
            ("truncated", 20, "seal", lambda r, n: r[:-1], "ERR"),
            ("not whole blocks", 20, "seal",
             lambda r, n: bytes([0x17, 3, 1, 0, 20]) + r[5:25], "ERR"),
            ("body 4167", 4140, "seal",
             lambda r, n: bytes([0x17, 3, 1, 0x10, 0x47]) + r[5:] + bytes(4167 - len(r) + 5),
             "ERR"),
            ("length field past body", 4, "long", None, "ERR"),
            ("length field at body end", 4, "full", None, None),
            ("short-cut one block", 8, "shortcut", None, None),
            ("short-cut middle byte", 100, "shortcut", flip(5 + 40), None),
            ("short-cut last block", 100, "shortcut", flip(-1), None),
            ("short-cut past body", 0, "shortcut-long", None, "ERR"),
        ]
        for key_len in (16, 32):
            key, iv = rng.randbytes(key_len), rng.randbytes(16)
            tx, rx = PxpCodec(key, iv), PxpCodec(key, iv)
            lines, want, names = [], [], []
            for name, payload, how, mutate, expected in cases:
                good = random_message(20)
                lines.append(tx.seal(good).hex())
                self.assertEqual(rx.open(bytes.fromhex(lines[-1])), good)
                want.append(good.hex())
                names.append("before " + name)
                chain = tx.iv
                msg = random_message(payload)
                n = body_length(payload)
                if how == "seal":
                    rec = tx.seal(msg)
                elif how == "long":
                    rec = tx.seal(msg, length_field=n - 8 + 1)
                elif how == "full":
                    rec = tx.seal(msg, length_field=n - 8)
                elif how == "shortcut":
                    rec = tx.seal_shortcut(msg)
                else:
                    rec = tx.seal_shortcut(msg, length_field=16 - 8 + 1)
                if mutate:
                    rec = mutate(rec, n)
                # What the server's codec makes of the same bytes.
                rx_chain = rx.iv
                try:
                    mine = rx.open(rec).hex()
                except ValueError:
                    mine = "ERR"
                if expected == "EITHER":
                    expected = "ERR" if mine == "ERR" else None
                if expected == "ERR":
                    tx.iv = chain
                    self.assertEqual(mine, "ERR", "python took " + name)
                    self.assertEqual(rx.iv, rx_chain)
                else:
                    self.assertNotEqual(mine, "ERR", "python refused " + name)
                    tx.iv = rec[-16:]   # the chain runs on from the bytes as sent
                    if how in ("shortcut", "seal") and not mutate:
                        self.assertEqual(mine, msg.hex())
                lines.append(rec.hex())
                want.append(mine)
                names.append(name)
            got = tool("open", key, iv, lines)
            for g, w, name in zip(got, want, names):
                with self.subTest(key_len=key_len, case=name):
                    self.assertEqual(g, w)


if __name__ == "__main__":
    print("random seed %d (BRV_SEED repeats it)" % SEED, flush=True)
    unittest.main(verbosity=2)
