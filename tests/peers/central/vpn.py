"""A mobile VPN client at the test central server: one channel of a VPN
agent's service carries the framed sub-protocol, and local TCP ports are
mapped onto its sub-connections, so that several ordinary clients (curl, nc)
run through that one channel at once.

    vpn = VpnBridge(link_server.session(conn_id), module=2).start()
    port = vpn.listen("tcp:127.0.0.25:6000")   # each client: a sub-connection
    vpn.request(4, 0, b"10.1.1.999")           # any frame of the client's own
    vpn.wait_status(0, 10)                     # -> 69
    vpn.stop()

Every accepted client takes the next free sub-connection number (round the
128, so that a number just ended is not taken again at once), is connected
with a connect frame, and its bytes go out as data frames at once, without
waiting for the appliance's status 64: what it sends at once rides in the
connect's own message. A refusal (65, 66, 67) closes the
client; status 3 ends it once every byte was written to it; a client that
closes sends the close frame. Statuses of numbers without a client (queries,
requests of the test's own) wait in order for wait_status.

SingleBridge is the connect-single client: every accepted connection opens a
channel of its own, asks it for one plain connection to the target, and then
carries bytes both ways like the ordinary bridge; the 4-byte status the
appliance reports first is taken off the stream and kept in `statuses`."""

import collections
import select
import selectors
import socket
import struct
import threading
import time

from . import loop
from .bridge import CLOSE, DATA, FLOW, OPEN, Bridge

CONNECT, CLOSE_SUB, QUERY, CONNECT_SINGLE = 1, 2, 4, 5
OK, FAILED, OFFLINE, BLOCKED, ENDED = 64, 65, 66, 67, 3
NUMBERS = 128
CHUNK = 4000            # client bytes per data frame (a frame's payload is at most 4096)
FIRST_WAIT = 0.2        # seconds a new client's first bytes are waited for


def frame(command, number, payload=b""):
    return struct.pack("<BBH", command, number, len(payload)) + payload


class _Client:
    def __init__(self, number, sock, target):
        self.number = number
        self.sock = sock
        self.target = target
        self.out = bytearray()      # target bytes not yet written to the client
        self.status = None          # the appliance's answer to the connect
        self.closing = False        # ended by the appliance; close after out
        self.done = False           # the client's side has ended
        self.to_client = 0
        self.from_client = 0


class VpnBridge:
    def __init__(self, session, module, service="vpn", channel=0x2000):
        self.session = session
        self.module = module
        self.service = service
        self.channel = channel
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._listeners = {}        # socket -> target text
        self._clients = {}          # number -> _Client
        self._next = 1
        self._input = bytearray()   # appliance bytes not yet cut into frames
        self._outbox = []
        self._other = collections.defaultdict(collections.deque)
        self._sel = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._stop = False
        self._thread = None
        self.opened = None          # the open's status once answered
        self.closed = False         # the appliance ended the channel
        self.held = False
        self.stats = {"clients": 0, "held": 0, "resumed": 0}
        self.statuses = []          # (number, status) of every status frame, in order
        session.conn.server.recorder.trim_data(session.conn.id, module)
        self._orig = loop.tap_operational(session, lambda h, payload: self._message(h, payload))

    # --- life -------------------------------------------------------------------
    def start(self, timeout=30):
        """Opens the channel; raises when the appliance refuses it."""
        self._sel.register(self._wake_r, selectors.EVENT_READ, "wake")
        self.session.send(OPEN, bytes([len(self.service)]) + self.service.encode(),
                          module=self.module, channel=self.channel)
        with self._lock:
            self._changed.wait_for(lambda: self.opened is not None, timeout)
            if self.opened != 0:
                self.session._operational = self._orig
                raise ConnectionError("VPN channel not opened: %s" % self.opened)
        self._thread = threading.Thread(target=self._loop, name="vpn-%x" % self.channel, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop = True
        self._wake()
        if self._thread is not None:
            self._thread.join(10)
        self.session._operational = self._orig
        with self._lock:
            for c in self._clients.values():
                c.sock.close()
            self._clients.clear()
            for s in self._listeners:
                s.close()
        self._wake_r.close()
        self._wake_w.close()
        self._sel.close()

    def listen(self, target, port=0, address="127.0.0.1"):
        """A local port whose every client is a sub-connection to the target
        text ("tcp:ADDRESS:PORT"); returns the port."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        s.listen(64)
        s.setblocking(False)
        with self._lock:
            self._listeners[s] = target.encode() if isinstance(target, str) else target
        self._sel.register(s, selectors.EVENT_READ, "listen")
        self._wake()
        return s.getsockname()[1]

    def request(self, command, number, payload=b""):
        """Sends one frame of the test's own."""
        self.session.send(DATA, frame(command, number, payload), module=self.module, channel=self.channel)

    def send_raw(self, data):
        """Bytes on the channel as they are (frames split or joined at will)."""
        self.session.send(DATA, bytes(data), module=self.module, channel=self.channel)

    def wait_status(self, number, timeout):
        """The next status of a number that no client holds, or None."""
        with self._lock:
            self._changed.wait_for(lambda: self._other[number] or self.closed, timeout)
            return self._other[number].popleft() if self._other[number] else None

    def clients(self):
        """(number, target status, bytes to the client, bytes from it) of the open clients."""
        with self._lock:
            return [(c.number, c.status, c.to_client, c.from_client) for c in self._clients.values()]

    # --- the link's side (server loop thread) ----------------------------------------
    def _message(self, h, payload):
        if h.module != self.module or h.channel != self.channel or h.opcode not in (OPEN, DATA, CLOSE, FLOW):
            return False
        with self._lock:
            if h.opcode == OPEN:
                self.opened = h.status
            elif h.opcode == DATA:
                self._input += payload
                self._frames()
            elif h.opcode == CLOSE:
                self.closed = True
                for c in self._clients.values():
                    c.closing = True
            elif h.opcode == FLOW:
                self.held = h.status == 0
                self.stats["held" if self.held else "resumed"] += 1
            self._changed.notify_all()
        self._wake()
        return True

    def _frames(self):
        while len(self._input) >= 4:
            status, number, length = struct.unpack_from("<BBH", self._input)
            if len(self._input) < 4 + length:
                return
            body = bytes(self._input[4:4 + length])
            del self._input[:4 + length]
            c = self._clients.get(number)
            if status == 0:
                if c is not None:
                    c.out += body
                    c.to_client += len(body)
                continue
            self.statuses.append((number, status))
            if c is None:
                self._other[number].append(status)
            elif c.status is None and status != ENDED:
                c.status = status
                if status != OK:
                    c.closing = c.done = True
            else:
                c.closing = c.done = True

    def _wake(self):
        loop.wake(self._wake_w)

    # --- the clients' side (bridge thread) -------------------------------------------
    def _accept(self, listener):
        """Outside the lock: a new client, and the first bytes it sends
        within FIRST_WAIT seconds."""
        try:
            sock, _ = listener.accept()
        except (BlockingIOError, InterruptedError):
            return None
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        first = b""
        if select.select([sock], [], [], FIRST_WAIT)[0]:
            try:
                first = sock.recv(CHUNK)
            except OSError:
                pass
        sock.setblocking(False)
        return listener, sock, first

    def _add(self, listener, sock, first):
        """With the lock: the client takes a number; its connect and its
        first bytes go out in one message, so that the bytes reach the
        appliance before its connect to the target has completed."""
        number = None
        for i in range(NUMBERS):
            n = (self._next + i) % NUMBERS
            if n not in self._clients and not self._other[n]:
                number = n
                break
        if number is None or self.closed:
            sock.close()
            return
        self._next = (number + 1) % NUMBERS
        target = self._listeners[listener]
        c = self._clients[number] = _Client(number, sock, target)
        self.stats["clients"] += 1
        c.from_client += len(first)
        self._outbox.append(frame(CONNECT, number, target) + (frame(0, number, first) if first else b""))

    def _end(self, c):
        try:
            self._sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
        c.sock.close()
        self._clients.pop(c.number, None)

    def _service(self, c, readable):
        if c.out:
            try:
                n = c.sock.send(c.out[:1 << 16])
                del c.out[:n]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                c.out.clear()
                c.closing = True
                if not c.done:
                    c.done = True
                    self._outbox.append(frame(CLOSE_SUB, c.number))
        if readable and not c.done and not self.held:
            try:
                data = c.sock.recv(CHUNK)
            except (BlockingIOError, InterruptedError):
                data = None
            except OSError:
                data = b""
            if data:
                c.from_client += len(data)
                self._outbox.append(frame(0, c.number, data))
            elif data is not None:
                c.done = True
                self._outbox.append(frame(CLOSE_SUB, c.number))
                c.closing = True
        if c.closing and not c.out:
            self._end(c)
            return
        events = 0
        if not c.done and not self.held:
            events |= selectors.EVENT_READ
        if c.out:
            events |= selectors.EVENT_WRITE
        loop.watch(self._sel, c.sock, events, c.number)

    def _loop(self):
        while not self._stop:
            ready = self._sel.select(0.5)
            accepted = [self._accept(key.fileobj) for key, _ in ready if key.data == "listen"]
            with self._lock:
                for a in accepted:
                    if a is not None:
                        self._add(*a)
                seen = {}
                for key, events in ready:
                    if key.data == "wake":
                        try:
                            while self._wake_r.recv(4096):
                                pass
                        except (BlockingIOError, InterruptedError):
                            pass
                    elif key.data != "listen":
                        seen[key.data] = events
                for c in list(self._clients.values()):
                    self._service(c, bool(seen.get(c.number, 0) & selectors.EVENT_READ))
                outbox, self._outbox = self._outbox, []
            for data in outbox:
                try:
                    self.session.send(DATA, data, module=self.module, channel=self.channel)
                except TimeoutError:
                    pass        # a slow server loop: the message stays queued, in order
                except ConnectionError:
                    self._stop = True
                    break


class SingleBridge(Bridge):
    """Every connection to the port is one channel of the VPN service turned
    into a plain connection to the target by connect-single."""

    def __init__(self, session, module, target, service="vpn", **kw):
        super().__init__(session, module, service, **kw)
        self.target = target.encode() if isinstance(target, str) else target
        self.statuses = []
        self._head = {}             # channel -> status bytes still to take off

    def _message(self, h, payload):
        if h.module == self.module and h.opcode in (OPEN, DATA):
            with self._lock:
                known = h.channel in self._channels
                if known and h.opcode == OPEN and h.status == 0:
                    # Before the bridge reads the client: the request is the
                    # channel's first bytes.
                    self._head[h.channel] = bytearray()
                    self.session.send(DATA, frame(CONNECT_SINGLE, 0, self.target),
                                      module=self.module, channel=h.channel)
                elif known and h.opcode == DATA and h.channel in self._head:
                    head = self._head[h.channel]
                    take = min(4 - len(head), len(payload))
                    head += payload[:take]
                    payload = payload[take:]
                    if len(head) == 4:
                        del self._head[h.channel]
                        self.statuses.append((head[1], head[0]))
                    if not payload:
                        return True
        return super()._message(h, payload)


def wait_until(predicate, timeout, step=0.05):
    """True once predicate() holds, False when the guard ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
