#!/usr/bin/python3
"""The status pages and the relay pages in a real browser (headless Chromium)
against brv-host, in a network namespace of its own.

With the link to the test central server up and the relays attached, the
server status page lists the operational relays, and relay names holding
markup (an img with an onerror handler, an xmp end tag with a script) show
as text on the status page and the device relay page, as does an appliance name
holding markup on the system page: no dialog, no such element in the DOM.

Without a link, with 30 device relays and 9 server relays: the server relay
page offers New; the new row gets the next serial, and saving it with the
time-out "5m" stores tmo=300 and shows "5m"; at ten server relays New is
gone; deleting one asks first and brings it back. Any script error in any
frame fails the test. Screenshots go to the build folder
(artefacts/webui/status-relays)."""
import os
import re
import shutil
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import browser  # noqa: E402
import link_session_test as base  # noqa: E402
from central import keepalive  # noqa: E402

t = base.t
BASE = "http://127.0.0.1:11444"
C = "top.frames['content']"
MARKUP = '"><img src=x onerror=alert(1)>'
XMP = "</xmp><script>alert(2)</script>"
ARTEFACTS = os.path.join(brvhost.BINARY, "artefacts", "webui", "status-relays")


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def nonce():
    """The boot nonce, as the menu page carries it for its links."""
    with urllib.request.urlopen(BASE + "/menu", timeout=10) as r:
        return re.search(rb'nonce="([0-9a-f]{32})"', r.read()).group(1).decode()


def open_page(b, path, ready):
    """Opens a page in the content frame as the menu's links do, with the
    nonce."""
    path += "&@@=" + nonce()
    b.js("%s.beforeOpen = 1; %s.location.href = '%s'" % (C, C, path))
    return b.wait("!%s.beforeOpen && %s.document.readyState == 'complete' && (%s)" % (C, C, ready), 20)


def text(b):
    return b.js("%s.document.body.innerText" % C) or ""


def no_injection(b, where):
    t.check(b.js("%s.document.querySelectorAll('img[src=x]').length" % C) == 0, "%s: no injected img" % where)
    injected = b.js("Array.from(%s.document.scripts).filter(function(s){return s.textContent.trim()=='alert(2)';})"
                    ".length" % C)
    t.check(injected == 0, "%s: no injected script element" % where)
    t.check(not [d for d in b.dialogs if d[0] == "alert"], "%s: no alert dialog: %r" % (where, b.dialogs))


def field(b, name, prop="value"):
    return b.js("(function(){var e=%s.document.getElementsByName('%s')[0];return e?e.%s:null;})()" % (C, name, prop))


def linked_host():
    d = tempfile.mkdtemp(prefix="brv-status-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=%s\n" % (base.SERVER, base.PORT, MARKUP))
        f.write('Relay1=sn="#E1" name=%s loc="127.0.0.1:7001" hqa="10.0.0.5:80"\n' % quoted(MARKUP))
        f.write('Relay2=sn="#E2" name=%s loc="127.0.0.1:7002" hqa="10.0.0.6:80"\n' % quoted(XMP))
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    return brvhost.Host(directory=d, args=["-d", "102", "-c", base.CA.pem], configured=False)


class Run(base.Run):
    def __init__(self):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "openssl", *base.LEAF).__enter__()
        self.h = linked_host()
        self.rc = None


def with_link(b):
    r = Run()
    try:
        op = r.operational()
        if not t.check(op is not None, "the link is operational"):
            return
        sess = r.session(op)
        mark = r.srv.mark()
        keepalive.domain_notice(sess, state=9)
        t.check(r.srv.wait_step("slave-connect", 40, mark) is not None, "a relay module attaches")
        b.goto(BASE + "/")
        t.check(b.wait("top.frames.length == 6 && top.frames['content']", 20), "the frame set opens")

        relays = "%s.document.body.innerText.indexOf('Operational Corrano Relays') >= 0" % C
        shown = False
        for _ in range(20):
            if open_page(b, "/cgi-bin/cgi_status?status=HQ", "true") and b.js(relays):
                shown = True
                break
            b.pump(1.0)
        t.check(shown, "the server status page lists the operational relays")
        b.screenshot("01-status-hq")
        body = text(b)
        t.check("Operational Corrano Agents" in body, "the agents table is there")
        t.check(MARKUP in body, "the img name shows as text on the status page")
        t.check(XMP in body, "the xmp and script name shows as text on the status page")
        t.check("Corrano not connected" not in body, "no not-connected notice")
        no_injection(b, "status page")

        t.check(open_page(b, "/cgi-bin/cgi_status?status=System", "%s.document.querySelector('table.list')" % C),
                "the system page opens")
        b.screenshot("02-status-system")
        body = text(b)
        for label in ("Device Name", "SW Release", "9.6.581730264", "Git SHA", "Primary IP", "Corrano",
                      "- Domain Token", "plant", "Time (UTC)", "Uptime"):
            t.check(label in body, "the system table shows %r" % label)
        row = re.search(r"- Appliance Name\s*(.*)", body)
        t.check(row is not None and row.group(1).strip() == MARKUP, "the appliance name shows as text: %r"
                % (row.group(1) if row else None))
        no_injection(b, "system page")

        t.check(open_page(b, "/cgi-bin/cgi_hqrelay?type=device", "%s.document.querySelector('input[name=sn_0]')" % C),
                "the device relay page opens")
        b.screenshot("03-device-relays")
        names = b.js("Array.from(%s.document.querySelectorAll('input[name^=name_]')).map(function(e){return e.value;})"
                     % C)
        t.check(MARKUP in names and XMP in names, "both names are field values: %r" % names)
        t.check("Using 2 of 50 relays" in text(b), "Using 2 of 50 relays")
        no_injection(b, "device relay page")
    finally:
        t.check(r.close() == 0, "brv-host with the link ends cleanly")
        shutil.rmtree(os.path.dirname(r.h.file("brv.txt")), ignore_errors=True)


def many_relays(b):
    d = tempfile.mkdtemp(prefix="brv-relays-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        for i in range(30):
            f.write('Relay%d=sn="#%02d" name="dev%02d" loc="127.0.0.1:%d" hqa="10.0.0.%d:80"\n'
                    % (i + 1, i, i, 7100 + i, i + 1))
        for i in range(9):
            f.write('Server%d=sn="#%02d" name="srv%02d" loc="LO:%d" hqa="10.1.1.%d:80"\n'
                    % (i + 1, i, i, 18100 + i, i + 1))
    h = brvhost.Host(directory=d, args=["-d", "102"], configured=False)
    page = "/cgi-bin/cgi_hqrelay?type=server"
    try:
        t.check(browser.web_ui_up(), "web server listens")
        b.goto(BASE + "/")
        t.check(b.wait("top.frames.length == 6 && top.frames['content']", 20), "the frame set opens")
        t.check(open_page(b, page, "%s.document.querySelector('input[name=sn_0]')" % C), "the server relay page opens")
        b.screenshot("04-server-relays")
        body = text(b)
        t.check("Using 39 of 50 relays" in body, "Using 39 of 50 relays")
        t.check("Corrano not connected" in body, "the not-connected notice")
        t.check(field(b, "___new") == "New", "New is offered at nine server relays")

        b.js("%s.beforeOpen = 1" % C)
        b.click(C, "input[name=___new]")
        t.check(b.wait("!%s.beforeOpen && %s.document.querySelector('tr.new')" % (C, C), 20), "New adds a row")
        t.check(field(b, "sn_9") == "#09", "the new row's serial: %r" % field(b, "sn_9"))
        b.screenshot("05-new-row")
        b.type(C, "input[name=name_9]", "srv09")
        b.type(C, "input[name=rem_9]", "10.1.1.10:80")
        b.type(C, "input[name=loc_9]", "LO:18109")
        b.type(C, "input[name=tmo_9]", "5m")
        t.check(field(b, "save", "disabled") is False, "typing enables Save")
        b.js("%s.beforeOpen = 1" % C)
        b.click(C, "input[name=save]")
        t.check(b.wait("!%s.beforeOpen && %s.document.readyState == 'complete' && "
                       "%s.document.querySelectorAll('input[name^=sn_]').length == 10" % (C, C, C), 25),
                "the page reloads with ten server relays")
        with open(h.file("brv.txt")) as f:
            stored = f.read()
        line = re.search(r'^Server10=.*$', stored, re.M)
        t.check(line is not None and "tmo=300" in line.group(0) and 'name="srv09"' in line.group(0),
                "Server10 stored with tmo=300: %r" % (line.group(0) if line else None))
        tmo = b.js("(function(){var n=%s.document.querySelectorAll('input[name^=name_]');for(var i=0;i<n.length;i++)"
                   "if(n[i].value=='srv09')return %s.document.getElementsByName('tmo_'+n[i].name.substr(5))[0].value;"
                   "return null;})()" % (C, C))
        t.check(tmo == "5m", "the time-out shows as 5m: %r" % tmo)
        t.check(field(b, "___new") is None, "at ten server relays New is gone")
        t.check("Using 40 of 50 relays" in text(b), "Using 40 of 50 relays")
        b.screenshot("06-server-relays-full")

        asked = len(b.dialogs)
        b.js("%s.beforeOpen = 1" % C)
        b.click(C, "input[name=delete_0]")
        t.check(b.wait("!%s.beforeOpen && %s.document.readyState == 'complete' && "
                       "%s.document.querySelectorAll('input[name^=sn_]').length == 9" % (C, C, C), 25),
                "delete removes a row")
        t.check(len(b.dialogs) > asked and b.dialogs[-1][0] == "confirm", "delete asks first: %r" % b.dialogs)
        t.check(field(b, "___new") == "New", "New is back at nine")
        b.screenshot("07-after-delete")
        b.pump(0.5)
        t.check(not b.errors, "no script errors: %r" % b.errors)
    finally:
        rc = h.finish()
        t.check(rc == 0, "brv-host ended cleanly (%r)" % rc)
        h.cleanup()


def main():
    if not t.check(browser.available(), "Debian's chromium is installed (scripts/install-deps.sh)"):
        t.done()
    base.make_certificates()
    b = browser.Browser(ARTEFACTS)
    try:
        many_relays(b)
        with_link(b)
        b.pump(0.5)
        t.check(not b.errors, "no script errors: %r" % b.errors)
    finally:
        b.close()
        shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()


if __name__ == "__main__":
    brvhost.enter_netns()
    main()
