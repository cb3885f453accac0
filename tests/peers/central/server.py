"""The test central server's network side: TCP listeners on a set of
addresses and ports that tests can close, reopen and slow down while the
server runs, one Connection per accepted socket, and a selector loop in a
thread of its own that reads, frames and records everything.

A connection carries a Framing (how bytes on the wire become messages) and a
Session (what the server does with the messages). Until something installs a
framing, incoming bytes are only recorded raw; set_keys() installs the own
record format directly, which is how tests talk to the link today. The TLS
back-ends and the handshake plug in as further framings and sessions."""

import selectors
import socket
import struct
import threading
import time

from .codec import WIRE_BODY_MAX, PxpCodec, RecordSplitter, StreamRefused, message
from .recorder import Recorder


# --- framings -------------------------------------------------------------------
class Framing:
    """How messages travel on one connection. receive() takes the bytes that
    arrived and returns (record header, message, shortcut) triples for the
    messages they completed; when the peer sent something that must end the
    connection it raises StreamRefused with the triples completed in front
    of it; send() returns the bytes for one message
    and the record header used; pending_output() hands over bytes the framing
    itself must send (a handshake's flight)."""

    name = "none"

    def receive(self, data):
        raise NotImplementedError

    def send(self, msg, shortcut=False):
        raise NotImplementedError

    def pending_output(self):
        return b""


class OwnRecordFraming(Framing):
    """The link's own record format on given keys: the appliance's records
    are opened without the appliance's receive bound (its own records may be
    longer), the server's are sealed within it."""

    name = "own"

    def __init__(self, key, iv_in, iv_out):
        self.rx = PxpCodec(key, iv_in, max_body=WIRE_BODY_MAX)
        self.tx = PxpCodec(key, iv_out)
        self.splitter = RecordSplitter(max_body=WIRE_BODY_MAX)

    def rekey(self, key):
        self.rx.rekey(key)
        self.tx.rekey(key)

    def receive(self, data):
        try:
            records, refused = self.splitter.feed(data), None
        except StreamRefused as e:
            records, refused = e.items, str(e)
        frames = []
        for rec in records:
            try:
                frames.append((rec[:5], self.rx.open(rec), False))
            except ValueError as e:
                raise StreamRefused(str(e), frames) from None
        if refused:
            raise StreamRefused(refused, frames)
        return frames

    def send(self, msg, shortcut=False):
        rec = self.tx.seal_shortcut(msg) if shortcut else self.tx.seal(msg)
        return rec, rec[:5]


# --- sessions -----------------------------------------------------------------
class Session:
    """What the server does on one connection; the base records only. A
    session factory given to the server makes one per accepted connection."""

    def __init__(self, conn):
        self.conn = conn

    def connected(self):
        pass

    def message(self, msg):
        pass

    def closed(self):
        pass


class EchoSession(Session):
    """Answers every message with the same message: enough to try the wire
    by hand and to see when a connection is served."""

    def message(self, msg):
        self.conn.send(msg)


# --- connections ----------------------------------------------------------------
class Connection:
    """One accepted TCP connection. Its methods may be called from any
    thread; they run in the server's loop."""

    def __init__(self, server, conn_id, sock, listener, ready_at):
        self.server = server
        self.id = conn_id
        self.sock = sock
        self.address, self.port = listener
        peer = sock.getpeername()
        self.peer = "%s:%d" % peer[:2]
        self.accepted = time.monotonic()
        self.ready_at = ready_at
        self.framing = None
        self.session = None
        self.closed = False
        self.close_reason = None
        self._out = bytearray()
        self._close_after = None
        # While a record goes out piece by piece (send_raw from another
        # thread), records sealed meanwhile wait here, so that none lands
        # inside it; None otherwise.
        self.held = None
        self._registered = 0

    # Public, thread-safe.
    def set_framing(self, framing):
        self.server.call(lambda: self._install(framing))

    def set_keys(self, key, iv_in, iv_out):
        """Speak the own record format on these keys from now on: iv_in
        chains what the appliance sends, iv_out what the server sends."""
        self.set_framing(OwnRecordFraming(key, iv_in, iv_out))

    def send(self, msg, shortcut=False):
        self.server.call(lambda: self._send(msg, shortcut))

    def send_message(self, opcode, payload=b"", status=0, flags=0, module=0, channel=0,
                     shortcut=False):
        self.send(message(opcode, payload, status, flags, module, channel), shortcut)

    def send_raw(self, data):
        """Bytes onto the wire as they are (recorded raw)."""
        self.server.call(lambda: self._send_raw(data))

    def close(self, reason="closed by server"):
        """Closes once what is queued has been sent."""
        def run():
            if self._out and not self.closed:
                self._close_after = reason
            else:
                self._close(reason)
        self.server.call(run)

    def abort(self, reason="aborted by server"):
        """Closes at once with a reset, dropping what is queued."""
        def run():
            if not self.closed:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self._close(reason)
        self.server.call(run)

    # Loop side.
    def _install(self, framing):
        self.framing = framing
        self.server.recorder.add("framing", conn=self.id, framing=framing.name)

    def _send(self, msg, shortcut):
        if self.closed:
            raise ConnectionError("connection %d is closed" % self.id)
        if self.framing is None:
            raise ConnectionError("connection %d has no framing" % self.id)
        data, record_header = self.framing.send(msg, shortcut)
        self.server.recorder.message(self.id, "out", record_header, msg, shortcut)
        if self.held is not None:
            self.held.append(data)
        else:
            self._queue(data)

    def _send_raw(self, data):
        if self.closed:
            raise ConnectionError("connection %d is closed" % self.id)
        self.server.recorder.add("raw", conn=self.id, dir="out", data=bytes(data).hex())
        self._queue(data)

    def _queue(self, data):
        self._out += data
        self._flush()

    def _flush(self):
        while self._out and not self.closed:
            try:
                sent = self.sock.send(self._out)
            except (BlockingIOError, InterruptedError):
                break
            except OSError as e:
                self._close("send failed: %s" % e)
                return
            del self._out[:sent]
        if not self._out and self._close_after and not self.closed:
            self._close(self._close_after)
            return
        self.server._update(self)

    def _received(self, data):
        if self.framing is None:
            self.server.recorder.add("raw", conn=self.id, dir="in", data=data.hex())
            return
        refused = None
        try:
            frames = self.framing.receive(data)
        except StreamRefused as e:
            frames, refused = e.items, str(e)
        out = self.framing.pending_output()
        if out:
            self._queue(out)
        for record_header, msg, shortcut in frames:
            self.server.recorder.message(self.id, "in", record_header, msg, shortcut)
            if self.closed:
                return
            self._run_session(self.session.message, msg)
        if refused and not self.closed:
            self.server.recorder.add("refused", conn=self.id, reason=refused)
            self._close("refused: %s" % refused)

    def _run_session(self, fn, *args):
        """A session that fails ends its connection, not the server."""
        try:
            fn(*args)
        except Exception as e:
            self.server.recorder.add("error", conn=self.id, reason="%s: %s" % (type(e).__name__, e))
            self._close("session failed")

    def _close(self, reason):
        if self.closed:
            return
        self.closed = True
        self.close_reason = reason
        self.server._forget(self)
        try:
            self.sock.close()
        except OSError:
            pass
        self.server.recorder.add("close", conn=self.id, reason=reason)
        try:
            self.session.closed()
        except Exception as e:
            self.server.recorder.add("error", conn=self.id, reason="%s: %s" % (type(e).__name__, e))


# --- the server -----------------------------------------------------------------
class CentralServer:
    """Listeners on (address, port) pairs, started open unless named in
    closed. Port 0 lets the system choose; ports() tells what was chosen.
    records: a directory for the JSON-lines record (or None: memory only).
    session: a factory (connection -> Session). keys: (key, iv_in, iv_out)
    to give every new connection the own record format from its first byte.

    Use as a context manager, or call start() and stop()."""

    def __init__(self, listen, records=None, session=Session, keys=None, closed=()):
        self.recorder = Recorder(records)
        self.session_factory = session
        self.keys = keys
        self._wanted = [(a, p) for a, p in listen]
        self._closed_at_start = set(closed)
        self._listeners = {}          # (address, port) -> socket
        self._delays = {}             # port -> seconds
        self._conns = {}              # open connections by id
        self._all = {}                # every connection accepted, by id
        self._next_id = 1
        self._stopping = False
        self._sel = selectors.DefaultSelector()
        self._calls = []
        self._calls_lock = threading.Lock()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._sel.register(self._wake_r, selectors.EVENT_READ, ("wake", None))
        self._thread = None
        self._running = False

    # --- life ---------------------------------------------------------------
    def start(self):
        try:
            for address, port in list(self._wanted):
                if port not in self._closed_at_start:
                    self._listen(address, port)
        except OSError:
            for key in list(self._listeners):
                self._close_port(key[1], key[0])
            raise
        self._running = True
        self._thread = threading.Thread(target=self._loop, name="central-server", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if not self._running:
            return
        self.call(self._shutdown)
        self._thread.join(10)
        self._running = False
        self._sel.close()
        self._wake_r.close()
        self._wake_w.close()
        self.recorder.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- control (any thread) ---------------------------------------------------
    def call(self, fn, timeout=10.0):
        """Runs fn in the server's loop and returns its result (or raises its
        exception). From inside the loop (a session) it runs at once."""
        if not self._running or threading.current_thread() is self._thread:
            return fn()
        done = threading.Event()
        box = {}

        def run():
            try:
                box["value"] = fn()
            except Exception as e:  # handed back to the caller
                box["error"] = e
            done.set()

        with self._calls_lock:
            self._calls.append(run)
        self._wake_w.send(b"x")
        if not done.wait(timeout):
            raise TimeoutError("server loop did not answer")
        if "error" in box:
            raise box["error"]
        return box.get("value")

    def open_port(self, port, address=None):
        """Listen again on port (on every configured address with that port,
        or on address). Returns the ports now listening there."""
        return self.call(lambda: self._open(port, address))

    def close_port(self, port, address=None):
        """Stop listening on port: new connects are refused; connections
        already accepted stay."""
        self.call(lambda: self._close_port(port, address))

    def delay_port(self, port, seconds):
        """Connections accepted on port from now on are left unread for
        seconds after their accept (0 ends the delay); the TCP connection
        itself stands at once."""
        def run():
            if seconds > 0:
                self._delays[port] = float(seconds)
            else:
                self._delays.pop(port, None)
            self.recorder.add("delay", port=port, seconds=float(seconds))
        self.call(run)

    def ports(self):
        return self.call(lambda: sorted({p for _, p in self._listeners}))

    def listening(self):
        return self.call(lambda: sorted(self._listeners))

    def connections(self):
        return self.call(lambda: [c for c in self._conns.values()])

    def wait_connection(self, timeout=10.0, port=None, start_id=0):
        """The first connection with an id above start_id (on port, if
        given) that was accepted within timeout, or None."""
        entry = self.recorder.wait_for(
            lambda e: e["event"] == "accept" and e["conn"] > start_id
            and (port is None or e["port"] == port), timeout)
        if entry is None:
            return None
        return self.call(lambda: self._all.get(entry["conn"]))

    # --- loop side ----------------------------------------------------------------
    def _listen(self, address, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((address, port))
            s.listen(16)
        except OSError:
            s.close()
            raise
        s.setblocking(False)
        key = (address, s.getsockname()[1])
        self._listeners[key] = s
        self._sel.register(s, selectors.EVENT_READ, ("listen", key))
        if port == 0:   # known by its chosen port from now on
            self._wanted[self._wanted.index((address, 0))] = key
        self.recorder.add("listen", address=key[0], port=key[1])
        return key[1]

    def _open(self, port, address):
        targets = [(a, p) for a, p in self._wanted
                   if p == port and (address is None or a == address)]
        if not targets and address is not None:
            targets = [(address, port)]
            self._wanted.append((address, port))
        if not targets:
            raise ValueError("no listener configured on port %d" % port)
        return [self._listen(a, p) for a, p in dict.fromkeys(targets)
                if (a, p) not in self._listeners]

    def _close_port(self, port, address):
        for key in [k for k in self._listeners
                    if k[1] == port and (address is None or k[0] == address)]:
            s = self._listeners.pop(key)
            self._sel.unregister(s)
            s.close()
            self.recorder.add("unlisten", address=key[0], port=key[1])

    def _accept(self, key):
        s = self._listeners.get(key)
        if s is None:
            return
        try:
            sock, _ = s.accept()
        except (BlockingIOError, InterruptedError):
            return
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn_id = self._next_id
        self._next_id += 1
        delay = self._delays.get(key[1], 0.0)
        conn = Connection(self, conn_id, sock, key, time.monotonic() + delay)
        self._conns[conn_id] = conn
        self._all[conn_id] = conn
        self.recorder.add("accept", conn=conn_id, address=key[0], port=key[1], peer=conn.peer,
                          delay=delay)
        conn.session = self.session_factory(conn)
        if self.keys:
            conn._install(OwnRecordFraming(*self.keys))
        self._update(conn)
        conn._run_session(conn.session.connected)

    def _update(self, conn):
        """Registers the connection for what it waits for: reading once its
        delay is over, writing while output is queued."""
        if conn.closed:
            return
        events = 0
        if time.monotonic() >= conn.ready_at:
            events |= selectors.EVENT_READ
        if conn._out:
            events |= selectors.EVENT_WRITE
        if events == conn._registered:
            return
        if conn._registered and events:
            self._sel.modify(conn.sock, events, ("conn", conn))
        elif events:
            self._sel.register(conn.sock, events, ("conn", conn))
        else:
            self._sel.unregister(conn.sock)
        conn._registered = events

    def _forget(self, conn):
        if conn._registered:
            self._sel.unregister(conn.sock)
            conn._registered = 0
        self._conns.pop(conn.id, None)

    def _read(self, conn):
        try:
            data = conn.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            conn._close("receive failed: %s" % e)
            return
        if not data:
            conn._close("peer closed")
            return
        conn._received(data)

    def _shutdown(self):
        for conn in list(self._conns.values()):
            conn._close("server stopped")
        for key in list(self._listeners):
            self._close_port(key[1], key[0])
        self._stopping = True

    def _loop(self):
        while not self._stopping:
            now = time.monotonic()
            waiting = [c for c in self._conns.values() if c.ready_at > now]
            timeout = min((c.ready_at - now for c in waiting), default=1.0)
            for key, events in self._sel.select(max(0.0, min(timeout, 1.0))):
                kind, what = key.data
                if kind == "wake":
                    try:
                        self._wake_r.recv(4096)
                    except BlockingIOError:
                        pass
                elif kind == "listen":
                    self._accept(what)
                else:
                    if events & selectors.EVENT_WRITE and not what.closed:
                        what._flush()
                    if events & selectors.EVENT_READ and not what.closed:
                        self._read(what)
            for conn in waiting:
                self._update(conn)
            with self._calls_lock:
                calls, self._calls = self._calls, []
            for run in calls:
                run()
