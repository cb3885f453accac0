#!/usr/bin/python3
"""The keep-alive services of the server link, seen by the test central
server, with brv-host's loop clocks ten times faster (BRV_TEST_TIME_SCALE):
no heartbeat before the server addresses module 0, then the master's
heartbeat with its tags at levels 3 and 4; event-log batches one at a time,
gated by the acknowledgement, resent on the next connection when the link
dropped first, and none without the event-log capability; keep-alive pings
and "No response from Corrano"; "SYSLOG" read in pieces and compared with
syslog0.txt, "No such file", out-of-order writes; a web agent's slave connect,
heartbeat and out-of-order write, and its module going offline and online
with its device (a loopback listener); "REBOOT" with and
without full access; the busy-init resend and the time-out of a silent server.

The set-up (certificates, Protocol 1 towards the configured port) is that of
link_session_test."""
import os
import re
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
from central import LinkServer, Script  # noqa: E402
from central import keepalive  # noqa: E402

t = base.t
SCALE = 10


DEVICE = ("127.0.0.21", 8021)


class Device:
    """The agent's device: a loopback listener that can go away and come back."""

    def __init__(self):
        self.sock = None
        self.up()

    def up(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(DEVICE)
        self.sock.listen(16)

    def down(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None


class Run:
    """A server and a brv-host with extra settings and one web agent whose
    device is a loopback listener, probed on its port."""

    def __init__(self, conf="", **script):
        self.script = Script(base.MASK, **script)
        self.srv = LinkServer([(base.SERVER, base.PORT)], self.script, "openssl",
                              *base.LEAF).__enter__()
        self.device = Device()
        self.dir = tempfile.mkdtemp(prefix="brv-keepalive-")
        with open(os.path.join(self.dir, "brv.txt"), "w") as f:
            f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n%s"
                    'Agent1=agent=ZZ:WWW name=Kiosk sn="#K" cfg="%s:%d +tcp"\n'
                    % (base.SERVER, base.PORT, conf, DEVICE[0], DEVICE[1]))
        with open(os.path.join(self.dir, ".serial"), "w") as f:
            f.write("ABCDEF123456\n" + "S" * 64 + "\n")
        env = {"BRV_TEST_TIME_SCALE": str(SCALE)}
        self.h = brvhost.Host(directory=self.dir, args=["-d", "102", "-c", base.CA.pem],
                              configured=False, env=env)
        self.rc = None

    def operational(self, timeout=30, start=0):
        return self.srv.wait_step("operational", timeout, start)

    def step(self, step, timeout=10, start=0, **match):
        return self.srv.wait_step(step, timeout, start, **match)

    def steps(self, step, conn=None, start=0):
        return [e for e in self.srv.recorder.entries[start:] if e["event"] == "link"
                and e["step"] == step and (conn is None or e.get("conn") == conn)]

    def stop(self):
        if self.rc is None:
            self.rc = self.h.finish()
            if self.rc != 0:
                for line in self.h.err[-30:]:
                    print("  | " + line)
        return self.rc

    def close(self):
        rc = self.stop()
        self.srv.__exit__()
        self.h.cleanup()
        self.device.down()
        return rc


def events_of(entries):
    return [r[0] for e in entries for r in e["records"]]


def heartbeats_and_events():
    r = Run(ack_events=False)
    try:
        op = r.operational()
        if not t.check(op is not None, "operational"):
            return
        conn = op["conn"]
        sess = r.srv.session(conn)
        # Several ticks pass: one batch (the start event), no heartbeat yet.
        time.sleep(4)
        t.check(not r.steps("heartbeat", conn), "no heartbeat before module 0 is addressed")
        batches = r.steps("event-log", conn)
        t.check(len(batches) == 1 and events_of(batches) == [1] and batches[0]["flags"] == 1
                and batches[0]["well_formed"], "one batch, the start event, until acked: %s" % batches)
        mark = r.srv.mark()
        sess.send(keepalive.EVENT_LOG)
        nxt = r.step("event-log", 10, mark, conn=conn)
        t.check(nxt is not None and events_of([nxt]) == [3], "after the ack the connect event: %s" % nxt)
        # A status request addresses module 0: one heartbeat with its tags.
        mark = r.srv.mark()
        keepalive.status_request(sess, 0)
        hb = r.step("heartbeat", 10, mark, conn=conn, module=0)
        if t.check(hb is not None, "heartbeat after the status request"):
            tags = hb["tags"]
            order = [tag for tag, _ in tags]
            t.check(order[:4] == [3, 2, 4, 5] and order[-4:] == [7, 8, 9, 0],
                    "level 3 tag order %s" % order)
            values = dict((tag, v) for tag, v in tags)
            t.check(values.get(3) == "oper:v8357_581730264", "revision tag %r" % values.get(3))
            t.check(values.get(4) == "plant" and values.get(5, "").startswith("panel"),
                    "token and appliance name %r %r" % (values.get(4), values.get(5)))
            t.check(values.get(2, "").startswith("8357:"), "module name %r" % values.get(2))
            t.check(values.get(7) == "1" and values.get(8) == "1", "versions")
            t.check((hb["type"], hb["version"], hb["level"]) == (0x9002, 229, 3), "fixed part %s" % hb)
            t.check(hb.get("complete") and "status=" in values.get(0, ""),
                    "status text %r" % values.get(0, "")[:80])
        # The connect event's batch is still unacknowledged when the server
        # closes the link: it comes again on the next connection.
        mark = r.srv.mark()
        sess.conn.close()
        op2 = r.operational(60, mark)
        if not t.check(op2 is not None, "operational after the server closed"):
            return
        again = r.step("event-log", 10, mark, conn=op2["conn"])
        t.check(again is not None and nxt is not None
                and again["records"][:len(nxt["records"])] == nxt["records"],
                "the unacknowledged batch is sent again: %s / %s" % (nxt, again))
        # Still unacknowledged, the server asks for a reconnect: the link starts
        # over inside the dispatcher and the batch must not wait for an
        # acknowledgement that only the old connection could bring.
        mark = r.srv.mark()
        r.srv.session(op2["conn"]).reconnect()
        op3 = r.operational(60, mark)
        if not t.check(op3 is not None, "operational after the reconnect request"):
            return
        third = r.step("event-log", 10, mark, conn=op3["conn"])
        t.check(third is not None and again is not None
                and third["records"][:len(again["records"])] == again["records"],
                "after a reconnect request the batch is sent again: %s / %s" % (again, third))
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


def level_four_and_no_event_log():
    r = Run(level=4, caps=0x04 | 0x08)
    try:
        op = r.operational()
        if not t.check(op is not None, "level 4: operational"):
            return
        sess = r.srv.session(op["conn"])
        mark = r.srv.mark()
        keepalive.status_request(sess, 0)
        hb = r.step("heartbeat", 10, mark, module=0)
        if t.check(hb is not None, "level 4: heartbeat"):
            order = [tag for tag, _ in hb["tags"]]
            t.check((hb["type"], hb["version"]) == (0, 0) and not set(order) & {2, 4, 5},
                    "level 4: type and version 0, no tags 2/4/5: %s %s" % (hb["type"], order))
        time.sleep(3)
        t.check(not r.steps("event-log"), "no batch without the event-log capability")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


def keep_alive_pings():
    r = Run(conf="KeepAlive=20\n")
    try:
        op = r.operational()
        if not t.check(op is not None, "keep-alive: operational"):
            return
        conn = op["conn"]
        ping = r.srv.recorder.wait_for(lambda e: e["event"] == "link" and e["step"] == "ping"
                                       and e["conn"] == conn and e["flags"] == 1, 20)
        t.check(ping is not None, "the appliance pings after the idle time")
        time.sleep(10)
        t.check(not r.srv.session(conn).conn.closed, "answered pings keep the link")
        r.script.answer_pings = False
        t.check(base.log(r.h, r"No response from Corrano", 40) is not None,
                "unanswered: No response from Corrano")
        r.script.answer_pings = True
        mark = r.srv.mark()
        t.check(r.operational(60, mark) is not None, "and a new connection")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


def commands_and_sub_module():
    r = Run()
    try:
        op = r.operational()
        if not t.check(op is not None, "commands: operational"):
            return
        sess = r.srv.session(op["conn"])
        cmd = keepalive.Commands(r.srv, sess)
        got = cmd.read("SYSLOG")
        t.check(got["end"] == 0 and got["data"] and all(0 < n <= 4064 for n in got["pieces"]),
                "SYSLOG: pieces of at most 4064 and an end: %s" % got["pieces"][:5])
        syslog = got["data"].decode("latin-1")
        got = cmd.read("X")
        t.check(got["data"] == b"No such file" and got["end"] == 0, "X: No such file (%r)" % got["data"])

        # The agent: approval attaches it, its slave connect is accepted.
        mark = r.srv.mark()
        keepalive.domain_notice(sess, 9)
        sc = r.srv.recorder.wait_for(lambda e: e["event"] == "link" and e["step"] == "slave-connect"
                                     and e.get("name", "").endswith("#K"), 15, mark)
        if not t.check(sc is not None and sc["type"] == 0x9001 and sc["token"] == "plant",
                       "slave connect of the agent: %s" % sc):
            return
        sub = sc["module"]
        mark = r.srv.mark()
        keepalive.status_request(sess, sub)
        hb = r.step("heartbeat", 10, mark, module=sub)
        t.check(hb is not None and dict((a, b) for a, b in hb["tags"]).get(0, "").startswith(
                "product=ZZ:WWW agent\naddress=127.0.0.21\n"), "agent heartbeat after a notice: %s" % hb)
        # A later chunk of another command while a write is open: 430.
        first = keepalive.command_chunks(2, "F", data=b"abc", cid=7)[0]
        first = bytes([1]) + first[1:]          # first chunk only, not the last
        other = bytes([2]) + (8).to_bytes(4, "little") + b"\x00" + b"more"
        got = cmd.run(sub, [first, other])
        t.check(got["error"] == 430, "out-of-order chunk: 430 (%s)" % got)
        t.check(base.log(r.h, r"command error: bad state", 5) is not None, "bad state logged")
        got = cmd.read("abc", module=sub)
        t.check(got["data"] == b"" and got["end"] == 0, "an agent offers no files: %r" % got)
        # The device goes away: the agent's module goes offline after the
        # next probe, and comes back with the device.
        mark = r.srv.mark()
        r.device.down()
        d = r.step("disconnect", 30, mark, module=sub)
        t.check(d is not None and (d["reason"], d["value"]) == (4, 0), "offline: disconnect 4/0 %s" % d)
        mark = r.srv.mark()
        r.device.up()
        t.check(r.step("slave-connect", 30, mark, module=sub) is not None, "online again: slave connect")

        # REBOOT with full access: the end message, then the disconnect 3/120
        # and the host's restart, which stops the module (saving syslog0.txt)
        # and starts it again.
        saved_path = os.path.join(r.dir, "syslog0.txt")
        before = os.path.getmtime(saved_path) if os.path.exists(saved_path) else None
        mark = r.srv.mark()
        got = cmd.control("REBOOT")
        t.check(got["end"] == 0, "REBOOT answered with the end message (%s)" % got)
        d = r.step("disconnect", 10, mark, module=0)
        t.check(d is not None and (d["reason"], d["value"]) == (3, 120), "then disconnect 3/120: %s" % d)
        t.check(base.log(r.h, r"Restarting in 5 seconds", 10) is not None, "the reboot is asked for")
        t.check(r.h.wait_for(r"brv-host: restart requested", 20) is not None,
                "the host's reboot hook is reached (brv-host restarts the module)")
        saved = None
        for _ in range(100):
            if os.path.exists(saved_path) and os.path.getmtime(saved_path) != before:
                time.sleep(0.2)
                with open(saved_path, encoding="latin-1") as f:
                    saved = f.read()
                break
            time.sleep(0.2)
        if t.check(saved is not None, "syslog0.txt saved at the module's stop"):
            compare_syslog(syslog, saved)
        t.check(r.operational(60, mark) is not None, "the restarted module connects again")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


def compare_syslog(read, saved):
    """The lines read as "SYSLOG" end with the lines syslog0.txt begins with
    (the saved file holds the newest 8 KiB at the stop; the read was earlier)."""
    def texts(lines, rx):
        out = []
        for line in lines:
            m = rx.match(line)
            if m:
                out.append(re.sub(r" \[(repeated .*|\d+ times)\]$", "", m.group(1)))
        return out
    got = texts(read.splitlines(), re.compile(r"^\w{3} \d\d \d\d:\d\d:\d\d (.*)$"))
    kept = texts(saved.splitlines()[1:], re.compile(r"^\w{3} \d\d \d\d:\d\d:\d\d  \w+: (.*)$"))
    start = got.index(kept[0]) if kept and kept[0] in got else -1
    overlap = got[start:] if start >= 0 else []
    same = overlap[:-1] == kept[:len(overlap) - 1]
    t.check(start >= 0 and len(overlap) >= 10 and same,
            "SYSLOG ends with syslog0.txt's first lines (%d lines overlap)" % len(overlap))


def reboot_without_full_access():
    r = Run(conf="AccessLevel=1\n")
    try:
        op = r.operational()
        if not t.check(op is not None, "access 1: operational"):
            return
        got = keepalive.Commands(r.srv, r.srv.session(op["conn"])).control("REBOOT")
        t.check(got["error"] == 430, "REBOOT without full access: 430 (%s)" % got)
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


def busy_init_and_silence():
    r = Run(init_status=[2, 0], busy_seconds=20)
    try:
        op = r.operational(30)
        inits = r.steps("init")
        t.check(op is not None and len(inits) == 2 and inits[0]["conn"] == inits[1]["conn"] == op["conn"],
                "busy: init sent again on the same connection (%s)" % [(e["conn"], e["answer"]) for e in inits])
        if len(inits) == 2:
            gap = inits[1]["time"] - inits[0]["time"]
            t.check(0.3 <= gap <= 15.0, "after about 20 scaled seconds (%.1f s)" % gap)
        # A server that stops answering before the handshake is over: the
        # appliance gives up on the connection and moves on.
        mark = r.srv.mark()
        r.script.silent = True
        r.srv.session(op["conn"]).conn.close()
        ignored = r.srv.recorder.wait_for(lambda e: e["event"] == "link" and e["step"] == "ignored", 60, mark)
        if t.check(ignored is not None, "silent: the next connection's init ignored"):
            closed = r.srv.recorder.wait_for(lambda e: e["event"] == "link" and e["step"] == "closed"
                                             and e["conn"] == ignored["conn"], 30)
            t.check(closed is not None, "the unanswered connection is given up")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


brvhost.enter_netns()
base.make_certificates()
heartbeats_and_events()
level_four_and_no_event_log()
keep_alive_pings()
commands_and_sub_module()
reboot_without_full_access()
busy_init_and_silence()
shutil.rmtree(base.CERTS, ignore_errors=True)
t.done()
