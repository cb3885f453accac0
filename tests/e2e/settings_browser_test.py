#!/usr/bin/python3
"""The connection settings page in a real browser (headless Chromium) against
brv-host, in a network namespace of its own: the frame set opens; the page
shows its items with the folded rows behind "More >>" and the proxy password
as a mask; typing enables Save, and saving stores the server address and
domain token while the password stays; a refused address keeps the old value
and says so after the reload; a post without the nonce changes nothing;
stored markup stays text; Connect asks the main loop to reconnect; and with
local saving off the operator's CONNECT override switches access on and off.
Any script error in any frame fails the test. Screenshots of the steps go to
the build folder (artefacts/webui)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import browser  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()
BASE = "http://127.0.0.1:11444"
PAGE = BASE + "/cgi-bin/cgi_config?subject=1&title=General"
C = "top.frames['content']"
PASSWORD = "Pw-" + "x" * 37                      # 40 characters
MARKUP = '"><img src=x onerror=alert(1)>'
XMP = "</XMP/><b>bold</b>"
ARTEFACTS = os.path.join(brvhost.BINARY, "artefacts", "webui", "settings")


def config(h):
    with open(h.file("brv.txt")) as f:
        return f.read()


def value_of(text, key):
    m = re.search(r"^%s=(.*)$" % key, text, re.M)
    return m.group(1) if m else None


def stored(h, key):
    """A setting as the store reads it back (passwords unscrambled), from a
    copy of the file."""
    d = tempfile.mkdtemp(prefix="brv-settings-read-")
    try:
        shutil.copy(h.file("brv.txt"), os.path.join(d, "brv.txt"))
        out = subprocess.run([os.path.join(brvhost.BINARY, "brv-config"), d, "values"], capture_output=True,
                             text=True, timeout=30).stdout
        return value_of(out, key)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def api_post(doc):
    req = urllib.request.Request(BASE + "/api/config", data=json.dumps(doc).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status


def open_page(b):
    b.js("%s.beforeOpen = 1; %s.location.href = %s" % (C, C, json.dumps(PAGE)))
    return b.wait("!%s.beforeOpen && %s.document.readyState == 'complete' && "
                  "%s.document.querySelector('input[name=item_1_6]')" % (C, C, C), 20)


def field(b, name, prop="value"):
    return b.js("(function(){var e=%s.document.getElementsByName(%s)[0];return e?e.%s:null;})()"
                % (C, json.dumps(name), prop))


def page_text(b):
    return b.js("%s.document.body.innerText" % C) or ""


def saved_and_reloaded(b, mark):
    """Waits for the reload after a save: the form is back and the marker
    variable set before the click is gone with the old document."""
    return b.wait("%s.document.readyState == 'complete' && !%s.%s && %s.document.querySelector('input[name=item_1_6]')"
                  % (C, C, mark, C), 25)


def main():
    if not t.check(browser.available(), "Debian's chromium is installed (scripts/install-deps.sh)"):
        t.done()
    d = tempfile.mkdtemp(prefix="brv-settings-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("AccessLevel=2\nName=panel\n")
    h = brvhost.Host(directory=d, args=["-d", "102"], configured=False)
    b = None
    try:
        t.check(browser.web_ui_up(), "web server listens")
        # The password as the store writes it, through the API (the page never
        # sees it).
        t.check(api_post({"ProxyPass": PASSWORD}) == 200, "password stored through the API")
        t.check(stored(h, "ProxyPass") == PASSWORD, "ProxyPass is in the file")

        b = browser.Browser(ARTEFACTS)
        b.goto(BASE + "/")
        t.check(b.wait("top.frames.length == 6 && top.frames['content']", 20), "the frame set opens")
        b.screenshot("01-frameset")

        t.check(open_page(b), "the settings page opens in the content frame")
        b.screenshot("02-settings")
        t.check(field(b, "saveitems", "disabled") is True, "Save starts disabled")
        t.check(field(b, "item_1_13") == "*" * 32, "the password field shows 32 '*'")
        html = b.js("%s.document.documentElement.outerHTML" % C)
        t.check(PASSWORD not in html and PASSWORD[3:35] not in html, "the password is not in the page")
        tessen = "%s.document.getElementsByName('item_1_30')[0].closest('tr')" % C
        t.check(b.js("%s.style.display" % tessen) == "none", "Address on Tessen is folded away")
        t.check(field(b, "item_1_31") is None, "no Address on Corrano row")
        b.click(C, "input[name=advanced]")
        t.check(b.js("%s.style.display" % tessen) == "" and field(b, "advanced") == "Less <<",
                "More >> unfolds the rows")
        b.screenshot("03-more")

        # Typing enables Save; saving stores both values, the password stays.
        b.type(C, "input[name=item_1_6]", "192.0.2.1")
        t.check(field(b, "saveitems", "disabled") is False, "Save is enabled after typing")
        b.type(C, "input[name=item_1_7]", "plant-a")
        b.screenshot("04-typed")
        b.js("%s.beforeSave = 1" % C)
        b.click(C, "input[name=saveitems]")
        t.check(saved_and_reloaded(b, "beforeSave"), "the page reloads after Save")
        text = config(h)
        t.check(value_of(text, "Server") == "192.0.2.1", "Server stored: %r" % value_of(text, "Server"))
        t.check(value_of(text, "Domain") == "plant-a", "Domain stored")
        t.check(stored(h, "ProxyPass") == PASSWORD, "the proxy password is unchanged")
        t.check(field(b, "item_1_6") == "192.0.2.1", "the reloaded page shows the address")
        t.check("didSave=1" in b.js("%s.location.href" % C), "the reload carries didSave=1")
        b.screenshot("05-saved")

        # A refused address: the old value stays, the message reaches the page.
        before_bv = value_of(config(h), "BVAddr")
        b.type(C, "input[name=item_1_29]", "1.2.3")
        b.js("%s.beforeSave = 1" % C)
        b.click(C, "input[name=saveitems]")
        t.check(saved_and_reloaded(b, "beforeSave"), "reload after the refused address")
        t.check(value_of(config(h), "BVAddr") == before_bv, "BVAddr unchanged")
        t.check("Invalid IP address" in page_text(b), "Invalid IP address is shown after the reload")
        b.screenshot("06-invalid-ip")

        # A post without the nonce changes nothing and is logged.
        before = config(h)
        body = "_SUBMIT_=saveitems%3DSave&subject=1&item_1_6=evil.example&item_1_7=x"
        req = urllib.request.Request(PAGE, data=body.encode(),
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(req, timeout=10) as r:
            answer = r.read().decode("latin-1")
        t.check("reloadContent(" not in answer, "no reload after the nonce-less post")
        time.sleep(0.5)
        t.check(config(h) == before, "the file is byte-identical after a post without the nonce")
        t.check(h.wait_for("without required nonce", timeout=5, stream="err") is not None,
                "the log holds 'without required nonce'")

        # Markup in stored values stays text.
        b.type(C, "input[name=item_1_8]", MARKUP)
        b.js("%s.beforeSave = 1" % C)
        b.click(C, "input[name=saveitems]")
        t.check(saved_and_reloaded(b, "beforeSave"), "reload after saving markup")
        t.check(api_post({"ProxyUser": XMP}) == 200, "markup stored through the API")
        t.check(open_page(b), "page opened again")
        b.pump(1.0)
        t.check(field(b, "item_1_8") == MARKUP, "the name shows as typed: %r" % field(b, "item_1_8"))
        t.check(field(b, "item_1_12") == XMP, "the account shows as stored")
        t.check(b.js("%s.document.querySelectorAll('img[src=x]').length" % C) == 0, "no injected img")
        bolds = b.js("Array.from(%s.document.querySelectorAll('b')).map(function(e){return e.textContent;})" % C)
        t.check("bold" not in bolds, "no injected b element: %r" % bolds)
        t.check(not [d for d in b.dialogs if d[0] == "alert"], "no alert dialog: %r" % b.dialogs)
        b.screenshot("07-markup")

        # Connect: nothing saved, the page says so and reloads after about 5 s.
        before = config(h)
        mark = len(h.err)
        b.js("%s.beforeSave = 1" % C)
        b.click(C, "input[name=hqreconnect]")
        t.check(b.wait("%s.document.body && %s.document.body.innerText.indexOf('Connecting. Please wait...') >= 0"
                       % (C, C), 10), "Connecting. Please wait... is shown")
        b.screenshot("08-connecting")
        t.check(saved_and_reloaded(b, "beforeSave"), "the page comes back after the reconnect")
        t.check(config(h) == before, "Connect without changes saves nothing")
        t.check(h.wait_for("Reset all connections|hq_acm_initialize|Incomplete Corrano|connect", timeout=15,
                           stream="err", start=mark) is not None, "the main loop acts on the reconnect")

        # Local saving off: no Save, the CONNECT override instead.
        t.check(api_post({"SaveOK": "0", "AccessLevel": "0"}) == 200, "SaveOK 0 through the API")
        t.check(open_page(b), "page opened with local saving off")
        t.check(field(b, "saveitems") == "CONNECT", "the button reads CONNECT")
        t.check(b.js("Array.from(%s.document.querySelectorAll('input[type=button]')).some(function(e){return e.value=='Save';})" % C) is False,
                "no Save button")
        b.screenshot("09-saveok0")
        b.js("%s.beforeSave = 1" % C)
        b.click(C, "input[name=saveitems]")
        t.check(saved_and_reloaded(b, "beforeSave"), "reload after CONNECT")
        # ForceAccess lives in memory only; the page reads it back.
        t.check("Temporarily Enabled" in page_text(b), "the Temporarily Enabled note")
        t.check(field(b, "saveitems") == "Disconnect", "the button reads Disconnect")
        b.screenshot("10-override")
        b.js("%s.beforeSave = 1" % C)
        b.click(C, "input[name=saveitems]")
        t.check(saved_and_reloaded(b, "beforeSave"), "reload after Disconnect")
        t.check("Temporarily" not in page_text(b), "the note is gone")
        t.check(field(b, "saveitems") == "CONNECT", "CONNECT again")

        b.pump(0.5)
        t.check(not b.errors, "no script errors: %r" % b.errors)
    finally:
        if b is not None:
            b.close()
        rc = h.finish()
        t.check(rc == 0, "brv-host ended cleanly (%r)" % rc)
        h.cleanup()
    t.done()


main()
