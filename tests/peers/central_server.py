#!/usr/bin/python3
"""The test central server, run by hand or by a test: listens on the given
addresses and ports, records every message in both directions as JSON lines
in DIR/records.jsonl, and takes commands on its standard input (and on a
control socket when --control is given) to close, reopen or delay a
listener while it runs.

    central_server.py --listen 127.0.0.2:443,80,11444 --records /tmp/rec

Listen addresses: ADDR:PORT, ADDR:PORT,PORT,...  or a bare ADDR, which takes
the ports of --ports. Port 0 lets the system choose; every listener is
announced on standard output as "central: listening ADDR:PORT".

Commands, one per line (answered with "ok ..." or "error ..."):
    close PORT          refuse new connections on PORT
    open PORT           listen on PORT again
    delay PORT SECONDS  leave connections accepted on PORT unread that long
    ports               the ports now listening
    conns               the open connections
    ping CONN           (with --tls) a ping with flags 1 on connection CONN
    reconnect CONN      (with --tls) the reconnect request
    newkey CONN [KIND]  (with --tls) a new key: 32 bytes, or 33 with KIND 2 or 3
    open CONN CHANNEL SERVICE
                        (with --tls) open a channel as a remote user: a
                        service name, or a number for a numeric service
    module CONN MODULE STATE
                        (with --tls) the domain notice of one module with its
                        state: 8 added, 9 approved, 10 not approved, 11
                        disabled, 12 unknown token
    carrow CONN MODULE MODE TEXT
                        (with --tls) the Carrow client event of a module:
                        MODE the mode and protocol byte (0x10 push, 0x20
                        pull, plus the protocol index), TEXT the master
                        address ("-" for none)
    status CONN MODULE  (with --tls) asks for the module's heartbeat and
                        answers its status text (escaped) and feature mask
    bridge CONN MODULE SERVICE [PORT]
                        (with --tls) a local TCP port (127.0.0.1, PORT or
                        one the system picks) whose every connection opens
                        a channel of the module's service and carries its
                        bytes both ways; answered "ok bridge ADDR:PORT"
    serverrelay CONN MODULE INDEX [HOST:PORT]
                        (with --tls) a remote-user session INDEX on the
                        agent's module that takes its server relays: every
                        connection a device makes to the appliance goes to
                        HOST:PORT, or without it to the next client of a
                        local port; answered "ok serverrelay ADDR:PORT"
    udp CONN INDEX DEVICE:PORT [PORT]
                        (with --tls) a remote-user session INDEX with a UDP
                        target on the listed UDP relay of DEVICE and a local
                        UDP port (127.0.0.1, PORT or one the system picks)
                        whose senders are relayed to it, each as a source of
                        its own; answered "ok udp ADDR:PORT"
    vpn CONN MODULE TARGET [PORT]
                        (with --tls) a local TCP port whose every connection
                        is a sub-connection to TARGET ("tcp:ADDRESS:PORT")
                        of one VPN channel of the module (opened by the
                        first such command), or with "single:" in front a
                        channel of its own made one plain connection to
                        TARGET; answered "ok vpn ADDR:PORT"
    quit                stop the server

With --tls openssl|own (and --cert, --cert-key) every connection runs TLS
on that back-end and then the server's half of the link handshake, which
--init-status, --sync-status and the other link options script; the name
mask is read from the build's header unless --mask gives it.

Without --tls, a connection decodes messages only when it is given keys:
--key with --iv-in (chain of what the appliance sends) and --iv-out (chain of
what the server sends) make every connection speak the link's own record
format from its first byte, with no TLS and no handshake; with neither --tls
nor keys the bytes are recorded raw."""

import argparse
import os
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from central import CentralServer, EchoSession, LinkServer, Script, Session  # noqa: E402
from central import keepalive, read_name_mask  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def parse_listen(values, default_ports):
    pairs = []
    for value in values:
        address, _, ports = value.partition(":")
        if not address:
            raise ValueError("no address in %r" % value)
        socket.inet_aton(address)
        for port in (ports or default_ports).split(","):
            port = int(port)
            if not 0 <= port <= 65535:
                raise ValueError("port %d out of range" % port)
            pairs.append((address, port))
    return pairs


def parse_hex(value, sizes, what):
    data = bytes.fromhex(value)
    if len(data) not in sizes:
        raise ValueError("%s must be %s bytes" % (what, " or ".join(map(str, sizes))))
    return data


class Commands:
    def __init__(self, server, link=None):
        self.server = server
        self.link = link
        self.done = threading.Event()
        self.bridges = []
        self.vpns = {}

    def session(self, conn):
        if self.link is None:
            raise ValueError("no link sessions without --tls")
        return self.link.session(int(conn))

    def bridge(self, args):
        from central.bridge import Bridge
        service = int(args[2]) if args[2].isdigit() else args[2]
        port = int(args[3]) if len(args) == 4 else 0
        b = Bridge(self.session(args[0]), int(args[1], 0), service, port=port).start()
        self.bridges.append(b)
        return "ok bridge %s:%d" % (b.address, b.port)

    def server_relay(self, args):
        from central.server_relay import ServerRelays
        target = None
        if len(args) == 4:
            host, _, port = args[3].rpartition(":")
            target = (host, int(port))
        b = ServerRelays(self.session(args[0]), int(args[1], 0), int(args[2]), target=target).start()
        self.bridges.append(b)
        if b.open() != 0:
            return "error session open: %s" % b.open_status
        b.offer_hosts()
        return "ok serverrelay %s:%d" % (b.address, b.port)

    def udp(self, args):
        from central.udp import UdpSide
        host, port = args[2].rsplit(":", 1)
        side = UdpSide(self.session(args[0]), index=int(args[1]))
        if side.open() != 0:
            side.stop()
            return "error the session did not open"
        relay = next((r for r in side.relays if r["device"] == host), None)
        if relay is None:
            side.stop()
            return "error no UDP relay of %s" % host
        side.target(1, relay["key"], (host, int(port)))
        local = side.serve(1, port=int(args[3]) if len(args) == 4 else 0)
        self.bridges.append(side)
        return "ok udp 127.0.0.1:%d" % local

    def vpn(self, args):
        from central.vpn import SingleBridge, VpnBridge
        port = int(args[3]) if len(args) == 4 else 0
        if args[2].startswith("single:"):
            b = SingleBridge(self.session(args[0]), int(args[1], 0), args[2][7:], port=port).start()
            self.bridges.append(b)
            return "ok vpn %s:%d" % (b.address, b.port)
        key = (int(args[0]), int(args[1], 0))
        if key not in self.vpns:
            self.vpns[key] = VpnBridge(self.session(args[0]), key[1]).start()
            self.bridges.append(self.vpns[key])
        return "ok vpn 127.0.0.1:%d" % self.vpns[key].listen(args[2], port)

    def run(self, line):
        words = line.split()
        if not words:
            return None
        try:
            cmd, args = words[0], words[1:]
            if cmd == "close" and len(args) == 1:
                self.server.close_port(int(args[0]))
                return "ok closed %s" % args[0]
            if cmd == "open" and len(args) == 1:
                self.server.open_port(int(args[0]))
                return "ok open %s" % args[0]
            if cmd == "delay" and len(args) == 2:
                self.server.delay_port(int(args[0]), float(args[1]))
                return "ok delay %s %s" % (args[0], args[1])
            if cmd == "ports" and not args:
                return "ok " + " ".join("%s:%d" % k for k in self.server.listening())
            if cmd == "conns" and not args:
                return "ok " + " ".join("%d@%s<-%s" % (c.id, c.port, c.peer)
                                        for c in self.server.connections())
            if cmd == "ping" and len(args) == 1:
                self.session(args[0]).ping()
                return "ok ping %s" % args[0]
            if cmd == "reconnect" and len(args) == 1:
                self.session(args[0]).reconnect()
                return "ok reconnect %s" % args[0]
            if cmd == "newkey" and len(args) in (1, 2):
                kind = int(args[1]) if len(args) == 2 else None
                self.session(args[0]).new_key(kind=kind)
                return "ok newkey %s" % " ".join(args)
            if cmd == "open" and len(args) == 3:
                service = int(args[2]) if args[2].isdigit() else args[2]
                self.session(args[0]).open_channel(int(args[1], 0), service)
                return "ok open %s" % " ".join(args)
            if cmd == "module" and len(args) == 3 and 8 <= int(args[2]) <= 12:
                keepalive.domain_notice(self.session(args[0]), int(args[2]), module=int(args[1]))
                return "ok module %s" % " ".join(args)
            if cmd == "carrow" and len(args) == 4:
                keepalive.carrow_event(self.session(args[0]), int(args[1]), int(args[2], 0),
                                       b"" if args[3] == "-" else args[3].encode("latin-1"))
                return "ok carrow %s" % " ".join(args)
            if cmd == "status" and len(args) == 2:
                module = int(args[1])
                mark = self.link.mark()
                keepalive.status_request(self.session(args[0]), module)
                hb = self.link.wait_step("heartbeat", 10, mark, module=module)
                if hb is None:
                    return "error no heartbeat of module %d" % module
                tags = dict((tag, value) for tag, value in hb["tags"])
                return "ok status %d features=%s text=%r" % (
                    module, "0x%x" % tags[9] if 9 in tags else "-", tags.get(0, ""))
            if cmd == "bridge" and len(args) in (3, 4):
                return self.bridge(args)
            if cmd == "serverrelay" and len(args) in (3, 4):
                return self.server_relay(args)
            if cmd == "udp" and len(args) in (3, 4):
                return self.udp(args)
            if cmd == "vpn" and len(args) in (3, 4):
                return self.vpn(args)
            if cmd == "quit" and not args:
                self.done.set()
                return "ok quit"
            return "error unknown command: " + line.strip()
        except (ValueError, OSError, KeyError) as e:
            return "error %s" % e

    def from_stdin(self):
        for line in sys.stdin:
            answer = self.run(line)
            if answer:
                print(answer, flush=True)
            if self.done.is_set():
                return

    def from_socket(self, listener):
        listener.settimeout(0.5)
        while not self.done.is_set():
            try:
                client, _ = listener.accept()
            except socket.timeout:
                continue
            with client, client.makefile("rw") as f:
                for line in f:
                    answer = self.run(line)
                    if answer:
                        f.write(answer + "\n")
                        f.flush()
                    if self.done.is_set():
                        break
        listener.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", action="append", required=True, metavar="ADDR[:PORTS]",
                    help="address with one port or a comma-separated port list (repeatable)")
    ap.add_argument("--ports", default="443,80,11444",
                    help="ports for a bare --listen address (default 443,80,11444)")
    ap.add_argument("--records", metavar="DIR", help="directory of records.jsonl")
    ap.add_argument("--closed", action="append", type=int, default=[], metavar="PORT",
                    help="start with this port closed (repeatable)")
    ap.add_argument("--delay", action="append", default=[], metavar="PORT:SECONDS",
                    help="start with this port delayed (repeatable)")
    ap.add_argument("--key", help="AES key in hex (32 or 64 digits): own record format at once")
    ap.add_argument("--iv-in", help="chaining value of the appliance's direction, hex")
    ap.add_argument("--iv-out", help="chaining value of the server's direction, hex")
    ap.add_argument("--echo", action="store_true", help="answer every message with itself")
    ap.add_argument("--control", metavar="PATH", help="also take commands on this Unix socket")
    ap.add_argument("--tls", choices=("openssl", "own"), help="TLS back-end and link handshake")
    ap.add_argument("--cert", help="server certificate (PEM) for --tls")
    ap.add_argument("--cert-key", help="its private key (PEM)")
    ap.add_argument("--tls-version", choices=("1.0", "1.2"), default="1.2",
                    help="own back-end: TLS 1.2, or 1.0 with the own record format after it")
    ap.add_argument("--suite", type=lambda v: int(v, 0), help="own back-end: suite to choose")
    ap.add_argument("--mask", type=lambda v: int(v, 0), help="name mask (default: the build's)")
    ap.add_argument("--init-status", default="0", help="init reply statuses, comma-separated")
    ap.add_argument("--sync-status", default="0", help="sync reply statuses, comma-separated")
    args = ap.parse_args()

    try:
        listen = parse_listen(args.listen, args.ports)
        keys = None
        if args.key or args.iv_in or args.iv_out:
            if not (args.key and args.iv_in and args.iv_out):
                raise ValueError("--key, --iv-in and --iv-out go together")
            keys = (parse_hex(args.key, (16, 32), "--key"),
                    parse_hex(args.iv_in, (16,), "--iv-in"),
                    parse_hex(args.iv_out, (16,), "--iv-out"))
        delays = []
        for d in args.delay:
            port, _, seconds = d.partition(":")
            delays.append((int(port), float(seconds)))
        if args.tls and not (args.cert and args.cert_key):
            raise ValueError("--tls needs --cert and --cert-key")
        if args.tls and keys:
            raise ValueError("--tls and --key exclude each other")
    except ValueError as e:
        ap.error(str(e))

    link = None
    if args.tls:
        try:
            mask = args.mask if args.mask is not None else read_name_mask(SOURCE)
        except LookupError as e:
            ap.error(str(e))
        script = Script(mask, init_status=[int(v, 0) for v in args.init_status.split(",")],
                        sync_status=[int(v, 0) for v in args.sync_status.split(",")])
        tls = {}
        if args.tls == "own":
            tls["version"] = 0x0301 if args.tls_version == "1.0" else 0x0303
            if args.suite is not None:
                tls["suite"] = args.suite
        link = LinkServer(listen, script, args.tls, args.cert, args.cert_key,
                          records=args.records, closed=args.closed, **tls)
        from central.upgrade import Front
        link.front = Front()      # port 80 answers the HTTP upgrade first
        server = link.server
    else:
        server = CentralServer(listen, records=args.records, keys=keys, closed=args.closed,
                               session=EchoSession if args.echo else Session)
    try:
        server.start()
    except OSError as e:
        print("central: cannot listen: %s" % e, file=sys.stderr)
        return 1
    for port, seconds in delays:
        server.delay_port(port, seconds)
    commands = Commands(server, link)
    signal.signal(signal.SIGTERM, lambda *_: commands.done.set())
    signal.signal(signal.SIGINT, lambda *_: commands.done.set())
    if args.control:
        if os.path.exists(args.control):
            os.remove(args.control)
        control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        control.bind(args.control)
        control.listen(4)
        threading.Thread(target=commands.from_socket, args=(control,), daemon=True).start()
    for address, port in server.listening():
        print("central: listening %s:%d" % (address, port), flush=True)
    if args.records:
        print("central: records %s" % server.recorder.path, flush=True)
    threading.Thread(target=commands.from_stdin, daemon=True).start()
    while not commands.done.wait(0.5):
        pass
    for b in commands.bridges:
        b.stop()
    server.stop()
    if args.control and os.path.exists(args.control):
        os.remove(args.control)
    print("central: stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
