#!/usr/bin/python3
"""A scripted web proxy for what real proxies do not send on demand: replies
cut into pieces with gaps between them, chunked 407 bodies, too many header
lines, the tail of an old chunked body in front of a reply. It reads each
CONNECT request up to its blank line, logs it, plays the script and then
closes, holds the connection, or (after a 2xx) tunnels to the requested
host and port from its own address.

    fake_proxy.py ADDRESS PORT SCRIPT.json LOG

SCRIPT.json is a list with one entry per accepted connection (the last one
repeats): {"pieces": [text, ...], "gap": seconds, "then": "close" | "hold"
| "tunnel"}; an entry's "authorized" entry, when it has one, is played
instead for a request that carries Proxy-Authorization. LOG gets one JSON
line per request ({"conn": n, "request": text})."""
import argparse
import json
import socket
import threading
import time


def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, n, script, address, log, lock):
    conn.settimeout(60)
    request = b""
    try:
        while b"\r\n\r\n" not in request and len(request) < 65536:
            data = conn.recv(4096)
            if not data:
                return
            request += data
        with lock:
            log.write(json.dumps({"conn": n, "request": request.decode("latin-1")}) + "\n")
            log.flush()
        if "authorized" in script and b"\r\nProxy-Authorization:" in request:
            script = script["authorized"]
        for i, piece in enumerate(script.get("pieces", [])):
            if i:
                time.sleep(script.get("gap", 0.1))
            conn.sendall(piece.encode("latin-1"))
        then = script.get("then", "close")
        if then == "hold":
            time.sleep(120)
        elif then == "tunnel":
            target = request.split(b" ", 2)[1].decode("latin-1")
            host, port = target.rsplit(":", 1)
            up = socket.socket()
            up.bind((address, 0))
            up.connect((host, int(port)))
            t = threading.Thread(target=relay, args=(up, conn), daemon=True)
            t.start()
            relay(conn, up)
            t.join(120)
            up.close()
    except OSError:
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("address", metavar="ADDRESS", help="address to listen on")
    ap.add_argument("port", metavar="PORT", type=int, help="port to listen on")
    ap.add_argument("script", metavar="SCRIPT.json", help="what to play, one entry per connection")
    ap.add_argument("log", metavar="LOG", help="file that gets one JSON line per request")
    args = ap.parse_args()
    address, port, script_file, log_file = args.address, args.port, args.script, args.log
    with open(script_file) as f:
        scripts = json.load(f)
    log = open(log_file, "a")
    lock = threading.Lock()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(16)
    n = 0
    while True:
        conn, _ = s.accept()
        script = scripts[min(n, len(scripts) - 1)]
        threading.Thread(target=serve, args=(conn, n, script, address, log, lock), daemon=True).start()
        n += 1


if __name__ == "__main__":
    main()
