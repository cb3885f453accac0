#!/usr/bin/python3
"""A remote user's TCP stream relayed to a device, through the appliance and
through socat, side by side in one run, in a network namespace of its own:

  relay       one stream through the appliance: a remote client -> the test
              central server's bridge -> the link (TLS 1.2) -> brv-host -> an
              agent's service channel -> the device, an echo, and back the
              same way. Against it the same stream through socat relaying
              over TLS: a front socat (TCP-LISTEN to OPENSSL, the server's
              side) -> socat OPENSSL-LISTEN to TCP (the appliance's side) ->
              the same echo; both socats get the link's cipher suite and
              OPENSSL_ia32cap with AES-NI, PCLMULQDQ and SHA masked, since
              the panel has none of them. MiB/s and the CPU seconds per GiB
              of the relaying process (brv-host, or the OPENSSL-LISTEN
              socat), with the remote side's CPU per GiB beside it (the bench
              process, which is the test server and its bridge, or the front
              socat): a slow peer must not pass for a slow relay.
  rtt         64-byte round trips, one at a time, through each path, and to
              the echo directly: the median and the 90th percentile, and the
              median the relay adds to the direct round trip.
  relay x16   16 streams at once through the one appliance (one task by
              design) against 16 socat processes (the socats fork one child
              per connection; the children's CPU is counted once they end).
  mux x16     the socket multiplexer alone on plain TCP: the echo records of
              ios-harness against a direct echo (one blocking thread per
              connection, the same 64 KiB reads) and a one-task echo (one
              poll loop over every connection, the same reads), 16 streams
              at once, and 1.

The device echo, the remote client and the direct echo are bench/relay_peer
(built here with c++ -O2), so that neither end is a Python loop. Every
stream's bytes are checked as they come back. R rounds (at least 5) run the
sides alternating; each figure is the median (lowest-highest) of the rounds.
CPU time is utime+stime from /proc/PID/stat.

    bench/relay_bench.py [BUILD_DIR] [--rounds R] [--mib N] [--mux-mib N]
        [--pings N] [--mask OPENSSL_IA32CAP] [--only relay|mux]

BUILD_DIR holds host/brv-host and ios-harness (default build/default; the
bench preset's build/bench gives the optimised figures). socat and c++ come
with scripts/install-deps.sh. Nothing is asserted: the figures are printed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
GIB = float(1 << 30)
DEVICE = "127.0.0.21"
SOCAT_RELAY = "127.0.0.32"


def args():
    p = argparse.ArgumentParser()
    p.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--mib", type=int, default=64, help="MiB each way through a relay, per round")
    p.add_argument("--mux-mib", type=int, default=1024, help="MiB each way through the multiplexer")
    p.add_argument("--pings", type=int, default=1000)
    p.add_argument("--mask", default="~0x200000200000000:~0x20000000",
                   help="OPENSSL_ia32cap for socat (empty: none)")
    p.add_argument("--only", choices=("relay", "mux"))
    a = p.parse_args()
    if a.rounds < 5:
        p.error("--rounds: at least 5 rounds give a median and a range worth printing")
    return a


A = args()
os.environ["BRV_BINARY_DIR"] = os.path.abspath(A.build)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
import agent_channel_test as channel_test  # noqa: E402
from central import keepalive  # noqa: E402
from central.bridge import Bridge  # noqa: E402


def cpu_seconds(pid, children=False):
    """User plus system time of a process (all its threads) so far; with
    children, that of its ended and reaped children too."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    used = int(fields[11]) + int(fields[12])
    if children:
        used += int(fields[13]) + int(fields[14])
    return used / CLK_TCK


def build_peer(d):
    out = os.path.join(d, "relay_peer")
    subprocess.run(["c++", "-O2", "-pthread", "-o", out, os.path.join(ROOT, "bench", "relay_peer.cpp")],
                   check=True, timeout=300)
    return out


class Peer:
    """One relay_peer run: its first output line split."""

    def __init__(self, peer, *argv, timeout=600):
        r = subprocess.run([peer] + [str(a) for a in argv], capture_output=True, text=True,
                           timeout=timeout)
        self.words = r.stdout.split()
        self.ok = r.returncode == 0 and self.words[:1] == ["ok"]


def start_echo(peer, address, mode="echo"):
    """A direct echo on the address: (process, port)."""
    p = subprocess.Popen([peer, mode, address], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    return p, int(p.stdout.readline().split()[1])


def stop(p):
    if p.stdin:
        p.stdin.close()
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def no_children(pid, timeout=20):
    """Waits (bounded) until the process has reaped every child."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            if not f.read().strip():
                return True
        time.sleep(0.05)
    return False


def stream_round(peer, port, streams, mib, relay_pid, remote_cpu, children=False):
    """(MiB/s each way, relay CPU-s/GiB, remote side's CPU-s/GiB), or None.
    remote_cpu() reads the remote side's CPU seconds."""
    c0, r0 = cpu_seconds(relay_pid, children), remote_cpu()
    load = Peer(peer, "load", "127.0.0.1", port, streams, max(1, mib // streams))
    if children:
        no_children(relay_pid)
    c1, r1 = cpu_seconds(relay_pid, children), remote_cpu()
    if not load.ok:
        print("  a run failed: %s" % " ".join(load.words), flush=True)
        return None
    seconds, total = float(load.words[1]), int(load.words[2])
    return total / seconds / (1 << 20), (c1 - c0) / (total / GIB), (r1 - r0) / (total / GIB)


def ping_round(peer, port):
    """(median us, 90th percentile us), or None."""
    p = Peer(peer, "ping", "127.0.0.1" if port[0] is None else port[0], port[1], A.pings)
    return (float(p.words[1]), float(p.words[2])) if p.ok else None


def median(values):
    v = sorted(values)
    n = len(v)
    return (v[n // 2] + v[(n - 1) // 2]) / 2 if n else 0.0


def spread(values, fmt):
    if not values:
        return "-"
    return (fmt + " (" + fmt + "-" + fmt + ")") % (median(values), min(values), max(values))


# ---------------------------------------------------------------------------
# The appliance and socat
# ---------------------------------------------------------------------------

class Appliance:
    """brv-host with a ZZ:WWW agent whose device is the echo, approved by the
    test central server, and a bridge to its service."""

    def __init__(self, echo_port):
        self.run = channel_test.Run(echo_port)
        self.bridge = None
        try:
            self._attach()
        except BaseException:
            self.run.close()
            raise

    def _attach(self):
        srv = self.run.srv
        op = srv.wait_step("operational", 90)
        if op is None:
            raise RuntimeError("brv-host did not reach the operational state")
        sess = srv.session(op["conn"])
        mark = srv.mark()
        keepalive.domain_notice(sess, 9)
        sc = srv.wait_step("slave-connect", 90, mark)
        if sc is None:
            raise RuntimeError("the agent did not attach")
        keepalive.domain_notice(sess, 9, module=sc["module"])
        if self.run.h.wait_for(r"Agent Web: Approved by Corrano Administrator", 30, stream="err") is None:
            raise RuntimeError("the agent was not approved")
        tls = [e for e in srv.recorder.entries if e["event"] == "tls" and e.get("conn") == op["conn"]]
        self.suite = tls[0].get("cipher") if tls else None
        self.bridge = Bridge(sess, module=sc["module"], service="http").start()
        self.port = self.bridge.port
        self.pid = self.run.h.proc.pid

    def close(self):
        if self.bridge is not None:
            self.bridge.stop()
        self.run.close()


class Socat:
    """The socat pair: the front (plain TCP in, TLS out) and the relay (TLS
    in, plain TCP to the echo), each forking a child per connection."""

    def __init__(self, suite, echo_port):
        env = dict(os.environ)
        env.pop("OPENSSL_ia32cap", None)
        if A.mask:
            env["OPENSSL_ia32cap"] = A.mask
        cert, key = base.LEAF
        tls_port = 11460
        self.port = 11461
        cipher = "cipher=%s:@SECLEVEL=0" % suite
        self.relay = subprocess.Popen(
            ["socat", "OPENSSL-LISTEN:%d,bind=%s,reuseaddr,fork,cert=%s,key=%s,verify=0,%s"
             % (tls_port, SOCAT_RELAY, cert, key, cipher),
             "TCP:%s:%d,nodelay" % (DEVICE, echo_port)], env=env)
        self.front = subprocess.Popen(
            ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,nodelay" % self.port,
             "OPENSSL:%s:%d,verify=0,nodelay,%s" % (SOCAT_RELAY, tls_port, cipher)], env=env)
        time.sleep(0.5)
        self.pid = self.relay.pid

    def front_cpu(self):
        no_children(self.front.pid)
        return cpu_seconds(self.front.pid, True)

    def close(self):
        stop(self.front)
        stop(self.relay)


def relay_part(peer):
    echo, echo_port = start_echo(peer, DEVICE)
    appliance = socat = None
    rows = {k: [] for k in ("relay brv-host", "relay socat", "x16 brv-host", "x16 socat")}
    pings = {k: [] for k in ("direct", "brv-host", "socat")}
    try:
        appliance = Appliance(echo_port)
        socat = Socat(appliance.suite, echo_port)
        own = time.process_time
        sides = (("brv-host", appliance.port, appliance.pid, own, False),
                 ("socat", socat.port, socat.pid, socat.front_cpu, True))
        for i in range(A.rounds):
            print("relay round %d of %d" % (i + 1, A.rounds), flush=True)
            p = ping_round(peer, (DEVICE, echo_port))
            if p:
                pings["direct"].append(p)
            for name, port, pid, remote, kids in sides:
                for streams, row in ((1, "relay"), (16, "x16")):
                    got = stream_round(peer, port, streams, A.mib, pid, remote, kids)
                    if got:
                        rows["%s %s" % (row, name)].append(got)
                p = ping_round(peer, (None, port))
                if p:
                    pings[name].append(p)
        suite = appliance.suite
    finally:
        if socat is not None:
            socat.close()
        if appliance is not None:
            appliance.close()
        stop(echo)
    print()
    print("TLS 1.2 %s (the link's suite, given to socat too); socat OPENSSL_ia32cap=%s"
          % (suite, A.mask or "(unmasked)"))
    print("%d MiB each way a round (16 streams: %d MiB each); %d rounds, the sides alternating"
          % (A.mib, max(1, A.mib // 16), A.rounds))
    print("remote side: the bench process (test central server and bridge) for brv-host, the front"
          " socat for socat")
    print("%-16s %5s %24s %26s %26s" % ("path/side", "runs", "MiB/s", "relay CPU-s/GiB",
                                        "remote CPU-s/GiB"))
    med = {}
    for name, got in rows.items():
        med[name] = (median([g[0] for g in got]), median([g[1] for g in got]))
        print("%-16s %5d %24s %26s %26s" % (name, len(got), spread([g[0] for g in got], "%.1f"),
                                            spread([g[1] for g in got], "%.3f"),
                                            spread([g[2] for g in got], "%.3f")))
    for row in ("relay", "x16"):
        (bm, bc), (sm, sc) = med[row + " brv-host"], med[row + " socat"]
        print("%s: brv-host/socat MiB/s %.2f; socat/brv-host CPU per GiB %.2f (above 1: brv-host"
              " spends less)" % (row, bm / sm if sm else 0, sc / bc if bc else 0))
    print("64-byte round trips, %d a round: median us (lowest-highest), p90 us" % A.pings)
    direct = median([p[0] for p in pings["direct"]])
    for name, got in pings.items():
        m = [p[0] for p in got]
        added = "" if name == "direct" else ", adds %.1f us" % (median(m) - direct)
        print("  %-10s %s, p90 %s%s" % (name, spread(m, "%.1f"), spread([p[1] for p in got], "%.1f"),
                                        added))


# ---------------------------------------------------------------------------
# The multiplexer alone
# ---------------------------------------------------------------------------

def mux_part(peer):
    harness = subprocess.Popen([os.path.join(A.build, "ios-harness"), "0"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    harness_port = int(harness.stdout.readline().split()[1])
    echo, echo_port = start_echo(peer, "127.0.0.1")
    echo1, echo1_port = start_echo(peer, "127.0.0.1", "echo1")
    rows = {}
    idle = lambda: 0.0  # noqa: E731  (the client's CPU is not the question here)
    try:
        for i in range(A.rounds):
            print("mux round %d of %d" % (i + 1, A.rounds), flush=True)
            for name, port, pid in (("ios-harness", harness_port, harness.pid),
                                    ("direct echo", echo_port, echo.pid),
                                    ("one-task echo", echo1_port, echo1.pid)):
                for streams in (1, 16):
                    got = stream_round(peer, port, streams, A.mux_mib, pid, idle)
                    if got:
                        rows.setdefault((name, streams), []).append(got)
    finally:
        harness.stdin.write("quit\n")
        harness.stdin.close()
        harness.wait(30)
        stop(echo)
        stop(echo1)
    print()
    print("plain TCP echo on loopback, %d MiB each way a round over 1 or 16 streams; %d rounds"
          % (A.mux_mib, A.rounds))
    print("%-13s %7s %5s %24s %22s" % ("side", "streams", "runs", "MiB/s", "CPU-s/GiB"))
    med = {}
    for (name, streams), got in sorted(rows.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        med[(name, streams)] = median([g[1] for g in got])
        print("%-13s %7d %5d %24s %22s" % (name, streams, len(got), spread([g[0] for g in got], "%.0f"),
                                           spread([g[1] for g in got], "%.3f")))
    for streams in (1, 16):
        h = med.get(("ios-harness", streams))
        for ref in ("direct echo", "one-task echo"):
            d = med.get((ref, streams))
            if d and h:
                print("%d stream(s): ios-harness CPU per GiB %.2fx the %s's" % (streams, h / d, ref))


def main():
    brvhost.enter_netns()
    d = tempfile.mkdtemp(prefix="brv-relay-bench-")
    try:
        peer = build_peer(d)
        if A.only != "relay":
            mux_part(peer)
        if A.only != "mux":
            base.make_certificates()
            try:
                relay_part(peer)
            finally:
                shutil.rmtree(base.CERTS, ignore_errors=True)
    finally:
        shutil.rmtree(d, ignore_errors=True)
    return 0


sys.exit(main())
