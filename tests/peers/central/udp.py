"""The remote user's UDP side of the test central server: a remote-user
session (opcode 21) on a link connection, its relay list, UDP targets opened
on the listed UDP relays, and datagrams both ways, in pieces when they are
larger than one message; optionally a local UDP port whose every sender is
relayed as a client-side source of its own, so that ordinary UDP programs
reach a device behind the appliance.

    udp = UdpSide(link_server.session(conn_id), index=0, version=5)
    udp.open()                          # the session; udp.relays: listed relays
    udp.target(1, relay["key"], ("10.77.0.11", 4000))
    udp.send(1, b"data", ("192.168.7.5", 47001))
    reply = udp.reply(timeout=10)       # (target id, data, source, device)
    port = udp.serve(1)                 # local UDP port for programs
    udp.stop()

The side taps the link session's operational messages of its own session
only; every other message goes on as before."""

import queue
import socket
import struct
import threading

from . import loop

DYNAMIC_RELAY = 21
SESSION_OPEN, DATAGRAM, REPLY, UDP_OPEN, SESSION_END = 8, 4, 5, 6, 9
PIECE = 4096
WHOLE = 3966    # the largest whole datagram with no address behind it


def ui_address(host, port):
    """The 8-byte record of an IPv4 socket address."""
    return bytes([8, 1]) + struct.pack(">H", port) + socket.inet_aton(host)


def parse_ui(p):
    """(host, port) of a record at the start of p, and its length; None for
    other kinds."""
    n = p[0]
    if n >= 8 and p[1] == 1:
        return (socket.inet_ntoa(p[4:8]), struct.unpack(">H", p[2:4])[0]), n
    return None, n


def field(text):
    data = text.encode("latin-1")
    return bytes([len(data)]) + data


class UdpSide:
    def __init__(self, session, index=0, version=5, module=0, client="udp-side", user="tester"):
        self.session = session
        self.index = index
        self.version = version
        self.module = module
        self.client = client
        self.user = user
        self.relays = []            # dicts of the 'D' records of UDP relays
        self.answer = None          # status of the session open
        self._opened = threading.Event()
        self._replies = queue.Queue()
        self._pieces = {}           # target id -> bytes gathered from the end
        self._sockets = []
        self._served = None         # the local port of serve() and its programs
        self._route = {}            # client-side source -> program address
        self._orig = loop.tap_operational(session, lambda h, payload: self._message(h, payload))

    # --- the session ---------------------------------------------------------------
    def open(self, timeout=30):
        payload = field("") + field(self.client) + field(self.user) + field("")
        payload += bytes([6, self.version, 1, 0, 0, 0, 0])
        self._opened.clear()
        self.session.send(DYNAMIC_RELAY, payload, flags=SESSION_OPEN, module=self.module,
                          channel=self.index)
        if not self._opened.wait(timeout):
            return None
        return self.answer

    def end(self):
        self.session.send(DYNAMIC_RELAY, b"", flags=SESSION_END, module=self.index)

    def target(self, target_id, key, address):
        self.session.send(DYNAMIC_RELAY, struct.pack("<I", key) + ui_address(*address),
                          flags=UDP_OPEN, module=self.index, channel=target_id)

    def send(self, target_id, data, source, broadcast=False):
        """A datagram from a client-side source; from its end in pieces while
        more than one message remains."""
        bit = 0x80 if broadcast else 0
        left = len(data)
        first = True
        while left > WHOLE:
            n = min(PIECE, left)
            self.session.send(DYNAMIC_RELAY, data[left - n:left], flags=DATAGRAM,
                              status=1 if first else 2, module=self.index, channel=target_id)
            first = False
            left -= n
        last = struct.pack("<H", left) + data[:left] + ui_address(*source)
        self.session.send(DYNAMIC_RELAY, last, flags=DATAGRAM, status=(0 if first else 3) | bit,
                          module=self.index, channel=target_id)

    def reply(self, timeout=10):
        """(target id, data, client-side source, device or None, pieces), or
        None after timeout."""
        try:
            return self._replies.get(timeout=timeout)
        except queue.Empty:
            return None

    # --- a local port for UDP programs ---------------------------------------------
    def serve(self, target_id, address="127.0.0.1", port=0, as_source=None):
        """A local UDP port: each datagram a program sends there goes to the
        target with the program's address as its client-side source (or
        as_source), and the replies for that source go back to the program.
        The port's number."""
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, port))
        s.settimeout(0.2)
        self._sockets.append(s)
        self._served = s
        routes = self._route

        def loop():
            while s in self._sockets:
                try:
                    data, sender = s.recvfrom(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                source = as_source or sender
                routes[source] = sender
                self.send(target_id, data, source)
        threading.Thread(target=loop, name="udp-side-%d" % s.getsockname()[1], daemon=True).start()
        return s.getsockname()[1]

    def stop(self):
        self.session._operational = self._orig
        for s in self._sockets:
            s.close()
        self._sockets = []

    # --- the link's side (server loop thread) ----------------------------------------
    def _message(self, h, payload):
        if h.opcode != DYNAMIC_RELAY or h.module != self.index:
            return False
        if h.flags == SESSION_OPEN:
            if len(payload) >= 3 and payload[2:3] in (b"D", b"S", b"U", b"C", b"V"):
                self._records(payload)
            else:
                self.answer = h.status
                self._opened.set()
            return True
        if h.flags == REPLY:
            self._reply(h, payload)
            return True
        return False

    def _records(self, payload):
        at = 0
        while at + 4 <= len(payload):
            n = struct.unpack_from("<H", payload, at)[0]
            if n < 4 or at + n > len(payload):
                break
            r = payload[at:at + n]
            if r[2:3] == b"D" and n >= 42 and struct.unpack_from("<H", r, 10)[0] == 1:
                self.relays.append({"module": struct.unpack_from("<H", r, 4)[0],
                                    "key": struct.unpack_from("<I", r, 6)[0],
                                    "options": r[15],
                                    "device": socket.inet_ntoa(r[32:36])})
            at += n

    def _reply(self, h, payload):
        state = h.status
        if state in (1, 2):
            before, count = (b"", 0) if state == 1 else self._pieces.get(h.channel, (b"", 0))
            self._pieces[h.channel] = (payload + before, count + 1)
            return
        n = struct.unpack_from("<H", payload)[0]
        data = payload[2:2 + n]
        pieces = 0
        if state == 3:
            rest, pieces = self._pieces.pop(h.channel, (b"", 0))
            data += rest
        source, m = parse_ui(payload[2 + n:])
        device = None
        if 2 + n + m < len(payload):
            device, _ = parse_ui(payload[2 + n + m:])
        self._replies.put((h.channel, data, source, device, pieces))
        if source in self._route and self._served is not None:
            try:
                self._served.sendto(data, self._route[source])
            except OSError:
                pass
