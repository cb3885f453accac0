#!/usr/bin/python3
"""The test central server's TLS back-ends and its half of the link
handshake, against clients written for this test: Python's ssl client
(OpenSSL) on TLS 1.2 for both back-ends, and a small client of the
appliance's side for what OpenSSL cannot do (the legacy TLS 1.0 finish with
the hand-over to the own record format, new keys in the middle of a
session). Over them runs the appliance's half of init, init2 and sync, so
that every scripted status, the checks the server makes of what it
receives, pings, new keys and channels are seen from the other end.

Runs in a network namespace of its own, so its listeners are private."""

import hashlib
import hmac
import os
import queue
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("BRV_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import brvhost  # noqa: E402
from central import HEADER_SIZE, MessageHeader, PxpCodec, message  # noqa: E402
from central.certs import server_identity  # noqa: E402
from central.link import LinkServer, Script, read_name_mask  # noqa: E402
from central.tls import (SUITES, cbc, handshake_message, prf, record,  # noqa: E402
                         split_messages)
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402

ADDRESS = "127.0.0.2"
MASK = 0xA7
NAME = "8357:ABCDEF123456"
OPENSSL_NAMES = {0x2F: "AES128-SHA", 0x35: "AES256-SHA", 0x3D: "AES256-SHA256"}


def setUpModule():
    global CERTS, CA, LEAF
    CERTS, CA, LEAF = server_identity("central-tls-")


def tearDownModule():
    CERTS.cleanup()


# --- the appliance's side, as little as this test needs --------------------------------
class Messages:
    """recv() returns the next link message of the plaintext that more()
    delivers."""

    _plain = b""

    def recv(self):
        while True:
            msgs, _ = split_messages(self._plain)
            if msgs:
                self._plain = self._plain[len(msgs[0]):]
                return msgs[0]
            self._plain += self.more()


class TlsClient(Messages):
    """A TLS client of the appliance's kind: TLS 1.2 records, or after a
    TLS 1.0 hello the legacy finish and then the own record format. It
    offers suites and signature_algorithms only, like the appliance."""

    def __init__(self, sock, suites=(0x2F, 0x3D, 0x35)):
        self.sock = sock
        self.suites = suites
        self._buf = b""
        self.transcript = b""
        self.seq_out = self.seq_in = 0
        self.own = None

    def read_record(self):
        while len(self._buf) < 5 or len(self._buf) < 5 + struct.unpack(">H", self._buf[3:5])[0]:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("server closed")
            self._buf += data
        n = 5 + struct.unpack(">H", self._buf[3:5])[0]
        rec, self._buf = self._buf[:n], self._buf[n:]
        return rec[:5], rec[5:]

    def handshake_messages(self, count):
        out, hs = [], b""
        while len(out) < count:
            hdr, body = self.read_record()
            if hdr[0] != 22:
                raise EOFError("record type %d in the server flight" % hdr[0])
            hs += body
            while len(hs) >= 4 and len(hs) >= 4 + int.from_bytes(hs[1:4], "big"):
                n = 4 + int.from_bytes(hs[1:4], "big")
                out.append(hs[:n])
                hs = hs[n:]
        return out

    def mac(self, key, seq, rtype, data):
        hdr = bytes([rtype]) + struct.pack(">HH", self.version, len(data))
        return hmac.new(key, struct.pack(">Q", seq) + hdr + data, self.mac_hash).digest()

    def seal(self, rtype, data):
        plain = data + self.mac(self.client_mac, self.seq_out, rtype, data)
        self.seq_out += 1
        p = 16 - len(plain) % 16
        plain += bytes([p - 1]) * p
        if self.version == 0x0301:
            body, self.chain_out = cbc(self.key_out, self.chain_out, plain, True, True)
        else:
            iv = os.urandom(16)
            body = iv + cbc(self.key_out, iv, plain, True)[0]
        return record(rtype, self.version, body)

    def open(self, hdr, body):
        if self.version == 0x0301:
            plain, self.chain_in = cbc(self.key_in, self.chain_in, body, False, True)
        else:
            plain = cbc(self.key_in, body[:16], body[16:], False)[0]
        p = plain[-1] + 1
        data, mac = plain[:-p - self.mac_len], plain[-p - self.mac_len:-p]
        if mac != self.mac(self.server_mac, self.seq_in, hdr[0], data):
            raise ValueError("bad MAC from the server")
        self.seq_in += 1
        return data

    def hash(self):
        t = self.transcript
        if self.version > 0x0302:
            return hashlib.sha256(t).digest()
        return hashlib.md5(t).digest() + hashlib.sha1(t).digest()

    def handshake(self):
        """Runs the handshake; raises ValueError when the server's
        certificate is the "FAIL" pseudo certificate."""
        suites = b"".join(struct.pack(">H", s) for s in self.suites)
        ext = struct.pack(">HHH", 13, 10, 8) + bytes.fromhex("0601050104010201")
        body = (b"\x03\x03" + os.urandom(32) + b"\x00" + struct.pack(">H", len(suites)) + suites
                + b"\x01\x00" + struct.pack(">H", len(ext)) + ext)
        hello = handshake_message(1, body)
        self.client_random = body[2:34]
        self.transcript = hello
        self.sock.sendall(record(22, 0x0303, hello))
        sh, cert, done = self.handshake_messages(3)
        self.transcript += sh + cert + done
        self.version = struct.unpack(">H", sh[4:6])[0]
        if self.version not in (0x0301, 0x0303):
            raise ValueError("no cipher row for version %04x" % self.version)
        self.server_random = sh[6:38]
        sid = sh[38]
        self.suite = struct.unpack(">H", sh[39 + sid:41 + sid])[0]
        if cert[10:14] == b"FAIL":
            raise ValueError("FAIL certificate, list length %d" % int.from_bytes(cert[4:7], "big"))
        leaf = x509.load_der_x509_certificate(cert[10:])
        self.serial = leaf.serial_number
        pms = struct.pack(">H", self.version) + os.urandom(46)
        enc = leaf.public_key().encrypt(pms, padding.PKCS1v15())
        cke = handshake_message(16, struct.pack(">H", len(enc)) + enc)
        self.transcript += cke
        v = self.version
        key_len, self.mac_hash = SUITES[self.suite]
        self.mac_len = m = self.mac_hash().digest_size
        master = prf(v, pms, b"master secret", self.client_random + self.server_random, 48)
        kb = prf(v, master, b"key expansion", self.server_random + self.client_random,
                 2 * (m + key_len + 16))
        k = key_len
        self.client_mac, self.server_mac = kb[:m], kb[m:2 * m]
        ckey, skey = kb[2 * m:2 * m + k], kb[2 * m + k:2 * m + 2 * k]
        civ, siv = kb[2 * m + 2 * k:2 * m + 2 * k + 16], kb[2 * m + 2 * k + 16:]
        if v == 0x0301:
            self.key_out = self.key_in = skey
            self.chain_out, self.chain_in = siv, civ
        else:
            self.key_out, self.key_in = ckey, skey
        fin = b"\x14\x00\x00\x0c" + prf(v, master, b"client finished", self.hash(), 12)
        fin_rec = self.seal(22, fin)
        self.sock.sendall(record(22, v, cke) + record(20, v, b"\x01") + fin_rec)
        self.transcript += fin
        hdr, ccs = self.read_record()
        assert hdr[0] == 20 and ccs == b"\x01", hdr
        hdr, body = self.read_record()
        got = self.open(hdr, body)
        if got[4:] != prf(v, master, b"server finished", self.hash(), 12):
            raise ValueError("server Finished does not verify")
        if v == 0x0301:
            self.own = (PxpCodec(skey, fin_rec[-16:]), PxpCodec(skey, body[-16:]))

    def rekey(self, key):
        if self.own:
            self.own[0].rekey(key)
            self.own[1].rekey(key)
        else:
            self.key_out = self.key_in = key

    def send(self, msg):
        self.sock.sendall(self.own[0].seal(msg) if self.own else self.seal(23, msg))

    def more(self):
        hdr, body = self.read_record()
        if self.own:
            return self.own[1].open(hdr + body)
        if hdr[0] != 23:
            raise EOFError("record type %d" % hdr[0])
        return self.open(hdr, body)


class SslClient(Messages):
    """Python's ssl client carrying link messages in TLS 1.2 records."""

    def __init__(self, sock, cipher):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(CA.pem)
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(cipher + ":@SECLEVEL=0")
        self.tls = ctx.wrap_socket(sock)

    def handshake(self):
        self.suite = self.tls.cipher()[0]

    def send(self, msg):
        self.tls.sendall(msg)

    def more(self):
        data = self.tls.recv(65536)
        if not data:
            raise EOFError("server closed")
        return data


class Appliance:
    """The appliance's half of init, init2 and sync over a client."""

    def __init__(self, tls, name=NAME, mask=MASK):
        self.tls, self.name, self.mask = tls, name.encode(), mask

    def init(self):
        r = bytearray(os.urandom(160))
        for i, c in enumerate(self.name + b"\x00"):
            r[127 - 2 * i] = c ^ self.mask ^ r[126 - 2 * i]
        head = struct.pack("<HH", 0x9002, 229)
        r[128], r[129], r[130:134], r[134] = 7, 2, head, 0xC4 | 0x10
        self.pad = bytes(r[37:69])
        self.tls.send(message(0, head + bytes(r) + bytes(4), status=8, flags=2))
        return self.expect(0)

    def init2_and_sync(self, reply):
        h = MessageHeader.parse(reply)
        s = reply[HEADER_SIZE:HEADER_SIZE + 32]
        v = h.flags
        proof = [s[(v + i) % 32] ^ self.pad[(v + i) % 32] for i in range(4)]
        init2 = bytearray(message(0, status=v))
        init2[5], init2[4], init2[3], init2[2] = proof
        self.tls.send(bytes(init2))
        self.pad = s
        p = bytearray(struct.pack("<I", 1700000000) + bytes([len(self.name)]) + self.name
                      + bytes([32, 0, 0x10]) + struct.pack("<H", 180))
        while len(p) % 32:
            p.append(((p[-1] + p[-2]) ^ len(p)) & 0xFF)
        p += b"\x05plant" + b"\x0cpanel [host]"
        self.tls.send(message(1, bytes(p), status=2))
        return self.expect(1)

    def expect(self, opcode):
        msg = self.tls.recv()
        h = MessageHeader.parse(msg)
        if h.opcode != opcode:
            raise AssertionError("opcode %d where %d was due" % (h.opcode, opcode))
        return msg

    def connect(self):
        """Init to sync reply; returns the sync reply, keyed like the
        appliance when it carries a key."""
        reply = self.init()
        assert MessageHeader.parse(reply).status == 0, MessageHeader.parse(reply)
        sync = self.init2_and_sync(reply)
        h = MessageHeader.parse(sync)
        body = sync[HEADER_SIZE:]
        if h.status & 0x0F in (1, 8) and len(body) == 32:
            key = bytes(a ^ b for a, b in zip(body, self.pad))
            self.tls.rekey(key[:16] if h.status & 0x0F == 1 else key)
            self.tls.send(message(7))
        return sync


class Case(unittest.TestCase):
    def server(self, backend, **tls):
        self.script = Script(MASK)
        cert, key = LEAF
        s = LinkServer([(ADDRESS, 0)], self.script, backend, cert, key, **tls)
        s.__enter__()
        self.addCleanup(s.__exit__)
        self.port = s.server.ports()[0]
        return s

    def client(self, ssl_cipher=None, suites=(0x2F, 0x3D, 0x35)):
        sock = socket.create_connection((ADDRESS, self.port), timeout=10)
        self.addCleanup(sock.close)
        tls = SslClient(sock, ssl_cipher) if ssl_cipher else TlsClient(sock, suites)
        if ssl_cipher:
            self.addCleanup(tls.tls.close)
        tls.handshake()
        return tls

    def operational(self, srv, tls):
        """Ping from the server and from the client, each answered."""
        sess = srv.session(max(srv.sessions))
        sess.ping()
        got = MessageHeader.parse(tls.recv())
        self.assertEqual((got.opcode, got.flags), (5, 1))
        tls.send(message(5, b"xy", flags=1, module=0))
        echo = tls.recv()
        self.assertEqual(echo, message(5, b"xy", flags=0))
        return sess


class BackendTest(Case):
    def test_both_backends_every_suite(self):
        # Python's ssl client is an independent TLS peer for the OpenSSL
        # back-end and for the server's own TLS code alike.
        for backend in ("openssl", "own"):
            for suite, name in OPENSSL_NAMES.items():
                with self.subTest(backend=backend, suite=name):
                    srv = self.server(backend)
                    tls = self.client(ssl_cipher=name)
                    self.assertEqual(tls.suite, name)
                    sync = Appliance(tls).connect()
                    self.assertEqual(MessageHeader.parse(sync).status, 0)
                    self.assertEqual(sync[HEADER_SIZE:], struct.pack("<I", 0x1234ABCD)
                                     + bytes(4) + b"\x08hq1.test")
                    self.operational(srv, tls)
                    init = srv.wait_step("init")
                    self.assertEqual((init["type"], init["version"], init["name"]),
                                     (0x9002, 229, NAME))
                    self.assertTrue(all(init["checks"].values()), init["checks"])
                    self.assertFalse(init["min_delay"])
                    self.assertTrue(srv.wait_step("init2")["proof_ok"])
                    sync = srv.wait_step("sync")
                    self.assertEqual((sync["name"], sync["max_sessions"], sync["ping_timeout"],
                                      sync["token"], sync["appliance_name"]),
                                     (NAME, 32, 180, "plant", "panel [host]"))
                    self.assertTrue(sync["filler_ok"] and sync["fixed_ok"])
                    settled = srv.recorder.wait_for(lambda e: e["event"] == "tls")
                    self.assertEqual(settled.get("cipher", name), name)
                    self.assertEqual(settled.get("suite", "%04X" % suite), "%04X" % suite)
                    self.assertIn(settled["version"], ("TLSv1.2",))

    def test_broken_mac_is_refused_by_openssl_client(self):
        srv = self.server("own")
        tls = self.client(ssl_cipher="AES128-SHA")
        Appliance(tls).connect()
        sess = srv.session(max(srv.sessions))
        bad = srv.server.call(lambda: sess.conn.framing.broken_record("mac", message(5, flags=1)))
        sess.conn.send_raw(bad)
        with self.assertRaises(ssl.SSLError) as cm:
            tls.recv()
        self.assertIn("MAC", str(cm.exception).upper())

    def test_legacy_hand_over_and_every_rekey(self):
        # TLS 1.0: the own record format after the Finished records; sync
        # status 1, then status 8, then opcode-7 keys of 32 bytes and of 33
        # bytes with kind 3; messages flow both ways after each.
        for status in (1, 8):
            with self.subTest(sync_status=status):
                srv = self.server("own", version=0x0301)
                self.script.sync_status = [status]
                tls = self.client()
                self.assertEqual((tls.version, tls.suite), (0x0301, 0x2F))
                self.assertIsNotNone(tls.own)
                Appliance(tls).connect()
                ack = srv.wait_step("key-ack")
                self.assertIsNotNone(ack, "the key ack opens under the new key")
                op = srv.wait_step("operational")
                self.assertEqual(op["key_bits"], 128 if status == 1 else 256)
                sess = self.operational(srv, tls)
                for kind, size in ((None, 16), (3, 32), (2, 16)):
                    key = os.urandom(32)
                    sess.new_key(key, kind)
                    got = tls.recv()
                    want = key + (bytes([kind]) if kind is not None else b"")
                    self.assertEqual(got, message(7, want))
                    tls.rekey(key[:size])
                    tls.send(message(7))
                    self.operational(srv, tls)
                self.assertEqual(len(srv.recorder.select(
                    lambda e: e["event"] == "link" and e["step"] == "key-ack")), 4)

    def test_tls12_rekey_keeps_mac_keys(self):
        srv = self.server("own", suite=0x3D)
        self.script.sync_status = [8]
        tls = self.client()
        self.assertEqual((tls.version, tls.suite), (0x0303, 0x3D))
        mac_keys = (tls.client_mac, tls.server_mac)
        Appliance(tls).connect()
        self.assertIsNotNone(srv.wait_step("key-ack"))
        self.operational(srv, tls)
        self.assertEqual((tls.client_mac, tls.server_mac), mac_keys)
        self.assertEqual(len(tls.key_out), 32)

    def test_stored_key_on_the_next_connection(self):
        srv = self.server("own", version=0x0301)
        self.script.sync_status = [1]
        first = self.client()
        Appliance(first).connect()
        # The server's thread stores the key as it answers; its key-ack step comes after.
        self.assertIsNotNone(srv.wait_step("key-ack"))
        self.assertEqual(len(self.script.stored_key), 16)
        # A later opcode-7 key is what the appliance has stored at the end.
        key = os.urandom(32)
        srv.session(max(srv.sessions)).new_key(key)
        self.assertEqual(first.recv(), message(7, key))
        self.assertEqual(self.script.stored_key, key[:16])
        key = key[:16]
        self.script.sync_status = [2]
        second = self.client()
        app = Appliance(second)
        sync = app.connect()
        self.assertEqual(MessageHeader.parse(sync).status, 2)
        second.rekey(bytes(a ^ b for a, b in zip(key, app.pad[:16])))
        self.operational(srv, second)

    def test_fail_certificate_and_a_tls11_hello(self):
        srv = self.server("own", cert_der=b"FAIL" + bytes(4))
        with self.assertRaisesRegex(ValueError, "FAIL certificate, list length 11"):
            self.client()
        srv.tls = {"hello_version": 0x0302}
        sock = socket.create_connection((ADDRESS, self.port), timeout=10)
        self.addCleanup(sock.close)
        tls = TlsClient(sock)
        with self.assertRaisesRegex(ValueError, "version 0302"):
            tls.handshake()


class ScriptTest(Case):
    def test_init_statuses(self):
        srv = self.server("openssl")
        for status in (1, 3, 7, 8, 9):
            with self.subTest(status=status):
                self.script.init_status = [status]
                reply = Appliance(self.client(ssl_cipher="AES128-SHA")).init()
                self.assertEqual(reply, message(0, status=status))
        # Busy with a retry delay, then accepted on the same connection.
        self.script.init_status = [2, 0]
        self.script.busy_seconds = 30
        start = srv.mark()
        app = Appliance(self.client(ssl_cipher="AES128-SHA"))
        self.assertEqual(app.init(), message(0, status=2, flags=30))
        reply = app.init()
        h = MessageHeader.parse(reply)
        self.assertEqual((h.status, h.flags, h.module, h.channel, h.length),
                         (0, 5, 0x2C, 7 | 3 << 8, 36))
        self.assertEqual(MessageHeader.parse(app.init2_and_sync(reply)).status, 0)
        self.assertTrue(srv.wait_step("init2", start=start)["proof_ok"])

    def test_sync_statuses(self):
        srv = self.server("openssl")
        for status, payload in ((3, b""), (4, b""), (0x14, b""), (1, bytes(31))):
            with self.subTest(status=status):
                self.script.sync_status = [status]
                self.script.sync_payload = payload if status == 1 else None
                app = Appliance(self.client(ssl_cipher="AES128-SHA"))
                sync = app.init2_and_sync(app.init())
                self.assertEqual(sync, message(1, payload, status=status))
        self.assertIsNone(srv.wait_step("operational", timeout=0.5))

    def test_wrong_mask_and_proof_are_seen(self):
        srv = self.server("openssl")
        tls = self.client(ssl_cipher="AES128-SHA")
        app = Appliance(tls, mask=MASK ^ 1)
        reply = app.init()
        app.pad = bytes(32)                      # proof from the wrong pad
        app.init2_and_sync(reply)
        self.assertNotEqual(srv.wait_step("init")["name"], NAME)
        self.assertFalse(srv.wait_step("init2")["proof_ok"])

    def test_channel_open_as_remote_user(self):
        srv = self.server("openssl")
        tls = self.client(ssl_cipher="AES128-SHA")
        Appliance(tls).connect()
        sess = srv.session(max(srv.sessions))
        sess.open_channel(0x0105, "http", module=0)
        self.assertEqual(tls.recv(), message(2, b"\x04http", channel=0x0105))
        sess.open_channel(0x0106, 2, port=80)
        self.assertEqual(tls.recv(), message(2, b"\x00\x02\x50\x00", channel=0x0106))
        tls.send(message(2, b"\x14\x00", flags=1, channel=0x0105))
        tls.send(message(3, b"HTTP/1.1 200 OK\r\n", channel=0x0105))
        tls.send(message(4, channel=0x0105))
        answer = srv.wait_step("open-answer")
        self.assertEqual((answer["channel"], answer["status"], answer["window"]), (0x105, 0, 20))
        self.assertIsNotNone(srv.wait_step("close", channel=0x105))
        self.assertEqual(sess.channels[0x105], b"HTTP/1.1 200 OK\r\n")
        tls.send(message(8, b"\xF0\x01\x05\x00" + struct.pack("<I", 120)))
        self.assertIsNotNone(srv.wait_step("disconnect", reason=5, value=120))


class ProgramTest(unittest.TestCase):
    def test_tls_by_hand(self):
        # The program with the own back-end on TLS 1.0: the link comes up
        # and a command on its input pings the connection.
        p = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests", "peers",
                                                           "central_server.py"),
                              "--listen", ADDRESS + ":0", "--tls", "own", "--tls-version", "1.0",
                              "--cert", LEAF[0], "--cert-key", LEAF[1], "--mask", hex(MASK),
                              "--sync-status", "8"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        try:
            line = p.stdout.readline()
            self.assertRegex(line, r"^central: listening 127\.0\.0\.2:\d+$")
            sock = socket.create_connection((ADDRESS, int(line.rsplit(":", 1)[1])), timeout=10)
            self.addCleanup(sock.close)
            tls = TlsClient(sock)
            tls.handshake()
            self.assertEqual(MessageHeader.parse(Appliance(tls).connect()).status, 8)
            p.stdin.write("ping 1\n")
            p.stdin.flush()
            self.assertEqual(p.stdout.readline().strip(), "ok ping 1")
            self.assertEqual(tls.recv(), message(5, flags=1))
            p.stdin.write("quit\n")
            p.stdin.flush()
            self.assertEqual(p.wait(20), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stdin.close()

    def test_newkey_refused_on_the_openssl_backend(self):
        # The ssl module cannot change a session's keys: newkey is answered
        # with an error line before the key message goes out, and the
        # commands after it still run on the same connection.
        p = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests", "peers",
                                                           "central_server.py"),
                              "--listen", ADDRESS + ":0", "--tls", "openssl",
                              "--cert", LEAF[0], "--cert-key", LEAF[1], "--mask", hex(MASK)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(x) for x in p.stdout], daemon=True).start()

        def command(text):
            p.stdin.write(text + "\n")
            p.stdin.flush()
            return lines.get(timeout=20).strip()
        try:
            line = lines.get(timeout=20)
            self.assertRegex(line, r"^central: listening 127\.0\.0\.2:\d+$")
            sock = socket.create_connection((ADDRESS, int(line.rsplit(":", 1)[1])), timeout=10)
            self.addCleanup(sock.close)
            tls = SslClient(sock, "AES128-SHA")
            self.addCleanup(tls.tls.close)
            self.assertEqual(MessageHeader.parse(Appliance(tls).connect()).status, 0)
            for kind in ("", " 3"):
                self.assertRegex(command("newkey 1" + kind), r"^error ")
            self.assertEqual(command("ping 1"), "ok ping 1")
            self.assertEqual(tls.recv(), message(5, flags=1), "the ping is the next message")
            self.assertEqual(command("quit"), "ok quit")
            self.assertEqual(p.wait(20), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdin.close()


class NameMaskTest(unittest.TestCase):
    def test_read_from_the_build(self):
        self.assertIsInstance(read_name_mask(SOURCE), int)
        with tempfile.TemporaryDirectory() as d:
            with self.assertRaises(LookupError):
                read_name_mask(d)
            os.mkdir(os.path.join(d, "link"))
            with open(os.path.join(d, "link", "name_mask.h"), "w") as f:
                f.write('// "inline constexpr std::uint8_t ACM_NAME_MASK = " and "0xNN;"\n'
                        "inline constexpr std::uint8_t ACM_NAME_MASK = 0xA7;\n")
            self.assertEqual(read_name_mask(d), 0xA7)


if __name__ == "__main__":
    brvhost.enter_netns()
    unittest.main(verbosity=2)
