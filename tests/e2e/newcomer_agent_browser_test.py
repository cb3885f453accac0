#!/usr/bin/python3
"""A new user's whole way in a real browser, from an empty install
directory: the assistant says "Not configured"; the user enters the test
central server's address and a domain on the connection settings page; the
link becomes operational; the user adds an agent for a Python http.server
device in the agents page (New, device type, name, Save, then the parameter
page with the device address and its web service); the agent attaches and
is approved, its state reads UP in the status-icon text, the agents page
and the status page (opened from the menu), which also shows the device's
address; a remote user at the test central server fetches a page from the device
through the bridge; last the chat page takes a message. Screenshots of every
step go to the build folder (artefacts/webui/newcomer-agent). Any script
error in any frame fails it."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import browser  # noqa: E402

sys.path.insert(0, os.path.join(brvhost.SOURCE, "tests", "peers"))
from central import LinkServer, Script, keepalive, read_name_mask  # noqa: E402
from central.bridge import Bridge  # noqa: E402
from central.certs import Ca  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()
BASE = "http://127.0.0.1:11444"
C = "top.frames['content']"
SERVER, PORT = "127.0.0.2", 11444
DEVICE = "127.0.0.21"
ARTEFACTS = os.path.join(brvhost.BINARY, "artefacts", "webui", "newcomer-agent")
PAGE = "<h1>device page of the newcomer test</h1>\n"


def field(b, name, prop="value"):
    return b.js("(function(){var e=%s.document.getElementsByName(%s)[0];return e?e.%s:null;})()"
                % (C, json.dumps(name), prop))


def text(b):
    return b.js("%s.document.body ? %s.document.body.innerText : ''" % (C, C)) or ""


def loaded(b, mark, selector, timeout=25):
    """The content frame was replaced (the mark is gone) and shows the element."""
    return b.wait("!%s.%s && %s.document.readyState == 'complete' && %s.document.querySelector(%s)"
                  % (C, mark, C, C, json.dumps(selector)), timeout)


def submit(b, name, selector, mark="beforeSubmit"):
    b.js("%s.%s = 1" % (C, mark))
    b.click(C, "input[name=%s]" % name)
    return loaded(b, mark, selector)


def choose(b, name, value):
    b.js("(function(s){s.value=%s;s.dispatchEvent(new Event('change'));})(%s.document.getElementsByName(%s)[0])"
         % (json.dumps(value), C, json.dumps(name)))


def icon_text():
    with urllib.request.urlopen(BASE + "/icon", timeout=20) as r:
        return r.read().decode("latin-1")


def main():
    if not t.check(browser.available(), "Debian's chromium is installed (scripts/install-deps.sh)"):
        t.done()
    certs = tempfile.mkdtemp(prefix="brv-newagent-certs-")
    www = tempfile.mkdtemp(prefix="brv-newagent-www-")
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write(PAGE)
    # The profile's web service is port 80 of the device.
    device = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", DEVICE, "80"], cwd=www,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca = Ca(certs)
    leaf = ca.leaf("leaf", 0x5000)
    script = Script(read_name_mask(brvhost.SOURCE))
    srv = LinkServer([(SERVER, PORT)], script, "openssl", *leaf).__enter__()
    h = brvhost.Host(args=["-d", "102", "-c", ca.pem], configured=False)
    b = None
    bridge = None
    try:
        t.check(browser.web_ui_up(), "the fresh appliance serves its web UI")
        b = browser.Browser(ARTEFACTS)
        b.goto(BASE + "/")
        t.check(b.wait("top.frames.length == 6 && top.document.title.indexOf('Brevant') == 0", 20),
                "the frame set opens")
        t.check(b.wait("%s.document.body && %s.document.body.innerText.indexOf('Not configured') >= 0" % (C, C), 20),
                "the assistant says Not configured")
        b.screenshot("01-not-configured")

        # The connection settings.
        b.click("top.frames['topmenu']", "a[href*=\"'Corrano'\"]")
        t.check(b.wait("top.frames['submenu'].document.querySelector('a[href*=\"csubj=General\"]')", 20),
                "the Corrano submenu opens")
        b.js("%s.beforeOpen = 1" % C)
        b.click("top.frames['submenu']", "a[href*=\"csubj=General\"]")
        t.check(loaded(b, "beforeOpen", "input[name=item_1_6]"), "the settings page opens")
        b.type(C, "input[name=item_1_6]", "%s:%d" % (SERVER, PORT))
        b.type(C, "input[name=item_1_7]", "plant")
        b.click(C, "input[name=advanced]")
        choose(b, "item_1_10", "1")
        b.screenshot("02-settings-typed")
        t.check(submit(b, "saveitems", "input[name=item_1_6]"), "the settings are saved")
        b.screenshot("03-settings-saved")
        op = srv.wait_step("operational", 60)
        if not t.check(op is not None, "the link to the test server is operational"):
            return
        sess = srv.session(op["conn"])

        # The agents page: New, then type and name, Save.
        b.js("%s.beforeOpen = 1" % C)
        b.click("top.frames['submenu']", "a[href*=\"hqplug\"]")
        t.check(loaded(b, "beforeOpen", "input[name=___new]"), "the agents page opens with a New button")
        b.screenshot("04-agents")
        if not t.check(submit(b, "___new", "select[name^=agent_]"), "New adds a row"):
            print(text(b)[:2000])
            return
        row = b.js("%s.document.querySelector('input[name=newindex]').value" % C)
        t.check("new:" in text(b), "the new row is marked new")
        choose(b, "group_%s" % row, "ZZ")
        choose(b, "agent_%s" % row, "ZZ:WWW")
        b.type(C, "input[name=name_%s]" % row, "Web")
        b.screenshot("05-agent-typed")
        t.check(field(b, "save", "disabled") is False, "Save enabled after the change")
        if not t.check(submit(b, "save", "input[name=parm_0]"), "Save opens the parameter page of the new agent"):
            print(text(b)[:2000])
            return
        b.screenshot("06-parameters")
        b.type(C, "input[name=parm_0]", DEVICE)
        if not field(b, "parm_11", "checked"):
            b.click(C, "input[name=parm_11]")
        b.screenshot("07-parameters-typed")
        t.check(submit(b, "save", "input[name=parm_0]"), "the parameters are saved")
        b.screenshot("08-parameters-saved")
        with open(h.file("brv.txt")) as f:
            saved = f.read()
        t.check("ZZ:WWW" in saved and 'name="Web"' in saved and DEVICE in saved, "the agent is stored: %r" % saved)
        t.check(submit(b, "back", "input[name=___new]"), "Back returns to the list")
        b.screenshot("09-agents-list")

        # The central server approves the appliance and then the agent.
        # The agent may have attached as soon as it was saved.
        keepalive.domain_notice(sess, 9)
        sc = srv.recorder.wait_for(lambda e: e["event"] == "link" and e["step"] == "slave-connect"
                                   and str(e.get("appliance_name", "")).startswith("Web"), 90, 0)
        if not t.check(sc is not None and sc["appliance_name"].startswith("Web"), "the agent attaches: %s" % sc):
            print("device running: %r" % (device.poll() is None,))
            for line in h.err[-40:]:
                print("  | " + line)
            return
        keepalive.domain_notice(sess, 9, module=sc["module"])
        t.check(h.wait_for(r"Agent Web: Approved by Corrano Administrator", 30, stream="err") is not None,
                "the agent is approved")
        # Up without a remote session: the tray lists it with its address and
        # not among the failed ones.
        up = False
        for _ in range(30):
            tray = icon_text()
            line = next((x for x in tray.splitlines() if "#01 Web:" in x), "")
            if "%s (" % DEVICE in line and "Failed" not in tray.split(line)[1].split("*")[0]:
                up = True
                break
            b.pump(1.0)
        t.check(up, "the status-icon text shows the agent up: %r" % icon_text())
        b.js("%s.beforeOpen = 1" % C)
        b.click("top.frames['submenu']", "a[href*=\"hqplug\"]")
        t.check(loaded(b, "beforeOpen", "input[name=___new]"), "the agents page opens again")
        t.check(b.wait("%s.document.getElementById('xdone').style.display == 'block'" % C, 10),
                "the list is shown once its selects are filled")
        state = b.js("(function(){var e=Array.from(%s.document.querySelectorAll('input[name^=name_]')).find("
                     "function(i){return i.value=='Web';});return e?e.closest('tr').cells[0].innerText.trim():null;})()"
                     % C)
        t.check(state in ("IDLE", "UP") or (state or "").startswith("UP"), "the agents page shows the agent up: %r"
                % state)
        b.screenshot("10-agent-up")

        # The status page, opened from the menu, lists the agent with its
        # state and the device's address.
        b.js("%s.beforeOpen = 1" % C)
        b.click("top.frames['submenu']", "a[href*=\"status=HQ\"]")
        t.check(loaded(b, "beforeOpen", "table.list"), "the status page opens")
        t.check("Operational Corrano Agents" in text(b), "the status page has the agents table")
        cells = b.js("(function(){var r=Array.from(%s.document.querySelectorAll('table.list tr')).find("
                     "function(r){return r.cells.length > 6 && r.cells[3].innerText.trim()=='Web';});"
                     "return r?Array.from(r.cells).map(function(c){return c.innerText.trim();}):null;})()" % C)
        state = cells[1] if cells else None
        t.check(state in ("IDLE", "UP") or (state or "").startswith("UP"), "the status page shows the agent up: %r"
                % cells)
        t.check(cells is not None and cells[6] == DEVICE, "the status page shows the device's address: %r" % cells)
        b.screenshot("11-status")

        # A remote user at the server reaches the device's page.
        bridge = Bridge(sess, module=sc["module"], service="http").start()
        r = subprocess.run(["curl", "-s", "--fail", "--max-time", "60", "http://127.0.0.1:%d/" % bridge.port],
                           capture_output=True, timeout=90)
        t.check(r.returncode == 0 and r.stdout.decode() == PAGE,
                "the device page through the bridge: %r" % r.stdout[:200])

        # The chat page takes a message with a link.
        b.js("%s.beforeOpen = 1" % C)
        b.js("%s.activateContent('/cgi-bin/cgi_chat?op=open')" % C)
        t.check(loaded(b, "beforeOpen", "textarea[name=msg]"), "the chat page opens")
        b.type(C, "input[name=who]", "nu")
        b.type(C, "textarea[name=msg]", "device page at http://%s/?a=1&b=2 works" % DEVICE)
        t.check(submit(b, "send", "textarea[name=msg]"), "the message is sent")
        link = b.js("(function(){var a=%s.document.querySelector('#chat a');return a?a.getAttribute('href'):null;})()" % C)
        t.check(link == "http://%s/%%3fa%%3d1%%26b%%3d2" % DEVICE, "the address is a link, its query escaped: %r" % link)
        b.screenshot("12-chat")
        b.pump(0.5)
        t.check(not b.errors, "no script errors: %r" % b.errors)
        t.check(not [d for d in b.dialogs if d[0] == "alert"], "no alerts: %r" % b.dialogs)
    finally:
        if bridge is not None:
            bridge.stop()
        if b is not None:
            b.close()
        rc = h.finish()
        if not t.check(rc == 0, "brv-host ended cleanly (%r)" % rc):
            for line in h.err[-30:]:
                print("  | " + line)
        srv.__exit__()
        h.cleanup()
        device.terminate()
        device.wait(10)
        shutil.rmtree(certs, ignore_errors=True)
        shutil.rmtree(www, ignore_errors=True)


main()
t.done()
