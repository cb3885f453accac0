"""The socket multiplexer as a whole process (ios-harness) with real peers.

- 50 parallel socat clients each push 20 MB through the echo records; every
  SHA-256 matches and the process's descriptors return to their baseline.
- Back-pressure: a stand-in server-link queue of 101 blocks stops reading of
  plain stream records while web-type and exempt records are still read; at
  100 blocks reading resumes.
- A slow reader: one hold (control 0) and one release (control 1) per backlog
  episode, and no reading while held.
- Lingering close: a record closed with queued data delivers it and then
  closes; a peer that never reads has the socket dropped on the third tick.
"""
import fcntl
import hashlib
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

BINARY_DIR = os.environ.get("BRV_BINARY_DIR", "")
HARNESS = os.path.join(BINARY_DIR, "ios-harness")

CLIENTS = 50
CLIENT_BYTES = 20 * 1024 * 1024


class Harness:
    def __init__(self, *args):
        self.proc = subprocess.Popen([HARNESS, "0", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "ready", line
        self.plain, self.web, self.exempt = (int(p) for p in line[1:4])
        self.baseline = self.fd_count()

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stats(self):
        fields = self.command("stats").split()
        assert fields[0] == "stats", fields
        return {k: int(v) for k, v in (f.split("=") for f in fields[1:])}

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def wait_for(self, what, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if what():
                return True
            time.sleep(0.02)
        return what()

    def quit(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            out = self.proc.stdout.read()
            self.proc.wait(timeout=30)
            return out
        return ""

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass


def connect(port, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def recv_within(sock, count, timeout):
    """Up to `count` bytes that arrive within `timeout` seconds."""
    data = b""
    end = time.monotonic() + timeout
    while len(data) < count:
        left = end - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            break
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_to_end(sock, timeout=30.0):
    data = bytearray()
    sock.settimeout(timeout)
    try:
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    return bytes(data)


def unsent(sock):
    buf = fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, struct.pack("i", 0))
    return struct.unpack("i", buf)[0]


class IosHarnessTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(HARNESS):
            self.fail(f"{HARNESS} not built")
        self.harnesses = []

    def tearDown(self):
        for h in self.harnesses:
            h.kill()

    def start(self, *args):
        h = Harness(*args)
        self.harnesses.append(h)
        return h

    def finish(self, h):
        out = h.quit()
        self.assertEqual(h.proc.returncode, 0)
        self.assertIn("bye blocks=0", out)

    def test_parallel_echo_integrity_and_descriptors(self):
        if shutil.which("socat") is None:
            self.skipTest("socat is not installed")
        h = self.start()
        with tempfile.TemporaryDirectory() as tmp:
            digests = []
            for i in range(CLIENTS):
                data = os.urandom(CLIENT_BYTES)
                digests.append(hashlib.sha256(data).hexdigest())
                with open(os.path.join(tmp, f"in{i}"), "wb") as f:
                    f.write(data)
            procs = []
            for i in range(CLIENTS):
                fin = open(os.path.join(tmp, f"in{i}"), "rb")
                fout = open(os.path.join(tmp, f"out{i}"), "wb")
                procs.append((subprocess.Popen(
                    ["socat", "-t", "120", "-b", "65536", "-", f"TCP:127.0.0.1:{h.plain}"],
                    stdin=fin, stdout=fout), fin, fout))
            for p, fin, fout in procs:
                self.assertEqual(p.wait(timeout=600), 0)
                fin.close()
                fout.close()
            for i in range(CLIENTS):
                with open(os.path.join(tmp, f"out{i}"), "rb") as f:
                    got = hashlib.sha256(f.read()).hexdigest()
                self.assertEqual(got, digests[i], f"client {i}")
        self.assertTrue(h.wait_for(lambda: h.fd_count() == h.baseline),
                        f"descriptors {h.fd_count()} != baseline {h.baseline}")
        st = h.stats()
        self.assertEqual(st["conns"], 0)
        self.assertEqual(st["lingering"], 0)
        self.assertEqual(st["bytes_in"], CLIENTS * CLIENT_BYTES)
        self.finish(h)

    def test_server_link_backlog_holds_only_plain_streams(self):
        h = self.start()
        self.assertEqual(h.command("linkq 101"), "ok linkq 101")
        plain = connect(h.plain)
        web = connect(h.web)
        exempt = connect(h.exempt)
        plain.sendall(b"one")
        web.sendall(b"two")
        exempt.sendall(b"three")
        self.assertEqual(recv_within(web, 3, 5), b"two")
        self.assertEqual(recv_within(exempt, 5, 5), b"three")
        self.assertEqual(recv_within(plain, 3, 0.5), b"", "read while the link is backed up")
        # The listener kept accepting: all three connections exist.
        self.assertEqual(h.stats()["conns"], 3)
        self.assertEqual(h.command("linkq 100"), "ok linkq 100")
        self.assertEqual(recv_within(plain, 3, 5), b"one")
        self.assertEqual(h.command("linkq 500"), "ok linkq 500")
        plain.sendall(b"again")
        self.assertEqual(recv_within(plain, 5, 0.5), b"")
        self.assertEqual(h.command("linkq 0"), "ok linkq 0")
        self.assertEqual(recv_within(plain, 5, 5), b"again")
        for s in (plain, web, exempt):
            s.close()
        self.assertTrue(h.wait_for(lambda: h.stats()["conns"] == 0))
        self.finish(h)

    def test_slow_reader_one_hold_and_release_per_episode(self):
        h = self.start("--sndbuf", "4096")
        c = connect(h.plain, rcvbuf=4096)
        payloads = [os.urandom(4 << 20), os.urandom(4 << 20)]
        for episode, payload in enumerate(payloads):
            before = h.stats()
            self.assertEqual(before["control0"], before["control1"])
            sender = threading.Thread(target=c.sendall, args=(payload,))
            sender.start()
            # The reader does not read: the echo's queue starts and it is held.
            self.assertTrue(h.wait_for(lambda: h.stats()["control0"] > before["control0"]))
            time.sleep(0.3)
            st1 = h.stats()
            time.sleep(0.3)
            st2 = h.stats()
            self.assertEqual(st1["control0"], before["control0"] + 1, f"episode {episode}")
            self.assertEqual(st1["control1"], before["control1"])
            self.assertEqual(st1["reads"], st2["reads"], "read while held")
            self.assertEqual(st2["control0"], st1["control0"])
            # Now it reads everything; every hold is released again.
            got = recv_within(c, len(payload), 60)
            sender.join(timeout=60)
            self.assertEqual(got, payload)
            self.assertTrue(h.wait_for(
                lambda: (lambda s: s["control0"] == s["control1"])(h.stats())))
            self.assertGreater(h.stats()["control1"], before["control1"])
        c.close()
        self.finish(h)

    def backed_up_client(self, h, size):
        """A client whose echo record is held with queued data, all input taken."""
        c = connect(h.plain, rcvbuf=4096)
        payload = os.urandom(size)
        c.sendall(payload)
        self.assertTrue(h.wait_for(lambda: unsent(c) == 0))
        self.assertTrue(h.wait_for(lambda: h.stats()["control0"] >= 1))
        return c, payload

    def test_lingering_close_delivers_the_queue(self):
        h = self.start("--sndbuf", "4096")
        c, payload = self.backed_up_client(h, 100 * 1024)
        self.assertEqual(h.command("close-all"), "ok close-all 1")
        st = h.stats()
        self.assertEqual(st["conns"], 0)
        self.assertEqual(st["lingering"], 1)
        self.assertEqual(h.fd_count(), h.baseline + 1)
        self.assertEqual(recv_to_end(c), payload)
        self.assertTrue(h.wait_for(lambda: h.stats()["lingering"] == 0))
        self.assertTrue(h.wait_for(lambda: h.fd_count() == h.baseline))
        c.close()
        self.finish(h)

    def test_lingering_close_gives_up_on_the_third_tick(self):
        h = self.start("--sndbuf", "4096")
        c, payload = self.backed_up_client(h, 100 * 1024)
        self.assertEqual(h.command("close-all"), "ok close-all 1")
        for expected in (1, 1, 0):
            self.assertEqual(h.command("tick"), "ok tick")
            self.assertEqual(h.stats()["lingering"], expected)
        self.assertEqual(h.fd_count(), h.baseline)
        got = recv_to_end(c)
        self.assertLess(len(got), len(payload), "the dropped queue cannot have arrived")
        self.assertEqual(got, payload[:len(got)])
        c.close()
        self.finish(h)


if __name__ == "__main__":
    unittest.main(verbosity=2)
