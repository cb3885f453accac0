"""The remote user's side of the test central server: a local TCP port whose
every accepted connection opens a channel of one module's service through a
link connection and carries bytes both ways, so that ordinary clients (curl,
nc, a Modbus client) reach the service behind the appliance.

    bridge = Bridge(link_server.session(conn_id), module=1, service="http")
    bridge.start()              # bridge.port: where clients connect
    ...
    bridge.stop()

Flow control both ways: while a client is slower than the appliance and more
than HIGH bytes wait for it, the channel is held at the appliance (flow
message 0) until they are down to LOW (flow message 1); while the appliance
holds a channel, the client's bytes are not read. A client that closes ends
the channel (close message); a channel the appliance closes ends the
client's connection once every byte was written to it, and a refused open
closes the client at once. The bridge taps the link session's operational
messages for its own channels only; every other message goes on as before."""

import selectors
import socket
import struct
import threading

from . import loop

OPEN, DATA, CLOSE, FLOW = 2, 3, 4, 18

CHUNK = 4000            # client bytes per data message
HIGH = 1 << 20          # bytes waiting for a client before the channel is held
LOW = 256 << 10         # ... and released again


class _Channel:
    def __init__(self, channel, sock):
        self.channel = channel
        self.sock = sock
        self.out = bytearray()      # appliance bytes not yet written to the client
        self.opened = False
        self.held_by_appliance = False
        self.held_by_us = False
        self.closing = False        # the appliance closed; end after out
        self.client_done = False    # the client's side has ended
        self.to_client = 0
        self.from_client = 0


class Bridge:
    def __init__(self, session, module, service, address="127.0.0.1", port=0, first_channel=0x1000):
        self.session = session
        self.module = module
        self.service = service
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(64)
        self.listener.setblocking(False)
        self.address, self.port = self.listener.getsockname()
        self._next = first_channel
        self._lock = threading.Lock()
        self._channels = {}
        self._outbox = []
        self._sel = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._stop = False
        self._thread = None
        self.stats = {"opened": 0, "refused": 0, "closed": 0, "held": 0, "resumed": 0}
        session.conn.server.recorder.trim_data(session.conn.id, module)
        self._orig = loop.tap_operational(session, lambda h, payload: self._message(h, payload))

    # --- life -------------------------------------------------------------------
    def start(self):
        self._sel.register(self.listener, selectors.EVENT_READ, "listen")
        self._sel.register(self._wake_r, selectors.EVENT_READ, "wake")
        self._thread = threading.Thread(target=self._loop, name="bridge-%d" % self.port, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop = True
        self._wake()
        if self._thread is not None:
            self._thread.join(10)
        self.session._operational = self._orig
        with self._lock:
            for ch in self._channels.values():
                ch.sock.close()
            self._channels.clear()
        self.listener.close()
        self._wake_r.close()
        self._wake_w.close()
        self._sel.close()

    def channels(self):
        """(channel, bytes to the client, bytes from the client) of the open channels."""
        with self._lock:
            return [(c.channel, c.to_client, c.from_client) for c in self._channels.values()]

    # --- the link's side (server loop thread) ----------------------------------------
    def _message(self, h, payload):
        if h.module != self.module or h.opcode not in (OPEN, DATA, CLOSE, FLOW):
            return False
        with self._lock:
            ch = self._channels.get(h.channel)
            if ch is None:
                return False
            if h.opcode == OPEN:
                self._opened(ch, h.status)
            elif h.opcode == DATA:
                self._data(ch, payload)
            elif h.opcode == CLOSE:
                self._closed(ch)
            elif h.opcode == FLOW:
                ch.held_by_appliance = h.status == 0
        self._wake()
        return True

    # What the appliance said of a channel; with the lock held.
    def _opened(self, ch, status):
        if status == 0:
            ch.opened = True
            self.stats["opened"] += 1
        else:
            self.stats["refused"] += 1
            ch.closing = True
            ch.client_done = True

    def _data(self, ch, payload):
        ch.out += payload
        ch.to_client += len(payload)
        if len(ch.out) > HIGH and not ch.held_by_us:
            ch.held_by_us = True
            self.stats["held"] += 1
            self._deliver(FLOW, 0, ch.channel)

    def _closed(self, ch):
        ch.closing = True
        ch.client_done = True   # the appliance takes nothing more

    def _deliver(self, opcode, value, channel):
        """One message to the appliance: value is the payload, or the status
        of a flow message."""
        if opcode == FLOW:
            self.session.send(FLOW, status=value, module=self.module, channel=channel)
        else:
            self.session.send(opcode, value, module=self.module, channel=channel)

    def _pair(self):
        """Work of the bridge thread before its messages go out; with the
        lock held."""

    def _wake(self):
        loop.wake(self._wake_w)

    # --- the clients' side (bridge thread) -------------------------------------------
    def _accept(self):
        try:
            sock, _ = self.listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            channel = self._next
            self._next = self._next + 1 if self._next < 0xFFFF else 0x1000
            self._channels[channel] = _Channel(channel, sock)
        name = self.service.encode() if isinstance(self.service, str) else b""
        if isinstance(self.service, str):
            payload = bytes([len(name)]) + name
        else:
            payload = bytes([0, self.service]) + struct.pack("<H", 0)
        self.session.send(OPEN, payload, module=self.module, channel=channel)

    def _end(self, ch):
        try:
            self._sel.unregister(ch.sock)
        except (KeyError, ValueError):
            pass
        ch.sock.close()
        self._channels.pop(ch.channel, None)
        self.stats["closed"] += 1

    def _service(self, ch, readable, writable):
        """Moves what can move for one client; with the lock held. Messages
        to the appliance wait in the outbox: sending goes through the server's
        loop, which may be waiting for the lock itself."""
        if writable and ch.out:
            try:
                n = ch.sock.send(ch.out[:1 << 16])
                del ch.out[:n]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                ch.out.clear()
                ch.closing = True
                if not ch.client_done:
                    ch.client_done = True
                    self._outbox.append((CLOSE, b"", ch.channel))
        if ch.held_by_us and len(ch.out) <= LOW and not ch.closing:
            ch.held_by_us = False
            self.stats["resumed"] += 1
            self._outbox.append((FLOW, 1, ch.channel))
        if readable and ch.opened and not ch.client_done and not ch.held_by_appliance:
            try:
                data = ch.sock.recv(CHUNK)
            except (BlockingIOError, InterruptedError):
                data = None
            except OSError:
                data = b""
            if data is not None:
                if data:
                    ch.from_client += len(data)
                    self._outbox.append((DATA, data, ch.channel))
                else:
                    ch.client_done = True
                    self._outbox.append((CLOSE, b"", ch.channel))
                    if not ch.out:
                        ch.closing = True
        if ch.closing and not ch.out:
            self._end(ch)
            return
        events = 0
        if ch.opened and not ch.client_done and not ch.held_by_appliance:
            events |= selectors.EVENT_READ
        if ch.out:
            events |= selectors.EVENT_WRITE
        loop.watch(self._sel, ch.sock, events, ch.channel)

    def _loop(self):
        while not self._stop:
            ready = self._sel.select(0.5)
            with self._lock:
                seen = {}
                for key, events in ready:
                    if key.data == "listen":
                        continue
                    if key.data == "wake":
                        try:
                            while self._wake_r.recv(4096):
                                pass
                        except (BlockingIOError, InterruptedError):
                            pass
                        continue
                    seen[key.data] = events
                for ch in list(self._channels.values()):
                    ev = seen.get(ch.channel, 0)
                    self._service(ch, bool(ev & selectors.EVENT_READ),
                                  bool(ev & selectors.EVENT_WRITE) or bool(ch.out))
                self._pair()
                outbox, self._outbox = self._outbox, []
            try:
                for opcode, value, channel in outbox:
                    try:
                        self._deliver(opcode, value, channel)
                    except TimeoutError:
                        # The server's loop is slow to answer (a loaded
                        # machine): the call stays queued and runs in order.
                        pass
                if any(key.data == "listen" for key, _ in ready):
                    self._accept()
            except ConnectionError:
                self._link_lost()
            except TimeoutError:
                pass    # an open still queued at the server's loop, as above

    def _link_lost(self):
        """The link connection is gone: every client's connection ends."""
        with self._lock:
            for ch in list(self._channels.values()):
                self._end(ch)
        try:
            while True:
                sock, _ = self.listener.accept()
                sock.close()
        except (BlockingIOError, InterruptedError, OSError):
            pass

