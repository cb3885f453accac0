"""What the peers that carry clients' sockets over a link session share: the
tap on the session's operational messages, the selector update of a socket
and the wake-up of a loop thread that waits in select."""


def tap_operational(session, take):
    """Routes the session's operational messages through take(header, payload)
    first; those it does not take (a false result) go on as before. Returns
    the session's own handler, to be put back when the peer stops. Pass a
    function that looks the peer's handler up at each call: tests wrap it
    after the peer is made."""
    orig = session._operational

    def tapped(h, payload):
        if not take(h, payload):
            orig(h, payload)
    session._operational = tapped
    return orig


def watch(sel, sock, events, data):
    """Makes sel wait for exactly events on sock (none: drops it)."""
    try:
        key = sel.get_key(sock)
    except KeyError:
        if events:
            sel.register(sock, events, data)
        return
    if events == 0:
        sel.unregister(sock)
    elif key.events != events:
        sel.modify(sock, events, data)


def wake(sock):
    """Wakes the loop waiting on the other end of the socket pair."""
    try:
        sock.send(b"x")
    except (BlockingIOError, OSError):
        pass

