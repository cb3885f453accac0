"""The remote user's side of the session protocol (opcode 21) in the test
central server, the way a real client works it: a session on an agent's
module, the relay list it announces, and local ports whose every accepted
connection becomes a TCP relay to a device (command 2), with the bytes
carried as command 0 both ways. FTP data connections as the client does them:

- a data-port request (command 1, status 6, payload {2, 0, port}) makes the
  client listen on the relay's external address at that port; each client
  that connects there gets a new relay to the device at that port, under the
  key of the relay that announced it;
- a server connection (command 12: correlator, key, local address with the
  port the client named, peer address) makes the client connect to
  connect_host at that port and answer command 12 with a free slot.

    s = RelaySession(link_session, module=3).open()    # the relay list: s.relays
    port = s.forward(s.relays[0], "127.0.0.21", 21)     # clients connect here
    ...
    s.close()

Flow control: while more than HIGH bytes wait for a client, its relay is held
at the appliance (command 1 status 0) until they are down to LOW (status 1);
while the appliance holds a relay, the client's bytes are not read. The
session taps the link session's operational messages of opcode 21 only."""

import selectors
import socket
import struct
import threading
import time

from . import loop

OP = 21
DATA, FLOW, OPEN, CLOSE, SESSION, SERVER = 0, 1, 2, 3, 8, 12
DATA_PORT = 6

CHUNK = 4000
HIGH = 1 << 20
LOW = 256 << 10


def ui_address(ip, port):
    return bytes([8, 1]) + struct.pack(">H", port) + socket.inet_aton(ip)


def parse_ui_address(p):
    """(ip, port) of a kind-1 record, None for any other."""
    if len(p) >= 8 and p[1] == 1:
        return socket.inet_ntoa(p[4:8]), struct.unpack(">H", p[2:4])[0]
    return None


def parse_relay_list(payload):
    """The 'D' records of a relay-list message as dicts."""
    out = []
    at = 0
    while at + 4 <= len(payload):
        n = struct.unpack_from("<H", payload, at)[0]
        if n < 4 or at + n > len(payload):
            break
        r = payload[at:at + n]
        if r[2:3] == b"D" and n >= 42:
            count = r[18]
            out.append({"key": struct.unpack_from("<I", r, 6)[0],
                        "device": socket.inet_ntoa(r[32:36]), "remote": socket.inet_ntoa(r[36:40]),
                        "protocol_options": r[15], "level": r[23],
                        "ranges": [struct.unpack_from("<HH", r, 42 + 4 * i) for i in range(count)]})
        at += n
    return out


class _Relay:
    def __init__(self, relay_id, sock, key):
        self.id = relay_id
        self.sock = sock
        self.key = key
        self.out = bytearray()
        self.opened = False
        self.status = None            # the appliance's open answer
        self.held_by_appliance = False
        self.held_by_us = False
        self.closing = False
        self.client_done = False
        self.to_client = 0
        self.from_client = 0


class RelaySession:
    def __init__(self, session, module, index=0, version=5, user="user", client="ws",
                 connect_host="127.0.0.1", timeout=30):
        self.session = session
        self.module = module
        self.index = index
        self.version = version
        self.user, self.client = user, client
        self.connect_host = connect_host
        self.timeout = timeout
        self.relays = []              # the 'D' records announced
        self.answer = None            # status of the session open
        self.data_ports = []          # (relay id, port) of every data-port request
        self.server_connects = []     # (correlator, key, local, peer) of every command 12
        self.stats = {"opened": 0, "refused": 0, "closed": 0, "held": 0, "listen_failed": 0}
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._relays = {}
        self._free = list(range(0x10, 0x100))
        self._listeners = {}          # socket -> (kind, key, device, port)
        self._outbox = []
        self._sel = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._stop = False
        self._thread = None
        self._orig = loop.tap_operational(session, lambda h, payload: h.opcode == OP and self._message(h, payload))

    # --- life -------------------------------------------------------------------------
    def open(self):
        fields = [b"", self.client.encode(), self.user.encode(), b"x",
                  bytes([self.version]) + struct.pack("<I", 1) + bytes([2])]
        payload = b"".join(bytes([len(f)]) + f for f in fields)
        self._sel.register(self._wake_r, selectors.EVENT_READ, ("wake",))
        self._thread = threading.Thread(target=self._loop, name="relays-%d" % self.index, daemon=True)
        self._thread.start()
        self.session.send(OP, payload, flags=SESSION, module=self.module, channel=self.index)
        with self._cond:
            self._cond.wait_for(lambda: self.answer is not None, self.timeout)
        if self.answer != 0:
            raise RuntimeError("session open answered %r" % self.answer)
        return self

    def close(self):
        try:
            self.session.send(OP, flags=9, module=self.index)
        except (ConnectionError, TimeoutError):
            pass
        self._stop = True
        self._wake()
        if self._thread is not None:
            self._thread.join(10)
        self.session._operational = self._orig
        with self._lock:
            for r in self._relays.values():
                r.sock.close()
            self._relays.clear()
            for s in self._listeners:
                s.close()
            self._listeners.clear()
        self._wake_r.close()
        self._wake_w.close()
        self._sel.close()

    def forward(self, relay, device, port, address="127.0.0.1", local_port=0):
        """A local port whose connections become relays to device:port."""
        return self._listen(address, local_port, ("forward", relay["key"], device, port, address))

    def wait(self, predicate, timeout=None):
        with self._cond:
            return self._cond.wait_for(predicate, timeout or self.timeout)

    def open_relays(self):
        with self._lock:
            return len(self._relays)

    # --- the link's side (server loop thread) -------------------------------------------
    def _message(self, h, payload):
        command = h.flags
        with self._cond:
            if command == SESSION and h.module == self.index:
                if payload:
                    self.relays += parse_relay_list(payload)
                else:
                    self.answer = h.status
                self._cond.notify_all()
                return True
            if h.module != self.index:
                return False
            r = self._relays.get(h.channel)
            if command == FLOW and h.status == DATA_PORT and len(payload) >= 4 and payload[0] == 2:
                port = struct.unpack_from("<H", payload, 2)[0]
                self.data_ports.append((h.channel, port))
                if r is not None:
                    self._outbox.append(("data-port", r.key, port))
            elif command == SERVER and len(payload) >= 8:
                correlator, key = struct.unpack_from("<II", payload)
                local = parse_ui_address(payload[8:])
                peer = parse_ui_address(payload[8 + payload[8]:]) if len(payload) > 8 else None
                self.server_connects.append((correlator, key, local, peer))
                self._outbox.append(("server", correlator, key, local))
            elif r is None:
                return True
            elif command == OPEN:
                r.status = h.status
                if h.status == 0:
                    r.opened = True
                    self.stats["opened"] += 1
                else:
                    self.stats["refused"] += 1
                    r.closing = r.client_done = True
            elif command == DATA:
                r.out += payload
                r.to_client += len(payload)
                if len(r.out) > HIGH and not r.held_by_us:
                    r.held_by_us = True
                    self.stats["held"] += 1
                    self._outbox.append(("flow", 0, r.id))
            elif command == CLOSE:
                r.closing = r.client_done = True
            elif command == FLOW and h.status in (0, 1):
                r.held_by_appliance = h.status == 0
            self._cond.notify_all()
        self._wake()
        return True

    def _wake(self):
        loop.wake(self._wake_w)

    # --- the clients' side (relay thread) ----------------------------------------------
    def _listen(self, address, port, what, locked=False):
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((address, port))
        ls.listen(16)
        ls.setblocking(False)
        if not locked:
            self._lock.acquire()
        try:
            self._listeners[ls] = what
            self._sel.register(ls, selectors.EVENT_READ, ("listen", ls))
        finally:
            if not locked:
                self._lock.release()
        self._wake()
        return ls.getsockname()[1]

    def _new_relay(self, sock, key):
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        relay_id = self._free.pop(0)
        r = _Relay(relay_id, sock, key)
        self._relays[relay_id] = r
        return r

    def _accept(self, ls):
        try:
            sock, _ = ls.accept()
        except (BlockingIOError, InterruptedError):
            return
        _, key, device, port, _ = self._listeners[ls]
        r = self._new_relay(sock, key)
        payload = struct.pack("<I", key) + ui_address(device, port) + ui_address("10.0.0.9", 40000)
        self._outbox.append(("send", OPEN, payload, r.id, 0))

    def _data_port(self, key, port):
        relay = next((d for d in self.relays if d["key"] == key), None)
        if relay is None:
            return
        external = relay["remote"]
        for what in self._listeners.values():
            if what == ("forward", key, relay["device"], port, external):
                return
        try:
            self._listen(external, port, ("forward", key, relay["device"], port, external), locked=True)
        except OSError:
            self.stats["listen_failed"] += 1    # taken by another session of the test

    def _server(self, correlator, key, local):
        try:
            sock = socket.create_connection((self.connect_host, local[1]), timeout=10)
        except OSError:
            self._outbox.append(("send", SERVER, struct.pack("<I", correlator), 0, 1))
            return
        r = self._new_relay(sock, key)
        r.opened = True
        self._outbox.append(("send", SERVER, struct.pack("<I", correlator), r.id, 0))

    def _service(self, r, readable, writable):
        if writable and r.out:
            try:
                n = r.sock.send(r.out[:1 << 16])
                del r.out[:n]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                r.out.clear()
                r.closing = True
                if not r.client_done:
                    r.client_done = True
                    self._outbox.append(("send", CLOSE, b"", r.id, 0))
        if r.held_by_us and len(r.out) <= LOW and not r.closing:
            r.held_by_us = False
            self._outbox.append(("flow", 1, r.id))
        if readable and r.opened and not r.client_done and not r.held_by_appliance:
            try:
                data = r.sock.recv(CHUNK)
            except (BlockingIOError, InterruptedError):
                data = None
            except OSError:
                data = b""
            if data is not None:
                if data:
                    r.from_client += len(data)
                    self._outbox.append(("send", DATA, data, r.id, 0))
                else:
                    r.client_done = True
                    self._outbox.append(("send", CLOSE, b"", r.id, 0))
                    if not r.out:
                        r.closing = True
        if r.closing and not r.out:
            try:
                self._sel.unregister(r.sock)
            except (KeyError, ValueError):
                pass
            r.sock.close()
            self._relays.pop(r.id, None)
            self._free.append(r.id)
            self.stats["closed"] += 1
            self._cond.notify_all()
            return
        events = 0
        if r.opened and not r.client_done and not r.held_by_appliance:
            events |= selectors.EVENT_READ
        if r.out:
            events |= selectors.EVENT_WRITE
        loop.watch(self._sel, r.sock, events, ("relay", r.id))

    def _loop(self):
        while not self._stop:
            ready = self._sel.select(0.5)
            accepts = []
            with self._lock:
                seen = {}
                for key, events in ready:
                    kind = key.data[0]
                    if kind == "wake":
                        try:
                            while self._wake_r.recv(4096):
                                pass
                        except (BlockingIOError, InterruptedError):
                            pass
                    elif kind == "listen":
                        accepts.append(key.data[1])
                    else:
                        seen[key.data[1]] = events
                for ls in accepts:
                    self._accept(ls)
                jobs, self._outbox = self._outbox, []
                rest = []
                for job in jobs:
                    if job[0] == "data-port":
                        self._data_port(job[1], job[2])
                    elif job[0] == "server":
                        self._server(job[1], job[2], job[3])
                    else:
                        rest.append(job)
                for r in list(self._relays.values()):
                    ev = seen.get(r.id, 0)
                    self._service(r, bool(ev & selectors.EVENT_READ), bool(ev & selectors.EVENT_WRITE) or bool(r.out))
                outbox, self._outbox = rest + self._outbox, []
            try:
                for job in outbox:
                    if job[0] == "flow":
                        self.session.send(OP, flags=FLOW, status=job[1], module=self.index, channel=job[2])
                    else:
                        _, command, payload, channel, status = job
                        self.session.send(OP, payload, flags=command, status=status, module=self.index,
                                          channel=channel)
            except TimeoutError:
                pass
            except ConnectionError:
                return


def wait_until(predicate, timeout):
    """Polls predicate until it holds or timeout seconds passed (a hang guard)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
