"""The FTP rewriter's lines read back by Python's ftplib (through the
ftp-rewrite filter): ftplib.parse227 finds the external address and the
device's port in every rewritten 227 line, ftplib.parse229 the same port in
the 229 lines that pass unchanged, and the PORT and EPRT lines toward the
device are the lines ftplib itself would send for the appliance's address and
the new listener's port. Ports run over 1, 255, 256, 65535 and a spread
between; lines that must not change (numbers past 255, port 0) come out as
they went in.
"""
import ftplib
import os
import random
import subprocess
import unittest

TOOL = os.path.join(os.environ.get("BRV_BINARY_DIR", ""), "ftp-rewrite")
PORTS = [1, 2, 255, 256, 257, 1025, 20000, 50000, 65534, 65535] + random.Random(7).sample(range(1, 65536), 40)


def rewrite(direction, lines):
    data = "".join(lines).encode()
    out = subprocess.run([TOOL, direction], input=data, stdout=subprocess.PIPE, check=True, timeout=60).stdout
    result = out.decode().splitlines(keepends=True)
    assert len(result) == len(lines), (len(result), len(lines))
    return result


def listener_port(port):
    p = port ^ 0x5A5A
    return p if p != 0 else 1


class Capture(ftplib.FTP):
    """What ftplib would send for PORT and EPRT, without a connection."""

    def __init__(self):
        super().__init__()
        self.sent = None

    def voidcmd(self, cmd):
        self.sent = cmd
        return "200"


def ftplib_line(kind, host, port):
    c = Capture()
    if kind == "PORT":
        c.sendport(host, port)
    else:
        c.af = 2  # AF_INET
        c.sendeprt(host, port)
    return c.sent + "\r\n"


class FtplibCrossCheck(unittest.TestCase):
    def test_227_lines_parse_to_external_address_and_same_port(self):
        rng = random.Random(11)
        lines = []
        for port in PORTS:
            host = [rng.randrange(256) for _ in range(4)]
            text = rng.choice(["Entering Passive Mode", "Entering passive mode", "ok"])
            tail = rng.choice([".", "", " done."])
            lines.append("227 %s (%s,%d,%d)%s\r\n" % (text, ",".join(map(str, host)), port >> 8, port & 255, tail))
        for before, after in zip(lines, rewrite("from-device", lines)):
            self.assertEqual(ftplib.parse227(after), ("127.0.0.22", ftplib.parse227(before)[1]), after)
            self.assertTrue(after.endswith(before[before.index(")"):]))

    def test_229_lines_pass_unchanged(self):
        lines = ["229 Entering Extended Passive Mode (|||%d|)\r\n" % p for p in PORTS]
        after = rewrite("from-device", lines)
        self.assertEqual(after, lines)
        for line, port in zip(after, PORTS):
            self.assertEqual(ftplib.parse229(line.rstrip("\r\n"), ("127.0.0.21", 21)), ("127.0.0.21", port))

    def test_port_and_eprt_are_what_ftplib_sends(self):
        rng = random.Random(13)
        for kind in ("PORT", "EPRT"):
            lines = []
            for port in PORTS:
                host = ".".join(str(rng.randrange(256)) for _ in range(4))
                lines.append(ftplib_line(kind, host, port))
            for before, after in zip(lines, rewrite("to-device", lines)):
                port = int(before.split("|")[3]) if kind == "EPRT" else \
                    int(before.split(",")[4]) * 256 + int(before.split(",")[5])
                self.assertEqual(after, ftplib_line(kind, "127.0.0.1", listener_port(port)), before)

    def test_out_of_range_lines_pass_unchanged(self):
        lines = ["PORT 10,0,0,256,4,1\r\n", "PORT 10,0,0,5,0,0\r\n", "227 x (1,2,3,4,0,0)\r\n",
                 "227 x (1,2,3,999,4,1)\r\n", "EPRT |1|10.0.0.5|65536|\r\n", "EPRT |1|10.0.0.300|21|\r\n"]
        self.assertEqual(rewrite("to-device", lines), lines)


if __name__ == "__main__":
    unittest.main()
