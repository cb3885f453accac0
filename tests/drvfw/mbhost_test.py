"""mbhost's command interface, with a minimal probe plug-in: loading through the factory,
settings texts reaching the plug-in, status, log, area and word access with their bounds,
ctl, Modbus TCP traffic, the control socket in a private directory, and a clean stop.
Runs in a network namespace of its own."""
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from brvhost import enter_netns  # noqa: E402

BINARY = os.environ.get("BRV_BINARY_DIR", os.path.join(HERE, "..", "..", "build", "default"))
MBHOST = os.path.join(BINARY, "host", "mbhost")
PLUGIN = os.path.join(BINARY, "host", "probe_plugin.so")

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)


def write_conf(d, tcp_port):
    path = os.path.join(d, "mbhost.conf")
    with open(path, "w") as f:
        f.write("plugin=%s\nclass=CPROBE\n" % PLUGIN)
        f.write("[port ETH1]\nkind=tcp\ndevice=127.0.0.1:%d\nnode=1\n"
                "setting=LANType=2\\r\\nProbe=0042\\r\\nMaxTcpSockets=4\n" % tcp_port)
        f.write("[node 1]\nsetting=IECOdr=0\n")
    return path


class Host:
    def __init__(self, conf, args=()):
        self.p = subprocess.Popen([MBHOST, conf] + list(args), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def finish(self, timeout=10):
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(5)
            return None


def main():
    if not (os.path.exists(MBHOST) and os.path.exists(PLUGIN)):
        print("SKIP: mbhost or the probe plug-in is not built")
        return 0
    enter_netns()
    d = tempfile.mkdtemp(prefix="mbhost-test-")
    conf = write_conf(d, 15021)
    h = Host(conf)

    st = h.cmd("status")
    port = st["ports"][0]
    check(port["name"] == "ETH1" and port["kind"] == "tcp" and port["open"], "TCP port open: %s" % port)
    check(port["tcp_port"] == 15021, "bound to the configured port")

    log = h.cmd("log")["entries"]
    check(any(e["code"] == 77 and e["args"] == ["42"] for e in log),
          "the plug-in read its port setting through the com system: %s" % log)
    last = h.cmd("log")["last"]
    check(h.cmd("log %d" % last)["entries"] == [], "log SINCE gives only newer entries")

    check(h.cmd("area set 3 98 7 8")["ok"], "area set at the end of the area")
    check(h.cmd("area get 3 97 3")["values"] == [0, 7, 8], "area get reads them back")
    for bad in ("area set 3 99 1 2", "area get 3 0 101", "area get 2 0 1", "area get 3 0 0",
                "area set 3 0 65536", "area frob 3 0 1"):
        r = h.cmd(bad)
        check(r["ok"] is False and r.get("error"), "refused: %s -> %s" % (bad, r))

    check(h.cmd("word set 6700 1 2")["ok"], "word set")
    check(h.cmd("word get 6700 3")["values"] == [1, 2, 0], "word get")
    check(h.cmd("word get 9999 2")["ok"] is False, "words end at 9999")
    check(h.cmd("ctl 1 1 2 0x10")["result"] == 19, "ctl hands the bytes to DriverControl")
    check(h.cmd("ctl 9 1")["ok"] is False, "ctl to an unknown node")

    s = socket.create_connection(("127.0.0.1", 15021), timeout=5)
    s.sendall(b"\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01")
    got = b""
    deadline = time.monotonic() + 5
    while len(got) < 12 and time.monotonic() < deadline:
        got += s.recv(64)
    check(got == b"\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01", "TCP bytes reach ReceiveQuery")
    st = h.cmd("status")
    check(st["ports"][0]["connections"] == 1 and st["nodes"][0]["changed"] >= 1,
          "status counts the connection and the node change: %s" % st)
    s.close()

    r = h.cmd("stop")
    check(r.get("stopped") is True, "stop answers")
    check(h.finish() == 0, "mbhost exits 0 after stop")

    # The control socket lives in a private directory only.
    ctl = os.path.join(d, "ctl")
    h = Host(conf, ["--control", ctl])
    sock = os.path.join(ctl, "mbhost.sock")
    deadline = time.monotonic() + 10
    while not os.path.exists(sock) and time.monotonic() < deadline:
        time.sleep(0.02)
    check(stat.S_IMODE(os.stat(ctl).st_mode) == 0o700, "control directory is 0700")
    c = socket.socket(socket.AF_UNIX)
    c.settimeout(5)
    c.connect(sock)
    c.sendall(b"status\nstop\n")
    buf = b""
    while buf.count(b"\n") < 2 and time.monotonic() < deadline + 5:
        part = c.recv(4096)
        if not part:
            break
        buf += part
    lines = [json.loads(x) for x in buf.decode().splitlines()]
    check(len(lines) == 2 and lines[0]["ok"] and lines[1].get("stopped"), "commands over the socket")
    check(h.finish() == 0 and not os.path.exists(sock), "stopped through the socket, socket removed")

    open_dir = os.path.join(d, "open")
    os.mkdir(open_dir, 0o755)
    os.chmod(open_dir, 0o755)
    h = Host(conf, ["--control", open_dir])
    check(h.finish() == 1, "a control directory others can enter is refused")

    bad = os.path.join(d, "bad.conf")
    with open(bad, "w") as f:
        f.write("plugin=%s\nclass=CNONE\n" % PLUGIN)
    h = Host(bad)
    check(h.finish() == 1, "a plug-in without the named factory is refused")

    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
