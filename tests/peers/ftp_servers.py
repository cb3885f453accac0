"""Real FTP servers as devices for tests: each runs as a process of its own,
started with its own configuration in a temporary directory and stopped by
its process id. The package's own daemon is never used (nothing here reads
/etc/vsftpd.conf or starts a service); should the package have started it on
the machine, it stays out of the way because the tests run in a network
namespace of their own, where its 0.0.0.0:21 does not exist.

    srv = ftp_servers.start("vsftpd", root, "127.0.0.21", 21, passive_port=50000)
    ... srv.port, srv.address, srv.log_text() ...
    srv.stop()

start(kind, root, address, port, **opts) -> FtpServer
    kind       "vsftpd" or "pyftpdlib"
    root       directory served to the anonymous user; its files are copied
               into a root-owned tree of the fixture's own (vsftpd refuses a
               writable chroot), and uploads land in <served>/incoming
    address    listening address (a loopback or namespace address)
    port       listening port (0: a free one is chosen)
    opts       passive_port   one passive data port (default 50000)
               nat_address    pyftpdlib only: the address written into 227
                              lines instead of the socket's (masquerade)
               writable       allow anonymous uploads into incoming/ (True)
               timeout        seconds to wait for the server to listen (30)
               prefix         argv put before the server's command, e.g.
                              ["ip", "netns", "exec", NS] to run it in a
                              namespace that the caller reaches by a link

FtpServer: .kind, .address, .port, .pid, .served (the served directory),
.uploaded(name) -> bytes of an uploaded file, .log_text() (vsftpd's protocol
log, pyftpdlib's output), .stop() (the process and its temporary files; safe
to call twice). Usable as a context manager.

Root is needed for vsftpd (it changes into the anonymous user's chroot);
the tests run as root in a network namespace of their own."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PYTHON = "/usr/bin/python3"   # Debian's, which has pyftpdlib
VSFTPD = "/usr/sbin/vsftpd"

VSFTPD_CONF = """listen=YES
listen_ipv6=NO
listen_address={address}
listen_port={port}
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root={served}
local_enable=NO
write_enable={write}
anon_upload_enable={write}
anon_umask=022
pasv_enable=YES
pasv_min_port={passive_port}
pasv_max_port={passive_port}
port_enable=YES
connect_from_port_20=NO
port_promiscuous=NO
pasv_promiscuous=NO
isolate=NO
isolate_network=NO
seccomp_sandbox=NO
secure_chroot_dir={empty}
log_ftp_protocol=YES
xferlog_enable=YES
vsftpd_log_file={log}
"""


def _free_port(address):
    s = socket.socket()
    s.bind((address, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _listening(address, port):
    try:
        socket.create_connection((address, port), timeout=1).close()
        return True
    except OSError:
        return False


class FtpServer:
    def __init__(self, kind, root, address, port, passive_port=50000, nat_address=None, writable=True,
                 timeout=30, prefix=()):
        if kind not in ("vsftpd", "pyftpdlib"):
            raise ValueError("unknown FTP server kind %r" % kind)
        self.kind = kind
        self.address = address
        self.port = port or _free_port(address)
        self.passive_port = passive_port
        self.dir = tempfile.mkdtemp(prefix="brv-ftp-%s-" % kind)
        os.chmod(self.dir, 0o755)
        self.served = os.path.join(self.dir, "root")
        shutil.copytree(root, self.served)
        os.chmod(self.served, 0o555)     # vsftpd: the chroot must not be writable
        self.incoming = os.path.join(self.served, "incoming")
        os.chmod(self.served, 0o755)
        os.makedirs(self.incoming, exist_ok=True)
        os.chmod(self.served, 0o555)
        os.chmod(self.incoming, 0o777 if writable else 0o555)
        self.log = os.path.join(self.dir, "server.log")
        self._out = open(self.log if kind == "pyftpdlib" else os.path.join(self.dir, "stderr.log"), "wb")
        if kind == "vsftpd":
            empty = os.path.join(self.dir, "empty")
            os.mkdir(empty, 0o755)
            conf = os.path.join(self.dir, "vsftpd.conf")
            with open(conf, "w") as f:
                f.write(VSFTPD_CONF.format(address=address, port=self.port, served=self.served,
                                           write="YES" if writable else "NO",
                                           passive_port=passive_port, empty=empty, log=self.log))
            os.chmod(conf, 0o600)        # vsftpd reads only a file that others cannot write
            cmd = [VSFTPD, conf]
        else:
            cmd = [PYTHON, "-m", "pyftpdlib", "-i", address, "-p", str(self.port), "-d", self.served,
                   "-r", "%d-%d" % (passive_port, passive_port)]
            if nat_address:
                cmd += ["-n", nat_address]
            if writable:
                cmd.append("-w")
        self.proc = subprocess.Popen(list(prefix) + cmd, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.pid = self.proc.pid
        deadline = time.monotonic() + timeout
        while not _listening(address, self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                text = self.log_text()
                self.stop()
                raise RuntimeError("%s did not start on %s:%d: %s" % (kind, address, self.port, text[-2000:]))
            time.sleep(0.05)

    def uploaded(self, name):
        with open(os.path.join(self.incoming, name), "rb") as f:
            return f.read()

    def log_text(self):
        text = ""
        for name in ("server.log", "stderr.log"):
            try:
                with open(os.path.join(self.dir, name), "rb") as f:
                    text += f.read().decode("latin-1")
            except OSError:
                pass
        return text

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                # vsftpd forks one process per client into the same group.
                try:
                    os.killpg(self.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(self.pid, signal.SIGKILL)
                    self.proc.wait(10)
            self.proc = None
            self._out.close()
        if self.dir is not None:
            for d in (self.served, self.incoming):
                if os.path.isdir(d):
                    os.chmod(d, 0o755)
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start(kind, root, address, port, **opts):
    return FtpServer(kind, root, address, port, **opts)
