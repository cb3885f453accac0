#!/usr/bin/python3
"""Device agents end to end, in a network namespace of its own, set up as a
new user would: an install directory whose brv.txt holds agents of type
ZZ:WWW, one for a Python http.server on 127.0.0.21, a second one for the
same device (both share one probe), and one for a device that never accepts
(a listener whose queue is full). The test central server approves the
appliance and then the agent, sees the agent's module attach with its vendor
and product ids, reads its status text and feature mask from its command
input; /api/config/agents shows the agent up; stopping the HTTP server turns
it down within one probe period and detaches its module at the server; the
silent device is reported down 15 s (loop time) after its check time; and no
line of the debug-level-102 log holds the agent's password."""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
sys.path.insert(0, os.path.join(brvhost.SOURCE, "tests", "peers"))
from central import LinkServer, Script  # noqa: E402
import central_server  # noqa: E402

t = base.t
SCALE = 10                 # loop clocks: a 60 s probe period is 6 s here
WEB = "http://127.0.0.1:11444"
DEVICE = ("127.0.0.21", 8021)
SILENT = ("127.0.0.23", 8023)
PASSWORD = "Sekrit-4711"


def agent_record(n, name, address, extra=""):
    # "-D": the agents' debug lines name their probe targets.
    return 'Agent%d=agent=ZZ:WWW name=%s sn="#%s" cfg="-D %s:%d +tcp%s"' % (
        n, name, name, address[0], address[1], extra)


def http_server():
    return subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(DEVICE[1]), "--bind", DEVICE[0]],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def silent_listener():
    """A listener with a full accept queue: further connects hang."""
    lst = socket.socket()
    lst.bind(SILENT)
    lst.listen(0)
    fillers = []
    for _ in range(4):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(SILENT)
        fillers.append(c)
    time.sleep(0.5)
    return lst, fillers


def agents_doc():
    with urllib.request.urlopen(WEB + "/api/config/agents", timeout=20) as r:
        return json.loads(r.read().decode("utf-8"))


def status_of(name):
    for rec in agents_doc().get("config", []):
        if rec.get("name") == name:
            return rec.get("status")
    return None


def wait_status(name, wanted, timeout):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = status_of(name)
        except OSError:
            last = None
        if last == wanted:
            return True, last
        time.sleep(0.2)
    return False, last


def main():
    base.make_certificates()
    device = http_server()
    lst, fillers = silent_listener()
    srv = LinkServer([(base.SERVER, base.PORT)], Script(base.MASK), "openssl", *base.LEAF).__enter__()
    commands = central_server.Commands(srv.server, srv)
    d = tempfile.mkdtemp(prefix="brv-agents-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (base.SERVER, base.PORT))
        f.write(agent_record(1, "Web", DEVICE, " PASS=" + PASSWORD) + "\n")
        f.write(agent_record(2, "Twin", DEVICE) + "\n")
        f.write(agent_record(3, "Quiet", SILENT) + "\n")
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    h = brvhost.Host(directory=d, args=["-d", "102", "-c", base.CA.pem], configured=False,
                     env={"BRV_TEST_TIME_SCALE": str(SCALE)})
    try:
        op = srv.wait_step("operational", 30)
        if not t.check(op is not None, "the link is operational"):
            return
        conn = op["conn"]
        mark = srv.mark()
        t.check(commands.run("module %d 0 9" % conn).startswith("ok"), "the appliance is approved")
        sc = srv.recorder.wait_for(lambda e: e["event"] == "link" and e["step"] == "slave-connect"
                                   and e.get("name", "").endswith("#Web"), 30, mark)
        if not t.check(sc is not None, "the agent's module attaches: %s" % sc):
            return
        module = sc["module"]
        t.check((sc["type"], sc["version"]) == (0x9001, 16), "vendor and product ids: %s" % sc)
        t.check(sc["appliance_name"] == "Web (panel) - 127.0.0.21", "name: %r" % sc["appliance_name"])
        ok, st = wait_status("Web", "WAIT", 20)
        t.check(ok, "waiting for the server's approval: %r" % st)
        t.check(commands.run("module %d %d 9" % (conn, module)).startswith("ok"), "the agent is approved")
        t.check(base.log(h, r"Agent Web: Approved by Corrano Administrator", 10) is not None,
                "approval logged")
        answer = commands.run("status %d %d" % (conn, module))
        t.check(answer.startswith("ok status") and "product=ZZ:WWW agent\\naddress=127.0.0.21\\n" in answer
                and "features=0x" in answer, "status text and feature mask: %s" % answer)
        ok, st = wait_status("Web", "IDLE", 20)
        t.check(ok, "/api/config/agents: the agent is up: %r" % st)
        # The status icon's text (the panel's tray) names the agent and its state.
        with urllib.request.urlopen(WEB + "/icon", timeout=20) as r:
            icon = r.read().decode("latin-1")
        t.check(re.search(r"\nCorrano Agents:\n\* \S+ Web: 127\.0\.0\.21 \(IDLE\)", icon) is not None,
                "the tray text names the agent: %r" % icon)

        # The server's other states for the module, and an event it cannot use.
        for state, text in ((10, "Not approved by Corrano Administrator"),
                            (11, "Disabled by Corrano Administrator"),
                            (12, "Unrecognized Corrano Domain Token: 'plant'")):
            t.check(commands.run("module %d %d %d" % (conn, module, state)).startswith("ok"), "state %d sent" % state)
            t.check(base.log(h, r"Agent Web: " + text.replace("(", r"\(").replace(")", r"\)"), 10) is not None,
                    "state %d: %r logged" % (state, text))
        ok, st = wait_status("Web", "*ATTACH", 20)
        t.check(ok, "not approved: %r" % st)
        t.check(commands.run("carrow %d %d 0x10 10.1.1.1" % (conn, module)).startswith("ok"), "Carrow event sent")
        t.check(base.log(h, r"Ignore HQ event 3 \(11:16\)", 10) is not None,
                "a Carrow event for an agent without the Carrow role is ignored")
        commands.run("module %d %d 9" % (conn, module))
        ok, st = wait_status("Web", "IDLE", 20)
        t.check(ok, "approved again: %r" % st)

        # Two agents on one device share one probe target.
        made = [l for l in h.err if "Register tcp ping target" in l and "127.0.0.21" in l]
        added = [l for l in h.err if "Add tcp ping target" in l and "127.0.0.21" in l]
        ids = set(l.split("]")[1].split(":")[0].strip() for l in made + added)
        t.check(len(made) == 1 and len(added) == 1 and len(ids) == 1,
                "one probe target for both agents: %s" % (made + added))

        # The silent device: its probe hangs and it is reported down 15 s
        # (loop time) after its check time; the log's seconds are real ones.
        ok, st = wait_status("Quiet", "*DOWN", 30)
        t.check(ok, "the silent device is reported down: %r" % st)

        def second_of(text):
            for l in h.err:
                if text in l:
                    return int(l.split(":")[0])
            return None
        asked = second_of("Ping %s:%d" % SILENT)
        gave_up = second_of("No ping response from %s:%d" % SILENT)
        t.check(asked is not None and gave_up is not None and 15 // SCALE <= gave_up - asked <= 15,
                "down %s s after the probe began (15 s of loop time at x%d)" % (
                    None if asked is None or gave_up is None else gave_up - asked, SCALE))
        if asked is not None and gave_up is not None:
            print("silent device: probe at %d s, down at %d s (x%d)" % (asked, gave_up, SCALE))

        # Stopping the device: down within one probe period, detached at the server.
        mark = srv.mark()
        device.terminate()
        device.wait(10)
        began = time.monotonic()
        ok, st = wait_status("Web", "*DOWN", 60.0 / SCALE + 10)
        took = time.monotonic() - began
        t.check(ok and took <= 60.0 / SCALE + 3, "down within one probe period: %r after %.1f s" % (st, took))
        print("stopped device down after %.1f s (probe period %.1f s)" % (took, 60.0 / SCALE))
        dc = srv.wait_step("disconnect", 20, mark, module=module)
        t.check(dc is not None and (dc["reason"], dc["value"]) == (4, 0), "the module goes offline: %s" % dc)
    finally:
        rc = h.finish()
        t.check(rc == 0, "brv-host ends cleanly (%s)" % rc)
        leaked = [l for l in h.err + h.out if PASSWORD in l]
        t.check(not leaked, "no log line holds the password: %s" % leaked[:3])
        t.check(any("Starting" in l and "PASS=" + "*" * len(PASSWORD) in l for l in h.err),
                "the start line shows the password masked")
        srv.__exit__()
        h.cleanup()
        if device.poll() is None:
            device.terminate()
        for c in fillers:
            c.close()
        lst.close()
    t.done()


if __name__ == "__main__":
    brvhost.enter_netns()
    main()
