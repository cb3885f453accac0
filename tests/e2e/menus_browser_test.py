#!/usr/bin/python3
"""The web UI's menus and setup assistant in a real browser (headless
Chromium) against brv-host, in a network namespace of its own.

A fresh install: http://127.0.0.1:11444/ shows the top menu, the About
submenu and the assistant's first step ("Not configured", Fix); every link of
every menu, submenu and info page opens a page that is neither blank nor an
error (200), HELP and About open the help window, the assistant's Fix button
opens the settings in step 11 and Continue Setup comes back; the chat poller
of the top frame runs without reloading the UI. The assistant in the link's
other states: "Unknown hostname" for a server name that cannot be found,
"Connection failed" for an unreachable address, and, with the test central
server, "Connected" and "Corrano connection is operational." in step 13.
A page of another origin that posts and loads the state-changing routes
changes nothing; a log line holding </XMP><script> shows as text on the log
page. Any script error in any frame fails the test. Screenshots of every page
go to the build folder (artefacts/webui/menus)."""
import hashlib
import http.server
import json
import os
import re
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import browser  # noqa: E402
import link_session_test as base  # noqa: E402

t = base.t
BASE = "http://127.0.0.1:11444"
T, S, C = "top.frames['topmenu']", "top.frames['submenu']", "top.frames['content']"
ARTEFACTS = os.path.join(brvhost.BINARY, "artefacts", "webui", "menus")
NBSP = "\u00a0"


def curl(*args):
    return subprocess.run(["curl", "-s", "--max-time", "10"] + list(args), capture_output=True,
                          timeout=20).stdout


def code_of(url):
    return curl("-o", "/dev/null", "-w", "%{http_code}", url).decode()


def texts(b, frame, selector="a,button"):
    return b.js("Array.from(%s.document.querySelectorAll(%s)).map(function(e){return e.textContent;})"
                % (frame, json.dumps(selector))) or []


def clean(text):
    return (text or "").replace(NBSP, " ").strip()


def click_text(b, frame, text, selector="a,button"):
    """Clicks the first element of the selector whose text is `text`."""
    found = b.js("""(function(){var l=Array.from(%s.document.querySelectorAll(%s));
      for (var i=0;i<l.length;i++){ if (l[i].textContent.replace(/\\u00a0/g,' ').trim()==%s){
        l[i].setAttribute('data-brv-click','1'); return true; } } return false; })()"""
                 % (frame, json.dumps(selector), json.dumps(text)))
    if not found:
        return False
    b.click(frame, "[data-brv-click='1']")
    b.js("(function(){var e=%s.document.querySelector(\"[data-brv-click='1']\");"
         "if(e)e.removeAttribute('data-brv-click');})()" % frame)
    return True


def mark(b, frame):
    b.js("%s.brvOld = 1" % frame)


def reloaded(b, frame, timeout=20):
    """The frame holds a new document that has loaded."""
    return b.wait("!%s.brvOld && %s.document.readyState == 'complete' && %s.document.body" % (frame, frame, frame),
                  timeout)


def frame_state(b, frame):
    """URL, navigation status (None when the browser does not report it) and
    visible text of a frame's document."""
    return b.js("""(function(){var w=%s, n=w.performance.getEntriesByType('navigation')[0];
      return {url: w.location.href, status: n && n.responseStatus !== undefined ? n.responseStatus : null,
              text: w.document.body ? w.document.body.innerText : ''};})()""" % frame)


def shot(b, name):
    return b.screenshot(re.sub(r"[^A-Za-z0-9_.-]+", "-", name))


def page_opened(b, frame, what, name):
    """Checks that the frame's new page is there and no error, and keeps a
    picture of it."""
    ok = reloaded(b, frame)
    st = frame_state(b, frame) or {}
    t.check(ok, "%s: a page opens" % what)
    t.check(clean(st.get("text")) != "", "%s: the page is not blank (%s)" % (what, st.get("url")))
    status = st.get("status")
    if status is None:  # browsers without responseStatus: ask the server
        status = int(code_of(st.get("url", BASE)) or 0)
    t.check(status == 200, "%s: answered 200, not %r (%s)" % (what, status, st.get("url")))
    shot(b, name)
    return st


def watch_windows(b):
    """window.open of every frame records the URL instead of opening a
    window (the help window); the last one is top.brvOpened."""
    b.js("""(function(){for (var i=0;i<top.frames.length;i++){ try { top.frames[i].open=function(u,n){
      top.brvOpened=[String(u),String(n)]; return null; }; } catch(e){} } top.brvOpened=null;})()""")


def fresh_install_walk():
    h = brvhost.Host(args=["-d", "102"], configured=False)
    b = None
    try:
        t.check(browser.web_ui_up(), "the fresh appliance serves its web UI")
        b = browser.Browser(ARTEFACTS)
        b.goto(BASE + "/")
        t.check(b.wait("top.frames.length == 6 && %s.document.body && %s.document.body.innerText.indexOf('Setup "
                       "Assistant') >= 0 && %s.document.body && %s.document.body.innerText.indexOf('About') >= 0"
                       % (C, C, S, S), 25), "the frame set opens with the assistant and the About submenu")
        b.pump(0.5)
        top = [clean(x) for x in texts(b, T)]
        t.check(top == ["SETUP", "Corrano", "Status", "Log", "HELP"], "the top menu's entries: %r" % top)
        t.check(b.js("%s.document.body.innerText.split('\\u2022').length - 1" % T) == 2, "two separators")
        t.check([clean(x) for x in texts(b, S)] == ["About"], "the submenu starts with About")
        content = frame_state(b, C)["text"]
        t.check("Not configured" in content, "the Corrano row says Not configured")
        t.check("Fix" in [clean(x) for x in texts(b, C, "button")], "with a Fix button")
        t.check("No agents defined" in content and "Empty" in content, "agents and chat rows")
        shot(b, "01-start")
        b.js("top.brvSession = 1")

        n = [1]

        def name(what):
            n[0] += 1
            return "%02d-%s" % (n[0], what)

        for entry in ("Corrano", "Status", "Log"):
            mark(b, S)
            mark(b, C)
            t.check(click_text(b, T, entry), "top menu %s clickable" % entry)
            t.check(reloaded(b, S), "%s: the submenu changes" % entry)
            page_opened(b, C, "%s info page" % entry, name(entry + "-info"))
            sub = [clean(x) for x in texts(b, S)]
            t.check(sub and sub[0] == entry + " Info", "%s submenu begins with its info link: %r" % (entry, sub))
            for link in sub:
                mark(b, C)
                t.check(click_text(b, S, link), "%s > %s clickable" % (entry, link))
                page_opened(b, C, "%s > %s" % (entry, link), name(entry + "-" + link))
            # The info page's own links.
            mark(b, C)
            click_text(b, S, entry + " Info")
            reloaded(b, C)
            info_links = [clean(x) for x in texts(b, C, "a")]
            want = sub[1:]
            t.check(info_links == want, "%s info page lists %r: %r" % (entry, want, info_links))
            for link in info_links:
                mark(b, C)
                click_text(b, S, entry + " Info")
                reloaded(b, C)
                mark(b, C)
                t.check(click_text(b, C, link, "a"), "%s info > %s clickable" % (entry, link))
                page_opened(b, C, "%s info > %s" % (entry, link), name(entry + "-info-" + link))

        # SETUP opens the assistant again.
        mark(b, C)
        t.check(click_text(b, T, "SETUP"), "SETUP clickable")
        st = page_opened(b, C, "SETUP", name("setup"))
        t.check("Setup Assistant" in st.get("text", ""), "SETUP shows the assistant")

        # HELP and About open the help window; its page is there.
        watch_windows(b)
        click_text(b, T, "HELP")
        opened = b.js("top.brvOpened")
        t.check(opened is not None and opened[1] == "ima_help" and "/help.html" in opened[0],
                "HELP opens the help window: %r" % opened)
        b.js("(function(){%s.location.replace('/menu?menu=About');})()" % S)
        b.wait("%s.document.body && %s.document.body.innerText.indexOf('About') >= 0" % (S, S), 10)
        b.pump(0.3)
        watch_windows(b)
        click_text(b, S, "About")
        about = b.js("top.brvOpened")
        t.check(about is not None and about[0].endswith("/help.html#about"), "About opens the help at #about: %r"
                % about)
        if opened:
            mark(b, C)
            b.js("%s.location.href = %s" % (C, json.dumps(opened[0])))
            page_opened(b, C, "the help window's page", name("help"))

        # The assistant's Fix button opens the settings in step 11; Continue
        # Setup comes back.
        mark(b, C)
        click_text(b, T, "SETUP")
        reloaded(b, C)
        mark(b, C)
        t.check(click_text(b, C, "Fix", "button"), "Fix clickable")
        st = page_opened(b, C, "Fix", name("fix-settings"))
        t.check("wzstep=11" in st.get("url", "") and "General - Setup Assistant" not in st.get("text", "")
                and "Corrano Settings - Setup Assistant" in st.get("text", ""), "the settings in step 11: %r"
                % st.get("url"))
        t.check("Corrano Domain Token to enter here" in st.get("text", ""), "with the step's text")
        mark(b, C)
        t.check(click_text(b, C, "Continue Setup \u00bb", "button"), "Continue Setup clickable")
        st = page_opened(b, C, "Continue Setup", name("continued"))
        t.check("Setup Assistant" in st.get("text", ""), "back at the assistant")

        # The chat poller (first poll after 3 s) keeps the UI as it is.
        b.pump(4.5)
        t.check(b.js("top.brvSession") == 1, "the frame set was not reloaded by the chat poller")
        t.check(b.js("document.getElementById && top.frames['toplogo'].last_chat_len") == 0,
                "the chat poller read the store's size")
        b.pump(0.5)
        t.check(not b.errors, "no script errors: %r" % b.errors)
        t.check(not b.dialogs, "no dialogs: %r" % b.dialogs)
    finally:
        if b is not None:
            b.close()
        t.check(h.finish() == 0, "brv-host ended cleanly")
        h.cleanup()


def overview_row(b):
    return b.js("""(function(){var c=Array.from(%s.document.querySelectorAll('tr')).find(function(r){
      return r.innerText.indexOf('1. Corrano:') == 0;}); return c ? c.innerText : '';})()""" % C) or ""


def assistant_in_state(server, expect, picture, wait_log=None):
    d = tempfile.mkdtemp(prefix="brv-menus-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s\nDomain=plant\n" % server)
    h = brvhost.Host(directory=d, args=["-d", "102"], configured=False)
    b = None
    try:
        t.check(browser.web_ui_up(), "web UI up (%s)" % server)
        if wait_log:
            t.check(h.wait_for(wait_log, timeout=60, stream="err") is not None, "the link tried: %s" % wait_log)
        b = browser.Browser(ARTEFACTS)
        b.goto(BASE + "/")
        t.check(b.wait("top.frames.length == 6 && %s.document.body && %s.document.body.innerText.indexOf("
                       "'1. Corrano:') >= 0" % (C, C), 25), "assistant shown (%s)" % server)
        row = overview_row(b)
        t.check(expect in row and "Fix" in row, "Corrano row for %s says %r: %r" % (server, expect, row))
        shot(b, picture)
        t.check(not b.errors, "no script errors: %r" % b.errors)
    finally:
        if b is not None:
            b.close()
        t.check(h.finish() == 0, "brv-host ended cleanly (%s)" % server)
        h.cleanup()


def assistant_connected():
    r = base.Run()
    b = None
    try:
        op = r.operational(60)
        if not t.check(op is not None, "the link to the test central server is operational"):
            return
        t.check(r.h.wait_for("Corrano Connected", timeout=30, stream="err") is not None, "Corrano Connected")
        b = browser.Browser(ARTEFACTS)
        b.goto(BASE + "/")
        t.check(b.wait("top.frames.length == 6 && %s.document.body && %s.document.body.innerText.indexOf("
                       "'1. Corrano:') >= 0" % (C, C), 25), "assistant shown while connected")
        row = overview_row(b)
        t.check("Connected to 127.0.0.2:11444" in row and "Edit" in row, "Corrano row: %r" % row)
        shot(b, "62-connected")
        mark(b, C)
        b.js("%s.location.href = '/cgi-bin/cgi_config?subject=1&title=Corrano%%20Settings&wzstep=13'" % C)
        st = page_opened(b, C, "step 13 while connected", "63-step13-operational")
        t.check("Corrano connection is operational." in st.get("text", ""), "step 13 says operational")
        icon = curl(BASE + "/icon").decode()
        t.check(icon.startswith("GREEN\nConnected to "), "/icon while connected: %r" % icon)
        t.check(not b.errors, "no script errors: %r" % b.errors)
    finally:
        if b is not None:
            b.close()
        t.check(r.close() == 0, "brv-host ended cleanly (connected)")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def foreign_page_and_log_text():
    h = brvhost.Host(args=["-d", "102"], configured=True)
    b = None
    site = tempfile.mkdtemp(prefix="brv-attack-")
    httpd = None
    try:
        t.check(browser.web_ui_up(), "web UI up")
        # A marker line to see that the log is not cleared; the log line with
        # markup comes from a refused Host header.
        curl(BASE + "/nosuchfile-marker-line")
        for _ in range(4):
            curl("-H", "Host: </XMP><script>alert(1)</script>", BASE + "/")
        nonce = re.search(rb'nonce="([0-9a-f]{32})"', curl(BASE + "/menu")).group(1).decode()
        curl(BASE + "/log?debug=7&@@=" + nonce)   # debug lines show the marker request
        curl(BASE + "/nosuchfile-marker-line")
        before = hashlib.sha256(open(h.file("brv.txt"), "rb").read()).hexdigest()
        restarts = len([x for x in h.out if "restart requested" in x])

        with open(os.path.join(site, "attack.html"), "w") as f:
            f.write("""<!DOCTYPE html><html><body>
<form id="f1" method="post" action="%(b)s/api/config/factoryreset" target="x1"><input name="a" value="1"></form>
<form id="f2" method="post" action="%(b)s/cgi-bin/cgi_config?subject=1&title=General" target="x2">
<input name="_SUBMIT_" value="saveitems=Save"><input name="subject" value="1">
<input name="item_1_6" value="evil.example"><input name="item_1_8" value="evil"></form>
<form id="f3" method="post" action="%(b)s/control" target="x3"><input name="access" value="enable"></form>
<iframe name="x1"></iframe><iframe name="x2"></iframe><iframe name="x3"></iframe>
<img src="%(b)s/control?access=enable" referrerpolicy="no-referrer">
<img src="%(b)s/cgi-bin/cgi_control?access=enable">
<img src="%(b)s/log?debug=100" referrerpolicy="no-referrer">
<img src="%(b)s/log?action=Clear" referrerpolicy="no-referrer">
<script>
document.getElementById('f1').submit(); document.getElementById('f2').submit(); document.getElementById('f3').submit();
fetch('%(b)s/api/config/reboot', {method: 'POST', mode: 'no-cors'}).catch(function(){});
fetch('%(b)s/api/config', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'},
  body: '{"Name": "evil"}'}).catch(function(){});
</script></body></html>""" % {"b": BASE})

        class Site(socketserver.TCPServer):
            allow_reuse_address = True
        handler = lambda *a, **k: Quiet(*a, directory=site, **k)
        httpd = Site(("127.0.0.1", 18000), handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()

        b = browser.Browser(ARTEFACTS)
        b.goto("http://127.0.0.1:18000/attack.html")
        b.wait("document.readyState == 'complete'", 15)
        b.pump(3.0)
        shot(b, "70-foreign-page")
        after = hashlib.sha256(open(h.file("brv.txt"), "rb").read()).hexdigest()
        t.check(after == before, "the foreign page changed no setting")
        t.check(curl(BASE + "/control?query=acc") == b"access=default\n", "the access override is untouched")
        log = curl(BASE + "/api/log?log=debug").decode("latin-1")
        t.check("nosuchfile-marker-line" in log, "the log is not cleared")
        t.check("Debug level => 100" not in log, "the debug level is not raised")
        t.check(len([x for x in h.out if "restart requested" in x]) == restarts, "no restart asked")
        t.check(curl(BASE + "/api/config").find(b'"Name": "evil"') < 0, "the name is unchanged")
        # The foreign page's own frames may not show the UI's answers; that
        # is the browser keeping to the UI's frame rule, no script error.
        t.check(all("X-Frame-Options" in e for e in b.errors), "the foreign page's errors: %r" % b.errors)
        del b.errors[:]

        # The log page shows the markup as text.
        b.goto(BASE + "/")
        b.wait("top.frames.length == 6 && %s.document.body" % C, 20)
        # The Log menu reloads the submenu and the content frame; "View" is
        # clicked once the Log submenu has loaded and shows it.
        mark(b, C)
        click_text(b, T, "Log")
        t.check(b.wait("%s.document.readyState == 'complete' && Array.from(%s.document.querySelectorAll('a,button'))"
                       ".some(function(e){return e.textContent.trim() == 'View';})" % (S, S)),
                "Log: the submenu shows View")
        reloaded(b, C)
        mark(b, C)
        t.check(click_text(b, S, "View"), "Log > View clickable")
        st = page_opened(b, C, "Log > View", "71-log-with-markup")
        text = st.get("text", "")
        t.check("</XMP><script>alert(1)</script>" in text, "the log line shows its markup as text")
        t.check("[4 times]" in text, "the repeated line shows [4 times]")
        t.check(b.js("%s.document.body.querySelectorAll('script').length" % C) == 0, "no script element in the body")
        t.check(text.rstrip().endswith("(Log Displayed)"), "the page ends with (Log Displayed)")
        t.check(b.js("%s.scrollY > 0 || %s.document.body.scrollHeight <= %s.innerHeight" % (C, C, C)),
                "the log page is scrolled to its end")
        b.pump(0.5)
        t.check(not [d for d in b.dialogs if d[0] == "alert"], "no alert: %r" % b.dialogs)
        t.check(not b.errors, "no script errors: %r" % b.errors)
    finally:
        if httpd is not None:
            httpd.shutdown()
            httpd.server_close()
        if b is not None:
            b.close()
        t.check(h.finish() == 0, "brv-host ended cleanly")
        h.cleanup()
        shutil.rmtree(site, ignore_errors=True)


def main():
    if not t.check(browser.available(), "Debian's chromium is installed (scripts/install-deps.sh)"):
        t.done()
    fresh_install_walk()
    assistant_in_state("no-such-host.invalid", "Unknown hostname", "60-unknown-hostname",
                       wait_log="Unknown Corrano server: no-such-host.invalid")
    assistant_in_state("192.0.2.1", "Connection failed", "61-connection-failed",
                       wait_log="Cannot connect to 192.0.2.1|Cannot connect to Corrano|connect")
    base.make_certificates()
    try:
        assistant_connected()
    finally:
        shutil.rmtree(base.CERTS, ignore_errors=True)
    foreign_page_and_log_text()
    t.done()


if __name__ == "__main__":
    brvhost.enter_netns()
    main()
