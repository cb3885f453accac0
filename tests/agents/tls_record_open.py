#!/usr/bin/python3
"""Opens one TLS 1.2 CBC record (AES, HMAC-SHA1 or HMAC-SHA256) the way any
TLS peer would, with python3-cryptography and hmac only, and prints its
plaintext in hex. Exit status 1 when the padding or the MAC is wrong.

Arguments: AES key (hex), MAC key (hex), "sha1" or "sha256", sequence
number, record (hex).
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def main():
    key, mac_key, digest, seq, record = sys.argv[1:6]
    key, mac_key, record = bytes.fromhex(key), bytes.fromhex(mac_key), bytes.fromhex(record)
    kind, version, length = struct.unpack(">BHH", record[:5])
    body = record[5:]
    if kind != 23 or version != 0x0303 or length != len(body) or len(body) % 16 != 0:
        print("bad record header", file=sys.stderr)
        return 1
    decryptor = Cipher(algorithms.AES(key), modes.CBC(body[:16])).decryptor()
    plain = decryptor.update(body[16:]) + decryptor.finalize()
    pad = plain[-1]
    if pad + 1 > len(plain) or plain[-pad - 1:] != bytes([pad]) * (pad + 1):
        print("bad padding", file=sys.stderr)
        return 1
    algorithm = hashlib.sha1 if digest == "sha1" else hashlib.sha256
    mac_length = algorithm().digest_size
    content, mac = plain[:-pad - 1 - mac_length], plain[-pad - 1 - mac_length:-pad - 1]
    header = struct.pack(">QBHH", int(seq), kind, version, len(content))
    if not hmac.compare_digest(hmac.new(mac_key, header + content, algorithm).digest(), mac):
        print("bad MAC", file=sys.stderr)
        return 1
    print(content.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
