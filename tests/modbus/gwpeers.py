"""Helpers of the gateway plug-in's real-peer tests: mbhost with TXB_GWY and its scan lists,
ptyline as the wire between the panel and the PLC (with its time-stamped capture), and the two
PLCs with the same known mapping: the libmodbus RTU slave of tests/peers and the pymodbus
serial slave."""
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mbpeers as mp  # noqa: E402

GWY = os.path.join(mp.BINARY, "Protocol", "Drivers", "TXB_GWY", "TXB_GWY.so")
PLC_SERVER = os.path.join(mp.BINARY, "plc-rtu-server")    # tests/peers/plc_rtu_server.cpp
PY_SERVER = os.path.join(mp.SOURCE, "tests", "peers", "pymodbus_server.py")
PYTHON = os.environ.get("BRV_PYTHON", "/usr/bin/python3")

# The panel's COM1 as the editor would store it (8N1); the pace is ptyline's.
PORT = {"Speed": "0096", "Length": "2", "Parity": "1", "Stop": "1", "Flow": "1", "SIOType": "1",
        "Mode": "0", "TxWait": "0"}

PACKET_TIMEOUT, PACKET_CHECKSUM, PACKET_ILLEGAL, PACKET_EXCEPTION, NODE_FAILED = 1, 2, 3, 4, 5


def require():
    need = [mp.MBHOST, GWY, PLC_SERVER, mp.PTYLINE]
    missing = [p for p in need if not os.path.exists(p)]
    if missing:
        print("FAIL: missing", missing)
        sys.exit(1)


class Line:
    """ptyline between the panel's terminal (A) and the PLC's (B), both made by ptyline, with a
    capture of every burst: "ab" are requests, "ba" replies."""

    def __init__(self, directory, baud=115200):
        self.a = os.path.join(directory, "com1")
        self.b = os.path.join(directory, "plc")
        self.log = os.path.join(directory, "wire.log")
        self.proc = subprocess.Popen([mp.PTYLINE, "--a", "new:" + self.a, "--b", "new:" + self.b,
                                      "--baud", str(baud), "--log", self.log],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        ready = json.loads(self.proc.stdout.readline() or "{}")
        if not ready.get("ready"):
            raise SystemExit("FAIL: ptyline did not start")
        self.char_us = ready.get("char_us", 87)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline() or "{}")

    def bursts(self):
        """[(time in s, "ab"|"ba", bytes)] of the capture so far."""
        out = []
        try:
            with open(self.log) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 3 and parts[1] in ("ab", "ba"):
                        out.append((float(parts[0]), parts[1], bytes(int(h, 16) for h in parts[2:])))
        except FileNotFoundError:
            pass
        # Each direction writes its burst when the burst ends, so the file is not in time order.
        return sorted(out, key=lambda b: b[0])

    def requests(self):
        return [b for _, d, b in self.bursts() if d == "ab"]

    def sent(self, frame_hex):
        """Whether these bytes went from the panel to the PLC, in one burst or across several
        (a busy machine can make ptyline pause inside a frame)."""
        return bytes.fromhex(frame_hex) in b"".join(self.requests())

    def wait_request(self, frame_hex, timeout=5):
        """sent(), waiting up to timeout for the capture (ptyline writes a burst once the next
        one in its direction has begun)."""
        deadline = time.monotonic() + timeout
        while True:
            if self.sent(frame_hex):
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)

    def close(self):
        try:
            self.cmd("quit")
            self.proc.wait(5)
        except (OSError, ValueError, subprocess.TimeoutExpired):
            self.proc.kill()


class Plc:
    """The libmodbus RTU slave (kind "libmodbus") or the pymodbus slave (kind "rtu"/"ascii")
    on the PLC end of the line."""

    def __init__(self, path, kind="libmodbus", extra=()):
        if kind == "libmodbus":
            cmd = [PLC_SERVER, path, "9600"] + list(extra)
        else:
            cmd = [PYTHON, PY_SERVER, path, "9600", kind] + list(extra)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.get(10)
        if not first or not first.get("ready"):
            raise SystemExit("FAIL: %s did not start" % kind)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def get(self, timeout):
        try:
            return json.loads(self.lines.get(timeout=timeout))
        except (queue.Empty, ValueError):
            return None

    def mapping(self):
        """The slave's mapping as it prints it."""
        self.proc.send_signal(signal.SIGUSR1)
        return self.get(10) or {}

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class GwHost(mp.MbHost):
    """mbhost with the gateway plug-in: one serial port COM1 on path with the given port
    settings, nodes {number: (PLC settings dict, [scan entries])} and serial names the driver
    opens itself {name: path} (the gateway's COM2); cfgdir: the directory of its saved tuning
    ("ComSys.cfg"), the test's directory when not given."""

    def __init__(self, directory, path, port, nodes, maps=None, cfgdir=None):
        self.dir = directory
        self.conf = os.path.join(directory, "gwhost.conf")
        with open(self.conf, "w") as f:
            # The runtime tests feed stored texts the editor would refuse (partial, out of range).
            f.write("plugin=%s\nvalidate=off\ncfgdir=%s\n" % (GWY, cfgdir or directory))
            for name, device in (maps or {}).items():
                f.write("map=%s=%s\n" % (name, device))
            f.write("[port COM1]\nkind=serial\ndevice=%s\nnode=%s\nsetting=%s\n"
                    % (path, ",".join(str(n) for n in nodes), mp.text(port).replace("\r\n", "\\r\\n")))
            for n, (plc, scan) in nodes.items():
                f.write("[node %d]\nsetting=%s\n" % (n, mp.text(plc).replace("\r\n", "\\r\\n")))
                if scan:
                    f.write("scan=%s\n" % ", ".join(scan))
        self.lines = queue.Queue()
        self.late = 0
        self.err = []
        self.proc = subprocess.Popen([mp.MBHOST, self.conf], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def node(self, number):
        r = self.cmd("scan %d" % number) or {}
        for n in r.get("nodes", []):
            if n.get("number") == number:
                return n
        return {}

    def wait_node(self, number, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        n = {}
        while time.monotonic() < deadline:
            n = self.node(number)
            if n and predicate(n):
                return n
            time.sleep(0.1)
        return n

    def entries(self, since=0):
        return (self.cmd("log %d" % since) or {}).get("entries", [])

    def last_seq(self):
        e = self.entries()
        return e[-1]["seq"] if e else 0


def all_updated(n):
    return bool(n.get("items")) and all(i["updates"] > 0 for i in n["items"])


def words_of_bits(bits, first, count):
    """count 16-bit words of bits from bit index first, bit 0 first."""
    return [sum(int(bits[first + 16 * k + b]) << b for b in range(16)) for k in range(count)]


def dwords(regs, first, count, high_first):
    out = []
    for k in range(count):
        r0, r1 = regs[first + 2 * k], regs[first + 2 * k + 1]
        out.append((r0 << 16 | r1) if high_first else (r1 << 16 | r0))
    return out

