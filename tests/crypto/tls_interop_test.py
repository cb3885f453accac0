#!/usr/bin/python3
"""Interop of the module's TLS client (the tls-probe program of the test build)
with real servers on 127.0.0.1: openssl s_server and Python's ssl module for
TLS 1.2 with every suite the client offers, the refusals a real server can
provoke, and the scripted peer of tests/peers for the legacy TLS 1.0 finish
and its hand-over to the link's own record format.

Certificates are made at test time by x509_certs.py (two CAs in the client's
roles and leaves of each digest), plus a SHA-1 leaf signed by the wrong CA.
"""

import os
import re
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.environ.get("BRV_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
BINARY = os.environ.get("BRV_BINARY_DIR", os.path.join(SOURCE, "build", "default"))
PROBE = os.path.join(BINARY, "tls-probe")
PEER = os.path.join(SOURCE, "tests", "peers", "tls_scripted_peer.py")
PYTHON = os.environ.get("BRV_PYTHON", "/usr/bin/python3")

SUITES = [  # OpenSSL name, code, needs the extended hello
    ("AES128-SHA", 0x002F, False),
    ("AES256-SHA", 0x0035, False),
    ("AES256-SHA256", 0x003D, False),
    ("AES128-SHA256", 0x003C, True),
]
ALL_SUITES = ":".join(s[0] for s in SUITES)

# The certificate number each leaf is known to the lock by: the subject
# serialNumber 7f3e91c2 00001F40 gives 8000 on SHA-2 leaves; SHA-1 leaves use
# their serial number.
LEAVES = {
    "leaf_sha256": ("1F40", "SHA256"),
    "leaf_sha384": ("1", "SHA384"),
    "leaf_sha512": ("7F", "SHA512"),
}

MESSAGES = [b"", b"x", bytes(range(33, 127)) * 42 + b"0123"]  # 0, 1 and 4000 bytes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on the port, seen without connecting (a
    connection would use up a server that accepts only one)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return True
    return False


class Certs:
    dir = None

    @classmethod
    def make(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls.tmp.name
        subprocess.run([PYTHON, os.path.join(SOURCE, "tests", "crypto", "x509_certs.py"),
                        "certs", d], check=True, timeout=120)
        run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True,
                                        timeout=60)
        run("req", "-new", "-key", f"{d}/leaf.key", "-subj", "/O=Test/CN=wrongca.test",
            "-out", f"{d}/w.csr")
        run("x509", "-req", "-in", f"{d}/w.csr", "-CA", f"{d}/ca2.pem", "-CAkey",
            f"{d}/ca2.key", "-set_serial", "0x6000", "-sha1", "-days", "30",
            "-out", f"{d}/leaf_sha1_ca2.pem")

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)


def setUpModule():
    Certs.make()


def tearDownModule():
    Certs.tmp.cleanup()


# --- Servers ------------------------------------------------------------------
class SServer:
    """openssl s_server for one connection; its output is kept."""

    def __init__(self, leaf, *args):
        self.lines = []
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(
                ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-naccept", "1",
                 "-cert", Certs.path(leaf + ".pem"), "-key", Certs.path("leaf.key"), *args],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 10
            while self.proc.poll() is None and not listening(self.port):
                if time.monotonic() > deadline:
                    self.proc.kill()
                    break
                time.sleep(0.02)
            if self.proc.poll() is None:
                break
            self.proc.wait()
        else:
            raise RuntimeError("s_server did not start: " + self.proc.stdout.read().decode())
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.append(line.decode(errors="replace").rstrip())

    def finish(self):
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)
        self.proc.stdout.close()
        return "\n".join(self.lines)


class PyServer:
    """A Python ssl echo server for one connection."""

    def __init__(self, leaf, ciphers):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(ciphers)  # before the chain: it sets the security level
        ctx.load_cert_chain(Certs.path(leaf + ".pem"), Certs.path("leaf.key"))
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(20)
        self.port = self.listener.getsockname()[1]
        self.ctx = ctx
        self.cipher = None
        self.version = None
        self.echoed = 0
        self.error = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            sock, _ = self.listener.accept()
            with self.ctx.wrap_socket(sock, server_side=True) as tls:
                self.cipher, self.version = tls.cipher()[0], tls.version()
                while True:
                    data = tls.recv(65536)
                    if not data:
                        break
                    tls.sendall(data)
                    self.echoed += len(data)
        except (ssl.SSLError, OSError) as e:
            self.error = e
        finally:
            self.listener.close()

    def finish(self):
        self.thread.join(timeout=20)


# --- The probe ------------------------------------------------------------------
class ProbeResult:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def has(self, line):
        return line in self.err.splitlines()

    def has_prefix(self, prefix):
        return any(l.startswith(prefix) for l in self.err.splitlines())


def run_probe(port, send=b"", expect=0, options=(), cas=("ca1.pem", "ca2.pem"), timeout=20):
    """Runs tls-probe; writes `send`, waits for `expect` bytes of output, then
    ends its input and waits for it to exit."""
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([PROBE, *options, "127.0.0.1", str(port),
                                 *(Certs.path(c) for c in cas)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        out = b""
        deadline = time.monotonic() + timeout
        try:
            if send:
                proc.stdin.write(send)
                proc.stdin.flush()
            while len(out) < expect and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], 0.2)
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    out += chunk
        except BrokenPipeError:
            pass
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        proc.stdin = None  # closed: communicate() only reads what is left
        try:
            rest, _ = proc.communicate(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            rest, _ = proc.communicate()
        err.seek(0)
        return ProbeResult(proc.returncode, out + rest, err.read().decode(errors="replace"))


def reversed_lines(messages):
    return b"".join(m[::-1] + b"\n" for m in messages)


class TestOpenSslServer(unittest.TestCase):
    """openssl s_server -tls1_2 -rev: every suite, every CA-2 digest, and a
    SHA-1 leaf of CA 1 at security level 0; lines of 0, 1 and 4,000 bytes
    come back reversed, after one empty record."""

    def echo_case(self, leaf, cipher, code, ext, number, sig):
        with self.subTest(leaf=leaf, cipher=cipher):
            server = SServer(leaf, "-tls1_2", "-cipher", cipher, "-rev")
            send = b"".join(m + b"\n" for m in MESSAGES)
            expect = reversed_lines(MESSAGES)
            r = run_probe(server.port, send, len(expect),
                          ["--empty-first"] + (["--ext"] if ext else []))
            log = server.finish()
            self.assertEqual(r.status, 0, r.err)
            self.assertTrue(r.has(f"tls-probe: lock #{number} sig {sig} tls TLS1.2"), r.err)
            self.assertTrue(r.has(f"tls-probe: done TLS1.2 suite 0x{code:04X}"), r.err)
            self.assertEqual(r.out, expect)
            self.assertIn("Protocol version: TLSv1.2", log)
            self.assertIn("Ciphersuite: " + cipher.split(":")[0], log)

    def test_ca2_leaves_every_suite(self):
        for leaf, (number, sig) in LEAVES.items():
            for cipher, code, ext in SUITES:
                self.echo_case(leaf, cipher, code, ext, number, sig)

    def test_sha1_leaf_of_ca1(self):
        for cipher, code, ext in SUITES:
            self.echo_case("leaf_sha1", cipher + ":@SECLEVEL=0", code, ext, "5000", "SHA1")


class TestPythonServer(unittest.TestCase):
    """Python's ssl server with set_ciphers, for each suite and with a SHA-1
    leaf of CA 1."""

    def test_suites_and_leaves(self):
        cases = [("leaf_sha256", c, "1F40", "SHA256") for c in SUITES]
        cases += [("leaf_sha1", c, "5000", "SHA1") for c in SUITES]
        for leaf, (cipher, code, ext), number, sig in cases:
            with self.subTest(leaf=leaf, cipher=cipher):
                server = PyServer(leaf, cipher + (":@SECLEVEL=0" if leaf == "leaf_sha1" else ""))
                data = MESSAGES[1] + MESSAGES[2]
                r = run_probe(server.port, data, len(data), ["--ext"] if ext else [])
                server.finish()
                self.assertEqual(r.status, 0, r.err)
                self.assertIsNone(server.error)
                self.assertEqual(r.out, data)
                self.assertEqual(server.echoed, len(data))
                self.assertEqual((server.version, server.cipher), ("TLSv1.2", cipher))
                self.assertTrue(r.has(f"tls-probe: lock #{number} sig {sig} tls TLS1.2"), r.err)
                self.assertTrue(r.has(f"tls-probe: done TLS1.2 suite 0x{code:04X}"), r.err)


class TestRefusals(unittest.TestCase):
    """What real servers can make the client refuse, each with its result and
    log line."""

    def refuse(self, leaf, server_args, result, cause, log=None, options=()):
        # -rev: a server that reads its own input would end at once.
        server = SServer(leaf, "-rev", *server_args)
        r = run_probe(server.port, options=["--trace", *options])
        server.finish()
        self.assertEqual(r.status, 1, r.err)
        self.assertTrue(r.has_prefix(f"tls-probe: handshake failed: result {result} cause {cause} ("),
                        r.err)
        if log:
            self.assertTrue(r.has("syslog " + log), r.err)
        self.assertFalse(r.has("tls-probe: done"), r.err)
        return r

    def test_untrusted_leaves(self):
        for leaf, sig, cn, extra in [("leaf_self", "SHA256", "self.test", []),
                                     ("leaf_other", "SHA256", "other.test", []),
                                     ("leaf_sha1_ca2", "SHA1", "wrongca.test",
                                      ["-cipher", "AES128-SHA:@SECLEVEL=0"])]:
            with self.subTest(leaf=leaf):
                r = self.refuse(leaf, ["-tls1_2", *extra], 1, -268,
                                f"4: Corrano sent untrusted X.509 certificate for {sig} (CN={cn})")
                self.assertNotIn("tls-probe: lock", r.err)

    def test_lock_refuses(self):
        r = self.refuse("leaf_sha256", ["-tls1_2"], 1, -268, options=["--lock-refuse"])
        self.assertTrue(r.has("tls-probe: lock #1F40 sig SHA256 tls TLS1.2"), r.err)
        self.assertNotIn("syslog 4", r.err)

    def test_certificate_request(self):
        self.refuse("leaf_sha256", ["-tls1_2", "-Verify", "1"], 1, -272,
                    "4: Invalid handshake - got 13, expected 14")

    def test_suite_not_offered(self):
        # AES128-SHA256 is offered only in the extended hello: the server
        # refuses with an alert, which the client reports as 5.
        self.refuse("leaf_sha256", ["-tls1_2", "-cipher", "AES128-SHA256"], 5, 0)

    def test_tls11_sends_nothing_after_the_server_hello_done(self):
        r = self.refuse("leaf_sha256", ["-tls1_1", "-cipher", "AES128-SHA:@SECLEVEL=0"], 1, -1)
        self.assertEqual(re.findall(r"^tx .*$", r.err, re.M), ["tx 22 65"])

    def test_tls10_from_openssl(self):
        # OpenSSL cannot finish the legacy variant: it answers the client's
        # Finished (no explicit IV, 48 bytes) with an alert.
        r = self.refuse("leaf_sha256", ["-tls1", "-cipher", "AES128-SHA:AES256-SHA:@SECLEVEL=0"],
                        5, 0)
        self.assertEqual(re.findall(r"^tx .*$", r.err, re.M),
                         ["tx 22 65", "tx 22 262", "tx 20 1", "tx 22 48"])
        self.assertTrue(r.has("tls-probe: lock #1F40 sig SHA256 tls TLS1.0"), r.err)


class TestScriptedPeer(unittest.TestCase):
    """The legacy TLS 1.0 finish and the own record format in both
    directions; server behaviours no standard server shows on request."""

    def run_peer(self, leaf, peer_args, send, options=()):
        peer = subprocess.Popen([PYTHON, PEER, "--cert", Certs.path(leaf + ".pem"),
                                 "--key", Certs.path("leaf.key"), *peer_args],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # A peer that never announces its port must not stall the run.
        ready, _, _ = select.select([peer.stdout], [], [], 20)
        first = peer.stdout.readline().decode() if ready else ""
        m = re.match(r"peer: listening (\d+)", first)
        if m is None:
            peer.kill()
            peer.communicate()
        self.assertIsNotNone(m, first)
        r = run_probe(int(m.group(1)), send, len(send), options)
        try:
            out, _ = peer.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            peer.kill()
            out, _ = peer.communicate()
        return r, peer.returncode, out.decode(errors="replace")

    def test_tls10_hand_over_to_the_own_record_format(self):
        lines = [b"first message\n", b"x", bytes(range(256)) * 15]
        for leaf, sig, number in [("leaf_sha1", "SHA1", "5000"), ("leaf_sha256", "SHA256", "1F40")]:
            with self.subTest(leaf=leaf):
                r, rc, peer_log = self.run_peer(leaf, ["--version", "0x0301"], b"".join(lines))
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(rc, 0, peer_log)
                self.assertTrue(r.has(f"tls-probe: lock #{number} sig {sig} tls TLS1.0"), r.err)
                self.assertTrue(r.has("tls-probe: done TLS1.0 suite 0x0035 own-format"), r.err)
                self.assertIn("peer: pms 0301", peer_log)
                self.assertIn("peer: client finished ok (legacy)", peer_log)
                self.assertRegex(peer_log, r"peer: own-format record ok opcode 3 channel 1")
                # Every byte went through both directions of the own format.
                self.assertEqual(r.out, b"".join(lines))

    def test_tls12_server_variants(self):
        for args in (["--version", "0x0304"],
                     ["--version", "0x0303", "--session-id-len", "32", "--combine"],
                     ["--version", "0x0303", "--close-notify"]):
            with self.subTest(args=args):
                data = b"over tls 1.2\n"
                r, rc, peer_log = self.run_peer("leaf_sha512", args, data)
                self.assertEqual(r.status, 0, r.err)
                self.assertEqual(rc, 0, peer_log)
                self.assertTrue(r.has("tls-probe: done TLS1.2 suite 0x0035"), r.err)
                self.assertIn("peer: client finished ok (tls1.2)", peer_log)
                self.assertEqual(r.out, data)
                if "--close-notify" in args:
                    self.assertIn("peer: close_notify answered", peer_log)


if __name__ == "__main__":
    if not os.access(PROBE, os.X_OK):
        sys.exit(f"{PROBE} not built")
    unittest.main(verbosity=2)
