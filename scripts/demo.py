#!/usr/bin/python3
"""The demo behind `run-appliance.sh --demo`: the test central server with
TLS on 127.0.0.2:11444 (a CA and a server certificate made in the install
directory), a demo device (Python's http.server on 127.0.0.21:8021) with an
agent for it in brv.txt, and brv-host. Once the server has approved the
appliance and the agent, it bridges a local port to the device's web service
and prints the curl command that fetches the device's page through it.
Ctrl-C (SIGINT or SIGTERM) stops everything this script started.

Usage: demo.py BRV_HOST INSTALL_DIR [brv-host options]"""
import os
import re
import signal
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from central import LinkServer, Script, read_name_mask  # noqa: E402
from central.certs import Ca  # noqa: E402
from central_server import Commands  # noqa: E402

SERVER = ("127.0.0.2", 11444)
DEVICE = ("127.0.0.21", 8021)
PAGE = "<html><body><h1>Brevant demo device</h1><p>Reached through the central server.</p></body></html>\n"
STEP_SECONDS = 90      # each step of the link's start; far above what it needs


def main():
    if len(sys.argv) < 3:
        print(__doc__.splitlines()[-1], file=sys.stderr)
        return 2
    brv_host, inst = sys.argv[1], sys.argv[2]
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    certs = os.path.join(inst, "demo-certs")
    os.makedirs(certs, exist_ok=True)
    ca = Ca(certs)
    cert, key = ca.leaf("server", 0x5000)
    www = os.path.join(inst, "demo-device")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write(PAGE)
    with open(os.path.join(inst, "brv.txt"), "w") as f:
        f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % SERVER)
        f.write('Agent1=agent=ZZ:WWW name=Web sn="#W" cfg="%s:%d +tcp"\n' % DEVICE)

    started = []
    link = LinkServer([SERVER], Script(read_name_mask(ROOT)), "openssl", cert, key,
                      records=os.path.join(inst, "demo-records"))
    try:
        link.__enter__()
    except OSError as e:
        print("demo: the central server cannot listen on %s:%d: %s" % (SERVER + (e,)), file=sys.stderr)
        return 1
    commands = Commands(link.server, link)
    log = open(os.path.join(inst, "brv-host.log"), "w")
    try:
        started.append(subprocess.Popen(
            ["/usr/bin/python3", "-m", "http.server", "--bind", DEVICE[0], str(DEVICE[1])],
            cwd=www, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        print("Demo device: http://%s:%d/ (python3 -m http.server)" % DEVICE, flush=True)
        print("Central server: %s:%d (TLS), records in %s/demo-records" % (SERVER + (inst,)), flush=True)
        approved = threading.Event()
        host = subprocess.Popen([brv_host, "-d", "102", "-c", ca.pem] + sys.argv[3:] + [inst],
                                stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace")
        started.append(host)

        def read_log():
            for line in host.stderr:
                log.write(line)
                log.flush()
                if re.search(r"Agent Web: Approved by Corrano Administrator", line):
                    approved.set()
        threading.Thread(target=read_log, daemon=True).start()

        def wait(what, event=None):
            for _ in range(STEP_SECONDS * 2):
                if stop.is_set() or host.poll() is not None:
                    return None
                got = event.is_set() if event is not None else what()
                if got:
                    return got
                stop.wait(0.5)
            print("demo: gave up waiting (see %s/brv-host.log)" % inst, file=sys.stderr, flush=True)
            return None

        op = wait(lambda: link.wait_step("operational", 0.5))
        if op is None:
            return finish(started, link, commands, stop)
        conn = op["conn"]
        commands.run("module %d 0 9" % conn)
        sc = wait(lambda: link.wait_step("slave-connect", 0.5))
        if sc is None:
            return finish(started, link, commands, stop)
        commands.run("module %d %d 9" % (conn, sc["module"]))
        if wait(None, approved) is None:
            return finish(started, link, commands, stop)
        answer = commands.run("bridge %d %d http" % (conn, sc["module"]))
        m = re.match(r"ok bridge ([\d.]+):(\d+)", answer or "")
        if m is None:
            print("demo: %s" % answer, file=sys.stderr, flush=True)
            return finish(started, link, commands, stop)
        print("The device's page through the central server:", flush=True)
        print("    curl http://%s:%s/" % (m.group(1), m.group(2)), flush=True)
        print("Ctrl-C stops the demo.", flush=True)
        while not stop.wait(0.5) and host.poll() is None:
            pass
        return finish(started, link, commands, stop)
    finally:
        log.close()


def finish(started, link, commands, stop):
    """Stops what the demo started, the appliance first (it says goodbye to
    the server), and gives the appliance's exit code."""
    rc = 0
    for p in started:
        if p.poll() is None:
            p.send_signal(signal.SIGINT if p is started[-1] else signal.SIGTERM)
    for p in reversed(started):
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    host = started[-1] if len(started) > 1 else None
    if host is not None and host.returncode not in (0, None) and not stop.is_set():
        rc = 1
    for b in commands.bridges:
        b.stop()
    link.__exit__()
    print("demo: stopped", flush=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
