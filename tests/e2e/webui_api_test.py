#!/usr/bin/python3
"""The web UI's log, control and API routes from outside with curl, against
brv-host in a network namespace of its own: the JSON status in its languages,
reboot, reset with local saving off, the configuration import with its
answers and the masked proxy password, UTF-16 answers; the control query and
override with the nonce; the log page and /api/log with repeats and clearing;
/icon. Then every route that changes state is tried without the nonce and
with a foreign Origin: nothing changes (the configuration file, the access
override, the debug level, the log, no restart), and the debug level and the
access override stay within 0-100 and 0-4."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

t = brvhost.Checks()
BASE = "http://127.0.0.1:11444"
EVIL = "Origin: http://evil.example"
PASSWORD = "Pw-secret-" + "y" * 20


def curl(*args, code=False):
    cmd = ["curl", "-s", "--max-time", "10"]
    if code:
        cmd += ["-o", "/dev/null", "-w", "%{http_code}"]
    out = subprocess.run(cmd + list(args), capture_output=True, timeout=20).stdout
    return out.decode() if code else out


def nonce():
    m = re.search(rb'nonce="([0-9a-f]{32})"', curl(BASE + "/menu"))
    return m.group(1).decode() if m else ""


def digest(h):
    with open(h.file("brv.txt"), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def stored(h, key):
    """A setting as the store reads it back (passwords unscrambled)."""
    d = tempfile.mkdtemp(prefix="brv-api-read-")
    try:
        shutil.copy(h.file("brv.txt"), os.path.join(d, "brv.txt"))
        out = subprocess.run([os.path.join(brvhost.BINARY, "brv-config"), d, "values"], capture_output=True,
                             text=True, timeout=30).stdout
        m = re.search(r"^%s=(.*)$" % key, out, re.M)
        return m.group(1) if m else None
    finally:
        shutil.rmtree(d, ignore_errors=True)


def post_json(doc, *extra):
    return curl("-H", "Content-Type: application/json", *extra, "--data-binary", json.dumps(doc),
                BASE + "/api/config", code=True)


def restarts(h):
    return len([x for x in h.out if "restart requested" in x])


def status_and_config(h):
    en = json.loads(curl(BASE + "/api/status?lang=en"))
    t.check(sorted(en) == ["attach", "color", "status", "version"], "the status members: %r" % en)
    t.check(en["color"] in ("green", "blue", "yellow", "red") and en["attach"] == "n/a", "colour and attach: %r" % en)
    de = json.loads(curl(BASE + "/api/status?lang=de"))
    fr = json.loads(curl(BASE + "/api/status?lang=fr"))
    t.check(de["status"] != en["status"] and fr["status"] != en["status"], "German and French texts: %r %r"
            % (de["status"], fr["status"]))
    by_header = json.loads(curl("-H", "Accept-Language: fr,de;q=0.5", BASE + "/api/status"))
    t.check(by_header["status"] == fr["status"], "Accept-Language fr,de;q=0.5 gives French: %r" % by_header)
    t.check(json.loads(curl("-H", "Accept-Language: fr-FR", BASE + "/api/status"))["status"] == en["status"],
            "a region suffix is no match: English")

    # The import: a rejected body changes nothing; a good one is applied.
    before = digest(h)
    t.check(curl("-H", "Content-Type: application/json", "--data-binary", '{"Name": ', BASE + "/api/config",
                 code=True) == "400", "an invalid body answers 400")
    t.check(digest(h) == before, "and the file is unchanged")
    t.check(post_json({"Name": "from-api", "ProxyPass": PASSWORD}) == "200", "a valid body answers 200")
    t.check(stored(h, "Name") == "from-api" and stored(h, "ProxyPass") == PASSWORD, "Name and ProxyPass stored")
    doc = json.loads(curl(BASE + "/api/config"))
    t.check(doc.get("ProxyPass") == "*" * len(PASSWORD) and PASSWORD not in json.dumps(doc),
            "GET masks the proxy password: %r" % doc.get("ProxyPass"))
    t.check(post_json(doc) == "200" and stored(h, "ProxyPass") == PASSWORD, "posting it back keeps the password")
    wide = curl("-H", "Accept-Charset: UTF-16", BASE + "/api/config")
    t.check(json.loads(wide.decode("utf-16-be").rstrip("\0"))["Name"] == "from-api", "UTF-16 answer: %r" % wide[:40])


def control_and_log(h):
    n = nonce()
    t.check(len(n) == 32, "the nonce from a page")
    t.check(curl(BASE + "/control?query=all") == b"access=default\ndefault=enable\n", "the two query lines")
    curl(BASE + "/control?access=ENABLE&@@=" + n)
    t.check(curl(BASE + "/control?query=acc") == b"access=enable\n", "ENABLE with the nonce sets the override")
    curl(BASE + "/control?access=xyz&@@=" + n)
    t.check(curl(BASE + "/control?query=acc") == b"access=default\n", "xyz puts it back to default")

    for _ in range(4):
        curl(BASE + "/cgi-bin/cgi_control?access=enable")  # refused four times: one repeated line
    page = curl(BASE + "/log?log=sys").decode("latin-1")
    t.check('<pre><xmp id="xmp_text">' in page and page.endswith("(Log Displayed)</xmp></pre></body></html>"),
            "the log page: an xmp block ending in (Log Displayed)")
    t.check(re.search(r"without required nonce \(var: access\); possible CSRF attack! \[4 times\]\n", page),
            "the repeated line shows [4 times]")
    raw = curl(BASE + "/api/log").decode("latin-1")
    t.check("[4 times]" in raw and raw.endswith("(Log Displayed)\n") and "<xmp" not in raw, "/api/log is plain text")
    icon = curl(BASE + "/icon").decode().split("\n")
    t.check(len(icon) >= 4 and icon[0] in ("GREEN", "BLUE", "YELLOW", "RED") and icon[1] != "",
            "/icon: colour, status text, tray text: %r" % icon)

    curl(BASE + "/log?action=Clear")
    t.check("[4 times]" in curl(BASE + "/api/log").decode("latin-1"), "Clear without the nonce keeps the log")
    curl(BASE + "/log?action=Clear&@@=" + n)
    t.check("[4 times]" not in curl(BASE + "/api/log").decode("latin-1"), "Clear with the nonce empties it")


def refusals(h):
    n = nonce()
    before = digest(h)
    start = restarts(h)
    form = ["-d", "_SUBMIT_=saveitems%3DSave&subject=1&item_1_6=evil.example&item_1_8=evil"]
    rows = [
        ("access without the nonce", [BASE + "/control?access=enable"]),
        ("access with a wrong nonce", [BASE + "/control?access=enable&@@=" + "0" * 32]),
        ("access posted without the nonce", ["-d", "access=enable", BASE + "/control"]),
        ("access with the nonce from a foreign page", ["-H", EVIL, BASE + "/control?access=enable&@@=" + n]),
        ("debug without the nonce", [BASE + "/log?debug=100"]),
        ("debug with the nonce from a foreign page", ["-H", EVIL, BASE + "/log?debug=100&@@=" + n]),
        ("clear without the nonce", [BASE + "/log?action=Clear"]),
        ("clear with the nonce, cross-site", ["-H", "Sec-Fetch-Site: cross-site", BASE + "/log?action=Clear&@@=" + n]),
        ("settings saved without the nonce", form + [BASE + "/cgi-bin/cgi_config?subject=1&title=General"]),
        ("settings saved with the nonce in the query only",
         form + [BASE + "/cgi-bin/cgi_config?subject=1&title=General&@@=" + n]),
    ]
    for what, args in rows:
        curl(*args)
    page_refusals = [("/cgi-bin/cgi_hqplug", "a=1"), ("/cgi-bin/cgi_hqrelay", "a=1"), ("/cgi-bin/cgi_chat", "msg=x")]
    for path, body in page_refusals:
        t.check(b"<!-- nonce expired -->" in curl("-d", body, BASE + path), "%s refuses a post without the nonce"
                % path)
    for path in ("/api/config/reboot", "/api/config/reset", "/api/config/factoryreset", "/api/config/reconnect"):
        t.check(curl("-d", "", "-H", EVIL, BASE + path, code=True) == "403", "%s from a foreign page: 403" % path)
    t.check(post_json({"Name": "evil"}, "-H", EVIL) == "403", "/api/config POST from a foreign page: 403")
    t.check(curl("-H", EVIL, BASE + "/api/log", code=True) == "403", "/api/log read by a foreign page: 403")
    time.sleep(0.5)
    t.check(digest(h) == before, "the configuration file is byte-identical")
    t.check(curl(BASE + "/control?query=acc") == b"access=default\n", "the access override is untouched")
    log = curl(BASE + "/api/log?log=debug").decode("latin-1")
    t.check("Debug level =>" not in log, "the debug level is untouched")
    t.check("[4 times]" not in log and "without required nonce (var: action)" in log, "the log was not cleared")
    t.check(restarts(h) == start, "no restart asked")
    t.check(h.proc.poll() is None, "brv-host still runs")

    # Clamps: the debug level within 0-100, the override within 0-4 (here
    # from the settings page's override field while local saving is off).
    for value, level in (("1000", 100), ("-4", 0), ("55", 55), ("0", 0)):
        curl(BASE + "/log?debug=%s&@@=%s" % (value, n))
        lines = re.findall(r"Debug level => (-?\d+)", curl(BASE + "/api/log").decode("latin-1"))
        t.check(lines[-1:] == [str(level)], "debug=%s sets %d: %r" % (value, level, lines[-1:]))
    t.check(post_json({"SaveOK": "0"}) == "200", "local saving off")
    curl("--data-raw", "@@=%s&_SUBMIT_=saveitems%%3DCONNECT&subject=1&tvx_override=9" % n,
         BASE + "/cgi-bin/cgi_config?subject=1&title=General")
    t.check(curl(BASE + "/control?query=acc") == b"access=hbrelay\n", "the override field's 9 is kept at 4")
    curl(BASE + "/control?access=default&@@=" + n)

    # Reset with local saving off: 403 and the file unchanged.
    before = digest(h)
    t.check(curl("-d", "", BASE + "/api/config/reset", code=True) == "403", "reset with SaveOK 0: 403")
    t.check(curl("-d", "", BASE + "/api/config/factoryreset", code=True) == "403", "factory reset: 403")
    t.check(digest(h) == before, "the configuration file is unchanged")


def reboot(h):
    OLD_NONCE[0] = nonce()
    start = restarts(h)
    t.check(curl("-d", "", BASE + "/api/config/reboot", code=True) == "200", "reboot answers 200")
    t.check(h.wait_for("restart requested", timeout=30) is not None and restarts(h) == start + 1,
            "then the module asks for its restart")
    end = time.monotonic() + 30
    back = False
    while time.monotonic() < end and not back:
        back = curl(BASE + "/icon", code=True) == "200" and nonce() not in ("", OLD_NONCE[0])
        time.sleep(0.2)
    t.check(back, "the restarted module serves the web UI with a new nonce")


OLD_NONCE = [""]


def browser_up():
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if brvhost.port_open():
            return True
        time.sleep(0.2)
    return False


def main():
    h = brvhost.Host(configured=True)
    try:
        t.check(browser_up(), "web server listens")
        status_and_config(h)
        control_and_log(h)
        refusals(h)
        reboot(h)
    finally:
        t.check(h.finish() == 0, "brv-host ended cleanly")
        h.cleanup()
    t.done()


if __name__ == "__main__":
    brvhost.enter_netns()
    main()
