#!/usr/bin/python3
"""Every program a person runs from the build or from tests/ answers -h and
--help with its usage on standard output and exit status 0, and an option it
does not know (or one without its value) with the usage on standard error and
exit status 2, with no Python traceback, and creates nothing where it runs: an
option taken as an install directory or a file name would make a directory of
that name and start the program on it. Runs in a network namespace of its own,
since a program that took an option for a directory would start the appliance."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()

B, S = brvhost.BINARY, brvhost.SOURCE
PY = os.environ.get("BRV_PYTHON", "/usr/bin/python3")
PEERS = os.path.join(S, "tests", "peers")

# name, command, its usage's first words, and the extra arguments that must be
# refused besides the unknown option (a known option without its value, too
# many operands, no operands at all).
PROGRAMS = [
    ("brv-host", [os.path.join(B, "host", "brv-host")], "usage: brv-host",
     [["-d"], ["-c"], ["-l", "en"], ["-d", "x", "dir"], ["a", "b", "c"], []]),
    ("mbhost", [os.path.join(B, "host", "mbhost")], "usage: mbhost", [["--control"], ["a", "b"], []]),
    ("mbedit", [os.path.join(B, "host", "mbedit")], "usage: mbedit", [["--class"], []]),
    ("tls-probe", [os.path.join(B, "tls-probe")], "usage: tls-probe", [["--mode"], ["host"], []]),
    ("brv-config", [os.path.join(B, "brv-config")], "usage: brv-config", [["dir"], []]),
    ("iface-watch", [os.path.join(B, "iface-watch")], "usage: iface-watch", [["extra"]]),
    ("ios-harness", [os.path.join(B, "ios-harness")], "usage: ios-harness",
     [["0", "--sndbuf"], ["0", "extra"], []]),
    ("link-record", [os.path.join(B, "link-record")], "usage: link-record", [["seal"], []]),
    ("ptyline", [os.path.join(B, "ptyline")], "usage: ptyline", [["--a"], []]),
    ("web-harness", [os.path.join(B, "web-harness")], "usage: web-harness", [["a", "1", "2", "3"], []]),
    ("plc-rtu-server", [os.path.join(B, "plc-rtu-server")], "usage: plc-rtu-server",
     [["/dev/null", "9600", "--slave"], ["/dev/null"], []]),
    ("central_server.py", [PY, os.path.join(PEERS, "central_server.py")], "usage: central_server.py",
     [["--listen"], []]),
    ("fake_proxy.py", [PY, os.path.join(PEERS, "fake_proxy.py")], "usage: fake_proxy.py",
     [["127.0.0.1", "x", "s", "l"], []]),
    ("pymodbus_server.py", [PY, os.path.join(PEERS, "pymodbus_server.py")], "usage: pymodbus_server.py",
     [["/dev/null", "9600", "rtu", "--slave"], ["/dev/null", "9600", "odd"], []]),
    ("fwpkg.py", [PY, os.path.join(PEERS, "fwpkg.py")], "usage:", [["build"], []]),
    ("tls_scripted_peer.py", [PY, os.path.join(PEERS, "tls_scripted_peer.py")], "usage: tls_scripted_peer.py",
     [["--cert"], []]),
    ("run-appliance.sh", ["bash", os.path.join(S, "scripts", "run-appliance.sh")], "usage: scripts/run-appliance.sh",
     [["-d"], ["-l", "en"], ["a", "b"]]),
]


def run(command, args):
    """(exit status or None when it had to be stopped, stdout, stderr, what it left
    in the directory it ran in)."""
    where = tempfile.mkdtemp(prefix="brv-usage-")
    try:
        p = subprocess.Popen(command + args, cwd=where, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, errors="replace", start_new_session=True)
        try:
            out, err = p.communicate(timeout=60)
            rc = p.returncode
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, 9)
            out, err = p.communicate()
            rc = None
        return rc, out, err, sorted(os.listdir(where))
    finally:
        shutil.rmtree(where, ignore_errors=True)


def main():
    for name, command, usage, refused in PROGRAMS:
        if not t.check(os.path.exists(command[-1]), "%s is built or present: %s" % (name, command[-1])):
            continue
        for asked in (["--help"], ["-h"]):
            rc, out, err, left = run(command, asked)
            what = "%s %s" % (name, " ".join(asked))
            t.check(rc == 0, "%s exits 0 (%r; stderr %r)" % (what, rc, err[-300:]))
            t.check(usage in out, "%s prints its usage on stdout: %r" % (what, out[:200]))
            t.check(not left, "%s creates nothing: %r" % (what, left))
        for args in [["--no-such-option"]] + refused:
            rc, out, err, left = run(command, args)
            what = "%s %s" % (name, " ".join(args) or "(no arguments)")
            t.check(rc == 2, "%s exits 2 (%r; stdout %r)" % (what, rc, out[-200:]))
            t.check(usage in err and "Traceback" not in err, "%s prints its usage on stderr: %r" % (what, err[-300:]))
            t.check(not left, "%s creates nothing: %r" % (what, left))
    # The test central server's help says what it does with --tls.
    rc, out, _, _ = run(PROGRAMS[11][1], ["--help"])
    t.check("handshake" in out and "Until the handshake is built" not in out,
            "central_server.py --help tells that --tls runs the handshake: %r" % out[-600:])
    t.done()


main()
