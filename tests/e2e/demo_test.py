#!/usr/bin/python3
"""The README's demo command as a new user runs it: `scripts/run-appliance.sh
--demo` in a network namespace of this test's own (with the README's dummy
interface and without the interface list the other tests hand brv-host). It
must print one curl command that fetches the demo device's page through the
central server, the web UI's settings page must read "Corrano connected",
and Ctrl-C (SIGINT to its process group, as a terminal sends it) must stop
every process it started."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()


def group_members(pgid):
    """The processes whose process group is pgid."""
    members = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(pid))
    return members


def listeners():
    """The demo's listening sockets still open: device, server, web UI."""
    out = subprocess.run(["ss", "-Htln"], capture_output=True, text=True, timeout=30).stdout
    return [a for a in ("127.0.0.21:8021", "127.0.0.2:11444", "127.0.0.1:11444") if a in out]


def main():
    subprocess.run("ip link add d0 type dummy || { ip link add d0 type veth peer name d0p && "
                   "ip link set d0p up; }; ip addr add 192.0.2.10/24 dev d0 && ip link set d0 up",
                   shell=True, check=True)
    scratch = tempfile.mkdtemp(prefix="brv-demo-")
    env = {k: v for k, v in os.environ.items() if k != "BRV_IFACE_FIXTURE"}
    env.update(TMPDIR=scratch, BRV_BUILD_DIR=brvhost.BINARY)
    p = subprocess.Popen([os.path.join(brvhost.SOURCE, "scripts", "run-appliance.sh"), "--demo"],
                         cwd=brvhost.SOURCE, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, env=env, text=True, errors="replace",
                         start_new_session=True)
    out = []
    threading.Thread(target=lambda: [out.append(l.rstrip("\n")) for l in p.stdout], daemon=True).start()

    def curl_line(timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end and p.poll() is None:
            for line in list(out):
                m = re.match(r"^\s+(curl http://127\.0\.0\.1:\d+/)$", line)
                if m:
                    return m.group(1)
            time.sleep(0.2)
        return None

    try:
        # The link's start, the agent's first probe and both approvals: a
        # guard far above the few seconds they take.
        command = curl_line(240)
        if t.check(command is not None, "the demo prints a curl command: %s" % out[-20:]):
            page = subprocess.run(command.split() + ["-s", "--fail", "-m", "60"], capture_output=True,
                                  text=True, errors="replace", timeout=90).stdout
            t.check("Brevant demo device" in page, "the device's page arrives through the bridge: %r" % page)
            settings = subprocess.run(["curl", "-s", "-m", "30",
                                       "http://127.0.0.1:11444/cgi-bin/cgi_config?subject=1&title=General"],
                                      capture_output=True, text=True, errors="replace", timeout=60).stdout
            t.check("Corrano connected" in settings, "the web UI reads Corrano connected")
        t.check(any(line.startswith("status: GREEN Connected to ") for line in out),
                "the console shows the appliance connected: %s" % [l for l in out if l.startswith("status:")])
        t.check(len(listeners()) == 3, "the device, the server and the web UI listen: %s" % listeners())
        t.check(len(group_members(p.pid)) >= 3, "the demo runs the appliance, device and server side")
        os.killpg(p.pid, signal.SIGINT)
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            pass
        left = group_members(p.pid)
        for _ in range(100):
            if not left:
                break
            time.sleep(0.2)
            left = group_members(p.pid)
        t.check(p.poll() is not None and not left, "Ctrl-C stops everything the demo started: %s" % left)
        t.check(listeners() == [], "no listener of the demo is left: %s" % listeners())
        t.check(any(line == "demo: stopped" for line in out), "the demo says it stopped: %s" % out[-5:])
    finally:
        if group_members(p.pid):
            os.killpg(p.pid, signal.SIGKILL)
        if p.poll() is None:
            p.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    t.done()


main()
