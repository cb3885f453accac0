"""Headless Chromium (Debian's package) driven over the DevTools protocol on
a pipe, for the end-to-end tests of the web UI: pages are opened, clicked and
typed into through real input events, read through the DOM, and
photographed. Every script error, failed console assertion or console error
of any frame is collected; dialogs are recorded and answered.

Only the standard library is used: with --remote-debugging-pipe the browser
reads NUL-terminated JSON commands on descriptor 3 and answers on 4."""
import base64
import fcntl
import json
import os
import select
import shutil
import socket
import subprocess
import tempfile
import time

CHROMIUM = next((p for p in ("/usr/lib/chromium/chromium", "/usr/bin/chromium") if os.path.exists(p)),
                "/usr/bin/chromium")

# Waits are hang guards: a condition that holds ends its wait at once, so a
# loaded machine (a parallel test run) may have several times the usual time.
WAIT_SCALE = float(os.environ.get("BRV_TEST_WAIT_SCALE", "4"))


def available():
    return os.path.exists(CHROMIUM)


def web_ui_up(port=11444, timeout=20):
    """Waits (bounded) until the appliance's web server takes connections."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        s = socket.socket()
        s.settimeout(1)
        try:
            s.connect(("127.0.0.1", port))
            return True
        except OSError:
            time.sleep(0.1)
        finally:
            s.close()
    return False


def _high(fd):
    """The descriptor moved to 10 or above."""
    high = fcntl.fcntl(fd, fcntl.F_DUPFD, 10)
    os.close(fd)
    return high


class BrowserError(Exception):
    pass


class Browser:
    def __init__(self, artefacts, width=1280, height=900):
        self.artefacts = artefacts
        os.makedirs(artefacts, exist_ok=True)
        self.profile = tempfile.mkdtemp(prefix="brv-chromium-")
        self._log = open(os.path.join(artefacts, "chromium.log"), "wb")
        to_child_r, self._to_child = os.pipe()
        self._from_child, from_child_w = os.pipe()
        # The child's ends away from 3 and 4, where the shell puts them.
        to_child_r, from_child_w = (_high(to_child_r), _high(from_child_w))
        args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-quic", "--disable-extensions", "--disable-dev-shm-usage",
                "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height),
                "--remote-debugging-pipe", "about:blank"]
        if os.getuid() == 0:
            args.insert(1, "--no-sandbox")
        # The shell puts the two ends on the descriptors the browser reads.
        cmd = ["/bin/bash", "-c", 'exec "$0" "$@" 3<&%d 4>&%d' % (to_child_r, from_child_w)] + args
        self.proc = subprocess.Popen(cmd, pass_fds=(to_child_r, from_child_w),
                                     stdout=subprocess.DEVNULL, stderr=self._log)
        # The child holds its own copies; in our copies the ends we use stay.
        os.close(to_child_r)
        os.close(from_child_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []
        self.errors = []     # script errors and console errors, as texts
        self.dialogs = []    # (type, message)
        self.session = None
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page.enable", "Runtime.enable", "Log.enable"):
            self.call(domain)
        # Frames of other processes are not expected (one origin), but keep
        # any that appear attached so that their errors are seen too.
        self.call("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": False, "flatten": True})

    # ---- protocol ----------------------------------------------------------

    def _send(self, method, params, session):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._to_child, json.dumps(msg).encode() + b"\0")
        return self._next_id

    def _read_one(self, timeout):
        while b"\0" not in self._buffer:
            ready, _, _ = select.select([self._from_child], [], [], timeout)
            if not ready:
                return None
            chunk = os.read(self._from_child, 1 << 20)
            if not chunk:
                raise BrowserError("browser closed its pipe")
            self._buffer += chunk
        raw, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(raw)

    def _event(self, msg):
        method = msg.get("method")
        p = msg.get("params", {})
        self.events.append(msg)
        if method == "Runtime.exceptionThrown":
            d = p.get("exceptionDetails", {})
            text = d.get("exception", {}).get("description") or d.get("text")
            self.errors.append("exception: %s (%s:%s)" % (text, d.get("url"), d.get("lineNumber")))
        elif method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
            self.errors.append("console.%s: %s" % (p["type"], " ".join(
                str(a.get("value", a.get("description"))) for a in p.get("args", []))))
        elif method == "Log.entryAdded":
            e = p.get("entry", {})
            # Failed loads are the network's business; script errors are ours.
            if e.get("level") == "error" and e.get("source") not in ("network",):
                self.errors.append("log: %s %s" % (e.get("text"), e.get("url")))
        elif method == "Page.javascriptDialogOpening":
            self.dialogs.append((p.get("type"), p.get("message")))
            self._send("Page.handleJavaScriptDialog", {"accept": True}, msg.get("sessionId"))
        elif method == "Target.attachedToTarget":
            sid = p.get("sessionId")
            for domain in ("Runtime.enable", "Log.enable", "Page.enable"):
                self._send(domain, {}, sid)
            self._send("Runtime.runIfWaitingForDebugger", {}, sid)

    def call(self, method, params=None, timeout=30):
        mid = self._send(method, params, self.session)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            msg = self._read_one(max(0.05, end - time.monotonic()))
            if msg is None:
                continue
            if msg.get("id") == mid:
                if "error" in msg:
                    raise BrowserError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self._event(msg)
        raise BrowserError("%s: no answer in %ss" % (method, timeout))

    def pump(self, seconds):
        """Handles events for a while (dialogs, errors)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            msg = self._read_one(max(0.01, end - time.monotonic()))
            if msg is not None and "method" in msg:
                self._event(msg)

    # ---- pages -------------------------------------------------------------

    def js(self, expression, timeout=30):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                           "awaitPromise": True}, timeout)
        if "exceptionDetails" in r:
            raise BrowserError("evaluate %r: %s" % (expression, r["exceptionDetails"].get("text")))
        return r.get("result", {}).get("value")

    def goto(self, url):
        self.call("Page.navigate", {"url": url})

    def wait(self, expression, timeout=20, what=None):
        """Waits until the expression is true; False after the time-out."""
        end = time.monotonic() + timeout * WAIT_SCALE
        while time.monotonic() < end:
            try:
                if self.js("(function(){try{return !!(%s);}catch(e){return false;}})()" % expression):
                    return True
            except BrowserError:
                pass
            self.pump(0.1)
        return False

    def _center(self, frame, selector):
        """Page coordinates of the element's centre, through the frame chain."""
        return self.js("""(function(){
          var w = %s, e = w.document.querySelector(%s);
          if (!e) return null;
          e.scrollIntoView({block: 'center'});
          var r = e.getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;
          while (w.frameElement) { var f = w.frameElement.getBoundingClientRect(); x += f.left; y += f.top; w = w.parent; }
          return [x, y];
        })()""" % (frame, json.dumps(selector)))

    def click(self, frame, selector):
        pos = self._center(frame, selector)
        if pos is None:
            raise BrowserError("no element %s in %s" % (selector, frame))
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": pos[0], "y": pos[1], "button": "left",
                                                   "clickCount": 1})
        self.pump(0.1)

    def type(self, frame, selector, text, replace=True):
        """Clicks into the field, selects what it holds and types the text
        key by key."""
        self.click(frame, selector)
        if replace:
            self.js("%s.document.querySelector(%s).select()" % (frame, json.dumps(selector)))
        for ch in text:
            self.call("Input.dispatchKeyEvent", {"type": "keyDown", "text": ch, "key": ch, "unmodifiedText": ch})
            self.call("Input.dispatchKeyEvent", {"type": "keyUp", "key": ch})
        self.pump(0.05)

    def screenshot(self, name):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        path = os.path.join(self.artefacts, name + ".png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def close(self):
        try:
            self.session = None
            self.call("Browser.close", timeout=5)
        except (BrowserError, OSError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self._to_child, self._from_child):
            try:
                os.close(fd)
            except OSError:
                pass
        self._log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
