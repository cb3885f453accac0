#!/usr/bin/python3
"""Whole-process benchmark of the module's TLS client against openssl s_server
on 127.0.0.1, next to OpenSSL's own client doing the same work in the same run:

  handshakes  full handshakes per second (RSA-2048 key exchange, no
              resumption): tls-probe --handshakes N against `openssl s_time
              -new` for the same time
  bulk        bytes per second each way through an echo (s_server -rev, lines
              of 4000 bytes, 8 lines in flight): tls-probe --bulk against a
              Python ssl client (OpenSSL's record layer) with the same pattern

    bench/tls_bench.py [BUILD_DIR] [--seconds S] [--bulk-mb M]

BUILD_DIR is a build tree with tls-probe (default build/default). The figures
are printed as a table; nothing is asserted.
"""

import argparse
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUITES = [("AES128-SHA", False), ("AES256-SHA256", False), ("AES128-SHA256", True)]


def listening(port):
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certs(d):
    def run(*a):
        subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha512", "-days", "30",
        "-subj", "/O=Bench/CN=Bench CA", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/leaf.key", "-out",
        f"{d}/leaf.csr", "-subj", "/O=Bench/CN=bench.test")
    run("x509", "-req", "-in", f"{d}/leaf.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-set_serial", "0x5000", "-sha256", "-days", "30", "-out", f"{d}/leaf.pem")


class Server:
    def __init__(self, d, cipher):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-tls1_2",
             "-cipher", cipher, "-cert", f"{d}/leaf.pem", "-key", f"{d}/leaf.key", "-rev",
             "-max_send_frag", "4096", "-quiet"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not listening(self.port):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("s_server did not start")
            time.sleep(0.02)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def probe(build, d, port, *args):
    r = subprocess.run([os.path.join(build, "tls-probe"), *args, "127.0.0.1", str(port),
                        f"{d}/ca.pem"], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=600)
    if r.returncode != 0:
        raise SystemExit("tls-probe failed:\n" + r.stderr)
    return r.stderr


def probe_handshakes(build, d, port, seconds, ext):
    # A short run sizes the measured one to about the same time as s_time's.
    out = probe(build, d, port, *(["--ext"] if ext else []), "--handshakes", "20")
    rate = float(re.search(r"([\d.]+) per second", out).group(1))
    n = max(20, int(rate * seconds))
    out = probe(build, d, port, *(["--ext"] if ext else []), "--handshakes", str(n))
    return float(re.search(r"([\d.]+) per second", out).group(1))


def s_time_handshakes(port, cipher, seconds):
    r = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new",
                        "-cipher", cipher, "-time", str(seconds)],
                       capture_output=True, text=True, timeout=seconds * 4 + 30)
    m = re.search(r"(\d+) connections in ([\d.]+)s", r.stdout)
    if not m:
        m = re.search(r"(\d+) connections in ([\d.]+) real seconds", r.stdout)
    if not m:
        raise SystemExit("s_time output not understood:\n" + r.stdout + r.stderr)
    return int(m.group(1)) / float(m.group(2))


def probe_bulk(build, d, port, total, ext):
    out = probe(build, d, port, *(["--ext"] if ext else []), "--bulk", str(total))
    return float(re.search(r"([\d.]+) MB/s", out).group(1))


def openssl_bulk(port, cipher, total):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(cipher)
    line = b"b" * 3999 + b"\n"
    with socket.create_connection(("127.0.0.1", port)) as raw:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with ctx.wrap_socket(raw) as tls:
            t0 = time.monotonic()
            sent = received = 0
            while received < total:
                while sent < total and sent - received < 8 * len(line):
                    chunk = line[:min(len(line), total - sent)]
                    tls.sendall(chunk)
                    sent += len(chunk)
                received += len(tls.recv(65536))
            t = time.monotonic() - t0
    return total / t / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--bulk-mb", type=int, default=40)
    args = ap.parse_args()
    if not os.access(os.path.join(args.build, "tls-probe"), os.X_OK):
        raise SystemExit(f"no tls-probe in {args.build}")
    total = args.bulk_mb * 1000 * 1000

    rows = []
    with tempfile.TemporaryDirectory() as d:
        make_certs(d)
        for cipher, ext in SUITES:
            server = Server(d, cipher)
            try:
                ours_hs = probe_handshakes(args.build, d, server.port, args.seconds, ext)
                ref_hs = s_time_handshakes(server.port, cipher, args.seconds)
                ours_bulk = probe_bulk(args.build, d, server.port, total, ext)
                ref_bulk = openssl_bulk(server.port, cipher, total)
            finally:
                server.stop()
            rows.append((cipher, ours_hs, ref_hs, ours_bulk, ref_bulk))

    print(f"TLS client against openssl s_server (127.0.0.1, RSA-2048, {os.uname().machine})")
    print(f"{'suite':<15} {'handshakes/s':>13} {'OpenSSL':>9} {'ratio':>6}   "
          f"{'bulk MB/s':>10} {'OpenSSL':>9} {'ratio':>6}")
    for cipher, hs, ref_hs, bulk, ref_bulk in rows:
        print(f"{cipher:<15} {hs:>13.1f} {ref_hs:>9.1f} {hs / ref_hs:>6.2f}   "
              f"{bulk:>10.2f} {ref_bulk:>9.2f} {bulk / ref_bulk:>6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
