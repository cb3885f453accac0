"""The central server's half of the link: the handshake after TLS (init
reply, init2 check, sync reply) with every status a test may want, then the
operational side: ping answers, event-log acknowledgements, new keys, and
channels opened as a remote user would open them.

A Script (shared by the connections of one server, so that a key given on
one connection can be used as the stored key of the next) says what to
answer; LinkSession decodes and checks what the appliance sends and records
it as "link" entries: {"event": "link", "conn": id, "step": ..., ...}."""

import os
import re
import struct
import threading
import time

from . import keepalive
from .codec import HEADER_SIZE, MessageHeader, message
from .server import Session

INIT, SYNC, OPEN, DATA, CLOSE, PING, KEY = 0, 1, 2, 3, 4, 5, 7
COMMAND, RESPONSE, NOTICE, RECONNECT, FLOW, EVENT_LOG = 8, 9, 10, 11, 18, 20
MASTER_TYPE = 0x9002

MASK_HEADER = os.path.join("link", "name_mask.h")
_MASK_LINE = re.compile(r"^inline constexpr std::uint8_t ACM_NAME_MASK = (0x[0-9A-Fa-f]{1,2});\s*$")


def read_name_mask(source_dir):
    """The one-byte mask that hides the master name in the init block, read
    from the build's own header (the one line that defines ACM_NAME_MASK),
    so that server and appliance cannot drift apart. Raises LookupError when
    the header or the line is missing."""
    path = os.path.join(source_dir, MASK_HEADER)
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = _MASK_LINE.match(line)
                if m:
                    return int(m.group(1), 16)
    except OSError as e:
        raise LookupError("no name-mask header: %s" % e) from None
    raise LookupError("no ACM_NAME_MASK line in %s" % path)


def decode_name(block, mask):
    """The master name spread over the random block's odd offsets from 127
    down, each byte hidden under the mask and the byte below it."""
    out = bytearray()
    for i in range(64):
        c = block[127 - 2 * i] ^ mask ^ block[126 - 2 * i]
        if c == 0:
            return bytes(out).decode("latin-1")
        out.append(c)
    return None          # no terminating zero: not our mask


def sync_filler_ok(payload, start, end):
    """Filler byte j = (byte j-1 + byte j-2) xor j, all modulo 256."""
    return all(payload[j] == ((payload[j - 1] + payload[j - 2]) ^ j) & 0xFF
               for j in range(start, end))


class Script:
    """What the server answers; change its fields between connections or
    while one runs. Statuses are taken one per message from the lists
    init_status and sync_status (the last one repeats), so [2, 0] answers
    busy first and accepts the init that follows."""

    def __init__(self, mask, **fields):
        self.mask = mask
        self.init_status = [0]
        self.busy_seconds = 30           # flags byte of a busy reply
        self.v = 5                       # init2 offset
        self.caps = 0x04 | 0x08 | 0x20
        self.server_version = 7
        self.level = 3
        self.pad = None                  # the 32-byte pad S; None: random per connection
        self.init_payload = None         # bytes to send instead of S and 4 more bytes
        self.sync_status = [0]
        self.sync_flags = 0
        self.sync_payload = None         # bytes to send instead of the built reply
        self.appliance_id = 0x1234ABCD
        self.hostname = "hq1.test"
        self.key = None                  # key for statuses 1 and 8; None: random
        self.stored_key = None           # 16 bytes the appliance stored (status 2):
                                         # kept up to date by sync status 1 and opcode 7
        self.answer_pings = True
        self.ack_events = True
        self.silent = False              # answer nothing at all
        self.lock = threading.Lock()
        for k, v in fields.items():
            if not hasattr(self, k):
                raise AttributeError(k)
            setattr(self, k, v)

    def take(self, name, index):
        values = getattr(self, name)
        if isinstance(values, int):
            return values
        return values[min(index, len(values) - 1)]


class LinkSession(Session):
    """One connection's server half. framing_factory(conn) -> Framing is
    installed when the connection is accepted (a TLS back-end)."""

    def __init__(self, conn, script, framing_factory):
        super().__init__(conn)
        self.script = script
        self.framing_factory = framing_factory
        self.step = "init"
        self.inits = self.syncs = 0
        self.pad = None
        self.name = None
        self.key = None
        self.channels = {}               # channel -> bytearray received
        self.opened = {}                 # channel -> open answer header dict

    def note(self, step, **fields):
        return self.conn.server.recorder.add("link", conn=self.conn.id, step=step, **fields)

    def connected(self):
        self.conn._install(self.framing_factory(self.conn))

    def closed(self):
        self.note("closed", reason=self.conn.close_reason, at=self.step)

    # --- sending (from the loop or any thread) ---------------------------------
    def send(self, opcode, payload=b"", **header):
        self.conn.send(message(opcode, payload, **header))

    def send_in_pieces(self, msg, size=1, gap=0.005):
        """One message's record written size bytes at a time, gap seconds
        apart (from the calling thread), so that the appliance must put it
        together across reads."""
        def seal():
            data, record_header = self.conn.framing.send(msg)
            self.conn.server.recorder.message(self.conn.id, "out", record_header, msg)
            self.conn.held = []  # what the loop sends meanwhile follows this record
            return data

        def release():
            held, self.conn.held = self.conn.held, None
            for data in held or ():
                if not self.conn.closed:
                    self.conn._queue(data)

        data = self.conn.server.call(seal)
        try:
            for i in range(0, len(data), size):
                self.conn.send_raw(data[i:i + size])
                time.sleep(gap)
        finally:
            self.conn.server.call(release)

    def ping(self, flags=1, module=0):
        self.send(PING, flags=flags, module=module)

    def new_key(self, key=None, kind=None):
        """Opcode 7: 32 bytes (AES-128 from the first 16), or 33 with the
        kind (2 or 3) in the last byte. Sent under the old key; both
        directions move to the new one at once, as the appliance does.
        Refused before anything is sent where the TLS back-end cannot change
        its keys (the ssl module's)."""
        if not hasattr(self.conn.framing, "rekey"):
            raise ValueError("no new key on the %s back-end" % self.conn.framing.name)
        key = key or os.urandom(32)
        payload = key + (bytes([kind]) if kind is not None else b"")
        aes = key[:32] if kind == 3 else key[:16]

        def run():
            self.conn._send(message(KEY, payload), False)
            self.conn.framing.rekey(aes)
            self.key = aes
            # The appliance stores the first 16 bytes, as after sync status 1.
            self.script.stored_key = key[:16]
        self.conn.server.call(run)
        self.note("new-key", kind=kind, bits=len(aes) * 8)
        return aes

    def open_channel(self, channel, service, module=0, port=0):
        """Opcode 2 as a remote user sends it: a service name (symbolic) or
        a numeric service id with a port."""
        if isinstance(service, str):
            payload = bytes([len(service)]) + service.encode()
        else:
            payload = bytes([0, service]) + struct.pack("<H", port)
        self.send(OPEN, payload, module=module, channel=channel)

    def send_data(self, channel, data, module=0):
        self.send(DATA, data, module=module, channel=channel)

    def close_channel(self, channel, module=0):
        self.send(CLOSE, module=module, channel=channel)

    def reconnect(self):
        self.send(RECONNECT)

    # --- receiving -----------------------------------------------------------------
    def message(self, msg):
        h = MessageHeader.parse(msg)
        payload = msg[HEADER_SIZE:]
        if self.script.silent:
            self.note("ignored", opcode=h.opcode, at=self.step)
            return
        if self.step == "init":
            self._init(h, payload)
        elif self.step == "init2":
            self._init2(msg, h, payload)
        elif self.step == "sync":
            self._sync(h, payload)
        else:
            self._operational(h, payload)

    def _init(self, h, payload):
        if h.opcode != INIT or len(payload) != 168:
            self.note("unexpected", opcode=h.opcode, length=len(payload), at="init")
            return
        mtype, version = struct.unpack_from("<HH", payload)
        r = payload[4:164]
        self.name = decode_name(r, self.script.mask)
        checks = {"marks": r[128] == 7 and r[129] == 2, "copy": r[130:134] == payload[:4],
                  "tail": payload[164:] == bytes(4), "header": (h.status, h.flags) == (8, 2),
                  "tos": r[134] & ~0x10 == 0xC4}
        self.own_pad = r[37:69]
        status = self.script.take("init_status", self.inits)
        self.inits += 1
        self.note("init", type=mtype, version=version, name=self.name,
                  min_delay=not (r[134] & 0x10), checks=checks, answer=status)
        if status == 0:
            s = self.script
            payload = s.init_payload
            if payload is None:
                payload = (s.pad or os.urandom(32)) + os.urandom(4)
            self.pad = payload[:32]
            self.send(INIT, payload, flags=s.v, module=s.caps,
                      channel=s.server_version | ((s.level & 0xFF) << 8))
            self.step = "init2"
        elif status == 2:
            self.send(INIT, status=2, flags=self.script.busy_seconds)
        else:
            self.send(INIT, status=status)

    def _init2(self, msg, h, payload):
        if h.opcode != INIT:
            self.note("unexpected", opcode=h.opcode, at="init2")
            return
        v = h.status
        proof = bytes([msg[5], msg[4], msg[3], msg[2]])
        expect = bytes(self.pad[(v + i) % 32] ^ self.own_pad[(v + i) % 32] for i in range(4))
        digest = None
        if len(payload) == 34 and payload[:2] == b"\x04\x20":
            digest = payload[2:].hex()
        self.note("init2", v=v, proof_ok=proof == expect and v == self.script.v,
                  secondary_id=digest, length=len(payload))
        self.step = "sync"

    def _sync(self, h, payload):
        if h.opcode != SYNC:
            self.note("unexpected", opcode=h.opcode, at="sync")
            return
        fields = self._parse_sync(payload)
        status = self.script.take("sync_status", self.syncs)
        self.syncs += 1
        self.note("sync", variant=h.status, answer=status, **fields)
        s = self.script
        low = status & 0x0F
        reply = s.sync_payload
        key = None
        if low in (1, 8):
            key = s.key or os.urandom(32)
            if reply is None:
                reply = bytes(a ^ b for a, b in zip(key, self.pad))
            key = key[:16] if low == 1 else key[:32]
        elif low == 2:
            if s.stored_key is None:
                raise RuntimeError("sync status 2 without a stored key in the script")
            key = bytes(a ^ b for a, b in zip(s.stored_key, self.pad[:16]))
        elif low == 0 and reply is None:
            host = s.hostname.encode()
            reply = struct.pack("<I", s.appliance_id) + bytes(4) + bytes([len(host)]) + host
        self.conn._send(message(SYNC, reply or b"", status=status, module=s.sync_flags), False)
        keyed = low in (0, 2) or len(reply) == 32
        if key is not None and keyed:
            self.conn.framing.rekey(key)
            self.key = key
            if low == 1:
                s.stored_key = key[:16]
        if low in (0, 1, 2, 8) and keyed:
            self.step = "operational"
            self.note("operational", key_bits=len(key) * 8 if key else 0)

    def _parse_sync(self, p):
        try:
            out = {"time": struct.unpack_from("<I", p)[0]}
            pos = 4
            n = p[pos]
            out["name"] = p[pos + 1:pos + 1 + n].decode("latin-1")
            pos += 1 + n
            out["max_sessions"] = p[pos]
            out["fixed_ok"] = p[pos + 1:pos + 3] == b"\x00\x10"
            out["ping_timeout"] = struct.unpack_from("<H", p, pos + 3)[0]
            pos += 5
            end = (pos + 31) // 32 * 32
            out["filler_ok"] = sync_filler_ok(p, pos, end)
            pos = end
            for name in ("token", "appliance_name"):
                if pos < len(p):
                    n = p[pos]
                    out[name] = p[pos + 1:pos + 1 + n].decode("utf-8", "replace")
                    pos += 1 + n
            return out
        except (IndexError, struct.error):
            return {"malformed": p.hex()}

    def _operational(self, h, payload):
        if keepalive.observe(self, h, payload):
            return
        if h.opcode == PING:
            self.note("ping", flags=h.flags, module=h.module)
            if h.flags & 1 and self.script.answer_pings:
                self.send(PING, payload, flags=0, module=h.module)
        elif h.opcode == EVENT_LOG:
            self.note("event-log", length=len(payload))
            if self.script.ack_events:
                self.send(EVENT_LOG)
        elif h.opcode == KEY:
            self.note("key-ack", module=h.module, length=len(payload))
        elif h.opcode == OPEN:
            self.opened[h.channel] = h.as_dict()
            window = struct.unpack_from("<H", payload)[0] if len(payload) >= 2 else None
            self.note("open-answer", channel=h.channel, status=h.status, flags=h.flags,
                      module=h.module, window=window)
        elif h.opcode == DATA:
            # Grown in place: a new bytes object per message would copy all
            # that came before, and a long transfer would measure this server.
            self.channels.setdefault(h.channel, bytearray()).extend(payload)
            self.note("data", channel=h.channel, module=h.module, length=len(payload))
        elif h.opcode == CLOSE:
            self.note("close", channel=h.channel, module=h.module)
        elif h.opcode == COMMAND and payload[:1] == b"\xF0" and len(payload) >= 8:
            reason, value = payload[2], struct.unpack_from("<I", payload, 4)[0]
            self.note("disconnect", module=h.module, reason=reason, value=value)
        elif h.opcode == COMMAND:
            self.note("status-message", module=h.module, type=payload[0] if payload else None)
        elif h.opcode == NOTICE:
            self.note("command-error", module=h.module, code=400 + h.status,
                      channel=h.channel)
        else:
            self.note("other", opcode=h.opcode, status=h.status, module=h.module,
                      channel=h.channel, length=len(payload))


class LinkServer:
    """A central server whose every connection runs the link's server half
    on one TLS back-end: backend "openssl" (tls option ciphers, an OpenSSL
    cipher list) or "own" (tls options of OwnTlsFraming: version, suite,
    combine, hello_version, and cert_der to send instead of the
    certificate). The certificate, its key and the options may be changed
    between connections (identity(), tls). sessions holds the LinkSession
    of every connection by id."""

    def __init__(self, listen, script, backend, cert_pem, key_pem, records=None, closed=(),
                 **tls):
        from .server import CentralServer
        self.script = script
        self.backend = backend
        self.sessions = {}
        self.tls = tls
        self.identity(cert_pem, key_pem)

        def session(conn):
            s = LinkSession(conn, self.script, self._framing)
            self.sessions[conn.id] = s
            return s

        self.server = CentralServer(listen, records=records, session=session, closed=closed)
        self.recorder = self.server.recorder

    def identity(self, cert_pem, key_pem):
        """The certificate and key of connections accepted from now on."""
        from .tls import load_identity
        self.cert_pem, self.key_pem = cert_pem, key_pem
        self._der, self._key = load_identity(cert_pem, key_pem)

    def _framing(self, conn):
        # front (central.upgrade.Front): the port-80 upgrade and black holes.
        if getattr(self, "front", None) is not None and not getattr(conn, "fronted", False):
            conn.fronted = True
            return self.front.wrap(conn, self._framing)
        from .tls import OPENSSL_CIPHERS, OpenSslFraming, OwnTlsFraming
        note = lambda event, **f: self.server.recorder.add(event, conn=conn.id, **f)
        opts = dict(self.tls)
        if self.backend == "openssl":
            return OpenSslFraming(self.cert_pem, self.key_pem,
                                  ciphers=opts.get("ciphers", OPENSSL_CIPHERS), note=note)
        cert = opts.pop("cert_der", self._der)
        return OwnTlsFraming(cert, self._key, note=note, **opts)

    def __enter__(self):
        self.server.start()
        return self

    def __exit__(self, *exc):
        self.server.stop()

    def wait_step(self, step, timeout=10.0, start=0, **match):
        """The first "link" entry of that step (from record index start)
        whose fields equal match, or None."""
        return self.recorder.wait_for(
            lambda e: e["event"] == "link" and e["step"] == step
            and all(e.get(k) == v for k, v in match.items()), timeout, start)

    def session(self, conn_id):
        return self.sessions[conn_id]

    def mark(self):
        """An index into the record, for waits that look only at what follows."""
        return len(self.recorder.entries)
