#!/usr/bin/python3
"""Makes the test certificates and keys of the certificate and RSA tests, at
test time, into a directory the test gives (a temporary one): nothing private
is kept in the source tree.

    x509_certs.py certs OUTDIR   two CAs in the TLS client's roles, leaves of
                                 each digest, the negative cases, crafted
                                 signatures, and digests.txt
    x509_certs.py keys OUTDIR    RSA keys of 1024, 2048 and 4096 bits

Everything but the crafted signatures is made by the openssl command line.

The CAs (PEM and DER beside each other, key in NAME.key):
  ca1         RSA-2048, v3, self-signed with SHA-1: issues the SHA-1 leaves
  ca2         RSA-2048, v3, self-signed with SHA-512: issues every other leaf
  other_ca    an unrelated CA
  impostor_ca a CA with the subject of ca2 but a key of its own

The leaves (all with the key leaf.key):
  leaf_sha1      ca1,  serial 0x5000, v3, SAN DNS a.test, IP 127.0.0.1, DNS b.test,
                 subject serialNumber 7f3e91c200001F40
  leaf_md5       ca2,  serial 00 FF FF FF FF, v1
  leaf_sha256    ca2,  9-byte serial 00 A1 B2 C3 D4 E5 F6 07 18, v3 with the same SAN
  leaf_sha384    ca2,  serial 01, v1, two commonNames, notAfter a GeneralizedTime
  leaf_sha512    ca2,  serial 7F, v3, one DNS name, UTF-8 organization, e-mail attribute
  leaf_self      self-signed
  leaf_other     issued by other_ca
  leaf_impostor  issued by impostor_ca (names ca2 as its issuer)
  leaf_critical  ca2, its subjectAltName marked critical
  leaf_1016      ca2, with a key of 1016 bits (small_leaf.key), below what is accepted

The crafted leaves (crafted_*.der) share one to-be-signed part naming ca2 as
issuer, signed with SHA-256 by raw RSA on ca2's private numbers, each with one
fault in the signature block (see CRAFTED below); crafted_good has none.

digests.txt holds one line per certificate: its name, the signature's digest
name and the hex digest of its to-be-signed part.
"""

import datetime
import hashlib
import os
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

SAN_TWO_DNS_ONE_IP = "subjectAltName=DNS:a.test,IP:127.0.0.1,DNS:b.test"

# DigestInfo prefix of SHA-256 (RFC 8017, 9.2, note 1).
SHA256_PREFIX = bytes.fromhex("3031300d060960864801650304020105000420")
SHA256_WITH_RSA = bytes.fromhex("300d06092a864886f70d01010b0500")


def openssl(*args, stdin=None):
    subprocess.run(["openssl", *args], check=True, input=stdin,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def genkey(path, bits=2048, primes=2):
    args = ["genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}", "-quiet"]
    if primes != 2:
        args += ["-pkeyopt", f"rsa_keygen_primes:{primes}"]
    openssl(*args, "-out", path)


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def to_der(out, name):
    openssl("x509", "-in", f"{out}/{name}.pem", "-outform", "DER", "-out", f"{out}/{name}.der")


def make_ca(out, name, subject, md, key_check=None):
    key = f"{out}/{name}.key"
    for _ in range(64):
        genkey(key)
        if key_check is None or key_check(load_key(key)):
            break
    else:
        raise SystemExit(f"no suitable key for {name}")
    openssl("req", "-x509", "-key", key, f"-{md}", "-days", "3650", "-subj", subject,
            "-out", f"{out}/{name}.pem")
    to_der(out, name)


def make_leaf(out, name, ca, subject, md, serial, ext=None, days="365", key="leaf.key"):
    csr = f"{out}/{name}.csr"
    openssl("req", "-new", "-utf8", "-key", f"{out}/{key}", "-subj", subject, "-out", csr)
    args = ["x509", "-req", "-in", csr, "-CA", f"{out}/{ca}.pem", "-CAkey", f"{out}/{ca}.key",
            "-set_serial", serial, f"-{md}", "-days", days, "-out", f"{out}/{name}.pem"]
    if ext:
        with open(f"{out}/{name}.ext", "w") as f:
            f.write(ext + "\n")
        args += ["-extfile", f"{out}/{name}.ext"]
    openssl(*args)
    os.remove(csr)
    to_der(out, name)


# ---------------------------------------------------------------------------
# Crafted signatures
# ---------------------------------------------------------------------------

def der_length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + der_length(len(content)) + content


def assemble(tbs, signature):
    return tlv(0x30, tbs + SHA256_WITH_RSA + tlv(0x03, b"\x00" + signature))


def block(k, digest, prefix=SHA256_PREFIX, lead=b"\x00\x01", fill=0xFF, sep=b"\x00"):
    body = prefix + digest
    return lead + bytes([fill]) * (k - len(lead) - len(sep) - len(body)) + sep + body


def crafted_tbs(ca_cert, leaf_pub, ca_priv, serial):
    now = datetime.datetime(2024, 1, 1)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Test"),
                                     x509.NameAttribute(NameOID.COMMON_NAME, "crafted.test")]))
            .issuer_name(ca_cert.subject)
            .public_key(leaf_pub)
            .serial_number(serial)
            .not_valid_before(now)
            .not_valid_after(now + datetime.timedelta(days=365))
            .sign(ca_priv, hashes.SHA256()))
    return cert.tbs_certificate_bytes


def make_crafted(out):
    with open(f"{out}/ca2.pem", "rb") as f:
        ca_cert = x509.load_pem_x509_certificate(f.read())
    ca_priv = load_key(f"{out}/ca2.key")
    leaf_pub = load_key(f"{out}/leaf.key").public_key()
    nums = ca_priv.private_numbers()
    n, d = nums.public_numbers.n, nums.d
    k = (n.bit_length() + 7) // 8

    def sign_raw(em):
        return pow(int.from_bytes(em, "big"), d, n).to_bytes(k, "big")

    tbs = crafted_tbs(ca_cert, leaf_pub, ca_priv, 4242)
    h = hashlib.sha256(tbs).digest()
    bad_prefix = bytearray(SHA256_PREFIX)
    bad_prefix[14] ^= 0x03  # the identifier now names SHA-384
    padding_hole = bytearray(block(k, h))
    padding_hole[40] = 0xFE
    good = sign_raw(block(k, h))

    crafted = {
        "crafted_good": good,
        "crafted_block_type": sign_raw(block(k, h, lead=b"\x00\x02")),
        "crafted_first_byte": sign_raw(block(k, h, lead=b"\x01\x01")),
        "crafted_padding": sign_raw(bytes(padding_hole)),
        "crafted_padding_end": sign_raw(block(k, h, sep=b"\xff")),
        "crafted_short_ff": sign_raw(
            b"\x00\x01" + b"\xff" * 8 + b"\x00" + SHA256_PREFIX + h
            + b"\x5a" * (k - 11 - len(SHA256_PREFIX) - len(h))),
        "crafted_prefix": sign_raw(block(k, h, prefix=bytes(bad_prefix))),
        "crafted_digest": sign_raw(block(k, bytes([h[0] ^ 1]) + h[1:])),
        # One byte longer than the modulus, holding 00 and a block that starts
        # 01 FF: read as k + 1 bytes the decoded value starts 00 01 FF.
        "crafted_long": b"\x00" + sign_raw(block(k, h, lead=b"\x01")),
        "crafted_cut": good[1:],
        "crafted_tiny": good[:len(SHA256_PREFIX) + len(h) + 10],
    }
    for name, sig in crafted.items():
        write(f"{out}/{name}.der", assemble(tbs, sig))

    # s + n decodes like s; it needs a to-be-signed part whose s leaves room
    # for n below 2^(8k), so the serial is varied until one does.
    for serial in range(5000, 7000):
        tbs_n = crafted_tbs(ca_cert, leaf_pub, ca_priv, serial)
        s = int.from_bytes(sign_raw(block(k, hashlib.sha256(tbs_n).digest())), "big")
        if s + n < 1 << (8 * k):
            write(f"{out}/crafted_plus_n.der", assemble(tbs_n, (s + n).to_bytes(k, "big")))
            break
    else:
        raise SystemExit("no serial gives s + n below 2^(8k)")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_digests(out):
    lines = []
    for name in sorted(os.listdir(out)):
        if not name.endswith(".der"):
            continue
        with open(f"{out}/{name}", "rb") as f:
            cert = x509.load_der_x509_certificate(f.read())
        algo = cert.signature_hash_algorithm.name
        digest = hashlib.new(algo, cert.tbs_certificate_bytes).hexdigest()
        lines.append(f"{name[:-4]} {algo} {digest}\n")
    write(f"{out}/digests.txt", "".join(lines).encode())


def make_certs(out):
    # The s + n case needs n well below 2^2048.
    make_ca(out, "ca2", "/O=Test/OU=Lab/CN=Test CA 2", "sha512",
            key_check=lambda key: key.public_key().public_numbers().n >> 2040 < 0xE0)
    make_ca(out, "ca1", "/O=Test/OU=Lab/CN=Test CA 1", "sha1")
    make_ca(out, "other_ca", "/O=Other/OU=Lab/CN=Other CA", "sha256")
    make_ca(out, "impostor_ca", "/O=Test/OU=Lab/CN=Test CA 2", "sha512")
    genkey(f"{out}/leaf.key")

    make_leaf(out, "leaf_sha1", "ca1", "/O=Test/OU=Servers/CN=server.test/serialNumber=7f3e91c200001F40",
              "sha1", "0x5000", SAN_TWO_DNS_ONE_IP)
    make_leaf(out, "leaf_md5", "ca2", "/CN=md5.test/O=Test", "md5", "0xFFFFFFFF")
    make_leaf(out, "leaf_sha256", "ca2", "/O=Test/CN=server.test/serialNumber=7f3e91c200001F40",
              "sha256", "0xA1B2C3D4E5F60718", SAN_TWO_DNS_ONE_IP)
    make_leaf(out, "leaf_sha384", "ca2", "/O=Test/OU=Lab/CN=sha384.test/CN=second.test",
              "sha384", "1", days="40000")
    make_leaf(out, "leaf_sha512", "ca2",
              "/O=Grüße AG/CN=sha512.test/emailAddress=admin@sha512.test", "sha512", "0x7F",
              "subjectAltName=DNS:only.test")
    make_leaf(out, "leaf_other", "other_ca", "/O=Test/CN=other.test", "sha256", "2")
    make_leaf(out, "leaf_impostor", "impostor_ca", "/O=Test/CN=impostor.test", "sha256", "3")
    make_leaf(out, "leaf_critical", "ca2", "/O=Test/CN=critical.test", "sha256", "5",
              "subjectAltName=critical,DNS:critical.test")
    genkey(f"{out}/small_leaf.key", 1016)
    make_leaf(out, "leaf_1016", "ca2", "/O=Test/CN=small.test", "sha256", "4", key="small_leaf.key")
    openssl("req", "-x509", "-key", f"{out}/leaf.key", "-sha256", "-days", "365",
            "-subj", "/O=Test/CN=self.test", "-out", f"{out}/leaf_self.pem")
    to_der(out, "leaf_self")

    make_crafted(out)
    write_digests(out)


def make_keys(out):
    genkey(f"{out}/rsa1024.key", 1024)
    genkey(f"{out}/rsa2048.key", 2048)
    # Four primes make a 4096-bit key in a fraction of the time.
    genkey(f"{out}/rsa4096.key", 4096, primes=4)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("certs", "keys"):
        raise SystemExit(__doc__)
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    try:
        (make_certs if sys.argv[1] == "certs" else make_keys)(out)
    except subprocess.CalledProcessError as e:
        sys.stderr.write(e.stderr.decode(errors="replace"))
        raise SystemExit(f"openssl failed: {' '.join(e.cmd)}")


if __name__ == "__main__":
    main()
