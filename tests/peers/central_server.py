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
    quit                stop the server

Until the handshake is built into the server, a connection decodes messages
only when it is given keys: --key with --iv-in (chain of what the appliance
sends) and --iv-out (chain of what the server sends) make every connection
speak the link's own record format from its first byte; without them the
bytes are recorded raw."""

import argparse
import os
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from central import CentralServer, EchoSession, Session  # noqa: E402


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
    def __init__(self, server):
        self.server = server
        self.done = threading.Event()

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
            if cmd == "quit" and not args:
                self.done.set()
                return "ok quit"
            return "error unknown command: " + line.strip()
        except (ValueError, OSError) as e:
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
    except ValueError as e:
        ap.error(str(e))

    server = CentralServer(listen, records=args.records, keys=keys, closed=args.closed,
                           session=EchoSession if args.echo else Session)
    try:
        server.start()
    except OSError as e:
        print("central: cannot listen: %s" % e, file=sys.stderr)
        return 1
    for port, seconds in delays:
        server.delay_port(port, seconds)
    commands = Commands(server)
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
    server.stop()
    if args.control and os.path.exists(args.control):
        os.remove(args.control)
    print("central: stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
