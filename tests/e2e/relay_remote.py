"""The central server's side of a relay module's remote ends and remote
connections, for the relay tests: a remote end that the appliance asks for
on a channel (opcode 15, as for FTP data channels) becomes a bridge port
whose connections open channels named by byte 1 and the channel number; a
remote connection that the appliance asks for (opcode 14, a server relay's
local client or an FTP data connection) connects to the address it names
and carries bytes both ways, or is refused when nothing answers there. A
silent side only counts the remote connections asked for and answers none.

    side = DataChannels(link_session, module)
    ...
    side.counts   # {"remote-ends": n, "connects": n, "refused": n, "unanswered": n}
    side.stop()"""
import queue
import socket
import struct
import threading

from central.bridge import Bridge, _Channel

REMOTE_CONNECT, REMOTE_SERVER = 14, 15


def endpoint(address, port):
    """An IPv4 UiAddress record."""
    return bytes([8, 1]) + struct.pack(">H", port) + socket.inet_aton(address)


def parse_endpoint(record):
    if len(record) < 8 or record[1] != 1:
        return None
    return socket.inet_ntoa(record[4:8]), struct.unpack(">H", record[2:4])[0]


class DataChannels:
    """The central server's side of one relay module."""

    def __init__(self, sess, module, silent=False):
        self.sess = sess
        self.module = module
        self.connects = Bridge(sess, module, service="").start()    # carries opcode-14 channels
        self.ends = []
        self.requests = queue.Queue()
        self.silent = silent
        self.counts = {"remote-ends": 0, "connects": 0, "refused": 0, "unanswered": 0}
        self._orig = sess._operational

        def tapped(h, payload):
            if h.module == module and (h.opcode == REMOTE_CONNECT or
                                       (h.opcode == REMOTE_SERVER and h.channel != 0)):
                self.requests.put((h.opcode, h.channel, bytes(payload)))
            else:
                self._orig(h, payload)
        sess._operational = tapped
        self._stop = False
        self._worker = threading.Thread(target=self._serve, daemon=True)
        self._worker.start()

    def _serve(self):
        while not self._stop:
            try:
                opcode, channel, payload = self.requests.get(timeout=0.2)
            except queue.Empty:
                continue
            if opcode == REMOTE_SERVER:
                # A bridge port whose clients open the data channel by number.
                # The open's channel names the session (its low byte): one
                # of its own for every remote end, above the control ones.
                k = len(self.ends)
                end = Bridge(self.sess, self.module, service="\x01%d" % channel,
                             first_channel=0x2000 + 0x100 * k + 12 + k).start()
                self.ends.append(end)
                self.counts["remote-ends"] += 1
                self.sess.send(REMOTE_SERVER, endpoint("127.0.0.1", end.port), status=0,
                               module=self.module, channel=channel)
            elif self.silent:
                self.counts["unanswered"] += 1
            else:
                target = parse_endpoint(payload[6:])
                try:
                    sock = socket.create_connection(target, timeout=10)
                except (OSError, TypeError):
                    self.counts["refused"] += 1
                    self.sess.send(REMOTE_CONNECT, status=2, module=self.module, channel=channel)
                    continue
                sock.setblocking(False)
                b = self.connects
                with b._lock:
                    ch = _Channel(channel, sock)
                    ch.opened = True
                    b._channels[channel] = ch
                b._wake()
                self.counts["connects"] += 1
                self.sess.send(REMOTE_CONNECT, status=0, module=self.module, channel=channel)

    def stop(self):
        self._stop = True
        self._worker.join(5)
        self.sess._operational = self._orig
        for end in reversed(self.ends):
            end.stop()
        self.connects.stop()
