"""Throughput of one TCP stream relayed through an echo record of the socket
multiplexer, as a ratio of socat relaying the same stream in the same run.

The stream goes client -> echo -> client over loopback: ios-harness's plain
stream echo (a type-2 record) against socat's echo (TCP-LISTEN to PIPE), once
with socat's default buffer and once with the 64 KiB buffer the echo record
reads with. Each side is measured several times, alternating, and the best
run of each is compared. A ratio above 1.0 means the multiplexer is faster.
socat's echo writes into its own pipe with blocking writes, so it can stall
for good when the client reads more slowly than it sends; a run that moves
nothing for STALL_SECONDS is counted as stalled and left out.

Run (the harness comes from the normal build, which builds the test tools):
    cmake --preset default -B build/default
    cmake --build build/default --target ios-harness
    /usr/bin/python3 bench/ios_relay_bench.py --harness build/default/ios-harness
Options: --mib N (stream size, default 1024), --runs N (default 3).
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

CHUNK = 256 * 1024
STALL_SECONDS = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, timeout=10.0):
    end = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.02)


def relay_seconds(port, total, block):
    """Seconds for `total` bytes to go out and come back through the echo."""
    s = connect(port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(STALL_SECONDS)
    view = memoryview(block)
    received = 0
    failure = []

    def send():
        try:
            left = total
            while left > 0:
                n = min(left, len(view))
                s.sendall(view[:n])
                left -= n
            s.shutdown(socket.SHUT_WR)
        except OSError as e:
            failure.append(e)

    buf = bytearray(1 << 20)
    t0 = time.perf_counter()
    sender = threading.Thread(target=send)
    sender.start()
    try:
        while received < total:
            n = s.recv_into(buf)
            if n == 0:
                break
            received += n
    except socket.timeout:
        s.close()
        sender.join()
        return None
    elapsed = time.perf_counter() - t0
    sender.join()
    s.close()
    if failure or received != total:
        raise RuntimeError(f"relay incomplete: {received} of {total} bytes {failure}")
    return elapsed


def harness_run(harness, total, block):
    proc = subprocess.Popen([harness, "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        port = int(proc.stdout.readline().split()[1])
        return relay_seconds(port, total, block)
    finally:
        proc.stdin.write("quit\n")
        proc.stdin.close()
        proc.wait(timeout=30)
        proc.stdout.close()


def socat_run(total, block, buffer_size):
    port = free_port()
    args = ["socat"]
    if buffer_size:
        args += ["-b", str(buffer_size)]
    args += [f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "PIPE"]
    proc = subprocess.Popen(args)
    try:
        return relay_seconds(port, total, block)
    finally:
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--harness", default=os.path.join(
        os.environ.get("BRV_BINARY_DIR", "build/default"), "ios-harness"))
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    total = args.mib << 20
    block = os.urandom(CHUNK)

    best = {"ios-harness": None, "socat": None, "socat -b 65536": None}
    stalled = {k: 0 for k in best}
    for _ in range(args.runs):
        for name, run in (("ios-harness", lambda: harness_run(args.harness, total, block)),
                          ("socat", lambda: socat_run(total, block, 0)),
                          ("socat -b 65536", lambda: socat_run(total, block, 65536))):
            t = run()
            if t is None:
                stalled[name] += 1
            elif best[name] is None or t < best[name]:
                best[name] = t
    if best["ios-harness"] is None:
        print("ios-harness stalled in every run")
        return 1
    mib_s = {k: args.mib / v for k, v in best.items() if v is not None}
    for name in best:
        note = f", {stalled[name]} stalled" if stalled[name] else ""
        if name in mib_s:
            print(f"{name:16s} {mib_s[name]:9.1f} MiB/s  "
                  f"(best of {args.runs}{note}, {args.mib} MiB each way)")
        else:
            print(f"{name:16s} stalled in every run")
    for ref in ("socat", "socat -b 65536"):
        if ref in mib_s:
            print(f"ratio ios-harness / {ref}: {mib_s['ios-harness'] / mib_s[ref]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
