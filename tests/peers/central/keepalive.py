"""The server's side of the keep-alive services of the link: heartbeats and
slave connects parsed and recorded, command responses collected, event-log
batches decoded (and acknowledged unless the script says not to), and the
commands and notices a test sends: file reads and writes in chunks, control
texts, status requests and the domain notice that approves the appliance.

LinkSession hands every operational message to observe() first; what it
returns True for is recorded here as "link" entries with these steps:
  heartbeat       module, level, seq, type, version, revision, tags [[tag, text or hex]]
  slave-connect   module, flags, type, version, max_sessions, name, token, appliance_name
  response        module, flags, data (hex); an empty one is the end of a response
  event-log       length, records [[code, text, source]]
"""

import struct

COMMAND, RESPONSE, NOTICE, SLAVE_CONNECT, EVENT_LOG = 8, 9, 10, 12, 20


def _text(b):
    return b.decode("latin-1")


def parse_heartbeat(p):
    """The fixed part and the tagged fields of a heartbeat payload. Texts
    come as strings, the feature mask as an int, service entries as lists
    of field strings, accounts as [id, flag, first, second]."""
    out = {"level": p[1], "seq": p[2] | p[3] << 8 | p[4] << 16,
           "type": struct.unpack_from("<H", p, 5)[0], "version": struct.unpack_from("<H", p, 7)[0],
           "revision": struct.unpack_from("<H", p, 9)[0], "tags": []}
    pos = 11
    try:
        while pos < len(p):
            tag = p[pos]
            if tag == 0:
                n = struct.unpack_from("<H", p, pos + 1)[0]
                out["tags"].append([0, _text(p[pos + 3:pos + 3 + n])])
                pos += 3 + n
                out["complete"] = pos == len(p)
                break
            if tag == 9:
                out["tags"].append([9, struct.unpack_from("<I", p, pos + 2)[0]])
                pos += 6
            elif tag == 11:
                fields, q = [], pos + 1
                count = 9 if out["level"] > 4 else 6
                for _ in range(count):
                    n = p[q]
                    fields.append(_text(p[q + 1:q + 1 + n]))
                    q += 1 + n
                out["tags"].append([11, fields])
                pos = q
            elif tag == 1:
                sid = p[pos + 1]
                n1 = p[pos + 2]
                first = _text(p[pos + 3:pos + 3 + n1])
                n2 = p[pos + 3 + n1]
                second = _text(p[pos + 4 + n1:pos + 4 + n1 + n2])
                out["tags"].append([1, [sid & 0x7F, sid >> 7, first, second]])
                pos += 4 + n1 + n2
            else:
                n = p[pos + 1]
                out["tags"].append([tag, _text(p[pos + 2:pos + 2 + n])])
                pos += 2 + n
    except (IndexError, struct.error):
        out["malformed"] = True
    return out


def parse_slave_connect(h, p):
    out = {"module": h.module, "flags": h.flags}
    try:
        out["type"], out["version"], out["max_sessions"] = struct.unpack_from("<HHB", p)
        end = p.index(0, 5)
        out["name"] = _text(p[5:end])
        pos = end + 1
        for name in ("token", "appliance_name"):
            if pos < len(p):
                n = p[pos]
                out[name] = _text(p[pos + 1:pos + 1 + n])
                pos += 1 + n
    except (ValueError, struct.error, IndexError):
        out["malformed"] = p.hex()
    return out


def parse_event_records(p):
    """[[code, text, source], ...] of a batch payload after its 8-byte head."""
    records, pos = [], 8
    while pos + 9 <= len(p):
        code, t, s = struct.unpack_from("<HHB", p, pos + 4)
        records.append([code, _text(p[pos + 9:pos + 9 + t]), _text(p[pos + 9 + t:pos + 9 + t + s])])
        pos += 9 + t + s
    return records, pos == len(p) and p[:4] == b"\x01\x00\x00\x00"


def observe(session, h, payload):
    """Records (and answers) the keep-alive messages; False for the rest."""
    script = session.script
    if h.opcode == COMMAND and payload[:1] == b"\x01":
        session.note("heartbeat", module=h.module, **parse_heartbeat(payload))
        return True
    if h.opcode == RESPONSE:
        session.note("response", module=h.module, flags=h.flags, data=payload.hex())
        return True
    if h.opcode == SLAVE_CONNECT:
        status = getattr(script, "slave_status", 0)
        session.note("slave-connect", answer=status, **parse_slave_connect(h, payload))
        if status is not None:
            session.send(SLAVE_CONNECT, status=status, module=h.module)
        return True
    if h.opcode == EVENT_LOG:
        records, ok = parse_event_records(payload)
        session.note("event-log", length=len(payload), flags=h.flags, module=h.module,
                     records=records, well_formed=ok)
        if script.ack_events:
            session.send(EVENT_LOG)
        return True
    return False


# --- what the server sends ---------------------------------------------------------

def command_chunks(kind, name, sub=0, data=b"", chunk=4000, cid=1):
    """The payloads of one command: the first chunk with the body (and as
    much data as fits), then the data in pieces of chunk bytes; the last one
    has bit 1 of the flags."""
    n = len(name) + 1
    body = bytes([kind, sub]) + struct.pack(">H", n) + name.encode("latin-1") + b"\x00"
    pieces = [body + data[:chunk]]
    rest = data[chunk:]
    while rest:
        pieces.append(rest[:chunk])
        rest = rest[chunk:]
    out = []
    for i, piece in enumerate(pieces):
        flags = (1 if i == 0 else 0) | (2 if i == len(pieces) - 1 else 0)
        head = bytes([flags]) + (bytes(4) if flags & 1 else b"") + struct.pack("<I", cid) + b"\x00"
        out.append(head + piece)
    return out


def send_command(session, module, payloads):
    for p in payloads:
        session.send(COMMAND, p, module=module)


def status_request(session, module=0, feature=None):
    session.send(NOTICE, bytes([4]) + (bytes([feature]) if feature is not None else b""),
                 module=module)


def domain_notice(session, state=9, token=b"plant", module=0, feature=0):
    """Notice 5/3: the state code (9 approved), the token with its zero, for
    the master module no logo (0) and the 2-byte reserved field, then the
    feature byte."""
    t = token + b"\x00"
    p = bytes([5, 3, state]) + struct.pack("<H", len(t)) + t
    if module == 0:
        p += b"\x00" + b"\x00\x00"
    session.send(NOTICE, p + bytes([feature]), module=module)


def carrow_event(session, module, mode, text=b""):
    """Event notice 6/3 of a module: the mode and protocol byte, the text's
    length (big-endian) and the text (the Carrow master's address)."""
    session.send(NOTICE, bytes([6, 3, mode]) + struct.pack(">H", len(text)) + text, module=module)


class Commands:
    """Runs commands on one session and collects what the appliance answers:
    run() returns {"data": bytes, "end": flags or None, "error": code or
    None} once the end message or a command error has come (or the
    time-out passed)."""

    def __init__(self, server, session):
        self.server, self.session = server, session
        self.next_id = 100

    def run(self, module, payloads, timeout=15.0):
        mark = self.server.mark()
        send_command(self.session, module, payloads)
        return self.collect(module, mark, timeout)

    def collect(self, module, mark, timeout=15.0):
        conn = self.session.conn.id
        done = self.server.recorder.wait_for(
            lambda e: e["event"] == "link" and e.get("conn") == conn and e.get("module") == module
            and ((e["step"] == "response" and e["data"] == "") or e["step"] == "command-error"),
            timeout, mark)
        data = b"".join(bytes.fromhex(e["data"]) for e in self.server.recorder.entries[mark:]
                        if e["event"] == "link" and e.get("conn") == conn
                        and e["step"] == "response" and e.get("module") == module)
        pieces = [len(bytes.fromhex(e["data"])) for e in self.server.recorder.entries[mark:]
                  if e["event"] == "link" and e.get("conn") == conn and e["step"] == "response"
                  and e.get("module") == module and e["data"]]
        out = {"data": data, "pieces": pieces, "end": None, "error": None}
        if done is not None and done["step"] == "response":
            out["end"] = done["flags"]
        elif done is not None:
            out["error"] = done["code"]
        return out

    def _id(self):
        self.next_id += 1
        return self.next_id

    def read(self, name, module=0, sub=0, timeout=15.0):
        return self.run(module, command_chunks(1, name, sub, cid=self._id()), timeout)

    def write(self, name, data, module=0, sub=0, chunk=4000, timeout=15.0):
        return self.run(module, command_chunks(2, name, sub, data, chunk, cid=self._id()), timeout)

    def control(self, text, module=0, sub=0, timeout=15.0):
        return self.run(module, command_chunks(3, text, sub, cid=self._id()), timeout)
