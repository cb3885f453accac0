#!/usr/bin/python3
"""The appliance as a person starts and stops it: the run command, the local
web server during the configuration wait, the serial number once the server
and domain are set, Ctrl-C and the saved log; then the exported functions
through brv-host (stop timing, second start, UTF-16 status, debug echo,
version), the stop during the wait for an interface, a second appliance on
the taken web port, the CA files checked at start, and a leak check of a whole
run."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

brvhost.enter_netns()
t = brvhost.Checks()
STOP_GUARD = 20      # seconds: a hang guard for brv-host's answer to a stop


def wait_file(path, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.05)
    return False


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def run_command_of_the_readme():
    tmp = tempfile.mkdtemp(prefix="brv-run-")
    fixture = os.path.join(tmp, "ifaces")
    with open(fixture, "w") as f:
        f.write(brvhost.IFACE)
    env = dict(os.environ, BRV_BUILD_DIR=brvhost.BINARY, BRV_IFACE_FIXTURE=fixture, TMPDIR=tmp)
    p = subprocess.Popen(["bash", os.path.join(brvhost.SOURCE, "scripts", "run-appliance.sh")],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         env=env, text=True, bufsize=1)
    out = []
    threading.Thread(target=lambda: [out.append(l.rstrip("\n")) for l in p.stdout], daemon=True).start()

    def wait(pattern, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in list(out):
                m = re.search(pattern, line)
                if m:
                    return m
            time.sleep(0.05)
        return None

    m = wait(r"^Install directory: (.+)$", 300)
    if not t.check(m is not None, "the run command names its install directory: %s" % out[-20:]):
        p.kill()
        return
    inst = m.group(1)
    t.check(wait(r"^Web UI: http://127\.0\.0\.1:11444/$", 5) is not None, "the web UI address is shown")
    t.check(wait(r"^Starting BRV$", 10) is not None, "the console shows Starting BRV")
    code = ""
    for _ in range(50):
        r = subprocess.run(["curl", "-s", "-m", "3", "-o", "/dev/null", "-w", "%{http_code}",
                            "http://127.0.0.1:11444/"], capture_output=True, text=True)
        code = r.stdout
        if r.returncode == 0:
            break
        time.sleep(0.1)
    t.check(code not in ("", "000"), "curl gets an HTTP answer during the configuration wait (%r)" % code)
    time.sleep(0.5)
    t.check(not os.path.exists(os.path.join(inst, ".serial")), "no serial before the server is configured")
    with open(os.path.join(inst, "brv.txt"), "w") as f:
        f.write("Server=hq.example.com\nDomain=plant\n")
    t0 = time.monotonic()
    os.kill(p.pid, signal.SIGUSR1)  # code 21, reconnect
    serial = os.path.join(inst, ".serial")
    # Without the reconnect the configuration is never read again: the
    # serial's coming at all shows it (the time is printed, not judged).
    t.check(wait_file(serial, 20), "the serial file appears after the reconnect")
    print("serial file %.2f s after the reconnect" % (time.monotonic() - t0), flush=True)
    # The generated serial is written first; once the interface is seen it is
    # written again with the hardware address in front.
    def serial_lines_ok(lines):
        return (len(lines) == 2 and re.fullmatch(r"[0-9A-F]{12}-[0-9A-Za-z]{12}", lines[0] or "") is not None
                and len(lines[1]) == 64)
    deadline = time.monotonic() + 3
    lines = read(serial).splitlines()
    while not serial_lines_ok(lines) and time.monotonic() < deadline:
        time.sleep(0.05)
        lines = read(serial).splitlines()
    t.check(serial_lines_ok(lines), "serial file: %r" % lines)
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)  # Ctrl-C
    try:
        rc = p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = None
    t.check(rc == 0, "Ctrl-C stops it (exit %r)" % rc)
    log = read(os.path.join(inst, "syslog0.txt"))
    t.check("info: Brevant Embedded v. v8357_581730264 - VxWorks" in log, "syslog0.txt holds the banner")
    t.check("Not configured - delaying generation of serial number." in log,
            "syslog0.txt holds the configuration wait")
    t.check(re.search(r"^[A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d  info: ", log, re.M) is not None,
            "log lines carry their time and level")
    t.check(not brvhost.port_open(), "the listener is gone")


def stop_and_second_start():
    h = brvhost.Host(args=["-d", "102"])
    try:
        t.check(h.wait_for(r"^status: ", 10) is not None, "brv-host reports the status")
        t.check(h.wait_for(r"^Starting BRV$", 10) is not None, "Starting BRV")
        time.sleep(0.5)
        t.check(brvhost.port_open(), "the web server listens")
        h.send("getprio")
        t.check(h.wait_for(r"^getprio: rc=0 priority=190$", 5) is not None, "task priority 190")
        h.send("version")
        t.check(h.wait_for(r"^version: rc=0 product=8357 build=81730$", 5) is not None, "version texts")
        # The stop comes once the main loop has run (its serial line), whatever
        # the machine's load made of the start.
        t.check(h.wait_for(r"Serial: '8357:0A1B2C123456-ABCDEF123456'", 60, stream="err") is not None,
                "the main loop reaches the serial number")
        h.send("stop 0")
        # stop 0 waits as long as the task runs: its answer within the guard
        # shows that the task ended (the time is printed, not judged).
        m = h.wait_for(r"^stop: rc=(-?\d+) ms=(\d+)$", STOP_GUARD)
        print("stop 0 answered: %s" % m, flush=True)
        t.check(m is not None and m.startswith("stop: rc=0 "), "stop 0 gives 0: %s" % m)
        t.check(not brvhost.port_open(), "after stop the 11444 listener is gone")
        h.send("start")
        t.check(h.wait_for(r"^BRV has already been started\.$", 5) is not None, "second start is refused")
        t.check(h.wait_for(r"^start: rc=-1$", 5) is not None, "second start returns -1")
        h.send("getstatus 64")
        m = h.wait_for(r"^getstatus: rc=0 colour=3 restart=0 ", 5)
        t.check(m is not None, "after the stop the status is RED: %s" % m)
        h.send("quit")
        rc = h.proc.wait(20)
        t.check(rc == 0, "brv-host ends cleanly (exit %d%s)" % (rc, ", LeakSanitizer on" if brvhost.asan_build() else ""))
        log = read(h.file("syslog0.txt"))
        t.check("Serial: '8357:0A1B2C123456-ABCDEF123456'" in log, "the main loop ran: %s" % log[-300:])
    finally:
        h.finish()
        h.cleanup()


def a_start_leaves_unchanged_settings_alone():
    """brv.txt is rewritten only when its lines change: not by a plain start."""
    d = tempfile.mkdtemp(prefix="brv-e2e-")
    conf = os.path.join(d, "brv.txt")
    with open(conf, "w") as f:
        f.write("Server=hq.example.com\nDomain=plant\n")
    with open(os.path.join(d, ".serial"), "w") as f:
        f.write("ABCDEF123456\n" + "S" * 64 + "\n")
    before = os.stat(conf)
    h = brvhost.Host(directory=d, configured=False)
    try:
        # The hosting address is set (and the settings flushed) together with
        # the serial that gets the hardware address in front.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not read(h.file(".serial")).startswith("0A1B2C123456-"):
            time.sleep(0.05)
        t.check(read(h.file(".serial")).startswith("0A1B2C123456-ABCDEF123456\n"), "the start ran its flush")
        h.send("quit")
        t.check(h.proc.wait(20) == 0, "brv-host ends cleanly")
        after = os.stat(conf)
        t.check((after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns),
                "brv.txt was not rewritten")
        t.check(read(conf) == "Server=hq.example.com\nDomain=plant\n", "brv.txt keeps its lines")
    finally:
        h.finish()
        h.cleanup()


def utf16_status():
    h = brvhost.Host(args=["-l", "-", "UTF-16"])
    try:
        h.wait_for(r"^status: ", 10)
        time.sleep(0.5)

        def get(size):
            mark = len(h.out)
            h.send("getstatus %d" % size)
            line = h.wait_for(r"^getstatus: ", 5, start=mark)
            return bytes.fromhex(line.rsplit("hex=", 1)[1])

        wide = get(512)
        h.send("lang - -")
        h.wait_for(r"^lang: rc=0$", 5)
        plain = get(512)
        text = plain.split(b"\0", 1)[0]
        h.send("lang - UTF-16")
        h.wait_for(r"^lang: rc=0$", 5)
        want = subprocess.run(["iconv", "-f", "UTF-8", "-t", "UTF-16LE"], input=text,
                              capture_output=True).stdout
        t.check(len(text) > 0, "a status text: %r" % text)
        t.check(wide[:len(want)] == want and wide[len(want):len(want) + 2] == b"\0\0",
                "UTF-16LE equals iconv's, two zero bytes behind (%r)" % wide[:len(want) + 2])
        small = get(9)
        t.check(small[:6] == want[:6] and small[6:8] == b"\0\0" and small[9] == 0x55,
                "a 9-byte buffer: three units and the terminator, nothing written past it (%r)" % small)
        # The status lines of brv-host show the same text.
        line = h.wait_for(r"^status: RED [0-9a-f]+$", 1)
        t.check(line is not None and bytes.fromhex(line.split()[2]) == want, "status line: %s" % line)
    finally:
        h.finish()
        h.cleanup()


def debug_echo():
    h = brvhost.Host(args=["-d", "105"])
    try:
        t.check(h.wait_for(r"^BRV debug level: 105$", 10) is not None, "debug call printed")
        # Level 5 with echo on: log lines reach the error stream with their seconds.
        line = h.wait_for(r"^\s*\d+: Brevant Embedded v\. v8357_581730264 - VxWorks$", 10, stream="err")
        t.check(line is not None, "echoed banner with seconds: %s" % h.err[:5])
        t.check(h.wait_for(r"^\s*\d+: Install Path: ", 5, stream="err") is not None, "debug lines echoed too")
    finally:
        h.finish()
        h.cleanup()


def stop_during_interface_wait():
    h = brvhost.Host(ifaces="")
    try:
        h.wait_for(r"^Starting BRV$", 10)
        time.sleep(1.5)
        h.send("stop 0")
        m = h.wait_for(r"^stop: rc=", STOP_GUARD)
        print("stop 0 in the interface wait answered: %s" % m, flush=True)
        t.check(m is not None and m.startswith("stop: rc=0 "), "stop during the interface wait: %s" % m)
        log = read(h.file("syslog0.txt"))
        t.check("No useful interface address found -- sleeping" in log, "syslog0.txt saved during the wait")
        t.check("Brevant Embedded v. v8357_581730264 - VxWorks" in log, "with the banner")
        t.check(not brvhost.port_open(), "the listener is closed")
        h.send("quit")
        t.check(h.proc.wait(20) == 0, "brv-host ends cleanly")
    finally:
        h.finish()
        h.cleanup()


def run_command(env_extra, timeout):
    """(exit status or None, output) of the README's run command."""
    tmp = tempfile.mkdtemp(prefix="brv-run-")
    env = dict(os.environ, BRV_BUILD_DIR=brvhost.BINARY, TMPDIR=tmp, **env_extra)
    p = subprocess.Popen(["bash", os.path.join(brvhost.SOURCE, "scripts", "run-appliance.sh")],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         env=env, text=True, start_new_session=True)
    try:
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        return None, p.communicate()[0]


def second_appliance_on_a_taken_port():
    """Two appliances in one namespace: the second cannot have 127.0.0.1:11444.
    It says so on its console at once and its status shows that it stopped,
    while the first one serves on; the run command names the taken port
    instead of showing the other appliance's address as its own."""
    first = brvhost.Host()
    second = None
    try:
        t.check(first.wait_for(r"^Starting BRV$", 10) is not None, "the first appliance starts")
        deadline = time.monotonic() + 10
        while not brvhost.port_open() and time.monotonic() < deadline:
            time.sleep(0.05)
        t.check(brvhost.port_open(), "the first appliance's web server listens")
        second = brvhost.Host()
        line = second.wait_for(r"^Cannot start the web server on 127\.0\.0\.1:11444: "
                               r"Address already in use - BRV stops$", 15)
        t.check(line is not None, "the second says on its console that the port is taken: %s" % second.out[-5:])
        t.check(second.wait_for(r"^status: RED Brevant Stopped$", 10) is not None,
                "the second's status shows it stopped: %s" % second.out[-5:])
        second.send("getstatus 64")
        got = second.wait_for(r"^getstatus: ", 5) or ""
        text = bytes.fromhex(got.rsplit("hex=", 1)[-1] or "00").split(b"\0", 1)[0]
        t.check(" colour=3 " in got and text == b"Brevant Stopped", "and keeps showing it: %s" % got)
        page = subprocess.run(["curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}",
                               "http://127.0.0.1:11444/"], capture_output=True, text=True).stdout
        t.check(page == "200" and first.proc.poll() is None, "the first appliance still serves (%r)" % page)
        # A file of this run's own: the default and ASan suites run this test
        # at the same time.
        fd, fixture = tempfile.mkstemp(prefix="brv-run-", suffix=".ifaces")
        with os.fdopen(fd, "w") as f:
            f.write(brvhost.IFACE)
        rc, out = run_command({"BRV_IFACE_FIXTURE": fixture}, 300)
        t.check(rc == 1 and "127.0.0.1:11444 is taken" in out and "Web UI: http" not in out,
                "the run command refuses with the port named (exit %r): %r" % (rc, out[-300:]))
        os.remove(fixture)
        t.check(second.finish() == 0, "the second brv-host ends cleanly")
        t.check("Cannot bind web server socket 127.0.0.1:11444 98" in read(second.file("syslog0.txt")),
                "its syslog0.txt holds the log line")
    finally:
        for h in (second, first):
            if h is not None:
                h.finish()
                h.cleanup()


def ca_files_checked_at_start():
    """A -c file (or one of BRV_CA_FILES) that the module could not use is
    named with the reason before anything starts, and brv-host exits 2 without
    making its install directory; usable files start the appliance."""
    sys.path.insert(0, os.path.join(brvhost.SOURCE, "tests", "peers"))
    from central.certs import Ca  # noqa: E402
    certs = tempfile.mkdtemp(prefix="brv-ca-files-")
    ca = Ca(certs)
    der = ca.pem[:-4] + ".der"
    key = ca.pem[:-4] + ".key"
    empty, cut, missing = (os.path.join(certs, n) for n in ("empty.pem", "cut.pem", "missing.pem"))
    open(empty, "w").close()
    with open(ca.pem) as f, open(cut, "w") as g:
        g.write(f.read().split("-----END")[0])
    cases = [
        ({"-c": missing}, missing, "No such file or directory"),
        ({"-c": certs}, certs, "Is a directory"),
        ({"-c": empty}, empty, "the file is empty"),
        ({"-c": key}, key, "no certificate in it (neither a PEM certificate block nor DER)"),
        ({"-c": cut}, cut, "its PEM certificate block has no end line"),
        ({"-c": ca.pem + ":" + missing}, missing, "No such file or directory"),
        ({"BRV_CA_FILES": der + ":" + empty}, empty, "the file is empty"),
    ]
    for how, named, reason in cases:
        inst = os.path.join(certs, "inst")
        args = ["-c", how["-c"]] if "-c" in how else []
        env = dict(os.environ, BRV_IFACE_FIXTURE="/dev/null", **{k: v for k, v in how.items() if k != "-c"})
        p = subprocess.Popen([brvhost.BRV_HOST] + args + [inst], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, text=True)
        try:
            out, err = p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=30)
        what = "%s" % how
        t.check(p.returncode == 2 and "brv-host: CA file %s: %s\n" % (named, reason) in err,
                "%s: named with the reason, exit 2 (%r, %r)" % (what, p.returncode, err[-300:]))
        t.check("Starting BRV" not in out and not os.path.exists(inst), "%s: nothing started or made" % what)
        shutil.rmtree(inst, ignore_errors=True)
    for files in (ca.pem, ca.pem + ":" + der):
        h = brvhost.Host(args=["-c", files])
        try:
            t.check(h.wait_for(r"^Starting BRV$", 10) is not None and not any("CA file" in e for e in h.err),
                    "-c %s starts the appliance: %s" % (files, h.err[-3:]))
        finally:
            h.finish()
            h.cleanup()
    shutil.rmtree(certs, ignore_errors=True)


def valgrind_run():
    if brvhost.asan_build() or not os.path.exists("/usr/bin/valgrind"):
        print("valgrind run skipped in this build")
        return
    h = brvhost.Host(prefix=["valgrind", "-q", "--leak-check=full", "--errors-for-leak-kinds=definite",
                             "--error-exitcode=99"])
    try:
        t.check(h.wait_for(r"^status: ", 60) is not None, "brv-host runs under valgrind")
        time.sleep(2)
        h.send("quit")
        rc = h.proc.wait(60)
        h.finish()
        report = "\n".join(h.err)
        t.check(rc == 0, "valgrind reports no errors and no definite leaks (exit %d): %s" % (rc, report[-2000:]))
        t.check("Invalid read" not in report and "definitely lost" not in report, "valgrind report clean")
    finally:
        h.finish()
        h.cleanup()


run_command_of_the_readme()
stop_and_second_start()
a_start_leaves_unchanged_settings_alone()
utf16_status()
debug_echo()
stop_during_interface_wait()
second_appliance_on_a_taken_port()
ca_files_checked_at_start()
valgrind_run()
t.done()
