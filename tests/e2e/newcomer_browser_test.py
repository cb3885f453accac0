#!/usr/bin/python3
"""A new user's first configuration, end to end in a real browser: a fresh
appliance (no settings, no serial number) and the test central server share
one network namespace; the user opens http://127.0.0.1:11444/, sees the
frame set and the assistant's first step, opens the connection settings
through the menu, enters the server address and the domain token, picks the
protocol behind "More >>", saves, and refreshes the status until the page
reports the link connected; then Reconnect asks the
server for a new connection. Screenshots of every step go to the build
folder (artefacts/webui/newcomer). Any script error in any frame fails it."""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import browser  # noqa: E402

sys.path.insert(0, os.path.join(brvhost.SOURCE, "tests", "peers"))
from central import LinkServer, Script, read_name_mask  # noqa: E402
from central.certs import Ca  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()
BASE = "http://127.0.0.1:11444"
C = "top.frames['content']"
SERVER, PORT = "127.0.0.2", 11444
ARTEFACTS = os.path.join(brvhost.BINARY, "artefacts", "webui", "newcomer")


def field(b, name, prop="value"):
    return b.js("(function(){var e=%s.document.getElementsByName(%s)[0];return e?e.%s:null;})()"
                % (C, json.dumps(name), prop))


def status_text(b):
    """The text of the status box (the centred cell above the items)."""
    return b.js("(function(){var c=Array.from(%s.document.querySelectorAll('td[align=center]')).find(function(td){"
                "return /Corrano|Connecting/.test(td.innerText);});return c?c.innerText:'';})()" % C)


def reloaded(b, mark, timeout=25):
    return b.wait("!%s.%s && %s.document.readyState == 'complete' && %s.document.querySelector('input[name=item_1_6]')"
                  % (C, mark, C, C), timeout)


def main():
    if not t.check(browser.available(), "Debian's chromium is installed (scripts/install-deps.sh)"):
        t.done()
    certs = tempfile.mkdtemp(prefix="brv-newcomer-certs-")
    ca = Ca(certs)
    leaf = ca.leaf("leaf", 0x5000)
    script = Script(read_name_mask(brvhost.SOURCE))
    srv = LinkServer([(SERVER, PORT)], script, "openssl", *leaf).__enter__()
    h = brvhost.Host(args=["-d", "102", "-c", ca.pem], configured=False)
    b = None
    try:
        t.check(browser.web_ui_up(), "the fresh appliance serves its web UI")
        b = browser.Browser(ARTEFACTS)
        b.goto(BASE + "/")
        # The frame set is titled "Brevant"; the page loaded in its content frame
        # then gives the window its own title, so either may be seen here.
        opened = b.wait("top.frames.length == 6 && top.document.title.indexOf('Brevant') == 0", 20)
        if not opened:
            print("frame set: %r" % b.js("JSON.stringify([location.href, top.frames.length, top.document.title,"
                                         " document.readyState])"), flush=True)
        t.check(opened, "the frame set opens")
        b.screenshot("01-frameset")
        # The way a new user goes: the assistant's first step, then Corrano,
        # then General.
        t.check(b.wait("%s.document.body && %s.document.body.innerText.indexOf('Not configured') >= 0" % (C, C), 20),
                "the assistant says Not configured")
        b.screenshot("01b-assistant")
        b.click("top.frames['topmenu']", "a[href*=\"'Corrano'\"]")
        t.check(b.wait("top.frames['submenu'].document.querySelector('a[href*=\"csubj=General\"]')", 20),
                "the Corrano submenu opens")
        b.js("%s.beforeOpen = 1" % C)
        b.click("top.frames['submenu']", "a[href*=\"csubj=General\"]")
        t.check(reloaded(b, "beforeOpen"), "the settings page opens")
        t.check("not" in (status_text(b) or ""), "the status says not connected: %r" % status_text(b))
        b.screenshot("02-settings")

        b.type(C, "input[name=item_1_6]", "%s:%d" % (SERVER, PORT))
        b.type(C, "input[name=item_1_7]", "plant")
        b.click(C, "input[name=advanced]")
        b.js("(function(s){s.value='1';s.dispatchEvent(new Event('change'));})(%s.document.getElementsByName('item_1_10')[0])" % C)
        t.check(field(b, "saveitems", "disabled") is False, "Save enabled after typing")
        b.screenshot("03-typed")
        b.js("%s.beforeSave = 1" % C)
        b.click(C, "input[name=saveitems]")
        t.check(reloaded(b, "beforeSave"), "saved and reloaded")
        with open(h.file("brv.txt")) as f:
            saved = f.read()
        t.check("Server=%s:%d" % (SERVER, PORT) in saved and "Domain=plant" in saved and "Protocol=1" in saved,
                "the settings are stored: %r" % saved)
        b.screenshot("04-saved")

        op = srv.wait_step("operational", 60)
        t.check(op is not None, "the appliance reaches the test server and the link is operational")
        connected = False
        for _ in range(30):
            b.js("%s.beforeRefresh = 1" % C)
            b.click(C, "input[name=refresh]") if field(b, "refresh") is not None else b.js(
                "%s.location.reload()" % C)
            reloaded(b, "beforeRefresh", 10)
            if "Corrano connected" in (status_text(b) or ""):
                connected = True
                break
            b.pump(1.0)
        t.check(connected, "the status line turns to connected: %r" % status_text(b))
        t.check("%s" % SERVER in (status_text(b) or ""), "the status names the server")
        b.screenshot("05-connected")

        # Reconnect (no unsaved changes): the server sees a new connection.
        if t.check(field(b, "hqreconnect") == "Reconnect", "the button reads Reconnect"):
            mark = srv.mark()
            b.js("%s.beforeSave = 1" % C)
            b.click(C, "input[name=hqreconnect]")  # its confirm() is accepted
            t.check(any(d[0] == "confirm" for d in b.dialogs), "Reconnect asks for confirmation")
            t.check(srv.wait_step("operational", 90, mark) is not None, "a new operational connection after Reconnect")
            reloaded(b, "beforeSave", 20)
            b.screenshot("06-reconnected")
        b.pump(0.5)
        t.check(not b.errors, "no script errors: %r" % b.errors)
        t.check(not [d for d in b.dialogs if d[0] == "alert"], "no alerts: %r" % b.dialogs)
    finally:
        if b is not None:
            b.close()
        rc = h.finish()
        if not t.check(rc == 0, "brv-host ended cleanly (%r)" % rc):
            for line in h.err[-30:]:
                print("  | " + line)
        srv.__exit__()
        h.cleanup()
        shutil.rmtree(certs, ignore_errors=True)
    t.done()


main()
