"""The central server's side of a remote-user session's data tunnel, on the
own TLS server (central/tls.py OwnTlsFraming) so that keys can change in the
middle of a TLS 1.2 session.

A connection whose TLS 1.0 handshake handed over to the link's own record
format moves to TLS 1.2 records as well. The server starts it with command 20 of the session protocol in three
phases: 0 hands over the key material (the appliance then makes a second
link to this server and runs the usual handshake on it), 1 moves the
session's relay traffic to that link once it named itself (opcode 22), and 2
lets the appliance read from it. From the record after the identification on,
both directions carry TLS 1.2 records under the session's keys: the appliance
sends under key A with the client MAC key, this side under key B with the
server MAC key, sequence numbers from 0.

    tunnels = serve_tunnels(link_server)            # before brv-host connects
    rs = RelaySession(main_session, module).open()
    tun = Tunnel(link_server, tunnels, rs).start()  # phases 0-2, carried
    ...                                             # rs's relays cross the tunnel
    tun.end()                                       # the session's end

Key material layout: bytes 0-15 the appliance's incoming IV, 16-31 its
outgoing IV, then key A and key B; the client MAC key starts at byte 8 and
the server MAC key at byte 24, each as long as the suite's MAC."""

import os
import struct
import threading

from .codec import HEADER_SIZE, StreamRefused
from .tls import SUITES, OwnTlsFraming

OP = 21
TUNNEL = 20
IDENTIFY = 22
MODE_TLS = 2
FLAG_256, FLAG_SHA256 = 0x100, 0x200


def suite_of(key256, sha256):
    return {(True, True): 0x3D, (True, False): 0x35, (False, True): 0x3C, (False, False): 0x2F}[
        (key256, sha256)]


def start_payload(mode, id1, id2, name, flags, material, kept=0, skipped=(b"", b"")):
    """The phase-0 payload of command 20."""
    out = struct.pack("<IIII", mode, kept, id1, id2) + bytes([len(name)]) + name
    for block in skipped:
        out += struct.pack("<H", len(block)) + block
    key_block = struct.pack("<I", flags) + material
    return out + struct.pack("<H", len(key_block)) + key_block


class TunnelKeys:
    """The key material of one tunnel and what the suite takes from it."""

    def __init__(self, key256=False, sha256=True, material=None):
        self.suite = suite_of(key256, sha256)
        self.key_len, self.mac_hash = SUITES[self.suite]
        self.mac_len = self.mac_hash().digest_size
        self.flags = (FLAG_256 if key256 else 0) | (FLAG_SHA256 if sha256 else 0)
        self.material = material or os.urandom(32 + 2 * self.key_len)
        k = self.key_len
        self.key_a = self.material[32:32 + k]         # the appliance sends under it
        self.key_b = self.material[32 + k:32 + 2 * k]  # and receives under this one
        self.client_mac = self.material[8:8 + self.mac_len]
        self.server_mac = self.material[24:24 + self.mac_len]


class TunnelFraming(OwnTlsFraming):
    """The own TLS server that moves a connection to a tunnel's keys right
    after the record that carried the identification of a tunnel it knows
    (tunnels: (id1, id2) -> Tunnel). Other connections run as before."""

    def __init__(self, tunnels, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.tunnels = tunnels
        self.tunnel = None

    def _open(self, hdr, body):
        t = self.tunnel
        if t is not None and t.first_record is None:
            t.first_record = hdr + body
        data = super()._open(hdr, body)
        if t is None and self._state == "open":
            self._identified(data)
        return data

    def receive(self, data):
        """After the legacy finish: the own record format, record by record,
        up to the identification; TLS 1.2 records from there on."""
        if self.own is None:
            return super().receive(data)
        frames = []
        try:
            records = self.own.splitter.feed(data)
        except StreamRefused as e:
            records = e.items
            refused = str(e)
        else:
            refused = None
        for i, rec in enumerate(records):
            try:
                msg = self.own.rx.open(rec)
            except ValueError as e:
                raise StreamRefused(str(e), frames) from None
            frames.append((rec[:5], msg, False))
            if self._identified(msg):
                rest = b"".join(records[i + 1:]) + bytes(self.own.splitter._buf)
                self.own = None
                return frames + super().receive(rest)
        if refused:
            raise StreamRefused(refused, frames)
        return frames

    def _identified(self, msg):
        """Switches to the keys of the tunnel msg names, if it is a tunnel's
        identification."""
        if len(msg) < HEADER_SIZE + 16 or msg[0] != IDENTIFY:
            return False
        t = self.tunnels.get(struct.unpack_from("<II", msg, HEADER_SIZE))
        if t is None:
            return False
        self._switch(t)
        t.identified(msg[HEADER_SIZE:])
        return True

    def _switch(self, t):
        k = t.keys
        self.tunnel = t
        self.version = 0x0303
        self.suite, self.key_len, self.mac_hash, self.mac_len = k.suite, k.key_len, k.mac_hash, k.mac_len
        self.write_key_in, self.write_key_out = k.key_a, k.key_b
        self.client_mac, self.server_mac = k.client_mac, k.server_mac
        self.seq_in = self.seq_out = 0
        self._note("tunnel-keys", suite="%04X" % k.suite)


def serve_tunnels(link_server):
    """Makes every later connection of link_server a possible tunnel; the
    registry that Tunnel.start fills."""
    tunnels = {}

    def framing(conn):
        note = lambda event, **f: link_server.server.recorder.add(event, conn=conn.id, **f)  # noqa: E731
        opts = dict(link_server.tls)
        cert = opts.pop("cert_der", link_server._der)
        return TunnelFraming(tunnels, cert, link_server._key, note=note, **opts)

    link_server._framing = framing
    return tunnels


class Tunnel:
    """The tunnel of one RelaySession (central/relays.py). counts holds the
    opcode-21 messages and relay bytes seen on each link once the relay
    traffic moved: "tunnel" and "main"."""

    def __init__(self, link_server, tunnels, relays, name=b"tunnel-1", key256=False, sha256=True,
                 timeout=30):
        self.srv = link_server
        self.tunnels = tunnels
        self.relays = relays
        self.main = relays.session
        self.name = name
        self.keys = TunnelKeys(key256, sha256)
        self.ids = struct.unpack("<II", os.urandom(8))
        self.timeout = timeout
        self.first_record = None
        self.link = None                 # the tunnel connection's LinkSession
        self.identification = None       # its opcode-22 payload
        self.answer = None               # the appliance's command-20 answer (status)
        self.moved = False
        self.counts = {"tunnel": [0, 0], "main": [0, 0]}
        self._cond = threading.Condition()
        self._main_orig = self.main._operational
        self.main._operational = self._on_main

    def _wait(self, predicate):
        with self._cond:
            return self._cond.wait_for(predicate, self.timeout)

    def identified(self, payload):
        with self._cond:
            self.identification = payload
            self._cond.notify_all()

    def _count(self, where, h, payload):
        if self.moved and h.opcode == OP:
            c = self.counts[where]
            c[0] += 1
            if h.flags == 0:
                c[1] += len(payload)

    def _on_main(self, h, payload):
        if h.opcode == OP and h.flags == TUNNEL:
            with self._cond:
                self.answer = h.status
                self._cond.notify_all()
            return
        self._count("main", h, payload)
        self._main_orig(h, payload)

    def _on_tunnel(self, h, payload):
        self._count("tunnel", h, payload)
        if h.opcode == OP and self.relays._message(h, payload):
            return
        self._tunnel_orig(h, payload)

    def _phase(self, phase, payload=b""):
        self.main.send(OP, payload, flags=TUNNEL, status=phase, module=self.relays.index)

    def start(self):
        """Phases 0 to 2; raises RuntimeError where a step does not come."""
        self.tunnels[self.ids] = self
        mark = self.srv.mark()
        self._phase(0, start_payload(MODE_TLS, self.ids[0], self.ids[1], self.name, self.keys.flags,
                                     self.keys.material))
        op = self.srv.recorder.wait_for(lambda e: e["event"] == "link" and e["step"] == "operational"
                                        and e["conn"] != self.main.conn.id, self.timeout, mark)
        if op is None:
            raise RuntimeError("no tunnel connection came up")
        self.link = self.srv.session(op["conn"])

        def install():
            self._tunnel_orig = self.link._operational
            self.link._operational = self._on_tunnel
        self.srv.server.call(install)
        # The framing takes the identification (it switches the keys there).
        if not self._wait(lambda: self.identification is not None):
            raise RuntimeError("the tunnel did not name itself")
        self._phase(1)
        if not self._wait(lambda: self.answer is not None):
            raise RuntimeError("no answer to the handshake phase")
        self.moved = True
        self.relays.session = self.link
        self._phase(2)
        return self

    def end(self):
        """Ends the session on the main link (its relays go with it)."""
        self.relays.session = self.main
        # The session's tap goes last: it puts back what came before both.
        self.main._operational = self._main_orig
        self.relays.close()
        self.tunnels.pop(self.ids, None)
