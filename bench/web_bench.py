#!/usr/bin/python3
"""GET requests per second of the local web server of brv-host, next to nginx
serving the same bytes in the same run (one worker process, as our server is
one task), measured with wrk:

  keep-alive  every connection stays open and sends its next GET as soon as
              the answer is in
  new-conn    every GET on a connection of its own ("Connection: close")

for a small built-in file and the 10 KB one (jslib.js, 10,283 bytes), at 1
and 16 connections. The files nginx serves are fetched from brv-host first,
so both servers send the same bodies. The whole run happens in a network
namespace of its own (port 11444 stays private) and stops by itself.

    /usr/bin/python3 bench/web_bench.py [--brv-host [LABEL=]PATH]...
        [--seconds S] [--rounds R] [--files NAME...]

--brv-host may be given more than once (for example the code before and
after a change); each is started in turn in a fresh install directory and
measured against the same nginx. The default is build/default/host/brv-host.
Each cell is run R times (at least 5), ours and nginx alternating; each side
shows the median of its runs and their range (lowest-highest), and the ratio
compares the two medians. "CPU us/req" is the median of the user and system
time the server process spent per answered request. wrk and nginx come from bench/install-bench-deps.sh.
Nothing is asserted: the figures go into the issue's note.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import brvhost  # noqa: E402  (the e2e helper starts brv-host and the namespace)

OURS_PORT = 11444
REF_PORT = 11480
CLK_TCK = os.sysconf("SC_CLK_TCK")
MODES = (("keep-alive", ()), ("new-conn", ("-H", "Connection: close")))
CONNECTIONS = (1, 16)

NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  include /etc/nginx/mime.types;
  sendfile on;
  open_file_cache max=64 inactive=60s;
  tcp_nopush off;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
"""


def cpu_seconds(pid):
    """User plus system time of a process (all its threads) so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def wait_listening(port, proc, what, timeout=15):
    end = time.monotonic() + timeout
    while not brvhost.port_open(port):
        if proc.poll() is not None or time.monotonic() > end:
            raise SystemExit(f"{what} is not listening on port {port}")
        time.sleep(0.05)


def fetch(port, name):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/{name}", timeout=10) as r:
        if r.status != 200:
            raise SystemExit(f"GET /{name} on port {port}: {r.status}")
        return r.read()


class Ours:
    """One brv-host binary in a fresh install directory."""

    def __init__(self, label, path):
        self.label = label
        self.path = path
        self.host = None

    def start(self):
        brvhost.BRV_HOST = self.path
        self.host = brvhost.Host()
        wait_listening(OURS_PORT, self.host.proc, self.path)
        return OURS_PORT, self.host.proc.pid

    def stop(self):
        t0 = time.monotonic()
        rc = self.host.finish(timeout=10)
        took = time.monotonic() - t0
        if rc != 0 or took > 5:
            print(f"warning: {self.label} took {took:.1f} s to stop after SIGTERM, status {rc}"
                  f"{' (killed)' if rc == -9 else ''}", file=sys.stderr)
        self.host.cleanup()
        self.host = None


class Nginx:
    """nginx with one worker on REF_PORT, serving the files under root."""

    def __init__(self, d, root):
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(d=d, port=REF_PORT, root=root))
        self.conf = os.path.join(d, "nginx.conf")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["nginx", "-c", self.conf, "-e", "stderr"],
                                     stdin=subprocess.DEVNULL)
        wait_listening(REF_PORT, self.proc, "nginx")
        return REF_PORT, self.proc.pid

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def median(values):
    v = sorted(values)
    n = len(v)
    return (v[n // 2] + v[(n - 1) // 2]) / 2 if n else 0.0


def wrk(port, pid, name, mode_args, connections, seconds):
    """(requests per second, CPU microseconds per request, problems) of one run."""
    threads = min(connections, 4)
    cpu0 = cpu_seconds(pid)
    r = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
                        "--timeout", "5s", *mode_args, f"http://127.0.0.1:{port}/{name}"],
                       capture_output=True, text=True, timeout=seconds + 60)
    cpu = cpu_seconds(pid) - cpu0
    m = re.search(r"(\d+) requests in ([\d.]+)(ms|s|m)\b", r.stdout)
    if r.returncode != 0 or not m:
        raise SystemExit("wrk failed:\n" + r.stdout + r.stderr)
    requests = int(m.group(1))
    elapsed = float(m.group(2)) * {"ms": 0.001, "s": 1, "m": 60}[m.group(3)]
    problems = []
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    if bad:
        problems.append(f"{bad.group(1)} non-2xx")
    # A server that closes after the answer without saying so counts as a
    # read error in wrk; connect errors and time-outs are real failures.
    errs = re.search(r"connect (\d+), read \d+, write \d+, timeout (\d+)", r.stdout)
    if errs and (int(errs.group(1)) or int(errs.group(2))):
        problems.append(f"connect {errs.group(1)}, timeout {errs.group(2)}")
    return requests / elapsed, cpu * 1e6 / max(requests, 1), problems


def parse_brv_host(text):
    label, sep, path = text.partition("=")
    if not sep:
        label, path = "ours", text
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        raise SystemExit(f"no brv-host at {path}")
    return label, path


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--brv-host", action="append", default=[],
                    help="[LABEL=]PATH of a brv-host binary; may be repeated")
    ap.add_argument("--seconds", type=int, default=3, help="length of one wrk run")
    ap.add_argument("--rounds", type=int, default=5,
                    help="runs of each cell and side, alternating (at least 5)")
    ap.add_argument("--files", nargs="+", default=["robots.txt", "jslib.js"])
    args = ap.parse_args()
    if args.rounds < 5:
        ap.error("--rounds: at least 5 runs of each side give a median and a range worth printing")
    specs = [parse_brv_host(b) for b in args.brv_host] or \
        [parse_brv_host(os.path.join(brvhost.BINARY, "host", "brv-host"))]
    if len({label for label, _ in specs}) != len(specs):
        raise SystemExit("give each --brv-host a label of its own (LABEL=PATH)")
    for tool in ("wrk", "nginx"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode:
            raise SystemExit(f"{tool} is missing: run bench/install-bench-deps.sh")

    brvhost.enter_netns()
    ours = [Ours(label, path) for label, path in specs]
    cells = [(name, mode, margs, conns) for name in args.files for mode, margs in MODES
             for conns in CONNECTIONS]
    runs = {}
    sizes = {}

    def measure(label, port, pid, cell):
        name, mode, margs, conns = cell
        runs.setdefault((label, name, mode, conns), []).append(
            wrk(port, pid, name, margs, conns, args.seconds))

    with tempfile.TemporaryDirectory(prefix="brv-web-bench-") as d:
        root = os.path.join(d, "root")
        os.mkdir(root)
        ref = None
        try:
            for server in ours:
                port, pid = server.start()
                try:
                    if ref is None:
                        for name in args.files:
                            body = fetch(OURS_PORT, name)
                            sizes[name] = len(body)
                            with open(os.path.join(root, name), "wb") as f:
                                f.write(body)
                        ref = Nginx(d, root)
                        ref.start()
                        for name in args.files:
                            with open(os.path.join(root, name), "rb") as f:
                                if fetch(REF_PORT, name) != f.read():
                                    raise SystemExit(f"nginx serves other bytes for {name}")
                    for p, q in ((port, pid), (REF_PORT, ref.proc.pid)):
                        wrk(p, q, args.files[0], (), 1, 1)  # warm-up
                    # Each cell of ours is measured right next to nginx's, so
                    # the load others put on the machine meanwhile hits both.
                    for _ in range(args.rounds):
                        for cell in cells:
                            measure(server.label, port, pid, cell)
                            measure("nginx " + server.label, REF_PORT, ref.proc.pid, cell)
                finally:
                    server.stop()
        finally:
            if ref is not None:
                ref.stop()

    labels = [o.label for o in ours]
    def summary(key):
        """Median rate, its range, median CPU per request and every problem seen."""
        got = runs[key]
        rates = [r for r, _, _ in got]
        return (median(rates), min(rates), max(rates), median([c for _, c, _ in got]),
                [p for _, _, ps in got for p in ps])

    print(f"GET on 127.0.0.1 with wrk, {args.seconds} s a run, {args.rounds} runs a side "
          f"alternating ({os.cpu_count()} cores, {os.uname().machine}); req/s = median "
          "(lowest-highest); ratio = ours / nginx medians; CPU = microseconds of server CPU "
          "time per request (median), ours / nginx")
    head = f"{'file':<18} {'mode':<10} {'conns':>5}"
    for label in labels:
        head += (f" | {label + ' req/s':>11} {'range':>15} {'nginx req/s':>11} {'range':>15}"
                 f" {'ratio':>6} {'CPU us/req':>13}")
    print(head)
    notes = []
    for name, mode, _, conns in cells:
        row = f"{name + ' (' + str(sizes[name]) + ' B)':<18} {mode:<10} {conns:>5}"
        for label in labels:
            rate, low, high, cpu, problems = summary((label, name, mode, conns))
            ref_rate, ref_low, ref_high, ref_cpu, ref_problems = summary(("nginx " + label, name, mode, conns))
            mark = "*" if problems or ref_problems else " "
            row += (f" | {rate:>10.1f}{mark} {f'{low:.0f}-{high:.0f}':>15} {ref_rate:>11.1f}"
                    f" {f'{ref_low:.0f}-{ref_high:.0f}':>15} {rate / ref_rate:>6.3f} "
                    f"{f'{cpu:.1f} / {ref_cpu:.1f}':>13}")
            for who, what in ((label, problems), ("nginx", ref_problems)):
                if what:
                    notes.append(f"* {who} {name} {mode} {conns}: {'; '.join(what)}")
        print(row)
    for n in notes:
        print(n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
