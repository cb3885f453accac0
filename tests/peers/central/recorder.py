"""The central server's record of what passed: one JSON object per line for
every message in both directions and for every connection and listener
event, written to a file as it happens and kept in memory so that tests can
wait for an entry."""

import json
import os
import threading
import time

from .codec import HEADER_SIZE, MessageHeader


class Recorder:
    """Entries are dicts with at least "time" (seconds since the epoch) and
    "event". Messages have event "message", "conn" (connection id), "dir"
    ("in" from the appliance, "out" to it), "record" (type, version, length
    of the record header, and "shortcut" for that form), "header" (the
    message header fields) and "payload" in hex."""

    FILE_NAME = "records.jsonl"

    def __init__(self, directory=None):
        self.entries = []
        self._trimmed = {}     # (conn, module) -> payload bytes kept of data messages
        self._cond = threading.Condition()
        self._file = None
        self.path = None
        if directory:
            os.makedirs(directory, exist_ok=True)
            self.path = os.path.join(directory, self.FILE_NAME)
            self._file = open(self.path, "a", encoding="utf-8")

    def add(self, event, **fields):
        entry = {"time": round(time.time(), 6), "event": event}
        entry.update(fields)
        with self._cond:
            self.entries.append(entry)
            if self._file:
                self._file.write(json.dumps(entry, sort_keys=False) + "\n")
                self._file.flush()
            self._cond.notify_all()
        return entry

    def trim_data(self, conn_id, module, keep=64):
        """Data messages (opcode 3) of one connection's module keep only
        their first keep payload bytes from now on, with "payload_length"
        giving the whole: a bulk transfer (a bridge's) would otherwise hold
        twice its size in hex and write it all to the file."""
        with self._cond:
            self._trimmed[(conn_id, module)] = keep

    def message(self, conn_id, direction, record_header, msg, shortcut=False):
        """One message: record_header is the 5-byte header it travelled in
        (None for framings without one), msg the opened message."""
        record = None
        if record_header is not None:
            record = {"type": record_header[0],
                      "version": "%02x%02x" % (record_header[1], record_header[2]),
                      "length": (record_header[3] << 8) | record_header[4]}
            if shortcut:
                record["shortcut"] = True
        header = MessageHeader.parse(msg)
        payload = msg[HEADER_SIZE:]
        keep = self._trimmed.get((conn_id, header.module)) if header.opcode == 3 else None
        if keep is not None and len(payload) > keep:
            return self.add("message", conn=conn_id, dir=direction, record=record,
                            header=header.as_dict(), payload=payload[:keep].hex(),
                            payload_length=len(payload))
        return self.add("message", conn=conn_id, dir=direction, record=record,
                        header=header.as_dict(), payload=payload.hex())

    def wait_for(self, predicate, timeout=10.0, start=0):
        """The first entry from index start for which predicate is true, or
        None when none has come within timeout seconds."""
        end = time.monotonic() + timeout
        with self._cond:
            # Each entry is looked at once: a wait through a long transfer
            # would otherwise test every earlier entry again at each new one.
            pos = start
            while True:
                while pos < len(self.entries):
                    entry = self.entries[pos]
                    pos += 1
                    if predicate(entry):
                        return entry
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.5))

    def select(self, predicate):
        with self._cond:
            return [e for e in self.entries if predicate(e)]

    def close(self):
        with self._cond:
            if self._file:
                self._file.close()
                self._file = None
