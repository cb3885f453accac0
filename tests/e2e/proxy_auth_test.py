#!/usr/bin/python3
"""The server link of brv-host through squid with each authentication
scheme, in a network namespace of its own: Basic (basic_ncsa_auth), Digest
(digest_file_auth) and NTLM (ntlm_fake_auth) each let the appliance through
to the test central server and refuse a wrong password with "Proxy
Authorization Failed"; the Digest nonce count goes on across connections; an
account without a domain cannot use NTLM and falls back to Basic. A refused
account is not tried again at the link's usual pace: the next tries come 5
minutes, then 10 and 20 minutes of the loop's clock later (the loop's clocks
run faster by BRV_TEST_TIME_SCALE), one failed login each. At the
highest debug level no log line of brv-host holds the password, a Digest
response, an NTLM message or a Basic value.

squid runs from Debian's package as a child of this test, one configuration
per case; the certificates are made here and brv-host trusts the test CA
through its -c option."""
import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import brvhost  # noqa: E402

sys.path.insert(0, os.path.join(brvhost.SOURCE, "tests", "peers"))
from central import LinkServer, Script, read_name_mask  # noqa: E402
from central.certs import Ca  # noqa: E402

t = brvhost.Checks()

# The appliance cannot resolve the server's name; squid can (its own hosts
# file), so the only way to the server is through the proxy.
SERVER = "hq1.test"
SERVER_ADDRESS = "127.0.0.2"
PROXY = ("127.0.0.4", 3128)
HELPERS = "/usr/lib/squid"
USER, PASSWORD = "user", "s3cret-Pw"
MASK = read_name_mask(brvhost.SOURCE)

SCHEMES = {
    "basic": ["auth_param basic program %s/basic_ncsa_auth {T}/basic.pw" % HELPERS,
              "auth_param basic realm hqtest"],
    "digest": ["auth_param digest program %s/digest_file_auth {T}/digest.pw" % HELPERS,
               "auth_param digest realm hqtest"],
    "ntlm": ["auth_param ntlm program %s/ntlm_fake_auth" % HELPERS,
             "auth_param ntlm children 2"],
}


class Squid:
    """squid with the given schemes on PROXY, its logs in a fresh directory."""

    def __init__(self, schemes):
        self.dir = tempfile.mkdtemp(prefix="brv-squid-")
        os.chmod(self.dir, 0o777)  # squid started as root works as user proxy
        with open(os.path.join(self.dir, "digest.pw"), "w") as f:
            f.write("%s:%s\n" % (USER, PASSWORD))
        subprocess.run(["htpasswd", "-bc", os.path.join(self.dir, "basic.pw"), USER, PASSWORD],
                       check=True, capture_output=True)
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write("%s %s\n" % (SERVER_ADDRESS, SERVER))
        for name in ("digest.pw", "basic.pw", "hosts"):
            os.chmod(os.path.join(self.dir, name), 0o644)
        lines = ["http_port %s:%d" % PROXY,
                 "pid_filename {T}/squid.pid",
                 "cache_log {T}/cache.log",
                 "access_log stdio:{T}/access.log",
                 "cache deny all",
                 "coredump_dir {T}",
                 "netdb_filename none",
                 "hosts_file {T}/hosts",
                 "shutdown_lifetime 1 seconds",
                 # The Digest section's debug lines show each request's nonce count.
                 "debug_options ALL,1 29,9"]
        for s in schemes:
            lines += SCHEMES[s]
        lines += ["acl authed proxy_auth REQUIRED",
                  "acl CONNECT method CONNECT",
                  "acl hqports port 443",
                  "http_access deny CONNECT !hqports",
                  "http_access allow CONNECT authed",
                  "http_access deny all"]
        conf = os.path.join(self.dir, "squid.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines).replace("{T}", self.dir) + "\n")
        self.proc = subprocess.Popen(["squid", "-N", "-d1", "-f", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.up = wait_until(lambda: port_open(PROXY), 20)

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        """Stops squid; its logs stay readable in self.logs."""
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self.logs = {name: self.log(name) for name in ("access.log", "cache.log")}
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_until(condition, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return False


def port_open(address):
    try:
        with socket.create_connection(address, timeout=0.5):
            return True
    except OSError:
        return False


class Run:
    """squid, the central server on 443 and brv-host with Protocol 4 through
    squid with the given account."""

    def __init__(self, schemes, user=USER, password=PASSWORD, scale=None):
        self.squid = Squid(schemes)
        self.script = Script(MASK)
        self.srv = LinkServer([(SERVER_ADDRESS, 443)], self.script, "openssl", *LEAF).__enter__()
        d = tempfile.mkdtemp(prefix="brv-proxy-")
        with open(os.path.join(d, "brv.txt"), "w") as f:
            f.write("Server=%s\nProtocol=4\nDomain=plant\nName=panel\n"
                    "ProxyAddress=%s:%d\nProxyUser=%s\nProxyPass=%s\n"
                    % (SERVER, PROXY[0], PROXY[1], user, password))
        with open(os.path.join(d, ".serial"), "w") as f:
            f.write("ABCDEF123456\n" + "S" * 64 + "\n")
        if scale is None:
            self.h = brvhost.Host(directory=d, args=["-d", "199", "-c", CA.pem], configured=False)
        else:
            self.h = brvhost.TimedHost(directory=d, args=["-d", "199", "-c", CA.pem], configured=False,
                                       env={"BRV_TEST_TIME_SCALE": str(scale)})

    def log(self, pattern, timeout=30, start=0):
        return self.h.wait_for(pattern, timeout=timeout, stream="err", start=start)

    def operational(self, timeout=40, start=0):
        return self.srv.wait_step("operational", timeout, start)

    def close(self):
        rc = self.h.finish()
        if rc != 0:
            print("brv-host ended with %s; its last lines:" % rc)
            for line in self.h.err[-30:]:
                print("  | %s" % (line,))
        self.srv.__exit__()
        self.squid.stop()
        self.h.cleanup()
        return rc


def secrets_absent(r, what, extra=()):
    """No line of brv-host's log holds a secret of the exchange."""
    text = "\n".join(r.h.err + r.h.out)
    basic = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
    found = [s for s in (PASSWORD, basic, "TlRMTVNT", "response=", "cnonce") + tuple(extra)
             if s in text]
    t.check(not found, "%s: no secret in the log (found %s)" % (what, found))


def basic():
    r = Run(["basic"])
    try:
        t.check(r.squid.up, "basic: squid listens")
        t.check(r.operational() is not None, "basic: operational through squid")
        t.check(r.log(r"Trying Basic Authorization", 5) is not None, "basic: Basic tried")
        secrets_absent(r, "basic")
    finally:
        t.check(r.close() == 0, "basic: brv-host ends cleanly")
    # squid writes a tunnel's line when it closes.
    t.check(re.search(r"CONNECT hq1\.test:443 %s " % USER, r.squid.logs["access.log"]) is not None,
            "basic: squid's access log names the user")
    r = Run(["basic"], password="wrong")
    try:
        t.check(r.log(r"Proxy Authorization Failed", 40) is not None,
                "basic, wrong password: Proxy Authorization Failed")
        t.check(r.srv.wait_step("operational", 1) is None, "basic, wrong password: never operational")
        secrets_absent(r, "basic, wrong password", ("wrong",))
    finally:
        t.check(r.close() == 0, "basic, wrong password: brv-host ends cleanly")


def refused_account_backs_off():
    """A wrong password, with the loop's clocks 100 times faster: the first
    start tries Basic once (the proxy row on port 80 and the DNS query of the
    same start do not send the account again); the next starts come 300, then
    600 loop seconds later, where the link's usual pace is 10-20 s."""
    scale = 100
    r = Run(["basic"], password="wrong", scale=scale)
    tries = []
    try:
        end = time.monotonic() + 60
        while time.monotonic() < end and len(tries) < 3 and r.h.proc.poll() is None:
            tries = [when for when, text in r.h.texts() if text == "Trying Basic Authorization"]
            time.sleep(0.1)
        texts = [text for _, text in r.h.texts()]
        t.check(len(tries) >= 3, "refused account: three starts seen (%d)" % len(tries))
        t.check(any(re.search(r"Proxy 127\.0\.0\.4 refused the account user; not asked again for 300 s", x)
                    for x in texts), "refused account: the refusal and its wait are logged")
        gaps = [b - a for a, b in zip(tries, tries[1:])]
        # Lower bounds only: a loaded machine makes the waits longer, never shorter.
        t.check(len(gaps) >= 2 and gaps[0] >= 0.9 * 300 / scale and gaps[1] >= 0.9 * 600 / scale,
                "refused account: tries 300 and then 600 loop seconds apart (%s real s)"
                % ["%.1f" % g for g in gaps])
        starts = sum(1 for x in texts if x == "Initiate HQ connection")
        t.check(starts == len(tries) or starts == len(tries) + 1,
                "refused account: one Basic try per start (%d starts, %d tries)" % (starts, len(tries)))
    finally:
        t.check(r.close() == 0, "refused account: brv-host ends cleanly")
    logins = len(re.findall(r"TCP_DENIED/407 \d+ CONNECT hq1\.test:443 user ", r.squid.logs["access.log"]))
    t.check(logins <= len(tries) + 1, "refused account: squid saw %d failed logins for %d tries"
            % (logins, len(tries)))


def digest():
    r = Run(["digest"])
    try:
        first = r.operational()
        t.check(first is not None, "digest: operational through squid")
        t.check(r.log(r"Trying Digest Authorization", 5) is not None, "digest: Digest tried")
        if first is not None:
            # A reconnect request: the next connection authenticates again.
            mark = r.srv.mark()
            r.srv.session(first["conn"]).reconnect()
            t.check(r.operational(40, mark) is not None, "digest: operational again after a reconnect")
        counts = re.findall(r"\bnc[=:' ]+\"?([0-9a-f]{8})", r.squid.log("cache.log"))
        t.check(counts[:1] == ["00000001"] and "00000002" in counts,
                "digest: nonce counts 00000001 then 00000002 (%s)" % sorted(set(counts)))
        secrets_absent(r, "digest")
    finally:
        t.check(r.close() == 0, "digest: brv-host ends cleanly")
    r = Run(["digest"], password="wrong")
    try:
        # After Digest no other scheme is offered: "Proxy Authorization failed".
        t.check(r.log(r"Proxy Authorization failed", 40) is not None, "digest, wrong password: refused")
        t.check(r.srv.wait_step("operational", 1) is None, "digest, wrong password: never operational")
    finally:
        t.check(r.close() == 0, "digest, wrong password: brv-host ends cleanly")


def ntlm():
    r = Run(["ntlm"], user="DOM\\" + USER)
    try:
        t.check(r.operational() is not None, "ntlm: operational through squid")
        t.check(r.log(r"NTLM AUTH: ws=\S+ dom=DOM user=%s" % USER, 5) is not None, "ntlm: account line")
        t.check(r.log(r"Trying NTLMv2 Authorization", 5) is not None, "ntlm: NTLMv2 tried")
        secrets_absent(r, "ntlm")
    finally:
        t.check(r.close() == 0, "ntlm: brv-host ends cleanly")
    t.check(re.search(r"CONNECT hq1\.test:443 DOM\\\\?%s " % USER, r.squid.logs["access.log"]) is not None,
            "ntlm: squid's access log names the user (%s)" % r.squid.logs["access.log"][-300:])
    # Without a domain NTLM cannot be used: Basic, offered too, gets through.
    r = Run(["ntlm", "basic"], user=USER)
    try:
        t.check(r.log(r'Proxy requires NTLM authentication, but proxy account does not include '
                      r'"DOMAIN\\" prefix\.', 40) is not None, "ntlm without domain: the error line")
        t.check(r.operational() is not None, "ntlm without domain: operational with Basic")
    finally:
        t.check(r.close() == 0, "ntlm without domain: brv-host ends cleanly")


def main():
    global CA, LEAF
    brvhost.enter_netns()
    if shutil.which("squid") is None or not os.path.exists(HELPERS + "/ntlm_fake_auth"):
        print("squid is not installed (scripts/install-deps.sh installs it)")
        sys.exit(1)
    certs = tempfile.mkdtemp(prefix="brv-proxy-certs-")
    CA = Ca(certs)
    LEAF = CA.leaf("leaf", 0x5000)
    try:
        basic()
        refused_account_backs_off()
        digest()
        ntlm()
    finally:
        shutil.rmtree(certs, ignore_errors=True)
    t.done()


if __name__ == "__main__":
    main()
