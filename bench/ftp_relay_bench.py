#!/usr/bin/python3
"""Throughput of an FTP relay against a plain TCP relay, side by side in one
run: brv-host with two agents, ZZ:FTP for vsftpd on 127.0.0.21 and a plain
TCP relay (ZZ:WWW +tcp) to a socat device on 127.0.0.31 that sends the same
file to every connection. The test central server plays the remote user's
client (tests/peers/central/relays.py). Each round fetches the file once
through each relay, alternating: ftplib in passive mode (the control line
through the FTP rewriter, the data through the relay to the announced port)
and a plain socket read. Prints MiB/s per round, the medians, and the FTP
relay's median as a share of the plain relay's; both paths share the same
Python client and link server, so the share is what counts.

Run (as root: a network namespace of its own is made):
    cmake --preset default && cmake --build --preset default -j 4
    /usr/bin/python3 bench/ftp_relay_bench.py [--mib 256] [--rounds 3]
"""
import argparse
import ftplib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
import ftp_servers  # noqa: E402
from central import keepalive  # noqa: E402
from central.relays import RelaySession  # noqa: E402

FTP_DEVICE, FTP_EXT = "127.0.0.21", "127.0.0.22"
RAW_DEVICE, RAW_PORT = "127.0.0.31", 9000


def attach(srv, sess, name, mark):
    e = srv.recorder.wait_for(
        lambda e: e["event"] == "link" and e["step"] == "slave-connect"
        and str(e.get("appliance_name", "")).startswith(name + " "), 90, mark)
    if e is None:
        sys.exit("agent %s did not attach" % name)
    keepalive.domain_notice(sess, 9, module=e["module"])
    return e["module"]


def ftp_fetch(port):
    f = ftplib.FTP(timeout=120)
    f.trust_server_pasv_ipv4_address = True
    f.connect("127.0.0.1", port)
    f.login()
    n = [0]

    def count(data):
        n[0] += len(data)
    started = time.monotonic()
    f.retrbinary("RETR blob.bin", count, blocksize=1 << 16)
    seconds = time.monotonic() - started
    f.quit()
    return n[0], seconds


def raw_fetch(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    n = 0
    started = time.monotonic()
    while True:
        data = s.recv(1 << 16)
        if not data:
            break
        n += len(data)
    seconds = time.monotonic() - started
    s.close()
    return n, seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    size = args.mib << 20
    root = tempfile.mkdtemp(prefix="brv-ftp-bench-")
    blob = os.path.join(root, "blob.bin")
    with open(blob, "wb") as f:
        for _ in range(args.mib):
            f.write(os.urandom(1 << 20))
    base.make_certificates()
    ftp = ftp_servers.start("vsftpd", root, FTP_DEVICE, 21, passive_port=50000, writable=False)
    raw = subprocess.Popen(["socat", "TCP4-LISTEN:%d,bind=%s,reuseaddr,fork" % (RAW_PORT, RAW_DEVICE),
                            "OPEN:%s,rdonly" % blob], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    script = base.Script(base.MASK)
    srv = base.LinkServer([(base.SERVER, base.PORT)], script, "openssl", *base.LEAF).__enter__()
    d = tempfile.mkdtemp(prefix="brv-ftp-bench-host-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
        f.write('Agent1=agent=ZZ:FTP name=Vs sn="#V" cfg="%s %s"\n' % (FTP_DEVICE, FTP_EXT))
        f.write('Agent2=agent=ZZ:WWW name=Raw sn="#R" cfg="%s:%d +tcp"\n' % (RAW_DEVICE, RAW_PORT))
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    h = brvhost.Host(directory=d, args=["-d", "102", "-c", base.CA.pem], configured=False)
    sessions = []
    try:
        op = srv.wait_step("operational", 90)
        if op is None:
            sys.exit("the link did not come up")
        sess = srv.session(op["conn"])
        mark = srv.mark()
        keepalive.domain_notice(sess, 9)
        ftp_rs = RelaySession(sess, attach(srv, sess, "Vs", mark), index=0).open()
        raw_rs = RelaySession(sess, attach(srv, sess, "Raw", mark), index=1).open()
        sessions = [ftp_rs, raw_rs]
        ftp_relay = next(r for r in ftp_rs.relays if r["device"] == FTP_DEVICE)
        raw_relay = next(r for r in raw_rs.relays if r["device"] == RAW_DEVICE)
        ftp_port = ftp_rs.forward(ftp_relay, FTP_DEVICE, 21)
        raw_port = raw_rs.forward(raw_relay, RAW_DEVICE, RAW_PORT)
        rates = {"ftp": [], "tcp": []}
        for i in range(args.rounds):
            for kind, fetch, port in (("ftp", ftp_fetch, ftp_port), ("tcp", raw_fetch, raw_port)):
                n, seconds = fetch(port)
                if n != size:
                    sys.exit("%s round %d: %d bytes of %d" % (kind, i + 1, n, size))
                rate = n / (1 << 20) / seconds
                rates[kind].append(rate)
                print("round %d %-3s %d MiB in %6.2f s  %7.1f MiB/s" % (i + 1, kind, args.mib, seconds, rate),
                      flush=True)
        ftp_median = statistics.median(rates["ftp"])
        tcp_median = statistics.median(rates["tcp"])
        print("median: FTP relay %.1f MiB/s, plain TCP relay %.1f MiB/s, FTP/TCP %.1f %%"
              % (ftp_median, tcp_median, 100.0 * ftp_median / tcp_median))
    finally:
        for rs in sessions:
            rs.close()
        h.finish()
        srv.__exit__()
        h.cleanup()
        ftp.stop()
        raw.terminate()
        raw.wait(10)
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(base.CERTS, ignore_errors=True)


if __name__ == "__main__":
    brvhost.enter_netns()
    main()
