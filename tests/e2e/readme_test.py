#!/usr/bin/python3
"""The README's way to the test central server, as a new user follows it: the
indented command blocks of its section "Trying it against the test central
server" run as they stand (an interface for the namespace, a CA and a server
certificate from openssl, the test central server with TLS in the background,
brv-host with -c and the server and domain in brv.txt), in a network
namespace of this test's own without the interface list the other tests hand
brv-host. The appliance must show itself connected on its console, in its log
and on the settings page, and the server must record an operational link.
Only the scratch folder and the build folder of the commands are this run's
own. Every path the README names in the build must exist."""
import json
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
SECTION = "## Trying it against the test central server"


def readme():
    with open(os.path.join(brvhost.SOURCE, "README.md"), encoding="utf-8") as f:
        return f.read()


def readme_commands(text):
    """The section's indented blocks, in order."""
    start = text.find(SECTION)
    if start < 0:
        return []
    end = text.find("\n## ", start + len(SECTION))
    blocks, block = [], []
    for line in text[start:end if end >= 0 else len(text)].splitlines() + [""]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block and line.strip() == "":
            blocks.append("\n".join(block))
            block = []
    return blocks


def main():
    text = readme()
    # Every program and plug-in the README names in the normal build is where it says.
    for path in sorted(set(re.findall(r"build/default/([\w./-]*\w)", text))):
        t.check(os.path.exists(os.path.join(brvhost.BINARY, path)), "README's build/default/%s exists" % path)
    t.check(re.search(r"build/host/", text) is None, "README names no build/host/ program")
    blocks = readme_commands(text)
    if not t.check(len(blocks) == 4, "the section has its four blocks: %r" % [b[:40] for b in blocks]):
        t.done()
    scratch = tempfile.mkdtemp(prefix="brv-readme-")
    script = "set -e\n" + "\n".join(blocks)
    t.check("T=/tmp/brv-try" in script and "build/default/host/brv-host" in script,
            "the commands use the scratch folder and the build's brv-host")
    script = script.replace("T=/tmp/brv-try", "T=" + scratch).replace("build/default/", brvhost.BINARY + "/")
    env = {k: v for k, v in os.environ.items() if k != "BRV_IFACE_FIXTURE"}
    p = subprocess.Popen(["bash", "-c", script], cwd=brvhost.SOURCE, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True,
                         errors="replace", start_new_session=True)
    out, err = [], []
    for stream, into in ((p.stdout, out), (p.stderr, err)):
        threading.Thread(target=lambda s=stream, i=into: [i.append(l.rstrip("\n")) for l in s], daemon=True).start()

    def seen(lines, pattern, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end and p.poll() is None:
            if any(re.search(pattern, line) for line in list(lines)):
                return True
            time.sleep(0.1)
        return any(re.search(pattern, line) for line in list(lines))

    try:
        # Up to two rounds of the link's 10-20 s retry, should the server start late.
        t.check(seen(out, r"^status: GREEN Connected to Corrano$", 120),
                "the console shows the appliance connected: %s\n%s" % (out[-8:], err[-20:]))
        t.check(seen(err, r"^\s*\d+: Corrano Connected$", 10), "the log line Corrano Connected")
        t.check(any("central: listening 127.0.0.2:11444" in line for line in out),
                "the server announced its listener: %s" % out[:5])
        page = subprocess.run(["curl", "-s", "-m", "10",
                               "http://127.0.0.1:11444/cgi-bin/cgi_config?subject=1&title=General"],
                              capture_output=True, text=True, errors="replace").stdout
        t.check("Corrano connected" in page, "the settings page reads Corrano connected")
        records = os.path.join(scratch, "records", "records.jsonl")
        steps = []
        if os.path.exists(records):
            with open(records) as f:
                steps = [json.loads(line).get("step") for line in f if line.strip()]
        t.check("operational" in steps, "the server records an operational link: %s" % steps[-6:])
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    t.done()


main()
