#!/usr/bin/python3
"""The agents page and the chat page in a real browser, on an appliance with
two stored agents (one named with markup) and no central server: the list
fills its group and type selects; the parameter page takes a 12-character
password, which then shows as 12 '*' and never as text or as its scrambled
token in any field of either page, and a list save keeps the stored token;
New adds a row, and its parameter button without a device type alerts
instead of submitting; the agent documents of /api/config are JSON. The
chat page shows a posted message with its address as an escaped link and
markup as text, the poll answers the new size, a refresh from the end is
empty and "/CLEAR" empties the chat. Screenshots of each page go to the
build folder (artefacts/webui/agents-chat); any script error fails it."""
import json
import os
import re
import shutil
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import browser  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()
BASE = "http://127.0.0.1:11444"
C = "top.frames['content']"
ARTEFACTS = os.path.join(brvhost.BINARY, "artefacts", "webui", "agents-chat")
MARKUP = "<img src=x onerror=alert(7)>"
PASSWORD = "twelve-chars"


def js_c(b, body):
    return b.js("(function(d){%s})(%s.document)" % (body, C))


def loaded(b, mark, selector, timeout=25):
    return b.wait("!%s.%s && %s.document.readyState == 'complete' && %s.document.querySelector(%s)"
                  % (C, mark, C, C, json.dumps(selector)), timeout)


def open_page(b, url, selector):
    # The start page may still reload itself once (the setup assistant's
    # refresh) and so replace a navigation asked for meanwhile: asked again
    # while the page has not come.
    for _ in range(3):
        b.js("%s.beforeOpen = 1" % C)
        b.js("%s.activateContent(%s)" % (C, json.dumps(url)))
        if loaded(b, "beforeOpen", selector, timeout=10):
            return True
    return False


def submit(b, selector_clicked, selector_after):
    b.js("%s.beforeSubmit = 1" % C)
    b.click(C, selector_clicked)
    return loaded(b, "beforeSubmit", selector_after)


def field_values(b):
    return js_c(b, "return Array.from(d.querySelectorAll('input,select,textarea')).map(function(e){"
                   "return e.name+'='+e.value;});") or []


def get(path):
    with urllib.request.urlopen(BASE + path, timeout=20) as r:
        return r.read().decode("latin-1")


def stored_pass(h):
    with open(h.file("brv.txt")) as f:
        m = re.search(r'^Agent\d+=agent=ZZ:WWW.*PASS=(~[^ "]*~)', f.read(), re.M)
    return m.group(1) if m else None


def main():
    if not t.check(browser.available(), "Debian's chromium is installed (scripts/install-deps.sh)"):
        t.done()
    d = tempfile.mkdtemp(prefix="brv-agents-chat-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write('Agent1=agent=ZZ:WWW name="Web" sn="#00" cfg="10.0.0.1 -on"\n')
        f.write('Agent2=agent=ZZ:WWW name="%s" sn="#01" cfg="10.0.0.2 -on"\n' % MARKUP)
    h = brvhost.Host(directory=d, args=["-d", "102"], configured=False)
    b = None
    try:
        t.check(browser.web_ui_up(), "the appliance serves its web UI")
        b = browser.Browser(ARTEFACTS)
        b.goto(BASE + "/")
        t.check(b.wait("top.frames.length == 6 && %s.document.readyState == 'complete'" % C, 20), "the frame set opens")

        # The list: selects filled by the page script, the markup as text.
        t.check(open_page(b, "/cgi-bin/cgi_hqplug", "input[name=___new]"), "the agents page opens")
        t.check(b.wait("%s.document.getElementById('xdone').style.display == 'block'" % C, 10), "the list is shown")
        groups = js_c(b, "return d.getElementsByName('group_0')[0].options.length;")
        t.check((groups or 0) > 1, "the group select is filled: %r" % groups)
        t.check(js_c(b, "return d.getElementsByName('agent_0')[0].value;") == "ZZ:WWW", "the type select shows ZZ:WWW")
        t.check(js_c(b, "return d.getElementsByName('name_1')[0].value;") == MARKUP, "the markup name is a value")
        b.screenshot("01-agents")

        # The parameter page: a 12-character password.
        t.check(submit(b, "input[name=parm_0]", "input[name=parm_9]"), "the parameter page opens")
        b.type(C, "input[name=parm_9]", PASSWORD)
        t.check(submit(b, "input[name=save]", "input[name=parm_9]"), "the parameters are saved")
        token = stored_pass(h)
        t.check(token is not None, "the password is stored scrambled: %r" % token)
        t.check(js_c(b, "return d.getElementsByName('parm_9')[0].value;") == "*" * 12, "12 '*' stand for it")
        b.screenshot("02-parameters")
        t.check(submit(b, "input[name=back]", "input[name=___new]"), "Back returns to the list")
        b.wait("%s.document.getElementById('xdone').style.display == 'block'" % C, 10)
        values = field_values(b)
        t.check(not [v for v in values if PASSWORD in v or (token and token in v) or "~" in v],
                "no field shows the password or a scrambled token: %r" % values)
        # A list save with the masks untouched keeps the stored token.
        b.type(C, "input[name=comment_0]", "kept")
        t.check(submit(b, "input[name=save]", "input[name=___new]"), "the list is saved")
        t.check(stored_pass(h) == token, "the list save keeps the stored token")

        # New, then the parameter button of the row without a type.
        b.wait("%s.document.getElementById('xdone').style.display == 'block'" % C, 10)
        t.check(submit(b, "input[name=___new]", "input[name=newindex]"), "New adds a row")
        row = js_c(b, "return d.getElementsByName('newindex')[0].value;")
        t.check(js_c(b, "return d.getElementsByName('sn_' + %s)[0].value;" % json.dumps(row)) == "#02",
                "the new row's serial")
        js_c(b, "var s=d.getElementsByName('agent_' + %s)[0];s.options.length=0;s.add(new Option('','')); "
                "s.selectedIndex=0;return 1;" % json.dumps(row))
        b.js("%s.stillHere = 1" % C)
        b.click(C, "input[name=parm_%s]" % row)
        b.pump(1.0)
        t.check(("alert", "Please select a Device Type") in [(x[0], x[1]) for x in b.dialogs],
                "the alert asks for a device type: %r" % b.dialogs)
        t.check(b.js("%s.stillHere" % C) == 1, "nothing is submitted")
        b.dialogs.clear()
        b.screenshot("03-new-row")

        documents = [get("/api/config/agents"), get("/api/config/agent?agent=0")]
        parsed = []
        for doc in documents:
            try:
                parsed.append(json.loads(doc))
            except ValueError:
                parsed.append(None)
        t.check(all(p is not None for p in parsed), "the agent documents are JSON")
        t.check(not [x for x in documents if PASSWORD in x or (token and token in x)], "they hold no password")

        # The chat.
        t.check(open_page(b, "/cgi-bin/cgi_chat?op=open", "textarea[name=msg]"), "the chat page opens")
        b.type(C, "input[name=who]", "ab")
        b.type(C, "textarea[name=msg]", "see http://h.example/p?a=1&b=2 <script>x</script>")
        t.check(submit(b, "input[name=send]", "textarea[name=msg]"), "the message is sent")
        chat = js_c(b, "var c=d.getElementById('chat');return [c.innerText, c.querySelector('a') ? "
                       "c.querySelector('a').getAttribute('href') : null, c.querySelectorAll('script').length];")
        t.check(chat is not None and "<script>x</script>" in chat[0], "the markup stays text: %r" % chat)
        t.check(chat is not None and chat[1] == "http://h.example/p%3fa%3d1%26b%3d2", "the escaped link: %r" % chat)
        t.check(chat is not None and chat[2] == 0, "no script element in the chat")
        b.screenshot("04-chat")
        nonce = b.js("%s.nonce" % C)
        size = get("/cgi-bin/cgi_chat?poll=1&@@=%s" % nonce)
        t.check(size.isdigit() and int(size) > 0, "the poll answers the size: %r" % size)
        t.check(get("/cgi-bin/cgi_chat?refresh=%s&@@=%s" % (size, nonce)) == "", "a refresh from the end is empty")
        b.type(C, "textarea[name=msg]", "/CLEAR")
        t.check(submit(b, "input[name=send]", "textarea[name=msg]"), "/CLEAR is sent")
        t.check(js_c(b, "return d.getElementById('chat').innerText;") == "", "the chat is empty")
        t.check(get("/cgi-bin/cgi_chat?poll=1&@@=%s" % nonce) == "0", "the poll answers 0")
        b.screenshot("05-chat-cleared")
        b.pump(0.5)
        t.check(not b.errors, "no script errors: %r" % b.errors)
        t.check(not [x for x in b.dialogs if x[0] == "alert"], "no other alerts: %r" % b.dialogs)
    finally:
        if b is not None:
            b.close()
        rc = h.finish()
        if not t.check(rc == 0, "brv-host ended cleanly (%r)" % rc):
            for line in h.err[-30:]:
                print("  | " + line)
        h.cleanup()
        shutil.rmtree(d, ignore_errors=True)


main()
t.done()
