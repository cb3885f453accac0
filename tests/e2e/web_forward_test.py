#!/usr/bin/python3
"""The local web UI reached through the central server, in a network namespace
of its own: the test central server, acting as a remote user, opens "http" on
the master module and sends GET / and GET /api/config on one session; the
answers are the bytes curl gets from 127.0.0.1:11444 for the same requests but
for their date lines, and arrive in data messages of at most 4096 bytes. The
21st session at once is refused as busy, and with AccessTVX 0 the open is
refused; the master module's heartbeat offers the one service "http" only
with AccessTVX on. A forwarded request naming a foreign Host or Origin is served, the
same request from a local client is refused. The set-up (certificates, server,
brv-host with Protocol 1) is that of link_session_test."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402
import link_session_test as base  # noqa: E402
from central import keepalive  # noqa: E402

t = base.t

AGENT = "brv-forward-test"


def start_host(tvx, debug=102):
    d = tempfile.mkdtemp(prefix="brv-forward-")
    with open(os.path.join(d, "brv.txt"), "w") as f:
        f.write("Server=%s:%d\nProtocol=1\nDomain=plant\nName=panel\nAccessTVX=%d\nSaveOK=1\n"
                % (base.SERVER, base.PORT, tvx))
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    debug_args = ["-d", str(debug)] if debug is not None else []
    return brvhost.Host(directory=d, args=debug_args + ["-c", base.CA.pem], configured=False)


class Run(base.Run):
    def __init__(self, tvx, debug=102):
        self.script = base.Script(base.MASK)
        self.srv = base.LinkServer([(base.SERVER, base.PORT)], self.script, "openssl",
                                   *base.LEAF).__enter__()
        self.h = start_host(tvx, debug)
        self.rc = None


def request(path, extra=()):
    """The request as curl sends it with -H User-Agent and the extra lines."""
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:11444", "User-Agent: " + AGENT,
             "Accept: */*"] + list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def curl(path, extra=(), data=None, raw=True):
    cmd = ["curl", "-s", "-i", "--max-time", "10", "-H", "User-Agent: " + AGENT]
    if raw:
        cmd.append("--raw")
    for e in extra:
        cmd += ["-H", e]
    if data is not None:
        cmd += ["--data-binary", data]
    cmd.append("http://127.0.0.1:11444" + path)
    return subprocess.run(cmd, capture_output=True, timeout=20).stdout


def split_answer(raw):
    """The first complete HTTP answer in raw (headers and framed body) and
    the rest, or (None, raw) while it is incomplete."""
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        return None, raw
    head = raw[:end + 4]
    body = raw[end + 4:]
    if re.search(rb"(?im)^Transfer-Encoding: chunked\r$", head):
        pos = 0
        while True:
            le = body.find(b"\r\n", pos)
            if le < 0:
                return None, raw
            n = int(body[pos:le], 16)
            pos = le + 2 + n + 2
            if n == 0:
                break
            if pos > len(body):
                return None, raw
        return head + body[:pos], body[pos:]
    m = re.search(rb"(?im)^Content-Length: (\d+)\r$", head)
    n = int(m.group(1)) if m else len(body)
    if len(body) < n:
        return None, raw
    return head + body[:n], body[n:]


def without_dates(answer):
    return re.sub(rb"(?m)^(Date|Last-Modified): [^\r\n]*\r\n", b"", answer)


def services(r, sess):
    """The service entries of the master module's heartbeat after a status
    request, or None when no heartbeat came."""
    mark = r.srv.mark()
    keepalive.status_request(sess)
    hb = r.srv.wait_step("heartbeat", 15, mark, module=0)
    return None if hb is None else [f for tag, f in hb["tags"] if tag == 11]


def open_answer(r, sess, channel, mark):
    sess.open_channel(channel, "http")
    e = r.srv.wait_step("open-answer", 10, mark, channel=channel)
    return None if e is None else e["status"]


def forwarded_pages():
    r = Run(1)
    try:
        op = r.operational()
        if not t.check(op is not None, "operational"):
            return
        sess = r.session(op)
        entries = services(r, sess)
        t.check(entries is not None and len(entries) == 1 and entries[0][0] == "http",
                "the heartbeat offers one service, \"http\": %s" % entries)
        mark = r.srv.mark()
        t.check(open_answer(r, sess, 0x0101, mark) == 0, "open of \"http\" accepted")
        paths = ["/", "/jslib.js", "/api/config"]
        closing = ["Connection: close"]
        expected = [curl(p, closing if p == paths[-1] else ()) for p in paths]
        t.check(all(e.startswith(b"HTTP/1.1 200 OK\r\n") for e in expected),
                "curl gets the pages: %r" % [e[:40] for e in expected])
        for p in paths:
            sess.send_data(0x0101, request(p, closing if p == paths[-1] else ()))
        closed = r.srv.wait_step("close", 15, mark, channel=0x0101)
        t.check(closed is not None, "the session ends after the request with Connection: close")
        got = sess.channels.get(0x0101, b"")
        rest = got
        answers = []
        for _ in paths:
            a, rest = split_answer(rest)
            if a is None:
                break
            answers.append(a)
        t.check(len(answers) == len(paths) and rest == b"",
                "%d complete answers and nothing else (%d bytes)" % (len(answers), len(got)))
        for p, a, e in zip(paths, answers, expected):
            t.check(without_dates(a) == without_dates(e),
                    "GET %s through the server equals curl's answer but for dates (%d/%d bytes)"
                    % (p, len(a), len(e)))
        sizes = [e["length"] for e in r.srv.recorder.select(
            lambda e: e["event"] == "link" and e["step"] == "data" and e.get("channel") == 0x0101)]
        t.check(sizes and max(sizes) == 4096 and sum(sizes) == len(got),
                "data messages of at most 4096 bytes, the long answer in whole ones: %s" % sizes)

        # Twenty sessions at once; the 21st is busy.
        mark = r.srv.mark()
        statuses = [open_answer(r, sess, 0x0200 + i, mark) for i in range(21)]
        t.check(statuses == [0] * 20 + [2], "20 sessions open, the 21st busy: %s" % statuses)
        for i in range(20):
            sess.close_channel(0x0200 + i)

        # Host and Origin: checked on local connections only.
        mark = r.srv.mark()
        t.check(open_answer(r, sess, 0x0301, mark) == 0, "open for the foreign-host request")
        sess.send_data(0x0301, b"GET /robots.txt HTTP/1.1\r\nHost: evil.example\r\n"
                               b"Connection: close\r\n\r\n")
        t.check(r.srv.wait_step("close", 10, mark, channel=0x0301) is not None, "answered and closed")
        t.check(sess.channels.get(0x0301, b"").startswith(b"HTTP/1.1 200 OK\r\n"),
                "a forwarded request for a foreign Host is served: %r"
                % sess.channels.get(0x0301, b"")[:40])
        local = curl("/robots.txt", ["Host: evil.example"])
        t.check(local.startswith(b"HTTP/1.1 403 "), "the same Host from a local client: %r" % local[:40])

        body = b'{"Name": "from-far"}'
        local = curl("/api/config", ["Origin: http://evil.example", "Content-Type: application/json"],
                     data=body)
        t.check(local.startswith(b"HTTP/1.1 403 "), "a local POST from a foreign page: %r" % local[:40])
        config = curl("/api/config", raw=False)
        t.check(re.search(rb'"Name"\s*:\s*"panel"', config) is not None,
                "the local refusal left Name alone: %r" % config[-300:])
        mark = r.srv.mark()
        t.check(open_answer(r, sess, 0x0302, mark) == 0, "open for the foreign-origin request")
        sess.send_data(0x0302, b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:11444\r\n"
                               b"Origin: http://evil.example\r\nContent-Type: application/json\r\n"
                               b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        t.check(r.srv.wait_step("close", 10, mark, channel=0x0302) is not None, "answered and closed")
        answer = sess.channels.get(0x0302, b"")
        t.check(answer.startswith(b"HTTP/1.1 200 OK\r\n"),
                "the forwarded POST naming a foreign Origin is taken: %r" % answer[:40])
        t.check(b"Name=from-far" in open(r.h.file("brv.txt"), "rb").read(), "and saved")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


def refused_without_tvx():
    r = Run(0)
    try:
        op = r.operational()
        if not t.check(op is not None, "AccessTVX 0: operational"):
            return
        sess = r.session(op)
        entries = services(r, sess)
        t.check(entries == [], "AccessTVX 0: the heartbeat offers no service: %s" % entries)
        mark = r.srv.mark()
        t.check(open_answer(r, sess, 0x0101, mark) == 1, "AccessTVX 0: the open is refused (status 1)")
        t.check(not sess.channels.get(0x0101), "AccessTVX 0: nothing sent on the channel")
    finally:
        t.check(r.close() == 0, "brv-host ends cleanly")


if __name__ == "__main__":
    brvhost.enter_netns()
    base.make_certificates()
    forwarded_pages()
    refused_without_tvx()
    shutil.rmtree(base.CERTS, ignore_errors=True)
    t.done()
