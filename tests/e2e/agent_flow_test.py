#!/usr/bin/python3
"""Back-pressure, ends and memory of an agent's service channels, end to end
in a network namespace of its own. An agent of a profile from profiles.txt
offers the service "raw" (forward queue allowed) of a Python device on
127.0.0.21; the test central server approves the appliance and the agent and
bridges a local port to that service. The device takes one command line per
connection: "get N" sends N bytes and closes, "cut N close|reset" sends N
bytes and closes (or resets) although the client asked for no end, "sink N"
reads N bytes slowly and answers their SHA-256; anything else is read and
dropped.

Shown, with the module's tracked heap sampled (brv-host's "heap") all along
and bounded by the forward queue's hold plus the link's backlog: a slow
reader at the remote end holds the device back; a link the server stops
reading parks device output in the forward queue up to its hold, and then
the device is not read; a slow device holds the remote sender back; each
with every byte arriving. A device that closes or resets mid-transfer ends
the client's stream. Garbage and half commands, from a client on the channel
and as link messages, stall neither the task nor a healthy transfer. 1,000
channel open/close cycles, 1,000 remote-user sessions opened and ended, and
a link dropped mid-transfer (after the appliance is back) leave the tracked
blocks (less the capped log's entries) and descriptors at their baseline."""
import hashlib
import os
import random
import re
import shutil
import socket
import socketserver
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
from central import keepalive  # noqa: E402
from central.bridge import Bridge, FLOW  # noqa: E402

t = base.t
DEVICE = "127.0.0.21"
BIG = 32 << 20

# What the appliance may hold for one channel: the forward queue's hold
# (reading stops above it; one read more lands before that), the link's write
# queue up to its backlog of 100 blocks (each at most a read plus the link's
# framing), and the bookkeeping around them.
FORWARD_HOLD = 0x400000
READ = 4096
BOUND = FORWARD_HOLD + READ + 100 * (READ + 256) + (1 << 20)
# Toward a slow device the appliance keeps what the server had sent before its
# hold arrived there: at most what the server's socket had in flight, the
# system's largest TCP send buffer.
with open("/proc/sys/net/ipv4/tcp_wmem") as f:
    IN_FLIGHT = int(f.read().split()[2])

BLOB = random.Random(4711).randbytes(BIG)
SHA_BIG = hashlib.sha256(BLOB).hexdigest()


# --- the device ----------------------------------------------------------------

class Device(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__((DEVICE, 0), DeviceHandler)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def server_bind(self):
        # Accepted connections inherit a small receive buffer from here, so
        # a slow device is felt by the appliance at once. (Shrinking it on an
        # open connection below the loopback's segment size stalls TCP.)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 << 10)
        super().server_bind()


class DeviceHandler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        s.settimeout(300)
        line = b""
        try:
            while b"\n" not in line and len(line) < 64:
                data = s.recv(64 - len(line))
                if not data:
                    return
                line += data
            words = line.split(b"\n")[0].split()
            rest = line[line.find(b"\n") + 1:] if b"\n" in line else b""
            if len(words) >= 2 and words[0] == b"get":
                s.sendall(BLOB[:int(words[1])])
            elif len(words) >= 3 and words[0] == b"cut":
                s.sendall(BLOB[:int(words[1])])
                if words[2] == b"reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif len(words) >= 2 and words[0] == b"sink":
                self.sink(s, int(words[1]), rest)
            else:
                while s.recv(65536):
                    pass
        except OSError:
            pass

    @staticmethod
    def sink(s, n, got):
        """A slow device: small reads with a pause after each."""
        h = hashlib.sha256(got)
        left = n - len(got)
        while left > 0:
            data = s.recv(min(left, 8192))
            if not data:
                break
            h.update(data)
            left -= len(data)
            time.sleep(0.002)
        s.sendall(h.hexdigest().encode() + b"\n")


def device_connections(port):
    out = brvhost.subprocess.run(["ss", "-Htn", "state", "established", "( dport = :%d )" % port],
                                 capture_output=True, text=True, timeout=10).stdout
    return len([line for line in out.splitlines() if line.strip()])


# --- the appliance ---------------------------------------------------------------

PROFILES = ("**QQ=Test\n*QQ:RAW=Raw device\ntype=Service\ntcp=+9000\n"
            "service=raw,+9000\n.conn=20\n.hack=4\n")


class Run:
    """The test central server and brv-host whose brv.txt holds the agents
    (lines "AgentN=..."), with profiles.txt when given."""

    def __init__(self, agents, profiles=None):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "openssl",
                                   *base.LEAF).__enter__()
        self.dir = tempfile.mkdtemp(prefix="brv-flow-")
        with open(os.path.join(self.dir, "brv.txt"), "w") as f:
            f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
            f.write("".join(line + "\n" for line in agents))
        if profiles is not None:
            with open(os.path.join(self.dir, "profiles.txt"), "w") as f:
                f.write(profiles)
        with open(os.path.join(self.dir, ".serial"), "w") as f:
            f.write("ABCDEF123456\n" + "S" * 64 + "\n")
        self.h = brvhost.Host(directory=self.dir, args=["-d", "102", "-c", base.CA.pem],
                              configured=False)
        self.rc = None

    def attach(self, name, mark=0):
        """Waits for the link (from mark on), approves the appliance and the
        agent's module: (session, module), or None."""
        op = self.srv.wait_step("operational", 90, mark)
        if not t.check(op is not None, "operational"):
            return None
        sess = self.srv.session(op["conn"])
        mark = self.srv.mark()
        keepalive.domain_notice(sess, 9)
        # The agent attaches once its first probe has found the device (a tick
        # or two of the loop): a guard far above that.
        sc = self.srv.wait_step("slave-connect", 90, mark)
        if not t.check(sc is not None and sc["appliance_name"].startswith(name + " "),
                       "the agent attaches: %s" % sc):
            return None
        start = len(self.h.err)
        keepalive.domain_notice(sess, 9, module=sc["module"])
        if not t.check(self.h.wait_for(r"Agent %s: Approved by" % name, 30, stream="err", start=start)
                       is not None, "the agent is approved"):
            return None
        return sess, sc["module"]

    def heap(self):
        """(tracked blocks other than the log's entries, tracked bytes) of
        the running module. The in-memory log is capped by its text bytes,
        so its entries come and go with the lines logged."""
        start = len(self.h.out)
        self.h.send("heap")
        line = self.h.wait_for(r"^heap: ", 60, start=start)
        m = re.match(r"heap: blocks=(\d+) bytes=(\d+) log=(\d+)", line or "")
        if m is None:
            raise RuntimeError("no heap sample: %r" % line)
        return int(m.group(1)) - int(m.group(3)), int(m.group(2))

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.h.proc.pid))

    def settled(self, want=None, rounds=300):
        """The heap once two samples 0.1 s apart have the same block count
        (with want, that count): (blocks, bytes), or the last sample."""
        last = None
        for _ in range(rounds):
            now = self.heap()
            if last is not None and now[0] == last[0] and (want is None or now[0] == want):
                return now
            last = now
            time.sleep(0.1)
        return last

    def close(self):
        if self.rc is None:
            self.rc = self.h.finish()
            if self.rc != 0:
                for line in self.h.err[-30:]:
                    print("  | " + line)
            self.srv.__exit__()
            self.h.cleanup()
        return self.rc


class Sampler:
    """Samples the tracked heap while a case runs: the largest byte count
    and the number of samples."""

    def __init__(self, run):
        self.run = run
        self.peak = 0
        self.count = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(120)

    def _loop(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self.run.heap()[1])
            self.count += 1
            self._stop.wait(0.05)


def bounded(sampler, baseline, what, bound=BOUND):
    print("%s: tracked heap peak %d bytes above baseline in %d samples"
          % (what, sampler.peak - baseline, sampler.count), flush=True)
    t.check(sampler.count >= 5 and sampler.peak <= baseline + bound,
            "%s: tracked heap at most %d bytes above its baseline (peak %d above, %d samples)"
            % (what, bound, sampler.peak - baseline, sampler.count))


# --- clients at the remote end ---------------------------------------------------

def connect(bridge, rcvbuf=None):
    c = socket.socket()
    if rcvbuf is not None:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    c.settimeout(120)
    c.connect(("127.0.0.1", bridge.port))
    return c


def read_all(c):
    """Everything up to the end of stream; None when the stream did not end
    (a hang guard)."""
    got = bytearray()
    try:
        while True:
            data = c.recv(65536)
            if not data:
                return bytes(got)
            got += data
    except socket.timeout:
        return None
    except ConnectionResetError:
        return bytes(got)


def get(bridge, n):
    c = connect(bridge)
    try:
        c.sendall(b"get %d\n" % n)
        return read_all(c)
    finally:
        c.close()


def wait_closed(bridge, device_port, timeout=60):
    deadline = time.monotonic() + timeout
    while (bridge.channels() or device_connections(device_port)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return bridge.channels() == [] and device_connections(device_port) == 0


class FlowCount:
    """Counts the appliance's holds (flow message 0) on the bridge's
    channels; the bridge itself goes on as before."""

    def __init__(self, bridge):
        self.holds = 0
        inner = bridge._message

        def message(h, payload):
            if h.opcode == FLOW and h.status == 0 and h.module == bridge.module:
                self.holds += 1
            return inner(h, payload)
        bridge._message = message


# --- the cases -----------------------------------------------------------------

def slow_reader(r, bridge, base_bytes):
    """The remote client stops reading twice in the middle of a transfer:
    each time the bridge holds the channel, the device is read only as fast
    as the client takes the bytes, and every byte arrives."""
    held, resumed = bridge.stats["held"], bridge.stats["resumed"]
    c = connect(bridge, rcvbuf=65536)
    c.sendall(b"get %d\n" % BIG)
    got = bytearray()
    with Sampler(r) as s:
        for k in (1, 2):
            # Not a byte is read until the bridge has held the channel...
            deadline = time.monotonic() + 120
            while bridge.stats["held"] < held + k and time.monotonic() < deadline:
                time.sleep(0.05)
            # ... and then more than it holds back, until the bridge lets
            # the channel go again, before it stops again. (On a loaded run
            # more than its high mark may reach the bridge before the hold
            # takes effect.)
            mark = len(got)
            while len(got) < mark + (2 << 20) or (bridge.stats["resumed"] < resumed + k
                                                  and len(got) < BIG):
                data = c.recv(65536)
                if not data:
                    break
                got += data
        rest = read_all(c)
    c.close()
    got = bytes(got) + (rest or b"")
    t.check(bridge.stats["held"] >= held + 2, "the slow reader held the channel twice: %s" % bridge.stats)
    t.check(rest is not None and hashlib.sha256(got).hexdigest() == SHA_BIG,
            "the slow reader gets every byte (%d)" % len(got))
    bounded(s, base_bytes, "slow reader")


def slow_link(r, bridge, sess, base_bytes):
    """The server stops reading the link for a while, more than once, in the
    middle of a transfer: device output goes to the channel's forward queue,
    reading stops at its hold, and it all comes through once the link moves
    again."""
    conn = sess.conn
    # A small receive buffer at the server, so that a pause backs the link up
    # at the appliance rather than in the kernel.
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 512 << 10)
    start = len(r.h.err)
    got = bytearray()
    c = connect(bridge)
    c.sendall(b"get %d\n" % BIG)

    def client():
        try:
            while True:
                data = c.recv(65536)
                if not data:
                    return
                got.extend(data)
        except OSError:
            pass
    th = threading.Thread(target=client, daemon=True)

    def pause(seconds):
        def run():
            conn.ready_at = time.monotonic() + seconds
            r.srv.server._update(conn)
        r.srv.server.call(run)

    held = re.compile(r"UI\\[0-9a-f]{2}: Queue len = \d+\(1\)")
    with Sampler(r) as s:
        th.start()
        # Each pause begins once the transfer is under way (bytes arrive).
        for _ in range(10):
            mark = len(got)
            deadline = time.monotonic() + 60
            while len(got) < mark + (1 << 20) and th.is_alive() and time.monotonic() < deadline:
                time.sleep(0.01)
            if not th.is_alive():
                break
            pause(3)
            time.sleep(3.5)
            if any(held.search(line) for line in r.h.err[start:]):
                break
        th.join(300)
    c.close()
    log = r.h.err[start:]
    t.check(any("Use forward queue" in line for line in log), "the backed-up link starts the forward queue")
    t.check(any(held.search(line) for line in log), "the forward queue holds the device at its limit")
    t.check(hashlib.sha256(got).hexdigest() == SHA_BIG,
            "every byte comes through the forward queue (%d)" % len(got))
    t.check(s.peak > base_bytes + 3 * (1 << 20),
            "the forward queue was filled (peak %d above baseline)" % (s.peak - base_bytes))
    bounded(s, base_bytes, "backed-up link")


def slow_device(r, bridge, flows, base_bytes):
    """The device reads slowly: the appliance holds the remote sender, and
    the device gets every byte."""
    n = BIG
    holds = flows.holds
    c = connect(bridge)
    sender = threading.Thread(target=lambda: c.sendall(b"sink %d\n" % n + BLOB[:n]), daemon=True)
    with Sampler(r) as s:
        sender.start()
        answer = read_all(c)
        sender.join(60)
    c.close()
    want = hashlib.sha256(BLOB[:n]).hexdigest().encode() + b"\n"
    t.check(answer == want, "the slow device gets every byte: %r" % answer)
    t.check(flows.holds > holds, "the slow device held the remote sender (%d holds)" % (flows.holds - holds))
    bounded(s, base_bytes, "slow device", BOUND + IN_FLIGHT)


def device_ends(bridge, device_port):
    """A device that closes or resets in the middle gives the client an end
    of stream, with every byte sent before a close."""
    n = 2 << 20
    for how in ("close", "reset"):
        c = connect(bridge)
        c.sendall(b"cut %d %s\n" % (n, how.encode()))
        got = read_all(c)
        c.close()
        if how == "close":
            ok = got == BLOB[:n]
        else:
            ok = got is not None and got == BLOB[:len(got)]
        t.check(ok, "a device %s mid-transfer ends the client's stream (%s bytes)"
                % (how, len(got) if got is not None else "no end"))
        t.check(wait_closed(bridge, device_port), "the channel ends after the device's %s" % how)


def hostile_messages(module):
    """Link messages no sound remote client sends: session commands with
    garbage and cut-off payloads, and channel messages that name no open
    channel or carry cut-off service names. (opcode, status, flags, module,
    channel, payload)"""
    rnd = random.Random(30)
    out = []
    for command in range(22):
        for payload in (b"", b"\x01", bytes(rnd.randrange(256) for _ in range(7)),
                        bytes(rnd.randrange(256) for _ in range(300))):
            out.append((21, rnd.randrange(4), command, rnd.randrange(12), rnd.randrange(0x300), payload))
    cut = [
        (8, module, 5, b"\x05ab"),                  # a PIN longer than the payload
        (8, 0, 5, b"\x00\x10abc"),                  # a client name cut off
        (8, module, 5, b"\x00\x01c\x01u\x00\xff"),  # a version block cut off
        (8, 0, 0x10C, b"\x00\x00\x00\x00\x06\x00\x02"),  # group option, version block cut off
        (10, 5, 0, b"\xc8\x01\x02"),                # an address longer than the payload
        (12, 5, 3, b"\x01\x02\x03"),                # a correlator cut off
        (16, 5, 0, bytes(27)),                      # ICMP: shorter than its headers
        (16, 5, 0, b"\x4f" + bytes(27)),            # ICMP: IHL 15
        (16, 5, 0, bytes(rnd.randrange(256) for _ in range(4000))),
    ]
    for command, mod, channel, payload in cut:
        out.append((21, 0, command, mod, channel, payload))
    # (Channel numbers are the server's own choice, never 0: an open on
    # channel 0 could not be answered, and the appliance takes that for a
    # broken link.)
    for channel in (0x7777, 0xFFFF):
        out += [(2, 0, 0, module, channel, b"\xc8raw"),      # a name longer than the payload
                (2, 0, 0, module, channel, b"\x00\x63"),     # no name: the first service opens
                (3, 0, 0, module, channel, b"get 1\n"),      # data on it
                (18, 7, 0, module, channel, b""),            # a flow operation that does not exist
                (4, 0, 0, module, channel, b""),             # its close
                (4, 0, 0, module, channel, b""),             # a close for no open channel
                (3, 0, 0, module, channel, b"x")]            # data for no open channel
    return out


def hostile(r, bridge, sess, module, device_port):
    """Garbage and half commands on one channel and on the link while a
    healthy transfer runs: that transfer finishes exact, the half command
    can still be finished, and the link stays up."""
    conn_id = sess.conn.id
    result = {}
    healthy = threading.Thread(target=lambda: result.update(got=get(bridge, BIG)), daemon=True)
    healthy.start()
    garbage = connect(bridge)
    garbage.sendall(bytes(random.Random(1).randrange(256) for _ in range(1 << 20)))
    half = connect(bridge)
    half.sendall(b"get 10")
    for opcode, status, flags, mod, channel, payload in hostile_messages(module):
        sess.send(opcode, payload, status=status, flags=flags, module=mod, channel=channel)
    # Every session the messages may have opened ends.
    for index in range(10):
        sess.send(21, flags=9, module=index)
    healthy.join(300)
    got = result.get("got")
    t.check(got is not None and hashlib.sha256(got).hexdigest() == SHA_BIG,
            "the healthy transfer finishes exact beside the garbage (%s)" % (len(got) if got is not None else None))
    half.sendall(b"0\n")
    t.check(read_all(half) == BLOB[:100], "the half command, finished, is answered")
    half.close()
    garbage.close()
    t.check(not r.srv.recorder.select(lambda e: e["event"] == "link" and e["step"] == "closed"
                                      and e.get("conn") == conn_id),
            "the link stays up through the garbage")
    t.check(get(bridge, 4096) == BLOB[:4096], "a new channel is served afterwards")
    t.check(wait_closed(bridge, device_port), "every channel ends")


def cycles(r, bridge, device_port, baseline, fds):
    """1,000 channels opened and closed one after the other."""
    opened = bridge.stats["opened"]
    exact = sum(get(bridge, 64) == BLOB[:64] for _ in range(1000))
    t.check(exact == 1000 and bridge.stats["opened"] - opened == 1000,
            "1,000 channel cycles, each exact: %d exact, %d opened" % (exact, bridge.stats["opened"] - opened))
    t.check(wait_closed(bridge, device_port), "every channel of the cycles ends")
    now = r.settled(baseline[0])
    t.check(now[0] == baseline[0], "tracked blocks at their baseline after 1,000 cycles: %s, was %s"
            % (now, baseline))
    t.check(r.fds() == fds, "descriptors at their baseline after 1,000 cycles: %d, was %d" % (r.fds(), fds))


def session_cycles(r, sess, baseline, fds):
    """1,000 remote-user sessions opened on the appliance (the relay lists
    of its agents) and ended, one after the other, on the ten indexes."""
    opened = 0
    for i in range(1000):
        index = i % 10
        mark = r.srv.mark()
        # PIN, client name, user name, a skipped field, no version block.
        sess.send(21, b"\x00\x03cli\x03usr\x00", flags=8, module=0, channel=index)
        answer = r.srv.recorder.wait_for(
            lambda e: e["event"] == "link" and e["step"] == "other" and e.get("opcode") == 21
            and e.get("module") == index and e.get("length") == 0, 60, mark)
        if answer is None or answer["status"] != 0:
            break
        opened += 1
        sess.send(21, flags=9, module=index)
    t.check(opened == 1000, "1,000 sessions opened and ended (%d)" % opened)
    now = r.settled(baseline[0])
    t.check(now[0] == baseline[0], "tracked blocks at their baseline after 1,000 sessions: %s, was %s"
            % (now, baseline))
    t.check(r.fds() == fds, "descriptors at their baseline after 1,000 sessions: %d, was %d" % (r.fds(), fds))


def link_drop(r, bridge, sess, device_port, baseline, fds):
    """The link drops in the middle of a transfer: the device connection
    ends; once the appliance is back and its agent
    attached again, blocks and descriptors are at their baseline."""
    c = connect(bridge)
    c.sendall(b"get %d\n" % BIG)
    part = 0
    while part < (1 << 20):
        data = c.recv(65536)
        if not data:
            break
        part += len(data)
    t.check(device_connections(device_port) == 1, "one device connection during the transfer")
    mark = r.srv.mark()
    sess.conn.close("dropped by the test")
    c.close()
    deadline = time.monotonic() + 60
    while device_connections(device_port) != 0 and time.monotonic() < deadline:
        time.sleep(0.1)
    t.check(device_connections(device_port) == 0, "the dropped link ends the device connection")
    if r.attach("Dev", mark) is None:
        return
    now = r.settled(baseline[0])
    t.check(now[0] == baseline[0], "tracked blocks at their baseline after the dropped link: %s, was %s"
            % (now, baseline))
    t.check(r.fds() == fds, "descriptors at their baseline after the dropped link: %d, was %d" % (r.fds(), fds))


def run():
    device = Device()
    r = Run(['Agent1=agent=QQ:RAW name=Dev sn="#D" cfg="-D %s:%d +tcp"' % (DEVICE, device.port)], PROFILES)
    bridge = None
    try:
        attached = r.attach("Dev")
        if attached is None:
            return
        sess, module = attached
        bridge = Bridge(sess, module=module, service="raw").start()
        flows = FlowCount(bridge)
        t.check(get(bridge, 4096) == BLOB[:4096], "a first channel is served")
        t.check(wait_closed(bridge, device.port), "the first channel ends")
        baseline = r.settled()
        fds = r.fds()
        print("baseline: %d blocks, %d bytes, %d descriptors" % (baseline[0], baseline[1], fds), flush=True)

        slow_reader(r, bridge, baseline[1])
        slow_link(r, bridge, sess, baseline[1])
        slow_device(r, bridge, flows, baseline[1])
        t.check(wait_closed(bridge, device.port), "the channels of the slow cases end")
        device_ends(bridge, device.port)
        hostile(r, bridge, sess, module, device.port)
        cycles(r, bridge, device.port, baseline, fds)
        session_cycles(r, sess, baseline, fds)
        link_drop(r, bridge, sess, device.port, baseline, fds)
    finally:
        if bridge is not None:
            bridge.stop()
        t.check(r.close() == 0, "brv-host ends cleanly")
        device.shutdown()
        device.server_close()


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    run()
    shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
