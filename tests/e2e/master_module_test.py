#!/usr/bin/python3
"""The master module's files as the test central server reads and writes them
through the command protocol, in a network namespace of its own: "SYSLOG" and
"CONFIG" read, an unknown name read as "No such file", "CONFIG" written (the
new Name lands in brv.txt); a domain notice naming a logo brings the item
request, the server writes "LOGO" and the local web UI serves it, a logo type
that is not letters and digits asks for nothing, an oversized logo is aborted
(error 432); a broken firmware package is refused with the module file
unchanged, and a good one is committed and brv-host restarts on it. The
set-up (certificates, server, brv-host with Protocol 1) is that of
link_session_test."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
from central import keepalive  # noqa: E402
NOTICE = keepalive.NOTICE

t = base.t
work = tempfile.mkdtemp(prefix="brv-master-")


sha = brvhost.sha256_of


def package(variant, payload=None):
    with open(brvhost.fw_package(work, variant, payload), "rb") as f:
        return f.read()


def logo_notice(sess, name, timestamp, token=b"plant"):
    """Notice 5/3 for the master module naming a logo: state 9, the token,
    the name's length, its timestamp and the name, the reserved field, the
    feature byte."""
    tk = token + b"\x00"
    p = bytes([5, 3, 9]) + struct.pack("<H", len(tk)) + tk
    p += bytes([len(name)]) + struct.pack("<I", timestamp) + name + b"\x00\x00" + b"\x00"
    sess.send(NOTICE, p, module=0)


def requests_after(r, mark):
    return [e for e in r.srv.recorder.entries[mark:]
            if e["event"] == "link" and e["step"] == "status-message" and e.get("type") == 3]


def curl(path):
    return subprocess.run(["curl", "-s", "--max-time", "10", "http://127.0.0.1:11444" + path],
                          capture_output=True, timeout=20).stdout


def files_and_firmware():
    r = base.Run()
    try:
        op = r.operational()
        if not t.check(op is not None, "operational"):
            return
        sess = r.session(op)
        cmds = keepalive.Commands(r.srv, sess)

        got = cmds.read("SYSLOG")
        t.check(got["end"] is not None and b"Corrano Connected" in got["data"],
                "SYSLOG read: %d bytes, end %s" % (len(got["data"]), got["end"]))
        got = cmds.read("CONFIG")
        t.check(got["data"].startswith(b"Windows Registry Editor Version 5.00\r\n")
                and b'"Name"="panel"' in got["data"], "CONFIG read: %r" % got["data"][:60])
        got = cmds.read("X")
        t.check(got["data"] == b"No such file" and got["end"] is not None, "X read: %r" % got)

        text = (b"Windows Registry Editor Version 5.00\r\n\r\n"
                b"[HKEY_CURRENT_USER\\Software\\Velmora\\V8357]\r\n\"Name\"=\"from-server\"\r\n")
        got = cmds.write("CONFIG", text)
        t.check(got["end"] is not None and got["error"] is None, "CONFIG written: %s" % got)
        deadline = time.monotonic() + 10
        saved = False
        while time.monotonic() < deadline and not saved:
            with open(r.h.file("brv.txt"), "rb") as f:
                saved = b"Name=from-server" in f.read()
            time.sleep(0.1)
        t.check(saved, "the imported Name is in brv.txt")

        # The logo: asked for, written by the server, served locally.
        mark = r.srv.mark()
        logo_notice(sess, b"plant-logo.png", 4711)
        t.check(r.srv.recorder.wait_for(
            lambda e: e["event"] == "link" and e["step"] == "status-message" and e.get("type") == 3,
            10, mark) is not None, "a logo name brings the item request")
        image = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40
        got = cmds.write("LOGO", image)
        t.check(got["end"] is not None, "LOGO written: %s" % {k: got[k] for k in ("end", "error")})
        t.check(curl("/cust_logo.png") == image, "the local web UI serves the logo")
        mark = r.srv.mark()
        logo_notice(sess, b"x.p/ng", 4712)
        time.sleep(2)
        t.check(not requests_after(r, mark), "a type that is not letters and digits asks for nothing")
        got = cmds.write("LOGO", b"x" * (300 * 1024), chunk=4000, timeout=30)
        t.check(got["error"] == 432, "an oversized LOGO is aborted with 432: %s"
                % {k: got[k] for k in ("end", "error")})
        t.check(curl("/cust_logo.png") == image, "the logo held before stays")

        # Firmware: a broken package changes nothing, a good one restarts.
        before = sha(r.h.file("brevant.dlm"))
        got = cmds.write("FIRMWARE", package("bad_entry_checksum"), chunk=4000, timeout=30)
        t.check(got["error"] is None, "the broken package's command ends: %s"
                % {k: got[k] for k in ("end", "error")})
        t.check(base.log(r.h, r"Firmware upgrade cancelled\.$", 15) is not None, "broken package cancelled")
        t.check(sha(r.h.file("brevant.dlm")) == before, "the module file is unchanged")
        payload = os.path.join(work, "new.dlm")
        with open(brvhost.MODULE, "rb") as f, open(payload, "wb") as g:
            g.write(f.read() + b"\0new module file of the master module test\0")
        first = r.h.wait_for(r"^brv-host: loaded ", 1)
        got = cmds.write("FIRMWARE", package("good", payload), chunk=4000, timeout=60)
        t.check(got["end"] is not None, "the good package's command ends: %s"
                % {k: got[k] for k in ("end", "error")})
        t.check(r.h.wait_for(r"^brv-host: restart requested$", 60) is not None, "restart requested")
        again = r.h.wait_for(r"^brv-host: loaded ", 30, start=r.h.out.index(first) + 1 if first else 0)
        t.check(again is not None, "brv-host loaded the module again")
        t.check(sha(r.h.file("brevant.dlm")) == sha(payload), "brevant.dlm is the package's module")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


brvhost.enter_netns()
base.make_certificates()
files_and_firmware()
shutil.rmtree(base.CERTS, ignore_errors=True)
shutil.rmtree(work, ignore_errors=True)
t.done()
