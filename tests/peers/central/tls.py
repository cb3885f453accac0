"""The central server's two TLS back-ends, as framings of a connection.

OpenSslFraming runs Python's ssl module (OpenSSL) on memory buffers: plain
TLS 1.2 with the RSA suites the appliance offers, an independent reference,
but unable to change keys in the middle of a session. OwnTlsFraming is a
small TLS server of its own on python3-cryptography for everything OpenSSL
will not do: the legacy TLS 1.0 finish and the hand-over to the link's own
record format, new keys in the middle of a TLS 1.2 session, the "FAIL"
pseudo certificate, and records that are broken on purpose."""

import hashlib
import hmac
import os
import ssl
import struct

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .codec import HEADER_SIZE, StreamRefused
from .server import Framing, OwnRecordFraming

OPENSSL_CIPHERS = "AES128-SHA:AES256-SHA:AES128-SHA256:AES256-SHA256:@SECLEVEL=0"

# suite: (key length, MAC hash)
SUITES = {0x2F: (16, hashlib.sha1), 0x35: (32, hashlib.sha1),
          0x3C: (16, hashlib.sha256), 0x3D: (32, hashlib.sha256)}
LEGACY_SUITES = (0x2F, 0x35)
RENEGOTIATION_INFO = 0xFF01
# The pseudo certificate of a server that has none to suit: a list of one
# entry that starts with these bytes and is 8 to 49 bytes long.
FAIL_CERTIFICATE = b"FAIL" + bytes(4)


def split_messages(data):
    """Cuts link messages out of decrypted bytes (a message's length is in
    its header). Returns (messages, rest)."""
    out = []
    while len(data) >= HEADER_SIZE:
        n = HEADER_SIZE + struct.unpack_from("<H", data, 6)[0]
        if len(data) < n:
            break
        out.append(bytes(data[:n]))
        data = data[n:]
    return out, data


# --- primitives -------------------------------------------------------------------
def p_hash(h, secret, seed, n):
    out, a = b"", seed
    while len(out) < n:
        a = hmac.new(secret, a, h).digest()
        out += hmac.new(secret, a + seed, h).digest()
    return out[:n]


def prf(version, secret, label, seed, n):
    """RFC 5246 PRF above TLS 1.1, the MD5-xor-SHA-1 one of RFC 2246 below."""
    if version > 0x0302:
        return p_hash(hashlib.sha256, secret, label + seed, n)
    half = (len(secret) + 1) // 2
    a = p_hash(hashlib.md5, secret[:half], label + seed, n)
    b = p_hash(hashlib.sha1, secret[len(secret) - half:], label + seed, n)
    return bytes(x ^ y for x, y in zip(a, b))


def _swap_words(block):
    return b"".join(block[i:i + 4][::-1] for i in range(0, 16, 4))


def _xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def cbc(key, chain, data, encrypt, legacy=False):
    """AES-CBC over whole blocks from chain; returns (output, new chain). The
    legacy form byte-reverses every 32-bit word on both sides of the block
    operation."""
    aes = Cipher(algorithms.AES(key), modes.ECB())
    out = bytearray()
    for i in range(0, len(data) - len(data) % 16, 16):
        block = data[i:i + 16]
        if encrypt:
            x = _xor(block, chain)
            op = aes.encryptor()
            x = _swap_words(op.update(_swap_words(x))) if legacy else op.update(x)
            out += x
            chain = x
        else:
            op = aes.decryptor()
            x = _swap_words(op.update(_swap_words(block))) if legacy else op.update(block)
            out += _xor(x, chain)
            chain = block
    return bytes(out), chain


def record(rtype, version, body):
    return bytes([rtype]) + struct.pack(">HH", version, len(body)) + body


def handshake_message(mtype, body):
    return bytes([mtype]) + len(body).to_bytes(3, "big") + body


def load_identity(cert_pem, key_pem):
    """(certificate DER, private key) from PEM files."""
    with open(cert_pem, "rb") as f:
        der = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
    with open(key_pem, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return der, key


# --- OpenSSL ----------------------------------------------------------------------
class OpenSslFraming(Framing):
    """TLS 1.2 through the ssl module. note(event, **fields) records what the
    handshake settled."""

    name = "openssl"

    def __init__(self, cert_pem, key_pem, ciphers=OPENSSL_CIPHERS, note=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(ciphers)
        ctx.options |= ssl.OP_NO_TICKET
        ctx.load_cert_chain(cert_pem, key_pem)
        self._in, self._out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self._tls = ctx.wrap_bio(self._in, self._out, server_side=True)
        self._done = False
        self._plain = b""
        self._note = note or (lambda *a, **k: None)

    @property
    def established(self):
        return self._done

    def receive(self, data):
        self._in.write(data)
        frames = []
        try:
            if not self._done:
                try:
                    self._tls.do_handshake()
                except ssl.SSLWantReadError:
                    return frames
                self._done = True
                self._note("tls", backend=self.name, version=self._tls.version(),
                           cipher=self._tls.cipher()[0])
            while True:
                try:
                    chunk = self._tls.read(65536)
                except ssl.SSLWantReadError:
                    break
                if not chunk:
                    raise StreamRefused("close_notify", self._frames())
                self._plain += chunk
        except ssl.SSLZeroReturnError:
            raise StreamRefused("close_notify", self._frames()) from None
        except ssl.SSLError as e:
            raise StreamRefused("TLS: %s" % (e.reason or e), self._frames()) from None
        return self._frames()

    def _frames(self):
        msgs, self._plain = split_messages(self._plain)
        return [(None, m, False) for m in msgs]

    def pending_output(self):
        return self._out.read()

    def send(self, msg, shortcut=False):
        if shortcut:
            raise ValueError("the short-cut form belongs to the own record format")
        self._tls.write(msg)
        data = self._out.read()
        return data, data[:5]


# --- the own TLS server ------------------------------------------------------------
class OwnTlsFraming(Framing):
    """A TLS server written here. version 0x0303 or 0x0301 (the legacy
    variant, after which the own record format takes over); suite None takes
    the first offered one this server knows (for 0x0301 only 0x2F and 0x35);
    cert_der b"FAIL..." sends the pseudo certificate; combine puts
    Certificate and ServerHelloDone in one record; hello_version overrides
    the ServerHello's version field (0x0302 to see a client give up).
    note(event, **fields) records what the handshake settled."""

    name = "own"

    def __init__(self, cert_der, key, version=0x0303, suite=None, combine=False,
                 hello_version=None, note=None):
        self.cert_der, self.key = cert_der, key
        self.version = version
        self.hello_version = hello_version or version
        self.wanted_suite = suite
        self.combine = combine
        self._note = note or (lambda *a, **k: None)
        self._buf = bytearray()
        self._hs = bytearray()          # handshake bytes not yet a whole message
        self._out = bytearray()
        self._state = "hello"
        self._transcript = b""
        self._plain = b""
        self.own = None                 # the own record format after the legacy finish
        self.seq_in = self.seq_out = 0

    @property
    def established(self):
        return self._state == "open"

    @property
    def legacy(self):
        return self.version == 0x0301

    # --- records under the session keys ------------------------------------------
    def _mac(self, key, seq, rtype, data):
        hdr = bytes([rtype]) + struct.pack(">HH", self.version, len(data))
        return hmac.new(key, struct.pack(">Q", seq) + hdr + data, self.mac_hash).digest()

    def seal(self, rtype, data, mac_fault=False):
        """One protected record as the client expects it; mac_fault flips a
        MAC bit (a record the client must refuse)."""
        mac = bytearray(self._mac(self.server_mac, self.seq_out, rtype, data))
        if mac_fault:
            mac[0] ^= 1
        self.seq_out += 1
        plain = data + bytes(mac)
        p = 16 - len(plain) % 16
        plain += bytes([p - 1]) * p
        if self.legacy:
            body, self.chain_out = cbc(self.write_key_out, self.chain_out, plain, True, True)
        else:
            iv = os.urandom(16)
            body = iv + cbc(self.write_key_out, iv, plain, True)[0]
        return record(rtype, self.version, body)

    def _open(self, hdr, body):
        if self.legacy:
            plain, self.chain_in = cbc(self.write_key_in, self.chain_in, body, False, True)
        else:
            if len(body) < 32 or len(body) % 16:
                raise StreamRefused("record body of %d bytes" % len(body))
            plain = cbc(self.write_key_in, body[:16], body[16:], False)[0]
        p = plain[-1] + 1
        if p + self.mac_len > len(plain):
            raise StreamRefused("bad padding")
        data, mac = plain[:-p - self.mac_len], plain[-p - self.mac_len:-p]
        if not hmac.compare_digest(mac, self._mac(self.client_mac, self.seq_in, hdr[0], data)):
            raise StreamRefused("bad record MAC at sequence %d" % self.seq_in)
        self.seq_in += 1
        return data

    def rekey(self, key):
        """The server's session key replaces the AES key of both directions;
        MAC keys, sequence numbers and chains run on."""
        if self.own:
            self.own.rekey(key)
        else:
            self.write_key_in = self.write_key_out = bytes(key)
        self._note("rekey", bits=len(key) * 8)

    # --- the handshake --------------------------------------------------------
    def _finished_hash(self):
        if self.version > 0x0302:
            return hashlib.sha256(self._transcript).digest()
        return hashlib.md5(self._transcript).digest() + hashlib.sha1(self._transcript).digest()

    def _client_hello(self, hello):
        if hello[4:6] != b"\x03\x03":
            raise StreamRefused("ClientHello version %s" % hello[4:6].hex())
        self.client_random = hello[6:38]
        sid = hello[38]
        pos = 39 + sid
        n = struct.unpack_from(">H", hello, pos)[0]
        offered = list(struct.unpack_from(">%dH" % (n // 2), hello, pos + 2))
        pos += 2 + n
        pos += 1 + hello[pos]
        extensions = []
        if pos + 2 <= len(hello):
            end = pos + 2 + struct.unpack_from(">H", hello, pos)[0]
            pos += 2
            while pos + 4 <= end:
                etype, elen = struct.unpack_from(">HH", hello, pos)
                extensions.append(etype)
                pos += 4 + elen
        allowed = LEGACY_SUITES if self.legacy else tuple(SUITES)
        if self.wanted_suite is not None:
            suite = self.wanted_suite
        else:
            suite = next((s for s in offered if s in allowed), None)
        if suite is None or suite not in SUITES:
            raise StreamRefused("no common suite in %s" % offered)
        self.suite = suite
        self._note("client-hello", suites=["%04X" % s for s in offered],
                   extensions=["%04X" % e for e in extensions], suite="%04X" % suite,
                   version="%04X" % self.version)
        key_len, self.mac_hash = SUITES[suite]
        self.key_len, self.mac_len = key_len, self.mac_hash().digest_size
        self.server_random = os.urandom(32)
        body = struct.pack(">H", self.hello_version) + self.server_random + b"\x00"
        body += struct.pack(">HB", suite, 0)
        # A client that asks for the secure-renegotiation signal (OpenSSL
        # does) gets it; the appliance never asks.
        if RENEGOTIATION_INFO in extensions or 0x00FF in offered:
            body += struct.pack(">HHHB", 5, RENEGOTIATION_INFO, 1, 0)
        sh = handshake_message(2, body)
        entry = self.cert_der
        cert_list = len(entry).to_bytes(3, "big") + entry
        cert = handshake_message(11, len(cert_list).to_bytes(3, "big") + cert_list)
        done = handshake_message(14, b"")
        self._transcript += sh + cert + done
        v = self.version
        self._out += record(22, v, sh)
        if self.combine:
            self._out += record(22, v, cert + done)
        else:
            self._out += record(22, v, cert) + record(22, v, done)
        self._state = "key-exchange"

    def _key_exchange(self, cke):
        enc = cke[4:]
        size = self.key.key_size // 8
        if len(enc) == size + 2:
            enc = enc[2:]
        try:
            pms = self.key.decrypt(enc, padding.PKCS1v15())
        except ValueError:
            raise StreamRefused("ClientKeyExchange does not decrypt") from None
        self._note("pre-master", version=pms[:2].hex(), length=len(pms))
        # The legacy client writes the negotiated version, 03 01, where TLS
        # wants the version it offered.
        if len(pms) != 48 or pms[:2] != struct.pack(">H", self.version):
            raise StreamRefused("pre-master secret version %s" % pms[:2].hex())
        v = self.version
        self.master = prf(v, pms, b"master secret", self.client_random + self.server_random, 48)
        m, k = self.mac_len, self.key_len
        kb = prf(v, self.master, b"key expansion", self.server_random + self.client_random,
                 2 * (m + k + 16))
        self.client_mac, self.server_mac = kb[:m], kb[m:2 * m]
        client_key, server_key = kb[2 * m:2 * m + k], kb[2 * m + k:2 * m + 2 * k]
        client_iv, server_iv = kb[2 * m + 2 * k:2 * m + 2 * k + 16], kb[2 * m + 2 * k + 16:]
        if self.legacy:
            # Both directions on the server write key; the client's chain
            # starts at the server write IV, ours at the client write IV.
            self.write_key_in = self.write_key_out = server_key
            self.chain_in, self.chain_out = server_iv, client_iv
        else:
            self.write_key_in, self.write_key_out = client_key, server_key
        self._transcript += cke
        self._state = "change-cipher"

    def _client_finished(self, hdr, body):
        last = body[-16:]
        fin = self._open(hdr, body)
        expect = prf(self.version, self.master, b"client finished", self._finished_hash(), 12)
        if fin[:4] != b"\x14\x00\x00\x0c" or not hmac.compare_digest(fin[4:], expect):
            raise StreamRefused("client Finished does not verify")
        self._transcript += fin
        verify = prf(self.version, self.master, b"server finished", self._finished_hash(), 12)
        self._out += record(20, self.version, b"\x01")
        fin_rec = self.seal(22, b"\x14\x00\x00\x0c" + verify)
        self._out += fin_rec
        if self.legacy:
            # Each direction's chain runs on from its Finished record.
            self.own = OwnRecordFraming(self.write_key_in, last, fin_rec[-16:])
        self._state = "open"
        self._note("tls", backend=self.name, version="TLSv1.2" if not self.legacy else "TLSv1",
                   suite="%04X" % self.suite, framing="own" if self.legacy else "tls")

    def _handshake_record(self, hdr, body):
        if self._state == "change-cipher":
            if hdr[0] != 20 or body != b"\x01":
                raise StreamRefused("expected ChangeCipherSpec")
            self._state = "finished"
            return
        if self._state == "finished":
            if hdr[0] != 22:
                raise StreamRefused("expected Finished")
            self._client_finished(hdr, body)
            return
        if hdr[0] == 21:
            raise StreamRefused("alert %s during the handshake" % body.hex())
        if hdr[0] != 22:
            raise StreamRefused("record type %d during the handshake" % hdr[0])
        self._hs += body
        while len(self._hs) >= 4:
            n = int.from_bytes(self._hs[1:4], "big")
            if len(self._hs) < 4 + n:
                break
            msg = bytes(self._hs[:4 + n])
            del self._hs[:4 + n]
            if self._state == "hello" and msg[0] == 1:
                self._transcript += msg
                self._client_hello(msg)
            elif self._state == "key-exchange" and msg[0] == 16:
                self._key_exchange(msg)
            else:
                raise StreamRefused("handshake message %d in state %s" % (msg[0], self._state))

    def receive(self, data):
        if self.own:
            return self.own.receive(data)
        self._buf += data
        frames = []
        try:
            while len(self._buf) >= 5:
                n = struct.unpack_from(">H", self._buf, 3)[0]
                if len(self._buf) < 5 + n:
                    break
                hdr, body = bytes(self._buf[:5]), bytes(self._buf[5:5 + n])
                del self._buf[:5 + n]
                if self._state != "open":
                    self._handshake_record(hdr, body)
                    if self.own:
                        rest, self._buf = bytes(self._buf), bytearray()
                        return frames + self.own.receive(rest)
                    continue
                if hdr[0] != 23:
                    plain = self._open(hdr, body) if hdr[0] == 21 else b""
                    raise StreamRefused("record type %d after the handshake %s"
                                        % (hdr[0], plain.hex()))
                msgs, self._plain = split_messages(self._plain + self._open(hdr, body))
                frames += [(hdr, m, False) for m in msgs]
        except StreamRefused as e:
            raise StreamRefused(str(e), frames + e.items) from None
        return frames

    def pending_output(self):
        out, self._out = bytes(self._out), bytearray()
        return out

    def send(self, msg, shortcut=False):
        if self.own:
            return self.own.send(msg, shortcut)
        if self._state != "open":
            raise ConnectionError("TLS handshake not finished")
        if shortcut:
            raise ValueError("the short-cut form belongs to the own record format")
        rec = self.seal(23, msg)
        return rec, rec[:5]

    def broken_record(self, kind, msg):
        """A record the client must refuse: "mac" (one MAC bit wrong, TLS
        1.2), "version" (the message's record with 03 02 in its header),
        "oversize" (a body of 4168 bytes)."""
        if kind == "mac":
            return self.seal(23, msg, mac_fault=True)
        rec, _ = self.send(msg)
        if kind == "version":
            return rec[:1] + b"\x03\x02" + rec[3:]
        if kind == "oversize":
            return rec[:1] + bytes(rec[1:3]) + struct.pack(">H", 4168) + bytes(4168)
        raise ValueError(kind)
