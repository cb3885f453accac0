#!/usr/bin/python3
"""The local web server end to end, with curl, jq and raw sockets as clients.

The test-build program web-harness runs the web server on the multiplexer's
loop over a temporary install directory. As root the test runs in a network
namespace of its own (unshare --net, loopback up), so the server keeps its
default port 11444; otherwise it falls back to a free port.
"""
import json
import os
import queue
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD_DATE = "Wed, 12 Jan 2022 15:48:01 GMT"
SECURITY_LINES = [
    "X-Frame-Options: SAMEORIGIN",
    "X-Content-Type-Options: nosniff",
    "X-XSS-Protection: 1; mode=block",
    "Content-Security-Policy: default-src 'self'; script-src 'self' 'unsafe-inline' "
    "'unsafe-eval'; style-src 'self' 'unsafe-inline';",
]


def in_own_namespace():
    """Re-runs this script inside a new network namespace when possible."""
    if os.environ.get("BRV_WEB_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return True
    if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"):
        env = dict(os.environ, BRV_WEB_NETNS="1")
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
        if probe.returncode == 0:
            r = subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                               env=env)
            sys.exit(r.returncode)
    return False


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Harness:
    def __init__(self, port, debug):
        binary = os.path.join(os.environ.get("BRV_BINARY_DIR", "."), "web-harness")
        self.dir = tempfile.mkdtemp(prefix="brv-web-")
        self.proc = subprocess.Popen([binary, self.dir, str(port), str(debug)], stdout=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()
        self.events = []
        ready = self.line(5)
        nonce = self.line(5)
        if not ready or not ready.startswith("READY ") or not nonce or not nonce.startswith("NONCE "):
            self.stop()
            raise RuntimeError(f"harness did not start: {ready!r}")
        self.port = int(ready.split()[1])
        self.nonce = nonce.split()[1]
        self.base = f"http://127.0.0.1:{self.port}"

    def _read(self):
        for ln in self.proc.stdout:
            self.output.append(ln)
            self.lines.put(ln.strip())

    def line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def take_events(self, wait=0.5):
        end = time.time() + wait
        while time.time() < end:
            ln = self.line(max(0.0, end - time.time()))
            if ln is None:
                break
            if ln.startswith("EVENT "):
                self.events.append(ln[6:])
        got, self.events = self.events, []
        return got

    def log(self):
        with open(os.path.join(self.dir, "harness.log"), encoding="latin-1") as f:
            return f.read()

    def config(self):
        path = os.path.join(self.dir, "brv.txt")
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        time.sleep(0.1)
        shutil.rmtree(self.dir, ignore_errors=True)
        return "".join(self.output)


def curl(*args, data=None):
    cmd = ["curl", "-sS", "--max-time", "5", "--noproxy", "*"] + list(args)
    r = subprocess.run(cmd, capture_output=True, input=data)
    return r.stdout


def split_answer(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


def dechunk(body):
    out = b""
    sizes = []
    while True:
        line, _, rest = body.partition(b"\r\n")
        sizes.append(line.decode())
        n = int(line, 16)
        if n == 0:
            return out, sizes, rest
        out += rest[:n]
        assert rest[n:n + 2] == b"\r\n"
        body = rest[n + 2:]


def raw_exchange(port, data, half_close=False, timeout=3.0):
    """Sends bytes on one connection; returns what came back before the close
    (or the time-out) and whether the server closed."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    if half_close:
        s.shutdown(socket.SHUT_WR)
    got = b""
    closed = False
    end = time.time() + timeout
    while time.time() < end:
        r, _, _ = select.select([s], [], [], max(0.0, end - time.time()))
        if not r:
            break
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        got += chunk
    s.close()
    return got, closed


class WebServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        port = 0 if NAMESPACE else free_port()
        cls.h = Harness(port, 6)

    @classmethod
    def tearDownClass(cls):
        out = cls.h.stop()
        assert "STOPPED" in out, out

    def test_1_frameset_chunked_and_http10(self):
        raw = curl("--raw", "-D", "-", "-H", "Connection: close", self.h.base + "/")
        status, headers, body = split_answer(raw)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn("Transfer-Encoding: chunked", headers)
        for line in SECURITY_LINES:
            self.assertIn(line, headers)
        text, sizes, tail = dechunk(body)
        self.assertTrue(all(re.fullmatch(r"[0-9A-F]+", s) for s in sizes), sizes)
        self.assertTrue(body.endswith(b"0\r\n\r\n"))
        self.assertEqual(tail, b"\r\n")
        for frame in ("toplogo", "topmenu", "submenu", "content"):
            self.assertIn(f'name="{frame}"'.encode(), text)
        self.assertIn(b"/menu?info=Browser", text)

        raw10 = curl("--http1.0", "-D", "-", self.h.base + "/")
        status, headers, body = split_answer(raw10)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn(f"Content-Length: {len(body)}", headers)
        self.assertEqual(body, text)

    def test_2_static_files(self):
        answers = [split_answer(curl("-D", "-", self.h.base + p)) for p in ("/style.css", "/lib/style.css",
                                                                            "/t159/style.css")]
        for status, headers, body in answers:
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertIn("Cache-Control: private, max-age=31622400", headers)
            self.assertIn("Last-Modified: " + BUILD_DATE, headers)
            self.assertIn("Content-Type: text/css", headers)
            self.assertNotIn("Pragma: no-cache", headers)
        self.assertEqual(answers[0], answers[1])
        self.assertEqual(answers[0], answers[2])

        code = curl("-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-H",
                    "If-Modified-Since: " + BUILD_DATE, self.h.base + "/favicon.ico")
        self.assertEqual(code, b"304 0")
        code = curl("-o", "/dev/null", "-w", "%{http_code}", "-H",
                    "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT", self.h.base + "/favicon.ico")
        self.assertEqual(code, b"200")
        status, headers, body = split_answer(curl("-D", "-", self.h.base + "/nosuchfile"))
        self.assertEqual(status, "HTTP/1.1 404 Not Found")
        self.assertEqual(body, b"")
        # The help text comes with the terms in it.
        help_text = curl(self.h.base + "/t159/help.html")
        terms = curl(self.h.base + "/terms.html")
        self.assertIn(terms, help_text)
        self.assertNotIn(b"\n@@", help_text)

    def test_3_raw_requests(self):
        port = self.h.port
        for bad in (b"PUT / HTTP/1.1\r\n\r\n", b"GET /x\r\n\r\n"):
            got, closed = raw_exchange(port, bad)
            self.assertTrue(got.startswith(b"HTTP/1.0 400 Bad Request\r\n"), got)
            self.assertTrue(closed)
        # Beyond the request buffer: answered 400, then closed.
        got, closed = raw_exchange(port, b"GET / HTTP/1.1\r\nX-Fill: " + b"f" * 40000)
        self.assertTrue(got.startswith(b"HTTP/1.1 400 Bad Request\r\n"), got)
        self.assertTrue(closed)
        # Two requests share one kept-alive connection.
        s = socket.create_connection(("127.0.0.1", port), timeout=3)
        req = b"GET /robots.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n\r\n"
        for _ in range(2):
            s.sendall(req)
            buf = b""
            while not buf.endswith(b"0\r\n\r\n"):
                chunk = s.recv(4096)
                self.assertTrue(chunk, "closed too early")
                buf += chunk
            self.assertTrue(buf.startswith(b"HTTP/1.1 200 OK"))
        s.close()
        # A POST split in two writes is answered once, when it is complete.
        s = socket.create_connection(("127.0.0.1", port), timeout=3)
        s.sendall(b"POST /menu HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n"
                  b"Connection: close\r\n\r\n12345")
        r, _, _ = select.select([s], [], [], 0.5)
        self.assertFalse(r, "answered before the body was complete")
        s.sendall(b"67890")
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        s.close()
        self.assertEqual(got.count(b"HTTP/1.1 "), 1)
        # A POST without Content-Length is answered after the half-close.
        got, closed = raw_exchange(port, b"POST /menu HTTP/1.0\r\nHost: localhost\r\n\r\nbody",
                                   half_close=True)
        self.assertTrue(got.startswith(b"HTTP/1.0 200"), got)
        # The stop call's wake-up: an empty connection is closed quietly.
        got, closed = raw_exchange(port, b"", half_close=True)
        self.assertEqual(got, b"")
        self.assertTrue(closed)

    def test_4_host_check_and_foreign_pages(self):
        code = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", f"Host: evil.example:{self.h.port}",
                    self.h.base + "/")
        self.assertEqual(code, b"403")
        code = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: localhost", self.h.base + "/")
        self.assertEqual(code, b"200")
        code = curl("-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-d", "", "-H",
                    "Origin: http://evil.example", self.h.base + "/api/config/reboot")
        self.assertEqual(code, b"403")
        self.assertEqual(self.h.take_events(0.3), [])

    def test_5_nonce_gate_and_multipart(self):
        refusal = b"<!-- nonce expired -->"
        wrong = curl("-H", f"Referer: {self.h.base}/x", self.h.base + "/cgi-bin/cgi_hqplug?@@=abc")
        self.assertIn(refusal, wrong)
        right = curl("-w", "%{http_code}", "-o", "/dev/null", "-H", f"Referer: {self.h.base}/x",
                     f"{self.h.base}/cgi-bin/cgi_hqplug?@@={self.h.nonce}")
        self.assertEqual(right, b"200")
        posted = curl("-d", "a=1", f"{self.h.base}/cgi-bin/cgi_hqrelay?@@={self.h.nonce}")
        self.assertIn(refusal, posted)

        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(bytes(range(256)) * 4)
            f.flush()
            curl("-F", "note=hello world", "-F", f"upload=@{f.name}", self.h.base + "/menu")
        log = self.h.log()
        self.assertIn("cgi[note,2]=hello world", log)
        self.assertIn("(1024 bytes)", log)
        self.assertNotIn("malformed form-data", log)

    def test_6_api_config(self):
        got = curl(self.h.base + "/api/config")
        self.assertEqual(subprocess.run(["jq", "-e", "."], input=got, capture_output=True).returncode, 0,
                         got)
        ok = curl("-w", "%{http_code}", "-o", "/dev/null", "-H", "Content-Type: application/json",
                  "--data-binary", json.dumps({"Name": "Line 3 panel", "AccessLevel": "3"}),
                  self.h.base + "/api/config")
        self.assertEqual(ok, b"200")
        self.assertIn(b"Line 3 panel", self.h.config())
        self.assertIn("signal 22", self.h.take_events())
        doc = json.loads(curl(self.h.base + "/api/config"))
        self.assertEqual(doc.get("Name"), "Line 3 panel")
        bad = curl("-w", "%{http_code}", "-o", "/dev/null", "-H", "Content-Type: application/json",
                   "--data-binary", "{\"Name\": ", self.h.base + "/api/config")
        self.assertEqual(bad, b"400")

        for path, expected in (("reconnect", ["signal 21"]), ("reboot", ["restart_req 1", "fast_tick 0"])):
            code = curl("-w", "%{http_code}", "-o", "/dev/null", "-X", "POST", "-d", "",
                        self.h.base + "/api/config/" + path)
            self.assertEqual(code, b"200", path)
            self.assertEqual(self.h.take_events(), expected, path)
        code = curl("-w", "%{http_code}", "-o", "/dev/null", "-X", "POST", "-d", "",
                    self.h.base + "/api/config/reset")
        self.assertEqual(code, b"200")
        self.assertIn("fast_tick 0", self.h.take_events())
        self.assertNotIn(b"Line 3 panel", self.h.config())

    def test_7_secrets_stay_out_of_the_log(self):
        before = len(self.h.log())
        curl("-d", f"___item_1_13=S3cret&@@={self.h.nonce}&_SUBMIT_=saveitems%3DSave",
             f"{self.h.base}/cgi-bin/cgi_hqplug?@@={self.h.nonce}")
        curl("-H", "Content-Type: application/json", "--data-binary", "{\"ProxyPass\": \"hunter2\"}",
             self.h.base + "/api/config")
        log = self.h.log()[before:]
        self.assertIn("cgi[item_1_13,2]=****", log)
        for secret in ("S3cret", "hunter2", self.h.nonce):
            self.assertNotIn(secret, log)

    def test_8_save_permission(self):
        # Switching local saving off is itself the last save.
        ok = curl("-w", "%{http_code}", "-o", "/dev/null", "-H", "Content-Type: application/json",
                  "--data-binary", "{\"SaveOK\": \"0\"}", self.h.base + "/api/config")
        self.assertEqual(ok, b"200")
        stored = self.h.config()
        for path in ("reset", "factoryreset"):
            code = curl("-w", "%{http_code}", "-o", "/dev/null", "-X", "POST", "-d", "",
                        self.h.base + "/api/config/" + path)
            self.assertEqual(code, b"403", path)
        code = curl("-w", "%{http_code}", "-o", "/dev/null", "-H", "Content-Type: application/json",
                    "--data-binary", "{\"Name\": \"x\"}", self.h.base + "/api/config")
        self.assertEqual(code, b"403")
        self.assertEqual(self.h.config(), stored)
        self.assertEqual(self.h.take_events(0.3), [])


NAMESPACE = False

if __name__ == "__main__":
    NAMESPACE = in_own_namespace()
    unittest.main(verbosity=2)
