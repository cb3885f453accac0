#!/usr/bin/python3
"""Stored texts through the JSON documents and the configuration file, in a
network namespace of its own: brv.txt holds agent records and a setting whose
texts carry character references ("&#34;" is a quote, "&#10;" a line feed in
the stored form), record-escaped quotes and backslashes and raw control
characters. "/api/config/agents", "/api/config/agent" and "/api/config", in
UTF-8 and UTF-16, each parse with Python's json module, hold no member more
than they should and give every text back decoded. A stop leaves those lines
of brv.txt as they were, and a second start shows the same texts."""
import json
import os
import re
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()

BASE = "http://127.0.0.1:11444"

# Each text as it stands in a quoted record field of brv.txt (UTF-8, with the
# record syntax's backslash escapes), and as the field holds it.
TEXTS = [
    ('x&#34;,&#34;evil&#34;:&#34;1', 'x&#34;,&#34;evil&#34;:&#34;1'),
    ('a&#10;b&#92;', 'a&#10;b&#92;'),
    ('nul &#0; ref &#00;', 'nul &#0; ref &#00;'),
    ('q\\" b\\\\ e\\\\', 'q" b\\ e\\'),
    ('t\tc\x01\x1b\x7fd', 't\tc\x01\x1b\x7fd'),
    ('&#38;#34; &#13;&#9;&#32;&#127;', '&#38;#34; &#13;&#9;&#32;&#127;'),
    ('caf\u00e9 &#233; &#8364;\U0001F600', 'caf\u00e9 &#233; &#8364;\U0001F600'),
]
NAME = 'n&#34;: &#10;&#92;'  # the appliance name, a plain setting


def decoded(stored):
    """What a client must read: every reference of the stored form decoded
    (a number of 0 is no reference)."""
    def one(m):
        n = int(m.group(1))
        if n == 0:
            return m.group(0)
        return chr(n) if n <= 0x10FFFF else "~"
    return re.sub(r"&#([0-9]+);", one, stored)


def as_written(line):
    """A brv.txt line as the appliance writes it back: a reference to a
    character beyond Latin-1 becomes the character (it loads as the same
    reference); every other one stays as it is."""
    return re.sub(r"&#([0-9]+);", lambda m: chr(int(m.group(1))) if 0xFE < int(m.group(1)) <= 0x10FFFF
                  else m.group(0), line)


def record(i, written):
    return 'agent=ZZ:VNC name="%s" sn="#t%d" cfg="10.0.0.5" comment="%s"' % (written, i, written)


def lines_of(text):
    return [l for l in text.split("\n") if l]


def pairs(p):
    keys = [k for k, _ in p]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated member %r" % keys)
    return dict(p)


def fetch(path, wide):
    headers = {"Accept-Charset": "utf-16"} if wide else {}
    req = urllib.request.Request(BASE + path, headers=headers)
    with urllib.request.urlopen(req, timeout=20) as r:
        body = r.read()
        ctype = r.headers.get("Content-Type", "")
    try:
        return json.loads(body.decode("utf-16-be" if wide else "utf-8"), object_pairs_hook=pairs), ctype
    except ValueError as e:
        return e, ctype


def agents_list(label, wide):
    doc, ctype = fetch("/api/config/agents", wide)
    t.check(ctype.endswith("charset=" + ("UTF-16" if wide else "UTF-8")), "%s: %s" % (label, ctype))
    if not t.check(isinstance(doc, dict), "%s: /api/config/agents parses: %s" % (label, doc)):
        return
    config = doc.get("config", [])
    t.check(len(config) == len(TEXTS), "%s: %d records" % (label, len(config)))
    for i, (rec, (_, held)) in enumerate(zip(config, TEXTS)):
        # (the running agents' status line follows as "status")
        t.check(list(rec) in (["index", "name", "sn", "agent", "param", "comment", "enabled", "carrow"],
                              ["index", "name", "sn", "agent", "param", "comment", "enabled", "carrow", "status"]),
                "%s: record %d has its members only: %s" % (label, i, list(rec)))
        t.check(rec.get("name") == decoded(held) and rec.get("comment") == decoded(held),
                "%s: record %d name and comment %r" % (label, i, rec.get("name")))


def agent_details(label, wide):
    for i, (_, held) in enumerate(TEXTS):
        one, _ = fetch("/api/config/agent?agent=%d" % i, wide)
        if not t.check(isinstance(one, dict), "%s: /api/config/agent %d parses: %s" % (label, i, one)):
            continue
        extra = set(one) - {"header", "sn", "agent", "info", "class", "params", "tvx", "custom", "debug"}
        t.check(not extra, "%s: agent %d has no member more: %s" % (label, i, extra))
        t.check(one.get("header", "").startswith('"%s" - ' % decoded(held)),
                "%s: agent %d header %r" % (label, i, one.get("header")))


def settings(label, wide):
    doc, _ = fetch("/api/config", wide)
    if not t.check(isinstance(doc, dict), "%s: /api/config parses: %s" % (label, doc)):
        return
    want = ["Server", "Domain", "Name"] + ["Agent%d" % (i + 1) for i in range(len(TEXTS))]
    t.check(list(doc) == want, "%s: /api/config members %s" % (label, list(doc)))
    t.check(doc.get("Name") == decoded(NAME), "%s: Name %r" % (label, doc.get("Name")))
    for i, (written, _) in enumerate(TEXTS):
        t.check(doc.get("Agent%d" % (i + 1)) == decoded(record(i, written)),
                "%s: Agent%d as stored" % (label, i + 1))


def web_up(timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if brvhost.port_open():
            return True
        time.sleep(0.1)
    return False


def main():
    d = tempfile.mkdtemp(prefix="brv-texts-")
    stored = ["Name=" + NAME] + ["Agent%d=%s" % (i + 1, record(i, w)) for i, (w, _) in enumerate(TEXTS)]
    with open(os.path.join(d, "brv.txt"), "w", encoding="utf-8") as f:
        f.write("Server=hq.example.com\nDomain=plant\n" + "\n".join(stored) + "\n")
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    for run in ("first start", "second start"):
        h = brvhost.Host(directory=d, configured=False)
        try:
            if t.check(web_up(), "%s: the web server listens" % run):
                for wide in (False, True):
                    label = "%s %s" % (run, "UTF-16" if wide else "UTF-8")
                    agents_list(label, wide)
                    agent_details(label, wide)
                    settings(label, wide)
        finally:
            t.check(h.finish() == 0, "%s: brv-host ends cleanly" % run)
        with open(os.path.join(d, "brv.txt"), encoding="utf-8", errors="surrogateescape") as f:
            after = lines_of(f.read())
        for line in stored:
            t.check(as_written(line) in after, "%s: brv.txt keeps %r after the stop" % (run, line[:40]))
    h.cleanup()
    t.done()


main()
