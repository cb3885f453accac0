"""The project's test central server: the peer of the appliance's server
link, written in Python from the description of the wire. The codec module
holds the link's own record format, server the listeners and connections,
recorder the JSON-lines record of everything that passed, tls the two TLS
back-ends (OpenSSL through the ssl module, and one of its own), link the
server's half of the handshake and of the operational link, certs the test
certificates made at test time."""

from .codec import (BODY_MAX, HEADER_SIZE, RECORD_HEADER_SIZE, WIRE_BODY_MAX, MessageHeader,
                    PxpCodec, RecordSplitter, StreamRefused, body_length, check_record_header,
                    checksum32, message)
from .recorder import Recorder
from .server import (CentralServer, Connection, EchoSession, Framing, OwnRecordFraming,
                     Session)
from .tls import OpenSslFraming, OwnTlsFraming
from .link import LinkServer, LinkSession, Script, read_name_mask

__all__ = ["BODY_MAX", "HEADER_SIZE", "RECORD_HEADER_SIZE", "WIRE_BODY_MAX", "MessageHeader",
           "PxpCodec", "RecordSplitter", "StreamRefused", "body_length", "check_record_header",
           "checksum32",
           "message", "Recorder", "CentralServer", "Connection", "EchoSession", "Framing",
           "OwnRecordFraming", "Session", "OpenSslFraming", "OwnTlsFraming", "LinkServer",
           "LinkSession", "Script", "read_name_mask"]
