#!/usr/bin/python3
"""Builds firmware-upgrade packages for the tests, written from the package
format alone: a 248-byte header, entries of a 120-byte header and their data,
and a 120-byte trailer, checked with MD5 digests over a fixed maker text.

usage:
    fwpkg.py build VARIANT OUT [--payload FILE]   write one package
    fwpkg.py variants                             list the variant names

Without --payload the installed entry holds a small generated payload.
"""
import hashlib
import sys

MAKER = b"Lumora Brevant Embedded firmware package 1.00\0"
assert len(MAKER) == 46
MAGIC = b"QZLMffs"
TRAILER_MARK = b"\xff\xfe\xff\xfe"
MODULE = "brevant.dlm"


def md5(*parts):
    h = hashlib.md5()
    for p in parts:
        h.update(p)
    return h.digest()


def field(text, size):
    data = text if isinstance(text, bytes) else text.encode()
    assert len(data) <= size
    return data + b"\0" * (size - len(data))


def header(magic=MAGIC, version=b"v8357", build=b"581730264"):
    h = field(magic, 7) + b"\0" * 65 + field(version, 8) + field(build, 152)
    assert len(h) == 232
    return h + md5(MAKER, h)


class Entry:
    def __init__(self, name, data, kind=0, size=None):
        self.name = name
        self.data = data
        self.kind = kind
        self.size = len(data) if size is None else size

    def header(self):
        name = self.name if isinstance(self.name, bytes) else self.name.encode()
        h = field(name, 64) + field(str(self.size).encode(), 8) + bytes([self.kind]) + b"\0" * 31
        assert len(h) == 104
        return h + md5(self.data, h)


def trailer(hdr, entry_headers):
    t = TRAILER_MARK + b"\0" * 100
    return t + md5(MAKER, hdr, *entry_headers, t)


def package(entries, hdr=None):
    hdr = hdr or header()
    heads = [e.header() for e in entries]
    body = b"".join(h + e.data for h, e in zip(heads, entries))
    return hdr + body + trailer(hdr, heads)


def flip(data, offset):
    b = bytearray(data)
    b[offset] ^= 0x01
    return bytes(b)


def default_payload():
    return bytes((i * 7 + 3) & 0xFF for i in range(1500))


def build(variant, payload=None):
    p = payload if payload is not None else default_payload()
    module = Entry(MODULE, p)
    readme = Entry("readme", b"notes for the installer\n", kind=1)
    if variant == "good":
        return package([module])
    if variant == "good_with_skipped":
        return package([readme, module])
    if variant == "skipped_bad_data":
        # The data of a skipped entry are covered by no check.
        good = package([readme, module])
        return flip(good, 248 + 120 + 3)
    if variant == "skipped_header_changed":
        good = package([readme, module])
        return flip(good, 248 + 80)  # inside the skipped entry header, after its check
    if variant == "trailing_data":
        return package([module]) + b"ignored bytes behind the trailer"
    if variant == "bad_magic":
        return package([module], hdr=header(magic=b"QZLMffx"))
    if variant == "bad_product":
        return package([module], hdr=header(version=b"v8358"))
    if variant == "header_changed":
        return flip(package([module]), 20)
    if variant == "unterminated_build":
        h = field(MAGIC, 7) + b"\0" * 65 + field(b"v8357", 8) + b"7" * 152
        return package([module], hdr=h + md5(MAKER, h))
    if variant == "name_digit":
        return package([Entry("1brevant.dlm", p)])
    if variant == "name_dot_end":
        return package([Entry("brevant.", p)])
    if variant == "name_unterminated":
        return package([Entry(b"b" * 64, p)])
    if variant == "name_other":
        return package([Entry("a.b-c_1", p)])
    if variant == "size_too_big":
        return package([Entry(MODULE, b"", size=16777217)])
    if variant == "bad_entry_checksum":
        good = package([module])
        return flip(good, 248 + 120 + 10)
    if variant == "bad_trailer":
        good = package([module])
        return flip(good, len(good) - 1)
    if variant == "truncated":
        return package([module])[:-50]
    if variant == "two_entries":
        return package([module, Entry(MODULE, b"second module file")])
    if variant == "two_names":
        return package([module, Entry("notes.txt", b"installed notes\n", kind=3)])
    if variant == "no_module":
        return package([readme])
    raise SystemExit("unknown variant " + variant)


VARIANTS = [
    "good", "good_with_skipped", "skipped_bad_data", "skipped_header_changed", "trailing_data",
    "bad_magic", "bad_product", "header_changed", "unterminated_build", "name_digit",
    "name_dot_end", "name_unterminated", "name_other", "size_too_big", "bad_entry_checksum",
    "bad_trailer", "truncated", "two_entries", "two_names", "no_module",
]


def main(argv):
    if len(argv) >= 2 and argv[1] in ("-h", "--help"):
        sys.stdout.write(__doc__)
        return 0
    if len(argv) >= 2 and argv[1] == "variants":
        print("\n".join(VARIANTS))
        return 0
    if len(argv) >= 4 and argv[1] == "build":
        payload = None
        if len(argv) >= 6 and argv[4] == "--payload":
            with open(argv[5], "rb") as f:
                payload = f.read()
        data = build(argv[2], payload)
        with open(argv[3], "wb") as f:
            f.write(data)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
