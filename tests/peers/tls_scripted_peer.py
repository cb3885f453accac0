#!/usr/bin/python3
"""A scripted TLS server for what no standard server does: the central
server's legacy TLS 1.0 finish, after which the connection continues in the
link's own record format, and a few TLS 1.2 server behaviours that standard
servers do not show on request (a version above 1.2, a 32-byte session id,
Certificate and ServerHelloDone in one record, a close_notify in the middle of
the handshake). It serves one connection and reports on stdout, one line per
step, "peer: ...".

    tls_scripted_peer.py --cert LEAF.pem --key LEAF.key [options]

Options:
    --version 0x0301|0x0303|0x0304   version of the ServerHello (default 0x0301)
    --session-id-len N                0 or 32 (default 0)
    --combine                         Certificate and ServerHelloDone in one record
    --close-notify                    a warning close_notify before the Certificate

It prints "peer: listening PORT" once it listens on 127.0.0.1 (port chosen by
the system), then serves: it checks the client's pre-master secret version,
MAC and verify data of the client's Finished, finishes the handshake, and echoes
every message the client sends: in TLS records after TLS 1.2, in the link's own
record format after TLS 1.0. It exits 0 when the client closes after a good
handshake, 1 when anything the client sent was wrong.

The legacy variant, as the client expects it: the pre-master secret starts
03 01; both directions are keyed with the server write key; the client
encrypts from the server write IV and the server from the client write IV;
every 16-byte block has each 32-bit word byte-reversed on both sides of the
AES operation; no explicit IV. The own record format then runs on the server
write key with plain AES-CBC, each direction's chain continuing from the last
block of its Finished record; its body is the message, zero bytes, and a
Fletcher-style checksum of 16-bit little-endian words.
"""

import argparse
import hashlib
import hmac
import os
import socket
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from central.codec import checksum32  # noqa: E402
from central.tls import SUITES, cbc, handshake_message, prf, record  # noqa: E402


def say(text):
    print("peer: " + text, flush=True)


class Broken(Exception):
    pass


# --- Primitives (shared with the central server's own TLS back-end) ----------
def cbc_encrypt(key, chain, data, legacy):
    return cbc(key, chain, data, True, legacy)


def cbc_decrypt(key, chain, data, legacy):
    return cbc(key, chain, data, False, legacy)


# --- The connection -----------------------------------------------------------
class Conn:
    def __init__(self, sock):
        self.sock = sock

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def read_record(self):
        hdr = self.read_exact(5)
        return hdr, self.read_exact(struct.unpack(">H", hdr[3:5])[0])

    def send(self, data):
        self.sock.sendall(data)


class Server:
    def __init__(self, args):
        self.args = args
        self.version = int(args.version, 0)
        self.wire_version = min(self.version, 0x0303)
        with open(args.key, "rb") as f:
            self.key = serialization.load_pem_private_key(f.read(), password=None)
        with open(args.cert, "rb") as f:
            self.cert_der = x509.load_pem_x509_certificate(f.read()).public_bytes(
                serialization.Encoding.DER)
        self.transcript = b""
        self.seq_in = self.seq_out = 0

    # --- records under the negotiated keys -----------------------------------
    def mac(self, key, seq, rtype, data):
        hdr = bytes([rtype]) + struct.pack(">HH", self.wire_version, len(data))
        return hmac.new(key, struct.pack(">Q", seq) + hdr + data, self.mac_hash).digest()

    def seal(self, rtype, data):
        plain = data + self.mac(self.server_mac, self.seq_out, rtype, data)
        self.seq_out += 1
        p = 16 - len(plain) % 16
        plain += bytes([p - 1]) * p
        if self.legacy:
            body, self.chain_out = cbc_encrypt(self.server_key, self.chain_out, plain, True)
        else:
            iv = os.urandom(16)
            body = iv + cbc_encrypt(self.server_key, iv, plain, False)[0]
        return record(rtype, self.wire_version, body)

    def open(self, hdr, body):
        if self.legacy:
            plain, self.chain_in = cbc_decrypt(self.server_key, self.chain_in, body, True)
        else:
            plain = cbc_decrypt(self.client_key, body[:16], body[16:], False)[0]
        p = plain[-1] + 1
        if p + self.mac_len > len(plain) or any(b != p - 1 for b in plain[-p:]):
            raise Broken("bad padding")
        data, mac = plain[:-p - self.mac_len], plain[-p - self.mac_len:-p]
        if not hmac.compare_digest(mac, self.mac(self.client_mac, self.seq_in, hdr[0], data)):
            raise Broken("bad record MAC at sequence %d" % self.seq_in)
        self.seq_in += 1
        return data

    def finished_hash(self):
        if self.version > 0x0302:
            return hashlib.sha256(self.transcript).digest()
        return hashlib.md5(self.transcript).digest() + hashlib.sha1(self.transcript).digest()

    # --- the handshake ----------------------------------------------------------
    def handshake(self, conn):
        hdr, hello = conn.read_record()
        if hdr[0] != 22 or hello[0] != 1 or hello[4:6] != b"\x03\x03":
            raise Broken("not a TLS 1.2 ClientHello")
        self.transcript += hello
        client_random = hello[6:38]
        sid_len = hello[38]
        n = struct.unpack(">H", hello[39 + sid_len:41 + sid_len])[0]
        offered = [struct.unpack(">H", hello[41 + sid_len + i:43 + sid_len + i])[0]
                   for i in range(0, n, 2)]
        suite = 0x35 if 0x35 in offered else 0x2F
        say("hello suites " + " ".join("%04X" % s for s in offered))
        key_len, self.mac_hash = SUITES[suite]
        self.mac_len = self.mac_hash().digest_size

        server_random = os.urandom(32)
        sid = os.urandom(self.args.session_id_len)
        sh = handshake_message(2, struct.pack(">H", self.version) + server_random +
                               bytes([len(sid)]) + sid + struct.pack(">HB", suite, 0))
        cert_list = len(self.cert_der).to_bytes(3, "big") + self.cert_der
        cert = handshake_message(11, len(cert_list).to_bytes(3, "big") + cert_list)
        done = handshake_message(14, b"")
        self.transcript += sh + cert + done
        out = record(22, self.wire_version, sh)
        if self.args.close_notify:
            out += record(21, self.wire_version, b"\x01\x00")
        if self.args.combine:
            out += record(22, self.wire_version, cert + done)
        else:
            out += record(22, self.wire_version, cert) + record(22, self.wire_version, done)
        conn.send(out)
        if self.args.close_notify:
            hdr, body = conn.read_record()
            if hdr[0] != 21 or body != b"\x01\x00":
                raise Broken("close_notify not answered")
            say("close_notify answered")

        hdr, cke = conn.read_record()
        if hdr[0] != 22 or cke[0] != 16:
            raise Broken("no ClientKeyExchange")
        self.transcript += cke
        pms = self.key.decrypt(cke[6:], padding.PKCS1v15())
        say("pms %02x%02x" % (pms[0], pms[1]))
        if len(pms) != 48 or pms[:2] != (b"\x03\x01" if self.version == 0x0301 else b"\x03\x03"):
            raise Broken("pre-master secret version")

        v = self.wire_version
        master = prf(v, pms, b"master secret", client_random + server_random, 48)
        kb = prf(v, master, b"key expansion", server_random + client_random,
                 2 * (self.mac_len + key_len + 16))
        m, k = self.mac_len, key_len
        self.client_mac, self.server_mac = kb[:m], kb[m:2 * m]
        self.client_key, self.server_key = kb[2 * m:2 * m + k], kb[2 * m + k:2 * m + 2 * k]
        client_iv, server_iv = kb[2 * m + 2 * k:2 * m + 2 * k + 16], kb[2 * m + 2 * k + 16:]
        self.legacy = self.version == 0x0301
        # The legacy variant: the client encrypts from the server write IV,
        # the server from the client write IV, both with the server write key.
        self.chain_in, self.chain_out = server_iv, client_iv

        hdr, ccs = conn.read_record()
        if hdr[0] != 20 or ccs != b"\x01":
            raise Broken("no ChangeCipherSpec")
        hdr, body = conn.read_record()
        self.client_finished_last = body[-16:]
        fin = self.open(hdr, body)
        expect = prf(v, master, b"client finished", self.finished_hash(), 12)
        if hdr[0] != 22 or fin[:4] != b"\x14\x00\x00\x0c" or fin[4:] != expect:
            raise Broken("client Finished")
        say("client finished ok (%s)" % ("legacy" if self.legacy else "tls1.2"))
        self.transcript += fin

        server_verify = prf(v, master, b"server finished", self.finished_hash(), 12)
        fin_rec = self.seal(22, b"\x14\x00\x00\x0c" + server_verify)
        conn.send(record(20, self.wire_version, b"\x01") + fin_rec)
        # The own format's chains: client to server continues from the last
        # block of the client's Finished, server to client from ours.
        self.own_in, self.own_out = self.client_finished_last, fin_rec[-16:]

    # --- after the handshake ------------------------------------------------------
    def serve_tls12(self, conn):
        while True:
            try:
                hdr, body = conn.read_record()
            except EOFError:
                return
            data = self.open(hdr, body)
            if hdr[0] == 21:
                say("alert %d/%d" % (data[0], data[1]))
                return
            say("record ok %d bytes" % len(data))
            conn.send(self.seal(23, data))

    def serve_own_format(self, conn):
        while True:
            try:
                hdr, body = conn.read_record()
            except EOFError:
                return
            if hdr[:3] != b"\x17\x03\x01" or len(body) % 16 or not body:
                raise Broken("own-format record header")
            plain, self.own_in = cbc_decrypt(self.server_key, self.own_in, body, False)
            n = len(body)
            if struct.unpack("<I", plain[n - 4:])[0] != checksum32(plain[:n - 4]):
                raise Broken("own-format checksum")
            opcode, _, _, _, channel, length = struct.unpack("<BBBBHH", plain[:8])
            payload = plain[8:8 + length]
            say("own-format record ok opcode %d channel %d %d bytes" % (opcode, channel, length))
            msg = struct.pack("<BBBBHH", 3, 0, 0, 0, channel, len(payload)) + payload
            size = (len(payload) + 27) // 16 * 16
            msg += b"\x00" * (size - 4 - len(msg))
            msg += struct.pack("<I", checksum32(msg))
            out, self.own_out = cbc_encrypt(self.server_key, self.own_out, msg, False)
            conn.send(record(0x17, 0x0301, out))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--version", default="0x0301")
    ap.add_argument("--session-id-len", type=int, default=0, choices=(0, 32))
    ap.add_argument("--combine", action="store_true")
    ap.add_argument("--close-notify", action="store_true")
    args = ap.parse_args()

    server = Server(args)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    say("listening %d" % listener.getsockname()[1])
    sock, _ = listener.accept()
    sock.settimeout(30)
    conn = Conn(sock)
    try:
        server.handshake(conn)
        if server.legacy:
            server.serve_own_format(conn)
        else:
            server.serve_tls12(conn)
    except (Broken, EOFError, ValueError) as e:
        say("failed: %s" % (e or type(e).__name__))
        return 1
    finally:
        sock.close()
    say("closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
