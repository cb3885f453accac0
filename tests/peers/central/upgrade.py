"""What the test central server does in front of the TLS framing on some
connections: on port 80 it reads the appliance's HTTP upgrade request and
answers the 85-byte switch (in pieces if asked, or a wrong answer), then hands
the connection to the TLS back-end; and it can swallow every connection from
chosen peer addresses without ever answering (a black hole), so that a test
can let only proxied connections through."""

import threading

UPGRADE_ANSWER = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.0, HTTP/1.1\r\n"
                  b"Connection: Upgrade\r\n\r\n")
assert len(UPGRADE_ANSWER) == 85


class Front:
    """The settings a LinkServer consults for each new connection: ports
    that begin with the upgrade (80 by default), the answer and into how
    many pieces it is cut, the gap between pieces, and peer addresses whose
    connections are black-holed."""

    def __init__(self, upgrade_ports=(80,), answer=UPGRADE_ANSWER, pieces=1, gap=0.05,
                 blackhole=()):
        self.upgrade_ports = set(upgrade_ports)
        self.answer = answer
        self.pieces = pieces
        self.gap = gap
        self.blackhole = set(blackhole)

    def wrap(self, conn, inner_factory):
        peer = conn.peer.rsplit(":", 1)[0]
        if peer in self.blackhole:
            return BlackHole(conn)
        if conn.port in self.upgrade_ports:
            return UpgradeFraming(conn, inner_factory(conn), self)
        return inner_factory(conn)


class BlackHole:
    """Records what arrives and never sends anything."""

    name = "blackhole"

    def __init__(self, conn):
        self.conn = conn
        conn.server.recorder.add("blackhole", conn=conn.id, port=conn.port, peer=conn.peer)

    def receive(self, data):
        return []

    def send(self, msg, shortcut=False):
        return b"", b""

    def pending_output(self):
        return b""


class UpgradeFraming:
    """Collects the request up to its blank line, records it ("upgrade" with
    the request's bytes in hex), sends the answer, and from then on is the
    inner framing."""

    name = "upgrade"

    def __init__(self, conn, inner, front):
        self.conn = conn
        self.inner = inner
        self.front = front
        self.request = b""
        self.switched = False

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def receive(self, data):
        if self.switched:
            return self.inner.receive(data)
        self.request += data
        end = self.request.find(b"\r\n\r\n")
        if end < 0:
            if len(self.request) > 8192:
                self.conn.server.recorder.add("upgrade", conn=self.conn.id, ok=False,
                                              request=self.request[:200].hex())
                self.conn._close("oversized upgrade request")
            return []
        rest = self.request[end + 4:]
        self.request = self.request[:end + 4]
        self.switched = True
        self.conn.server.recorder.add("upgrade", conn=self.conn.id, ok=True,
                                      request=self.request.hex())
        self._answer()
        return self.inner.receive(rest) if rest else []

    def _answer(self):
        answer, n = self.front.answer, max(1, self.front.pieces)
        cuts = [len(answer) * i // n for i in range(n + 1)]
        pieces = [answer[cuts[i]:cuts[i + 1]] for i in range(n)]
        self.conn._queue(pieces[0])
        if len(pieces) == 1:
            return

        def rest():
            import time
            for p in pieces[1:]:
                time.sleep(self.front.gap)
                try:
                    self.conn.send_raw(p)
                except (ConnectionError, TimeoutError):
                    return
        threading.Thread(target=rest, daemon=True).start()

    def send(self, msg, shortcut=False):
        return self.inner.send(msg, shortcut)

    def pending_output(self):
        return self.inner.pending_output() if self.switched else b""
