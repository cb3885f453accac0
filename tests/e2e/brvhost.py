"""Shared helpers of the end-to-end tests: a private network namespace for the
test, brv-host started with a fresh install directory and driven through its
standard input and signals, and its output collected line by line."""
import hashlib
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.environ.get("BRV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY = os.environ.get("BRV_BINARY_DIR", os.path.join(SOURCE, "build", "default"))
BRV_HOST = os.path.join(BINARY, "host", "brv-host")
MODULE = os.path.join(BINARY, "host", "brevant.dlm")
FWPKG = os.path.join(SOURCE, "tests", "peers", "fwpkg.py")


def fw_package(directory, variant, payload=None):
    """A firmware package of the builder's variant in directory (with the
    module file payload when given); its path."""
    out = os.path.join(directory, variant + ".pkg")
    cmd = [sys.executable, FWPKG, "build", variant, out]
    if payload is not None:
        cmd += ["--payload", payload]
    subprocess.run(cmd, check=True)
    return out


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
IFACE = "eth0 192.0.2.10 255.255.255.0 192.0.2.1 0a:1b:2c:12:34:56\n"


def enter_netns():
    """Runs the calling test again inside a network namespace of its own, so
    that port 11444 is private to it."""
    if os.environ.get("BRV_E2E_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, BRV_E2E_NETNS="1")
    os.execvpe("unshare", ["unshare", "--net", sys.executable] + sys.argv, env)


def asan_build():
    out = subprocess.run(["ldd", BRV_HOST], capture_output=True, text=True).stdout
    return "libasan" in out


class Host:
    """One brv-host process with its install directory."""

    def __init__(self, directory=None, args=(), env=None, configured=True, ifaces=IFACE,
                 prefix=(), netns=False):
        self.dir = directory or tempfile.mkdtemp(prefix="brv-e2e-")
        self.fixture = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".ifaces")
        with open(self.fixture, "w") as f:
            f.write(ifaces)
        if configured:
            with open(os.path.join(self.dir, "brv.txt"), "w") as f:
                f.write("Server=hq.example.com\nDomain=plant\n")
            with open(os.path.join(self.dir, ".serial"), "w") as f:
                f.write("ABCDEF123456\n" + "S" * 64 + "\n")
        e = dict(os.environ, BRV_IFACE_FIXTURE=self.fixture)
        e.update(env or {})
        cmd = list(prefix) + [BRV_HOST] + list(args) + [self.dir]
        if netns:
            cmd = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"'] + cmd
        self.lines = queue.Queue()
        self.out = []
        self.err = []
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=e, text=True, bufsize=1,
                                     errors="replace")
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for t in self._readers:
            t.start()

    def _read(self, stream, into):
        for line in stream:
            into.append(line.rstrip("\n"))

    def wait_for(self, pattern, timeout=10, stream="out", start=0):
        """The first line (from index start) that matches, or None after timeout."""
        lines = self.out if stream == "out" else self.err
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            for line in list(lines[start:]):
                if rx.search(line):
                    return line
            if time.monotonic() > end or self.proc.poll() is not None and not self._alive_readers():
                return None
            time.sleep(0.02)

    def _alive_readers(self):
        return any(t.is_alive() for t in self._readers)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def signal(self, sig):
        self.proc.send_signal(sig)

    def finish(self, timeout=20):
        """Stops brv-host (SIGTERM) and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        for t in self._readers:
            t.join(5)
        return rc

    def file(self, name):
        return os.path.join(self.dir, name)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        try:
            os.remove(self.fixture)
        except OSError:
            pass


class TimedHost(Host):
    """A Host whose log lines (standard error) are kept with the monotonic
    time at which each arrived; texts() gives them without the level prefix."""

    LINE = re.compile(r"^\s*\d+: (.*)$")

    def _read(self, stream, into):
        if stream is self.proc.stderr:
            for line in stream:
                into.append((time.monotonic(), line.rstrip("\n")))
        else:
            super()._read(stream, into)

    def texts(self):
        out = []
        for when, raw in list(self.err):
            m = self.LINE.match(raw)
            out.append((when, m.group(1) if m else raw))
        return out


def port_open(port=11444):
    s = socket.socket()
    s.settimeout(1)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


class Checks:
    """Collects failed checks and reports them as the test's result."""

    def __init__(self):
        self.failed = 0
        self.passed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL:", what, flush=True)
        return ok

    def done(self):
        print("%d passed, %d failed" % (self.passed, self.failed))
        sys.exit(1 if self.failed else 0)
