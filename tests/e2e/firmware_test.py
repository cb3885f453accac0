#!/usr/bin/python3
"""Firmware upgrades of a running appliance: packages made by the builder of
tests/peers/fwpkg.py reach the module as the server's "FIRMWARE" write would
(the server link's stand-in feeds a package file named in BRV_LINK_SCRIPT).
A good package replaces brevant.dlm, queues its event and brv-host restarts on
the new module; every broken variant logs its message and leaves the module
file as it was; a commit that cannot complete keeps the old module."""
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()
work = tempfile.mkdtemp(prefix="brv-fw-")


sha = brvhost.sha256_of


def package(variant, payload=None):
    return brvhost.fw_package(work, variant, payload)


BROKEN = {
    "skipped_header_changed": "Bad packet checksum",
    "bad_magic": "Invalid upgrade file for v8357",
    "bad_product": "Invalid upgrade file for v8357",
    "header_changed": "Invalid upgrade file format",
    "unterminated_build": "Invalid upgrade file format",
    "name_digit": "U1: invalid name: 1brevant.dlm",
    "name_dot_end": "U1: invalid name: brevant.",
    "size_too_big": "U1: invalid size: 16777217",
    "bad_entry_checksum": "Upgrade #1: Bad checksum",
    "bad_trailer": "Bad packet checksum",
    "truncated": "Incomplete upgrade file",
    "two_entries": "U2: only one entry can be installed: brevant.dlm",
    "two_names": "U2: only one entry can be installed: notes.txt",
    "no_module": "Upgrade package installs no module file",
}


def broken(variant):
    """Runs one broken package in an appliance of its own; a list of failures."""
    pkg = package(variant)
    h = brvhost.Host(args=["-d", "102"], netns=True,
                     env={"BRV_LINK_SCRIPT": "init=0;firmware=%s:1" % pkg})
    fails = []
    try:
        if h.wait_for(r"Firmware upgrade cancelled\.$", 30, stream="err") is None:
            fails.append("%s: no cancel line" % variant)
        if h.wait_for(r": %s$" % BROKEN[variant].replace(".", r"\."), 1, stream="err") is None:
            fails.append("%s: no %r" % (variant, BROKEN[variant]))
        if sha(h.file("brevant.dlm")) != sha(brvhost.MODULE):
            fails.append("%s: brevant.dlm changed" % variant)
        if os.path.exists(h.file("brevant.tmp")):
            fails.append("%s: brevant.tmp left" % variant)
        if h.wait_for(r"restart requested", 0.5) is not None:
            fails.append("%s: restart requested" % variant)
    finally:
        rc = h.finish()
        if rc != 0:
            fails.append("%s: brv-host exit %d" % (variant, rc))
        h.cleanup()
    return fails


def good_upgrade_restarts_on_the_new_module():
    # The new module: this build's module file with bytes of its own behind it.
    payload = os.path.join(work, "new.dlm")
    with open(brvhost.MODULE, "rb") as f, open(payload, "wb") as g:
        g.write(f.read() + b"\0new module file of the upgrade test\0")
    pkg = package("good_with_skipped", payload)
    h = brvhost.Host(args=["-d", "102"], env={"BRV_LINK_SCRIPT": "init=0;firmware=%s:1" % pkg})
    try:
        first = h.wait_for(r"^brv-host: loaded ", 10)
        t.check(first is not None, "brv-host loaded the module")
        t.check(h.wait_for(r"^brv-host: restart requested$", 120) is not None, "restart requested")
        t.check(h.wait_for(r"^\s*\d+: Upgrade #2: brevant\.dlm \(%d bytes\)$" % os.path.getsize(payload),
                           1, stream="err") is not None, "the entry is reported")
        t.check(h.wait_for(r"log_event_\(12, \?, oper:V8357_581730264 \(v8357_581730264\)\)", 1,
                           stream="err") is not None, "event 12 queued with both versions")
        t.check(h.wait_for(r"Restarting in 5 seconds\.\.\.$", 1, stream="err") is not None, "restart in 5 s")
        again = h.wait_for(r"^brv-host: loaded .*\(inode (\d+), (\d+) bytes\)$", 20, start=h.out.index(first) + 1)
        t.check(again is not None, "brv-host started again: %s" % h.out[-8:])
        t.check(sha(h.file("brevant.dlm")) == sha(payload), "brevant.dlm is the package's module")
        t.check(not os.path.exists(h.file("brevant.tmp")) and not os.path.exists(h.file("brevant.bak")),
                "no temporary or backup file left")
        if again:
            inode = int(again.split("inode ")[1].split(",")[0])
            t.check(inode == os.stat(h.file("brevant.dlm")).st_ino, "the new file was loaded")
            with open("/proc/%d/maps" % h.proc.pid) as f:
                maps = f.read()
            t.check(any(l.endswith(h.file("brevant.dlm")) and int(l.split()[4]) == inode
                        for l in maps.splitlines()), "the running process maps the new module file")
            t.check(h.wait_for(r"^Starting BRV$", 10, start=h.out.index(again)) is not None,
                    "the new module started")
        t.check(not os.path.exists(pkg), "the package was taken once")
    finally:
        rc = h.finish()
        t.check(rc == 0, "brv-host stops cleanly (%d): %s %s" % (rc, h.out[-5:], h.err[-5:]))
        h.cleanup()


def failed_commit_keeps_the_old_module():
    pkg = package("good")
    d = tempfile.mkdtemp(prefix="brv-e2e-")
    # The backup cannot be made: brevant.bak is a directory.
    os.makedirs(os.path.join(d, "brevant.bak", "in-the-way"))
    h = brvhost.Host(directory=d, args=["-d", "102"], env={"BRV_LINK_SCRIPT": "init=0;firmware=%s:4096" % pkg})
    try:
        t.check(h.wait_for(r"Firmware upgrade failed\.$", 30, stream="err") is not None, "commit failure logged")
        t.check(sha(h.file("brevant.dlm")) == sha(brvhost.MODULE), "the old module stays")
        t.check(not os.path.exists(h.file("brevant.tmp")), "brevant.tmp removed")
        t.check(h.wait_for(r"log_event_\(12,", 0.5, stream="err") is None, "no event 12")
        time.sleep(1)
        t.check(h.wait_for(r"restart requested", 0.1) is None, "no restart asked")
    finally:
        t.check(h.finish() == 0, "brv-host stops cleanly")
        h.cleanup()


good_upgrade_restarts_on_the_new_module()
failed_commit_keeps_the_old_module()
with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
    for fails in pool.map(broken, sorted(BROKEN)):
        t.check(not fails, "; ".join(fails))
t.done()
