#!/usr/bin/python3
"""Whole-process benchmark of the module's TLS client against openssl s_server
on 127.0.0.1, next to OpenSSL's own client doing the same work in the same run:

  handshakes  full handshakes (RSA-2048 key exchange, no resumption, the
              server's chain checked): tls-probe --handshakes N against
              `openssl s_time -new -verify` for about the same time. Both
              clients are measured alike from outside: handshakes per second
              of wall-clock time and user plus system CPU time per handshake
              of the whole client process (s_time's own figure is user time
              only, and its "real seconds" are whole seconds, so neither is
              used)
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
import resource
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


def timed_run(cmd, timeout):
    """The finished process, its wall-clock seconds and its user plus system
    CPU seconds (no other child is reaped meanwhile, so the delta is its own)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=timeout)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return r, wall, cpu


def probe(build, d, port, *args):
    r, wall, cpu = timed_run([os.path.join(build, "tls-probe"), *args, "127.0.0.1", str(port),
                              f"{d}/ca.pem"], 600)
    if r.returncode != 0:
        raise SystemExit("tls-probe failed:\n" + r.stderr)
    return r.stderr, wall, cpu


def probe_handshakes(build, d, port, seconds, ext):
    """(handshakes per wall-clock second, CPU seconds per handshake)."""
    # A short run sizes the measured one to about the same time as s_time's.
    out, _, _ = probe(build, d, port, *(["--ext"] if ext else []), "--handshakes", "20")
    rate = float(re.search(r"([\d.]+) per second", out).group(1))
    n = max(20, int(rate * seconds))
    _, wall, cpu = probe(build, d, port, *(["--ext"] if ext else []), "--handshakes", str(n))
    return n / wall, cpu / n


def s_time_handshakes(d, port, cipher, seconds):
    """(handshakes per wall-clock second, CPU seconds per handshake)."""
    r, wall, cpu = timed_run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new",
                              "-cipher", cipher, "-CAfile", f"{d}/ca.pem", "-verify", "2",
                              "-time", str(seconds)], seconds * 4 + 30)
    m = re.search(r"(\d+) connections in [\d.]+s;", r.stdout)
    if r.returncode != 0 or not m or "verify error" in r.stdout + r.stderr:
        raise SystemExit("s_time failed or was not understood:\n" + r.stdout + r.stderr)
    n = int(m.group(1))
    return n / wall, cpu / n


def probe_bulk(build, d, port, total, ext):
    out, _, _ = probe(build, d, port, *(["--ext"] if ext else []), "--bulk", str(total))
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
                ref_hs = s_time_handshakes(d, server.port, cipher, args.seconds)
                ours_bulk = probe_bulk(args.build, d, server.port, total, ext)
                ref_bulk = openssl_bulk(server.port, cipher, total)
            finally:
                server.stop()
            rows.append((cipher, ours_hs, ref_hs, ours_bulk, ref_bulk))

    print(f"TLS client against openssl s_server (127.0.0.1, RSA-2048, {os.uname().machine})")
    print("handshakes/s: per wall-clock second; CPU ms/hs: user+system time of the client "
          "process per handshake; ratios are ours / OpenSSL")
    print(f"{'suite':<15} {'handshakes/s':>13} {'OpenSSL':>9} {'ratio':>6}   "
          f"{'CPU ms/hs':>10} {'OpenSSL':>9} {'ratio':>6}   "
          f"{'bulk MB/s':>10} {'OpenSSL':>9} {'ratio':>6}")
    for cipher, (hs, hs_cpu), (ref_hs, ref_cpu), bulk, ref_bulk in rows:
        print(f"{cipher:<15} {hs:>13.1f} {ref_hs:>9.1f} {hs / ref_hs:>6.2f}   "
              f"{hs_cpu * 1e3:>10.3f} {ref_cpu * 1e3:>9.3f} {hs_cpu / ref_cpu:>6.2f}   "
              f"{bulk:>10.2f} {ref_bulk:>9.2f} {bulk / ref_bulk:>6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
