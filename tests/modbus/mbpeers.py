"""Shared helpers of the Modbus slave's real-peer tests: socat pseudo-terminal pairs, mbhost
with the slave plug-in driven through its command lines, and the libmodbus master mb-client.
How mbhost is started and spoken to lives here only, so the tests read as tables of cases."""
import atexit
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from brvhost import Checks, enter_netns  # noqa: E402,F401  (shared with the end-to-end tests)

SOURCE = os.environ.get("BRV_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
BINARY = os.environ.get("BRV_BINARY_DIR", os.path.join(SOURCE, "build", "default"))
MBHOST = os.path.join(BINARY, "host", "mbhost")
PLUGIN = os.path.join(BINARY, "slave_driver", "TXB_RESP.so")
MB_CLIENT = os.path.join(BINARY, "mb-client")     # tests/modbus/mb_client.cpp
PTYLINE = os.path.join(BINARY, "ptyline")         # tests/tools/ptyline.cpp

# The slave's data areas as `area get/set` numbers them, and the Modbus TCP port of the tests
# (each TCP test runs in a network namespace of its own).
COILS, INPUTS, IREGS, HREGS = 0, 1, 2, 3
TCP_PORT = 15020

# Setting texts as the panel's editor would store them ("\r\n" between lines).
SERIAL_9600 = {"SIOType": "1", "Speed": "0096", "Length": "2", "Flow": "1", "Parity": "1",
               "Stop": "1", "TxWait": "000", "DefTxVal": "1", "VCC": "0", "SlvAddr": "001"}
ETHERNET = {"LANType": "2", "MyPort": "%05d" % TCP_PORT, "TxWait": "000", "MaxTcpSockets": "16",
            "SlvAddr": "255"}
PLC_DEFAULT = {"IECOdr": "0", "1To1Connect": "0", "EthernetAndSIO": "0"}


def text(settings, **changes):
    d = dict(settings)
    d.update({k: str(v) for k, v in changes.items()})
    return "\r\n".join("%s=%s" % kv for kv in d.items())


def tcp_port(**changes):
    """The port entry of a Modbus TCP port on 127.0.0.1 for MbHost."""
    return ("ETH1", "tcp", "127.0.0.1:%d" % TCP_PORT, text(ETHERNET, **changes))


def serial_port(path, **changes):
    """The port entry of COM1 on the device path for MbHost, 9600 8N1 unless changed."""
    return ("COM1", "serial", path, text(SERIAL_9600, **changes))


def require(*extra):
    """Ends the test as failed when this build or machine lacks a program it needs."""
    need = [MBHOST, PLUGIN, MB_CLIENT] + list(extra)
    missing = [p for p in need if not (os.path.exists(p) or shutil.which(p))]
    if missing:
        print("FAIL: missing", missing)
        sys.exit(1)


def wake_latency_us(samples=300, sleep_us=200):
    """How late a short timed sleep ends on this machine: the 90th percentile of the overshoot
    of samples sleeps of sleep_us, in microseconds. A virtual machine whose idle CPUs halt can
    wake a sleeper a millisecond late; such a machine cannot carry a line whose inter-byte
    silence is below a millisecond, whatever the code under test does."""
    late = []
    for _ in range(samples):
        t0 = time.monotonic()
        time.sleep(sleep_us / 1e6)
        late.append((time.monotonic() - t0) * 1e6 - sleep_us)
    late.sort()
    return late[int(len(late) * 0.9)]


# Above this wake-up latency the pauses of a 38400 bit/s line (0.26 ms per byte, 0.91 ms of
# silence at a frame's end) are the machine's, not the code's.
FAST_LINE_WAKE_US = 300


def asan_build():
    out = subprocess.run(["ldd", MBHOST], capture_output=True, text=True).stdout
    return "libasan" in out or "libtsan" in out


class PtyPair:
    """Two linked pseudo-terminals made by socat, named DIR/A and DIR/B."""

    def __init__(self, directory, a, b):
        self.a = os.path.join(directory, a)
        self.b = os.path.join(directory, b)
        self.proc = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=" + self.a, "pty,raw,echo=0,link=" + self.b],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            if time.monotonic() > deadline:
                raise RuntimeError("socat made no pty pair")
            time.sleep(0.02)

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


class MbHost:
    """mbhost with the slave plug-in. ports: list of (name, kind, target, setting text) with
    kind "serial" (target a device path) or "tcp" (target "127.0.0.1:PORT"); one node per
    port with the PLC setting text plc."""

    def __init__(self, directory, ports, plc=None, prefix=(), env=None):
        self.dir = directory
        self.conf = os.path.join(directory, "mbhost.conf")
        with open(self.conf, "w") as f:
            f.write("plugin=%s\n" % PLUGIN)
            for i, (name, kind, target, settings) in enumerate(ports, start=1):
                f.write("[port %s]\nkind=%s\ndevice=%s\nnode=%d\nsetting=%s\n"
                        % (name, kind, target, i, settings.replace("\r\n", "\\r\\n")))
                f.write("[node %d]\nsetting=%s\n" % (i, (plc or text(PLC_DEFAULT)).replace("\r\n", "\\r\\n")))
        self.lines = queue.Queue()
        self.late = 0  # commands whose answer has not been read yet
        self.err = []
        self.proc = subprocess.Popen(list(prefix) + [MBHOST, self.conf], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **(env or {})))
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def cmd(self, line, timeout=10):
        """Sends one command line and returns its JSON answer (None when there is none).
        mbhost answers every command with one JSON line, in order: answers of earlier
        commands that timed out are skipped, so a late answer is never taken for this
        command's."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                out = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if out is None:
                return None
            out = out.strip()
            if out.startswith("{") or out.startswith("["):
                if self.late > 0:
                    self.late -= 1
                    continue
                return json.loads(out)
        self.late += 1
        return None

    def area_set(self, area, start, values):
        return self.cmd("area set %d %d %s" % (area, start, " ".join(str(v) for v in values)))

    def area_get(self, area, start, n):
        return (self.cmd("area get %d %d %d" % (area, start, n)) or {}).get("values")

    def log_has(self, predicate, timeout=2.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.cmd("log") or {}
            if any(predicate(e) for e in r.get("entries", [])):
                return True
            time.sleep(0.05)
        return False

    def wait_ready(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            r = self.cmd("status", timeout=1)
            if r is not None:
                return True
        return False

    def stop(self, timeout=10):
        """Sends stop and returns the exit status (None when it had to be killed)."""
        if self.proc.poll() is None:
            try:
                self.cmd("stop", timeout=1)
            except (BrokenPipeError, OSError):
                pass
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            return None


def mb_client(target, ops, options=(), timeout=60):
    """Runs the libmodbus master; target ("rtu", path, baud) or ("tcp", host, port). Returns
    the list of per-operation results, each a dict with values, reply, ok or error."""
    cmd = [MB_CLIENT] + [str(t) for t in target] + list(options) + list(ops)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def mbpoll(args, timeout=20):
    """Runs mbpoll; gives its exit status, the values it printed ("[ref]: value" lines) and
    its standard error."""
    r = subprocess.run(["mbpoll"] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=timeout)
    values = [int(v) for v in re.findall(r"^\[\d+\]:\s+(-?\d+)", r.stdout, re.M)]
    return r.returncode, values, r.stderr


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def scratch():
    """A private directory for one host and its ptys, removed when the test ends."""
    d = tempfile.mkdtemp(prefix="mbpeers-")
    atexit.register(shutil.rmtree, d, True)
    return d
