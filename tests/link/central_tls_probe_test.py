#!/usr/bin/python3
"""The test central server's two TLS back-ends against the module's own TLS
client (tests/tools/tls-probe): every suite on the OpenSSL back-end and on
the server's own TLS code, the legacy TLS 1.0 finish with the hand-over to
the link's own record format, the "FAIL" pseudo certificate, a ServerHello
of TLS 1.1, and records the client must refuse. The server echoes every
message it opens, so data passing both ways shows the keys agree.

Runs in a network namespace of its own, so its listeners are private."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("BRV_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "peers"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "crypto"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import brvhost  # noqa: E402
from central import CentralServer, Session, message  # noqa: E402
from central.certs import server_identity  # noqa: E402
from central.tls import OpenSslFraming, OwnTlsFraming, load_identity  # noqa: E402
import tls_interop_test as interop  # noqa: E402  (its probe runner)

ADDRESS = "127.0.0.1"          # where the probe runner connects; the namespace is ours


def setUpModule():
    global CERTS, CA, LEAF
    CERTS, CA, LEAF = server_identity("central-probe-")


def tearDownModule():
    CERTS.cleanup()


class EchoOnTls(Session):
    """Installs a TLS back-end at accept, then echoes each message; with
    broken set, answers the first message with a record the client must
    refuse instead."""

    def __init__(self, conn, framing, broken=None):
        super().__init__(conn)
        self.framing, self.broken = framing, broken

    def connected(self):
        self.conn._install(self.framing(self.conn))

    def message(self, msg):
        if self.broken:
            self.conn._send_raw(self.conn.framing.broken_record(self.broken, msg))
        else:
            self.conn._send(msg, False)


def probe(port, send, expect, options=(), timeout=20):
    """tls-probe against the server, trusting the test CA: (exit status,
    output, report lines)."""
    interop.Certs.dir = CERTS.name
    r = interop.run_probe(port, send, expect, options, cas=(CA.pem,), timeout=timeout)
    return r.status, r.out, r.err.splitlines()


class ProbeTest(unittest.TestCase):
    def serve(self, backend="own", broken=None, **tls):
        cert, key = LEAF
        der, private = load_identity(cert, key)
        if backend == "openssl":
            framing = lambda conn: OpenSslFraming(cert, key, ciphers=tls.get("ciphers",
                                                                            "AES128-SHA"))
        else:
            der = tls.pop("cert_der", der)
            framing = lambda conn: OwnTlsFraming(der, private, **tls)
        srv = CentralServer([(ADDRESS, 0)], session=lambda c: EchoOnTls(c, framing, broken))
        srv.start()
        self.addCleanup(srv.stop)
        return srv, srv.ports()[0]

    def test_every_suite_on_both_backends(self):
        msg = message(3, b"hello both ways", module=2, channel=0x0105)
        cases = [("openssl", 0x2F, "AES128-SHA", ()), ("openssl", 0x35, "AES256-SHA", ()),
                 ("openssl", 0x3D, "AES256-SHA256", ()),
                 ("own", 0x2F, None, ()), ("own", 0x35, None, ()), ("own", 0x3D, None, ()),
                 ("own", 0x3C, None, ("--ext",))]
        for backend, suite, cipher, options in cases:
            with self.subTest(backend=backend, suite=hex(suite)):
                if backend == "openssl":
                    _, port = self.serve("openssl", ciphers=cipher)
                else:
                    _, port = self.serve(suite=suite)
                rc, out, lines = probe(port, msg, len(msg), options)
                self.assertIn("tls-probe: done TLS1.2 suite 0x%04X" % suite, lines)
                self.assertIn("tls-probe: lock #5000 sig SHA256 tls TLS1.2", lines)
                self.assertEqual(out, msg)
                self.assertEqual(rc, 0, lines)

    def test_legacy_hand_over_and_combined_flight(self):
        for suite, combine in ((0x2F, False), (0x35, True)):
            with self.subTest(suite=hex(suite), combine=combine):
                srv, port = self.serve(version=0x0301, suite=suite, combine=combine)
                rc, out, lines = probe(port, b"own format data", 15)
                self.assertIn("tls-probe: done TLS1.0 suite 0x%04X own-format" % suite, lines)
                self.assertEqual(out, b"own format data")
                self.assertEqual(rc, 0, lines)
                got = srv.recorder.wait_for(lambda e: e["event"] == "message"
                                            and e["dir"] == "in")
                self.assertEqual((got["record"]["version"], got["header"]["opcode"],
                                  got["header"]["channel"]), ("0301", 3, 1))

    def test_handshake_refusals(self):
        cases = [({"cert_der": b"FAIL" + bytes(4)}, "Corrano has no suitable X.509 certificate"),
                 ({"hello_version": 0x0302}, None)]
        for tls, line in cases:
            with self.subTest(tls=tls):
                _, port = self.serve(**tls)
                rc, out, lines = probe(port, b"x", 1, ("--trace",))
                self.assertEqual(rc, 1, lines)
                self.assertEqual(out, b"")
                if line:
                    self.assertTrue(any(line in l for l in lines), lines)
                # Nothing is sent after the server's flight: the hello alone.
                tx = [l for l in lines if l.startswith("tx ")]
                self.assertEqual(len(tx), 1, lines)
                self.assertTrue(tx[0].startswith("tx 22 "), tx)

    def test_records_the_client_refuses(self):
        cases = [(0x0303, "mac"), (0x0303, "version"), (0x0303, "oversize"),
                 (0x0301, "version"), (0x0301, "oversize")]
        for version, kind in cases:
            with self.subTest(version=hex(version), kind=kind):
                _, port = self.serve(broken=kind, version=version)
                send = message(3, b"abc") if version == 0x0303 else b"abc"
                rc, out, lines = probe(port, send, 1, timeout=10)
                self.assertEqual(rc, 4, lines)
                self.assertEqual(out, b"")


if __name__ == "__main__":
    brvhost.enter_netns()
    unittest.main(verbosity=2)
