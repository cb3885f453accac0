#!/usr/bin/python3
"""The server link of brv-host against the test central server, in a network
namespace of its own: both TLS back-ends and every suite reach the
operational state; the legacy TLS 1.0 link and every re-key carry messages
both ways; the init and sync statuses give their log lines and waits; the
"FAIL" and untrusted certificates are refused; the certificate lock is
written and then refuses another certificate; the dispatcher's echoes,
errors and close notices; and the end-to-end run: an operational link kept
for 60 s without heartbeats, a reconnect request, a close by the server and a
clean stop.

The certificates are made here; brv-host is told to trust the test CA
with its -c option instead of the built-in CAs."""
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

sys.path.insert(0, os.path.join(brvhost.SOURCE, "tests", "peers"))
from central import LinkServer, Script, message, read_name_mask  # noqa: E402
from central.certs import Ca  # noqa: E402

t = brvhost.Checks()

SERVER = "127.0.0.2"
PORT = 11444                      # Protocol 1: the configured port
MASK = read_name_mask(brvhost.SOURCE)


def make_certificates():
    """The test CA, two leaves under it and one under a CA brv-host does
    not trust."""
    global CERTS, CA, LEAF, LEAF2, STRANGER
    CERTS = tempfile.mkdtemp(prefix="brv-link-certs-")
    CA = Ca(CERTS)
    LEAF = CA.leaf("leaf", 0x5000)
    LEAF2 = CA.leaf("leaf2", 0x5001)
    STRANGER = Ca(CERTS, name="OtherCA").leaf("stranger", 0x5000)


def start_host():
    """brv-host with Protocol 1 towards the server's configured port."""
    d = tempfile.mkdtemp(prefix="brv-link-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\n" % (SERVER, PORT))
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    return brvhost.Host(directory=d, args=["-d", "102", "-c", CA.pem], configured=False)


def log(h, pattern, timeout=30, start=0):
    return h.wait_for(pattern, timeout=timeout, stream="err", start=start)


class Run:
    """One server and one brv-host for a case; stops both at the end."""

    def __init__(self, backend="openssl", leaf=None, **tls):
        self.script = Script(MASK)
        self.srv = LinkServer([(SERVER, PORT)], self.script, backend, *(leaf or LEAF),
                              **tls).__enter__()
        self.h = start_host()
        self.rc = None

    def operational(self, timeout=30, start=0):
        return self.srv.wait_step("operational", timeout, start)

    def session(self, entry):
        return self.srv.session(entry["conn"])

    def ping_echo(self, sess, pieces=False):
        """A server ping with flags 1 is echoed with flags 0 (both ways
        under the keys of the moment); with pieces its record goes out one
        byte at a time."""
        mark = self.srv.mark()
        if pieces:
            sess.send_in_pieces(message(5, flags=1))
        else:
            sess.ping(flags=1)
        return self.srv.wait_step("ping", 10, mark, flags=0, conn=sess.conn.id) is not None

    def close(self):
        if self.rc is not None:
            return self.rc
        rc = self.rc = self.h.finish()
        if rc != 0:
            print("brv-host ended with %s; its last lines:" % rc)
            for line in self.h.err[-30:]:
                print("  | " + line)
        self.srv.__exit__()
        self.h.cleanup()
        return rc


def suites_and_backends():
    cases = [("openssl", {"ciphers": "AES128-SHA:@SECLEVEL=0"}, "AES128-SHA"),
             ("openssl", {"ciphers": "AES256-SHA:@SECLEVEL=0"}, "AES256-SHA"),
             ("openssl", {"ciphers": "AES256-SHA256:@SECLEVEL=0"}, "AES256-SHA256"),
             ("own", {"suite": 0x2F}, "002F"), ("own", {"suite": 0x35}, "0035"),
             ("own", {"suite": 0x3D}, "003D")]
    for backend, tls, name in cases:
        r = Run(backend, **tls)
        try:
            op = r.operational()
            what = "%s %s" % (backend, name)
            if not t.check(op is not None, "%s: operational" % what):
                continue
            tls_entry = r.srv.recorder.wait_for(lambda e: e["event"] == "tls", 1)
            t.check(tls_entry.get("cipher", tls_entry.get("suite")) == name, "%s: suite %s" % (what, tls_entry))
            init = r.srv.wait_step("init", 1)
            serial = log(r.h, r"Serial: '([^']*)'", 1)
            appliance = re.search(r"Serial: '([^']*)'", serial).group(1) if serial else None
            t.check((init["type"], init["version"]) == (0x9002, 229), "%s: type and version %s" % (what, init))
            t.check(init["name"] == appliance and init["name"].startswith("8357:"),
                    "%s: name %r decoded with the shared mask (log %r)" % (what, init["name"], appliance))
            t.check(all(init["checks"].values()), "%s: init block marks %s" % (what, init["checks"]))
            t.check(r.srv.wait_step("init2", 1)["proof_ok"], "%s: init2 proof" % what)
            sync = r.srv.wait_step("sync", 1)
            t.check(sync["filler_ok"] and sync["fixed_ok"] and sync["name"] == appliance,
                    "%s: sync payload %s" % (what, sync))
            t.check(log(r.h, r"Corrano Connected", 10) is not None, "%s: Corrano Connected" % what)
            t.check(log(r.h, r"Appliance ID: 1234abcd@hq1\.test", 10) is not None, "%s: Appliance ID line" % what)
            t.check(r.ping_echo(r.session(op)), "%s: ping echoed" % what)
        finally:
            t.check(r.close() == 0, "brv-host ends cleanly")


def legacy_and_rekeys():
    """TLS 1.0 with the own record format; sync 1, opcode-7 keys, then the
    stored key (sync 2) on the next connection, then sync 8."""
    r = Run("own", version=0x0301)
    r.script.sync_status = [1]
    try:
        op = r.operational()
        if not t.check(op is not None, "TLS 1.0: operational"):
            return
        tls = r.srv.recorder.wait_for(lambda e: e["event"] == "tls" and e["conn"] == op["conn"], 1)
        t.check(tls["framing"] == "own", "TLS 1.0 hands over to the own record format: %s" % tls)
        t.check(r.srv.wait_step("key-ack", 10, conn=op["conn"]) is not None, "sync 1: key ack under the new key")
        sess = r.session(op)
        t.check(r.ping_echo(sess), "sync 1: messages both ways")
        t.check(r.ping_echo(sess, pieces=True), "own record format: a record sent byte by byte")
        for kind in (3, None, 2):
            mark = r.srv.mark()
            sess.new_key(kind=kind)
            t.check(r.srv.wait_step("key-ack", 10, mark) is not None, "opcode 7 kind %s: key ack" % kind)
            t.check(r.ping_echo(sess), "opcode 7 kind %s: messages both ways" % kind)
        for status in (2, 8):
            r.script.sync_status = [status]
            mark = r.srv.mark()
            r.srv.session(max(r.srv.sessions)).reconnect()
            op = r.operational(30, mark)
            if t.check(op is not None, "sync %d on the next connection: operational" % status):
                t.check(r.ping_echo(r.session(op)), "sync %d: messages both ways" % status)
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


def tls12_rekey():
    r = Run("own", suite=0x35)
    r.script.sync_status = [1]
    try:
        op = r.operational()
        if t.check(op is not None, "TLS 1.2 sync 1: operational"):
            t.check(r.srv.wait_step("key-ack", 10) is not None, "TLS 1.2 sync 1: key ack under the new AES key")
            t.check(r.ping_echo(r.session(op)), "TLS 1.2 sync 1: messages both ways, old MAC keys")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


def statuses():
    cases = [("init", 1, {}, None, 43200), ("init", 3, {}, "Bad HQ response!", 43200),
             ("init", 0, {"init_payload": bytes(35)}, "Bad HQ response!", 43200),
             ("init", 7, {}, "Disabled by Corrano administrator!", 43200),
             ("init", 8, {}, "Corrano locked down for maintenance!", 43200),
             # The master module's lines for the states these replies report.
             ("sync", 3, {}, "Corrano does not support this Brevant version", 43200),
             ("sync", 4, {}, "Corrano Connection Rejected -- duplicate serial number", 43200),
             ("sync", 0x14, {}, "Corrano Connection Rejected -- serial number blocked", 900),
             ("sync", 1, {"sync_payload": bytes(31)}, "Corrano Connection Failed", 43200)]
    for step, status, extra, line, wait in cases:
        r = Run()
        setattr(r.script, step + "_status", [status])
        for name, value in extra.items():
            setattr(r.script, name, value)
        try:
            what = "%s status %d %s" % (step, status, list(extra))
            if line:
                t.check(log(r.h, re.escape(line)) is not None, "%s: %r" % (what, line))
            m = log(r.h, r"hq_acm_initialize failed \((\d+)\), sleep (\d+)")
            got = re.search(r"failed \((\d+)\), sleep (\d+)", m or "")
            t.check(got and int(got.group(1)) == 9 and wait <= int(got.group(2)) <= wait + 100,
                    "%s: result 9 and a wait of %d+ s: %r" % (what, wait, m))
            t.check(r.operational(0.2) is None, "%s: never operational" % what)
        finally:
            t.check(r.close() == 0, "brv-host ends cleanly")


def certificates():
    for leaf, tls, line in [(LEAF, {"cert_der": b"FAIL" + bytes(4)}, "Corrano has no suitable X.509 certificate"),
                            (STRANGER, {}, "Corrano sent untrusted X.509 certificate")]:
        r = Run("own", leaf=leaf, **tls)
        try:
            t.check(log(r.h, re.escape(line)) is not None, "%r logged" % line)
            t.check(r.operational(2) is None, "%r: never operational" % line)
        finally:
            t.check(r.close() == 0, "brv-host ends cleanly")
    # The lock: the first acceptance stores the certificate number; another
    # one is refused after that.
    r = Run()
    try:
        t.check(r.operational() is not None, "lock: first connection operational")
        brv = r.h.file("brv.txt")
        end = time.monotonic() + 10
        text = ""
        while time.monotonic() < end and "HQCertSerial=" not in text:
            time.sleep(0.2)
            text = open(brv).read()
        t.check("HQCertSerial=20480:2:2" in text, "lock written as 20480:2:2: %r" % text)
        r.srv.identity(*LEAF2)
        mark = len(r.h.err)
        r.srv.session(max(r.srv.sessions)).reconnect()
        t.check(log(r.h, r"Incorrect Corrano server certificate #5001", 30, mark) is not None,
                "another certificate refused by the lock")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


def dispatcher():
    r = Run()
    try:
        op = r.operational()
        if not t.check(op is not None, "dispatcher: operational"):
            return
        sess = r.session(op)
        t.check(r.ping_echo(sess), "ping flags 1 echoed with flags 0")
        t.check(r.ping_echo(sess, pieces=True), "TLS 1.2: a record sent byte by byte")
        for msg, step, match, what in [
                (message(5, flags=1, module=5), "command-error", {"code": 497}, "module 5 unattached -> 497"),
                (message(25), "command-error", {"code": 499}, "opcode 25 -> 499"),
                (message(4, channel=0x0042), "close", {"channel": 0x42}, "close of an unknown channel -> close notice")]:
            mark = r.srv.mark()
            sess.conn.send(msg)
            t.check(r.srv.wait_step(step, 10, mark, **match) is not None, what)
        t.check(not sess.conn.closed, "the link stays after the refusals")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


def end_to_end():
    """Connect, 60 s operational without heartbeats, a server reconnect
    request, a close by the server, a clean stop."""
    r = Run()
    try:
        op = r.operational()
        if not t.check(op is not None, "e2e: operational"):
            return
        t.check(log(r.h, r"Corrano Connected", 5) is not None, "e2e: Corrano Connected")
        t.check(log(r.h, r"Appliance ID: [0-9a-f]+@", 5) is not None, "e2e: Appliance ID line")
        time.sleep(60)
        sess = r.session(op)
        heartbeats = r.srv.recorder.select(lambda e: e["event"] == "message" and e["dir"] == "in"
                                           and e["header"]["opcode"] == 8 and e["payload"][:2] == "01")
        t.check(not sess.conn.closed, "e2e: the link stands after 60 s")
        t.check(not heartbeats, "e2e: no heartbeat without a command or notice: %d" % len(heartbeats))
        mark = r.srv.mark()
        sess.reconnect()
        op2 = r.operational(30, mark)
        if not t.check(op2 is not None and op2["conn"] != op["conn"], "e2e: operational again after the reconnect"):
            return
        mark = r.srv.mark()
        r.session(op2).conn.close()
        op3 = r.operational(60, mark)
        if not t.check(op3 is not None, "e2e: operational again after the server closed"):
            return
        rc = r.close()
        t.check(rc == 0, "e2e: clean stop (%s)" % rc)
        t.check(r.srv.recorder.wait_for(lambda e: e["event"] == "close" and e["conn"] == op3["conn"], 5)
                is not None, "e2e: the stop closes the link")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


if __name__ == "__main__":
    brvhost.enter_netns()
    make_certificates()
    suites_and_backends()
    legacy_and_rekeys()
    tls12_rekey()
    statuses()
    certificates()
    dispatcher()
    end_to_end()
    shutil.rmtree(CERTS, ignore_errors=True)
    t.done()
