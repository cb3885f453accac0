"""Test certificates for the central server, made at test time into a
directory the test gives: a CA (its PEM is what the appliance is told to
trust) and server leaves signed directly by it, with the serial number and
optional subject serialNumber that the appliance's certificate lock reads."""

import datetime
import os
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384,
          "sha512": hashes.SHA512}


def _key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _write(directory, name, cert, key):
    cert_path = os.path.join(directory, name + ".pem")
    key_path = os.path.join(directory, name + ".key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(directory, name + ".der"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.DER))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    return cert_path, key_path


def _dates(builder):
    now = datetime.datetime.now(datetime.timezone.utc)
    return builder.not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(
        now + datetime.timedelta(days=30))


class Ca:
    """A self-signed CA; leaf() issues server certificates under it."""

    def __init__(self, directory, name="TestCA2", digest="sha512"):
        self.directory = directory
        self.key = _key()
        self.subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        builder = _dates(x509.CertificateBuilder().subject_name(self.subject)
                         .issuer_name(self.subject).public_key(self.key.public_key())
                         .serial_number(1))
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None),
                                        critical=True)
        self.cert = builder.sign(self.key, HASHES[digest]())
        self.pem, _ = _write(directory, name.lower(), self.cert, self.key)

    def leaf(self, name, serial, digest="sha256", cn="hq1.test", serial_attr=None):
        """(cert PEM path, key PEM path) of a leaf with this serial number,
        signed with digest; serial_attr adds a subject serialNumber."""
        attrs = [x509.NameAttribute(NameOID.COMMON_NAME, cn)]
        if serial_attr:
            attrs.append(x509.NameAttribute(NameOID.SERIAL_NUMBER, serial_attr))
        key = _key()
        builder = _dates(x509.CertificateBuilder().subject_name(x509.Name(attrs))
                         .issuer_name(self.subject).public_key(key.public_key())
                         .serial_number(serial))
        return _write(self.directory, name, builder.sign(self.key, HASHES[digest]()), key)


def server_identity(prefix):
    """A temporary directory with a CA and one leaf (serial 0x5000) under it:
    (the directory object, the Ca, (leaf PEM path, key PEM path))."""
    directory = tempfile.TemporaryDirectory(prefix=prefix)
    ca = Ca(directory.name)
    return directory, ca, ca.leaf("leaf", 0x5000)
