"""The remote user's side of server relays for the test central server: the
reverse of the bridge. It opens a remote-user session on an agent's module
(opcode 21), asks for the agent's server relays, and then takes every
connection that a device makes to a listener of the appliance: it connects
it to a target address of the server's side, or, without a target, hands it
to the next client of its own local port. Bytes go both ways as relay data
on the slot the session chose for the connection.

    relays = ServerRelays(link_server.session(conn_id), module=3, index=2)
    relays.start()
    relays.open()                   # the session open's status (0: open)
    relays.offer_hosts()            # the appliance starts listening
    ...                             # devices connect, clients of relays.port get them
    relays.end()
    relays.stop()

Flow control and ends are those of the bridge: a client slower than the
appliance holds its relay (flow 0) above HIGH waiting bytes and resumes it
(flow 1) at LOW; while the appliance holds a relay, the client's bytes are
not read; a client that closes closes the relay, and a relay that the
appliance closes ends the client's connection once every byte was written."""

import socket
import struct
import threading

from central.bridge import CLOSE, DATA, FLOW, Bridge, _Channel

DYNAMIC_RELAY = 21
R_DATA, R_FLOW, R_CLOSE, R_DATAGRAM, R_SESSION, R_END, R_HOSTS, R_SERVER = 0, 1, 3, 4, 8, 9, 10, 12
ANSWER = -1     # an outbox entry that answers an offered connection


def field(data):
    return bytes([len(data)]) + data


def ui_address(host, port):
    return bytes([8, 1]) + struct.pack(">H", port) + socket.inet_aton(host)


def parse_ui_address(data):
    """(host, port) of an IPv4 record, or None."""
    if len(data) < 8 or data[0] < 8 or data[1] != 1:
        return None
    return socket.inet_ntoa(data[4:8]), struct.unpack(">H", data[2:4])[0]


class ServerRelays(Bridge):
    def __init__(self, session, module, index=0, target=None, version=5, client="tessen",
                 user="e2e", address="127.0.0.1", port=0):
        super().__init__(session, module, None, address=address, port=port)
        self.index = index
        self.target = target
        self.version = version
        self.client = client
        self.user = user
        self.records = []           # relay-list and version records as they came
        self.offers = []            # (correlator, key, local, peer) of every offer
        self.datagrams = []         # (key, flags, datagram, sender, destination) of UDP server relays
        self._pieces = []           # the end of a long datagram, as it came
        self.open_status = None
        self._opened_event = threading.Event()
        self._waiting = []          # correlators not yet answered
        self._clients = []          # local clients waiting for a device connection
        self.stats.update(offered=0, unknown=0, device_held=0)

    # --- the session --------------------------------------------------------------
    def _send(self, command, payload=b"", status=0, channel=0, module=None):
        self.session.send(DYNAMIC_RELAY, payload, status=status, flags=command,
                          module=self.index if module is None else module, channel=channel)

    def open(self, timeout=30):
        """Opens the session on the agent's module; the open's status, None
        when no answer came."""
        block = bytes([self.version, 1, 0, 0, 0, 0])
        payload = (field(b"") + field(self.client.encode()) + field(self.user.encode()) + field(b"")
                   + field(block))
        self._send(R_SESSION, payload, module=self.module, channel=self.index)
        self._opened_event.wait(timeout)
        return self.open_status

    def server_records(self):
        """The 'S' records of the relay lists: (key, connection limit, port
        ranges) each."""
        out = []
        for data in self.records:
            at = 0
            while at + 4 <= len(data):
                n = struct.unpack_from("<H", data, at)[0]
                if n < 4:
                    break
                if data[at + 2] == ord("S") and at + 42 <= len(data):
                    key = struct.unpack_from("<I", data, at + 6)[0]
                    ranges = [struct.unpack_from("<HH", data, at + 42 + 4 * i) for i in range(data[at + 18])]
                    out.append((key, data[at + 12], ranges))
                at += n
        return out

    def offer_hosts(self, host="127.0.0.1", supported=True):
        """The client's host address, telling that it takes server relays."""
        self._send(R_HOSTS, ui_address(host, 0), status=1 if supported else 0)

    def end(self):
        self._send(R_END)

    # --- the link's side (server loop thread) --------------------------------------
    def _message(self, h, payload):
        if h.opcode != DYNAMIC_RELAY or h.module != self.index:
            return False
        with self._lock:
            command = h.flags
            if command == R_SESSION:
                if payload:
                    self.records.append(bytes(payload))
                else:
                    self.open_status = h.status
                    self._opened_event.set()
            elif command == R_DATAGRAM and h.status in (1, 2):
                self._pieces.insert(0, bytes(payload))
            elif command == R_DATAGRAM and len(payload) >= 8:
                n = struct.unpack_from("<H", payload, 2)[0]
                key = struct.unpack_from("<I", payload, 4)[0]
                body = bytes(payload[8:8 + n]) + b"".join(self._pieces)
                rest = payload[8 + n:]
                self._pieces = []
                self.datagrams.append((key, payload[1], body, parse_ui_address(rest),
                                       parse_ui_address(rest[rest[0]:] if rest else b"")))
            elif command == R_SERVER and len(payload) >= 24:
                correlator, key = struct.unpack_from("<II", payload)
                self.offers.append((correlator, key, parse_ui_address(payload[8:16]),
                                    parse_ui_address(payload[16:24])))
                self._waiting.append(correlator)
                self.stats["offered"] += 1
            else:
                ch = self._channels.get(h.channel)
                if ch is None:
                    if command == R_CLOSE:
                        self.stats["unknown"] += 1
                elif command == R_DATA:
                    self._data(ch, payload)
                elif command == R_CLOSE:
                    self._closed(ch)
                elif command == R_FLOW and h.status in (0, 1):
                    ch.held_by_appliance = h.status == 0
                    self.stats["device_held"] += 1 if h.status == 0 else 0
        self._wake()
        return True

    def _deliver(self, opcode, value, channel):
        if opcode == FLOW:
            self._send(R_FLOW, status=value, channel=channel)
        elif opcode == DATA:
            self._send(R_DATA, value, channel=channel)
        elif opcode == CLOSE:
            self._send(R_CLOSE, channel=channel)
        elif opcode == ANSWER:
            correlator, status = value
            self._send(R_SERVER, struct.pack("<I", correlator), status=status, channel=channel)

    # --- the clients' side (bridge thread) -------------------------------------------
    def _accept(self):
        try:
            sock, _ = self.listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        with self._lock:
            self._clients.append(sock)
        self._wake()

    def _free_slot(self):
        used = {c & 0xFF for c in self._channels}
        for slot in range(1, 256):
            if slot not in used:
                return slot
        return None

    def _pair(self):
        paired = False
        while self._waiting and (self.target is not None or self._clients):
            slot = self._free_slot()
            correlator = self._waiting.pop(0)
            if self.target is not None:
                try:
                    sock = socket.create_connection(self.target, timeout=10) if slot else None
                except OSError:
                    sock = None
            else:
                sock = self._clients.pop(0) if slot else None
            if sock is None:
                self.stats["refused"] += 1
                self._outbox.append((ANSWER, (correlator, 1), slot or 0))
                continue
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            ch = _Channel(slot, sock)
            ch.opened = True
            self._channels[slot] = ch
            self.stats["opened"] += 1
            self._outbox.append((ANSWER, (correlator, 0), slot))
            paired = True
        if paired:
            self._wake()

    def stop(self):
        with self._lock:
            for sock in self._clients:
                sock.close()
            self._clients.clear()
        super().stop()
