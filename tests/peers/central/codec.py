"""The link's own record format as the central server speaks it: the 8-byte
message header, the checksum, one direction's AES-CBC chain that seals and
opens records, and a splitter that cuts whole records out of a TCP stream.

Written from the description of the wire alone; it shares nothing with the
appliance's code, so the two can check each other."""

import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER_SIZE = 8          # message header in front of every link message
RECORD_HEADER_SIZE = 5   # type, version (2 bytes), body length big-endian
BLOCK = 16
RECORD_TYPE = 0x17
RECORD_VERSION = (3, 1)  # what the own format writes; 03 03 is accepted too
BODY_MAX = 4167          # the longest body the appliance reads
WIRE_BODY_MAX = 0xFFFF   # the longest body a record header can name
SHORTCUT_BIT = 0x8000

_HEADER = struct.Struct("<BBBBHH")


class StreamRefused(ValueError):
    """A stream that must end: reason, and the items (records, or messages of
    a framing) that arrived whole in front of the refused bytes."""

    def __init__(self, reason, items=()):
        super().__init__(reason)
        self.items = list(items)


class MessageHeader:
    """The decoded message header: opcode, status, flags, module index,
    channel and payload length."""

    __slots__ = ("opcode", "status", "flags", "module", "channel", "length")

    def __init__(self, opcode=0, status=0, flags=0, module=0, channel=0, length=0):
        self.opcode, self.status, self.flags = opcode, status, flags
        self.module, self.channel, self.length = module, channel, length

    @classmethod
    def parse(cls, message):
        if len(message) < HEADER_SIZE:
            raise ValueError("message shorter than its header")
        return cls(*_HEADER.unpack_from(message))

    def pack(self):
        return _HEADER.pack(self.opcode, self.status, self.flags, self.module,
                            self.channel, self.length)

    def as_dict(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __repr__(self):
        return "MessageHeader(%s)" % ", ".join("%s=%d" % kv for kv in self.as_dict().items())


def message(opcode, payload=b"", status=0, flags=0, module=0, channel=0):
    """A whole message, header and payload, with the payload length filled in."""
    return MessageHeader(opcode, status, flags, module, channel, len(payload)).pack() + payload


def checksum32(data):
    """The record checksum: two 16-bit running sums over the little-endian
    words of data (an odd last byte does not count), folded back into 16 bits
    after every 255 words and once more at the end."""
    if len(data) < 2:
        return 0xFFFFFFFF
    s1 = s2 = 0xFFFF
    words = struct.unpack_from("<%dH" % (len(data) // 2), data)
    for start in range(0, len(words), 255):
        for w in words[start:start + 255]:
            s1 += w
            s2 += s1
        s1 = (s1 & 0xFFFF) + (s1 >> 16)
        s2 = (s2 & 0xFFFF) + (s2 >> 16)
    s1 = (s1 & 0xFFFF) + (s1 >> 16)
    s2 = (s2 & 0xFFFF) + (s2 >> 16)
    return (s2 << 16) | s1


def body_length(payload_length):
    """Body size of a sealed record: the smallest multiple of 16 that holds
    the message and the 4-byte checksum."""
    return (payload_length + 27) // 16 * 16


def check_record_header(header, max_body=BODY_MAX):
    """The checks a receiver makes once the 5-byte record header is in:
    version bytes 03 01 or 03 03 and a body within the bound. Returns the
    body length; raises ValueError on refusal."""
    if header[1] != 3 or header[2] not in (1, 3):
        raise ValueError("bad record version %02x %02x" % (header[1], header[2]))
    n = (header[3] << 8) | header[4]
    if n > max_body:
        raise ValueError("oversized record body %d" % n)
    return n


class PxpCodec:
    """One direction of the own record format: the AES key and the running
    CBC chaining value. seal() makes records for the appliance to read,
    open() reads the appliance's records. max_body is the receiver's bound:
    4167 for records towards the appliance; pass WIRE_BODY_MAX to open what
    the appliance sends (its heartbeats may be longer) or to make oversized
    records on purpose."""

    def __init__(self, key, iv, max_body=BODY_MAX):
        if len(key) not in (16, 32):
            raise ValueError("key must be 16 or 32 bytes")
        if len(iv) != BLOCK:
            raise ValueError("chaining value must be 16 bytes")
        self.key = bytes(key)
        self.iv = bytes(iv)
        self.max_body = max_body
        self._aes = Cipher(algorithms.AES(self.key), modes.ECB())

    def rekey(self, key):
        """A new key; the chain runs on, as it does on the link."""
        if len(key) not in (16, 32):
            raise ValueError("key must be 16 or 32 bytes")
        self.key = bytes(key)
        self._aes = Cipher(algorithms.AES(self.key), modes.ECB())

    # --- blocks ---------------------------------------------------------------
    def _encrypt_block(self, block, chain):
        e = self._aes.encryptor()
        return e.update(bytes(a ^ b for a, b in zip(block, chain))) + e.finalize()

    def _decrypt_block(self, block, chain):
        d = self._aes.decryptor()
        plain = d.update(block) + d.finalize()
        return bytes(a ^ b for a, b in zip(plain, chain))

    def _cbc_encrypt(self, plain, chain):
        e = Cipher(algorithms.AES(self.key), modes.CBC(chain)).encryptor()
        out = e.update(plain) + e.finalize()
        return out, out[-BLOCK:]

    def _cbc_decrypt(self, cipher, chain):
        if not cipher:
            return b"", chain
        d = Cipher(algorithms.AES(self.key), modes.CBC(chain)).decryptor()
        return d.update(cipher) + d.finalize(), cipher[-BLOCK:]

    # --- records ---------------------------------------------------------------
    def _with_length(self, msg, length_field):
        if len(msg) < HEADER_SIZE:
            raise ValueError("message shorter than its header")
        if len(msg) - HEADER_SIZE > 0x7FFF:
            raise ValueError("payload too long for the length field")
        field = len(msg) - HEADER_SIZE if length_field is None else length_field
        return bytearray(msg[:6]) + struct.pack("<H", field) + msg[HEADER_SIZE:]

    def _record(self, body):
        return bytes([RECORD_TYPE, *RECORD_VERSION]) + struct.pack(">H", len(body)) + body

    def seal(self, msg, length_field=None):
        """The record of one message (header and payload). The header's
        length field is written from the message's length unless
        length_field is given. Raises ValueError when the body would pass
        max_body; the chain then stays where it was."""
        plain = self._with_length(msg, length_field)
        n = body_length(len(plain) - HEADER_SIZE)
        if n > self.max_body:
            raise ValueError("record body %d passes the bound %d" % (n, self.max_body))
        plain += bytes(n - 4 - len(plain))
        plain += struct.pack("<I", checksum32(plain))
        body, self.iv = self._cbc_encrypt(bytes(plain), self.iv)
        return self._record(body)

    def seal_shortcut(self, msg, length_field=None):
        """The short-cut form that only the server sends: bit 15 of the
        length field set, only the first and the last block encrypted (the
        last chained to the first), the blocks between plain, no checksum.
        The body is the message padded with zeros to whole blocks."""
        plain = self._with_length(msg, length_field)
        plain[6:8] = struct.pack("<H", struct.unpack_from("<H", plain, 6)[0] | SHORTCUT_BIT)
        n = (len(plain) + BLOCK - 1) // BLOCK * BLOCK
        if n > self.max_body:
            raise ValueError("record body %d passes the bound %d" % (n, self.max_body))
        plain += bytes(n - len(plain))
        first = self._encrypt_block(plain[:BLOCK], self.iv)
        chain = first
        body = first
        if n > BLOCK:
            last = self._encrypt_block(plain[n - BLOCK:], first)
            chain = last
            body = first + bytes(plain[BLOCK:n - BLOCK]) + last
        self.iv = chain
        return self._record(body)

    def open(self, record):
        """The message (header and payload) of one whole record; the short-cut
        form has bit 15 cleared in the returned header. Raises ValueError on
        every refusal the appliance makes: bad version, body past max_body,
        wrong type, body not whole blocks, checksum mismatch, a length field
        longer than the body allows. A refused record leaves the chain as it
        was."""
        if len(record) < RECORD_HEADER_SIZE:
            raise ValueError("record shorter than its header")
        n = check_record_header(record, self.max_body)
        if len(record) != RECORD_HEADER_SIZE + n:
            raise ValueError("record of %d bytes, its header says %d"
                             % (len(record), RECORD_HEADER_SIZE + n))
        if record[0] != RECORD_TYPE:
            raise ValueError("record type 0x%02x" % record[0])
        if n < BLOCK or n % BLOCK:
            raise ValueError("body of %d bytes is not whole blocks" % n)
        body = bytes(record[RECORD_HEADER_SIZE:])
        first = self._decrypt_block(body[:BLOCK], self.iv)
        length = struct.unpack_from("<H", first, 6)[0]
        if length & SHORTCUT_BIT:
            length &= ~SHORTCUT_BIT
            plain = bytearray(first)
            chain = body[:BLOCK]
            if n > BLOCK:
                plain += body[BLOCK:n - BLOCK]
                plain += self._decrypt_block(body[n - BLOCK:], chain)
                chain = body[n - BLOCK:]
            plain[6:8] = struct.pack("<H", length)
        else:
            rest, chain = self._cbc_decrypt(body[BLOCK:], body[:BLOCK])
            plain = bytearray(first + rest)
            if checksum32(plain[:n - 4]) != struct.unpack_from("<I", plain, n - 4)[0]:
                raise ValueError("checksum mismatch")
        if length > n - HEADER_SIZE:
            raise ValueError("message length %d does not fit a body of %d" % (length, n))
        self.iv = chain
        return bytes(plain[:HEADER_SIZE + length])


class RecordSplitter:
    """Cuts whole records (5-byte header and body) out of a byte stream that
    arrives in arbitrary pieces. feed() returns the records completed by the
    new bytes; the bytes of an incomplete record wait for the next feed. A
    refused record header raises StreamRefused, whose items are the records
    completed in front of it; the stream is then dead."""

    def __init__(self, max_body=BODY_MAX):
        self.max_body = max_body
        self._buf = bytearray()
        self._refused = None

    def feed(self, data):
        if self._refused:
            raise StreamRefused(self._refused)
        self._buf += data
        records = []
        while len(self._buf) >= RECORD_HEADER_SIZE:
            try:
                n = check_record_header(self._buf, self.max_body)
            except ValueError as e:
                self._refused = str(e)
                raise StreamRefused(self._refused, records) from None
            if len(self._buf) < RECORD_HEADER_SIZE + n:
                break
            records.append(bytes(self._buf[:RECORD_HEADER_SIZE + n]))
            del self._buf[:RECORD_HEADER_SIZE + n]
        return records

    @property
    def pending(self):
        """Bytes of a record not yet complete."""
        return len(self._buf)
