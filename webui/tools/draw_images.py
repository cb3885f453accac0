#!/usr/bin/env python3
"""Draws the web UI's images (PNG, GIF and the icon file) into webui/files/.

Usage: draw_images.py [OUTPUT_DIR]

Run it again after changing a drawing; the build only reads the files it
writes. Everything here is plain Python: a small canvas with anti-aliased
shapes (4x4 samples per pixel), a 5x7 letter font, and writers for PNG,
GIF (with transparency and animation) and ICO (PNG entries).
"""
import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------------------
# Colours
# ---------------------------------------------------------------------------
NAVY = (27, 50, 74)
NAVY_LIGHT = (44, 80, 112)
TEAL = (24, 139, 142)
TEAL_LIGHT = (120, 200, 200)
ORANGE = (226, 128, 36)
PAPER = (244, 246, 248)
INK = (40, 48, 56)
GREY = (128, 138, 148)
GREY_LIGHT = (200, 206, 212)
WHITE = (255, 255, 255)
GREEN = (46, 160, 67)
YELLOW = (232, 180, 32)
RED = (208, 58, 48)
BLUE = (52, 112, 204)

# ---------------------------------------------------------------------------
# 5x7 letters (upper case, digits, a few signs)
# ---------------------------------------------------------------------------
FONT = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "J": ["00111", "00010", "00010", "00010", "00010", "10010", "01100"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "10001", "11001", "10101", "10011", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "Q": ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "W": ["10001", "10001", "10001", "10101", "10101", "10101", "01010"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    "Y": ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
    "Z": ["11111", "00001", "00010", "00100", "01000", "10000", "11111"],
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11110", "00001", "00001", "01110", "00001", "00001", "11110"],
    "4": ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
    "5": ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "7": ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    "9": ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
    " ": ["00000"] * 7,
    "-": ["00000", "00000", "00000", "11111", "00000", "00000", "00000"],
    ".": ["00000", "00000", "00000", "00000", "00000", "01100", "01100"],
    ":": ["00000", "01100", "01100", "00000", "01100", "01100", "00000"],
    "/": ["00001", "00001", "00010", "00100", "01000", "10000", "10000"],
    "!": ["00100", "00100", "00100", "00100", "00100", "00000", "00100"],
}


def text_width(text, scale):
    return len(text) * 6 * scale - scale


# ---------------------------------------------------------------------------
# Canvas
# ---------------------------------------------------------------------------
class Canvas:
    SAMPLES = 4

    def __init__(self, width, height, background=None):
        self.w = width
        self.h = height
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]
        if background is not None:
            self.fill_rect(0, 0, width, height, background)

    def blend(self, x, y, colour, coverage, alpha=1.0):
        if not (0 <= x < self.w and 0 <= y < self.h) or coverage <= 0:
            return
        a = min(1.0, coverage) * alpha
        p = self.px[y * self.w + x]
        out_a = a + p[3] * (1 - a)
        if out_a <= 0:
            return
        for i in range(3):
            p[i] = (colour[i] * a + p[i] * p[3] * (1 - a)) / out_a
        p[3] = out_a

    def shape(self, inside, bbox, colour, alpha=1.0):
        """Fills the points for which inside(x, y) holds, sampled 4x4 per pixel."""
        x0, y0, x1, y1 = bbox
        n = self.SAMPLES
        for y in range(max(0, int(math.floor(y0))), min(self.h, int(math.ceil(y1)))):
            for x in range(max(0, int(math.floor(x0))), min(self.w, int(math.ceil(x1)))):
                hits = 0
                for sy in range(n):
                    for sx in range(n):
                        if inside(x + (sx + 0.5) / n, y + (sy + 0.5) / n):
                            hits += 1
                if hits:
                    self.blend(x, y, colour, hits / (n * n), alpha)

    def fill_rect(self, x0, y0, x1, y1, colour, alpha=1.0):
        self.shape(lambda x, y: x0 <= x < x1 and y0 <= y < y1, (x0, y0, x1, y1), colour, alpha)

    def rounded_rect(self, x0, y0, x1, y1, r, colour, alpha=1.0):
        def inside(x, y):
            if not (x0 <= x < x1 and y0 <= y < y1):
                return False
            cx = min(max(x, x0 + r), x1 - r)
            cy = min(max(y, y0 + r), y1 - r)
            return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

        self.shape(inside, (x0, y0, x1, y1), colour, alpha)

    def circle(self, cx, cy, r, colour, alpha=1.0):
        self.shape(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r,
                   (cx - r, cy - r, cx + r, cy + r), colour, alpha)

    def ring(self, cx, cy, r_in, r_out, colour, gap=None):
        """An annulus; gap = (start, end) in degrees (clockwise from east) left open."""
        def inside(x, y):
            d = (x - cx) ** 2 + (y - cy) ** 2
            if not (r_in * r_in <= d <= r_out * r_out):
                return False
            if gap is None:
                return True
            ang = math.degrees(math.atan2(y - cy, x - cx)) % 360
            a0, a1 = gap
            return not (a0 <= ang <= a1)

        self.shape(inside, (cx - r_out, cy - r_out, cx + r_out, cy + r_out), colour)

    def polygon(self, points, colour, alpha=1.0):
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]

        def inside(x, y):
            odd = False
            j = len(points) - 1
            for i in range(len(points)):
                xi, yi = points[i]
                xj, yj = points[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    odd = not odd
                j = i
            return odd

        self.shape(inside, (min(xs), min(ys), max(xs), max(ys)), colour, alpha)

    def line(self, x0, y0, x1, y1, width, colour, alpha=1.0):
        dx, dy = x1 - x0, y1 - y0
        length = math.hypot(dx, dy) or 1.0
        nx, ny = -dy / length * width / 2, dx / length * width / 2
        self.polygon([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)],
                     colour, alpha)

    def vgradient(self, x0, y0, x1, y1, top, bottom):
        for y in range(y0, y1):
            t = (y - y0) / max(1, (y1 - y0 - 1))
            c = tuple(top[i] + (bottom[i] - top[i]) * t for i in range(3))
            for x in range(x0, x1):
                self.blend(x, y, c, 1.0)

    def text(self, x, y, text, scale, colour):
        for ch in text:
            glyph = FONT[ch]
            for row, bits in enumerate(glyph):
                for col, bit in enumerate(bits):
                    if bit == "1":
                        self.fill_rect(x + col * scale, y + row * scale, x + (col + 1) * scale,
                                       y + (row + 1) * scale, colour)
            x += 6 * scale

    def text_centred(self, cx, y, text, scale, colour):
        self.text(int(round(cx - text_width(text, scale) / 2)), y, text, scale, colour)

    def rgba(self):
        out = bytearray()
        for p in self.px:
            out += bytes((int(round(p[0])), int(round(p[1])), int(round(p[2])), int(round(p[3] * 255))))
        return bytes(out)


# ---------------------------------------------------------------------------
# Writers
# ---------------------------------------------------------------------------
def png_bytes(canvas):
    raw = canvas.rgba()
    stride = canvas.w * 4
    rows = bytearray()
    prev = bytes(stride)
    for y in range(canvas.h):
        line = raw[y * stride:(y + 1) * stride]
        # Per row the filter with the smallest sum: none, sub or up.
        none = line
        sub = bytes((line[i] - (line[i - 4] if i >= 4 else 0)) & 0xFF for i in range(stride))
        up = bytes((line[i] - prev[i]) & 0xFF for i in range(stride))
        best = min(((0, none), (1, sub), (2, up)),
                   key=lambda c: sum(b if b < 128 else 256 - b for b in c[1]))
        rows.append(best[0])
        rows += best[1]
        prev = line

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", canvas.w, canvas.h, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def flatten(canvas, matte):
    """Pixels for a GIF: mostly transparent ones become None, the rest are put
    over the matte colour (the light page background)."""
    out = []
    for p in canvas.px:
        if p[3] < 0.3:
            out.append(None)
        else:
            a = p[3]
            out.append(tuple(int(round(p[i] * a + matte[i] * (1 - a))) for i in range(3)))
    return out


def lzw(indices, min_size):
    clear = 1 << min_size
    end = clear + 1
    table = {(i,): i for i in range(clear)}
    next_code = end + 1
    size = min_size + 1
    bits = 0
    nbits = 0
    out = bytearray()

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    emit(clear)
    word = ()
    for idx in indices:
        candidate = word + (idx,)
        if candidate in table:
            word = candidate
            continue
        emit(table[word])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {(i,): i for i in range(clear)}
            next_code = end + 1
            size = min_size + 1
        word = (idx,)
    if word:
        emit(table[word])
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def gif_bytes(frames, width, height, matte=PAPER, delay=0):
    """frames: canvases of the same size; more than one makes a looping animation."""
    flat = [flatten(f, matte) for f in frames]
    colours = sorted({c for frame in flat for c in frame if c is not None})
    transparent = any(c is None for frame in flat for c in frame)
    palette = colours + ([(0, 0, 0)] if transparent else [])
    if len(palette) > 256:
        raise SystemExit(f"too many colours for a GIF: {len(palette)}")
    bits = max(1, math.ceil(math.log2(max(2, len(palette)))))
    palette += [(0, 0, 0)] * ((1 << bits) - len(palette))
    index = {c: i for i, c in enumerate(colours)}
    t_index = len(colours) if transparent else 0
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", width, height, 0x80 | (bits - 1), 0, 0)
    for c in palette:
        out += bytes(c)
    if len(frames) > 1:
        out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    min_size = max(2, bits)
    for frame in flat:
        flags = 0x01 if transparent else 0x00
        out += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, flags | (2 << 2 if len(frames) > 1 else 0),
                           delay, t_index, 0)
        out += struct.pack("<BHHHHB", 0x2C, 0, 0, width, height, 0)
        data = lzw([t_index if c is None else index[c] for c in frame], min_size)
        out.append(min_size)
        for i in range(0, len(data), 255):
            block = data[i:i + 255]
            out.append(len(block))
            out += block
        out.append(0)
    out.append(0x3B)
    return bytes(out)


def ico_bytes(pngs):
    """pngs: (size, PNG bytes) entries."""
    head = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries = b""
    data = b""
    for size, png in pngs:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return head + entries + data


# ---------------------------------------------------------------------------
# Drawings
# ---------------------------------------------------------------------------
def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def logo_mark(c, x, y, size):
    """A rounded square with two forwarding chevrons."""
    r = size * 0.22
    for row in range(size):
        t = row / max(1, size - 1)
        colour = mix(TEAL, NAVY_LIGHT, t)
        c.shape(lambda px, py, row=row: (
            row <= py - y < row + 1 and x <= px < x + size and
            (px - min(max(px, x + r), x + size - r)) ** 2 +
            (py - min(max(py, y + r), y + size - r)) ** 2 <= r * r),
            (x, y + row, x + size, y + row + 1), colour)
    w = max(1.4, size * 0.11)
    for k in (0.0, 0.26):
        x0 = x + size * (0.26 + k)
        c.line(x0, y + size * 0.28, x0 + size * 0.2, y + size * 0.5, w, WHITE)
        c.line(x0 + size * 0.2, y + size * 0.5, x0, y + size * 0.72, w, WHITE)
        c.circle(x0 + size * 0.2, y + size * 0.5, w / 2, WHITE)


def banner():
    c = Canvas(771, 52)
    c.vgradient(0, 0, 771, 50, NAVY_LIGHT, NAVY)
    c.fill_rect(0, 50, 771, 52, TEAL)
    logo_mark(c, 14, 9, 34)
    c.text(62, 10, "BREVANT EMBEDDED", 3, WHITE)
    c.text(63, 36, "REMOTE ACCESS FOR THE PANEL AND ITS DEVICES", 1, TEAL_LIGHT)
    return c


def top_piece(width, corner):
    c = Canvas(width, 52)
    c.vgradient(0, 0, width, 50, NAVY_LIGHT, NAVY)
    c.fill_rect(0, 50, width, 52, TEAL)
    if corner:
        # The outer corner shows the page behind it.
        r = 10.0
        cx = r if corner == "left" else width - r
        for y in range(int(r) + 1):
            for x in range(width):
                outside = (corner == "left" and x < r) or (corner == "right" and x >= width - r)
                if outside and y < r:
                    d = math.hypot(x + 0.5 - cx, y + 0.5 - r)
                    if d > r:
                        p = c.px[y * width + x]
                        p[3] = max(0.0, 1.0 - min(1.0, d - r))
    return c


def lamp(state, approval):
    colours = {"0": GREEN, "1": ORANGE, "2": RED, "3": BLUE, "4": GREY}
    c = Canvas(8, 16)
    colour = colours[state]
    c.circle(4, 8, 3.6, mix(colour, INK, 0.35))
    c.circle(4, 8, 2.9, colour)
    if approval == "1":
        c.circle(4, 8, 1.4, WHITE)
    elif approval == "2":
        c.circle(4, 8, 2.9, GREY_LIGHT, 0.55)
    c.circle(3.1, 6.9, 0.9, WHITE, 0.7)
    return c


def wastebin():
    c = Canvas(16, 16)
    c.fill_rect(3, 3, 13, 4.5, GREY)
    c.fill_rect(6, 1.5, 10, 3, GREY)
    c.polygon([(4, 5.5), (12, 5.5), (11.2, 14.5), (4.8, 14.5)], mix(GREY, INK, 0.3))
    for x in (6.2, 8.0, 9.8):
        c.line(x, 7, x, 13, 0.9, GREY_LIGHT)
    return c


def properties():
    c = Canvas(18, 16)
    c.fill_rect(2, 2, 12, 15, WHITE)
    c.fill_rect(2, 2, 12, 3, GREY)
    for y in (5.5, 8, 10.5):
        c.line(4, y, 10, y, 0.9, GREY_LIGHT)
    # A pencil across the sheet.
    c.line(7.5, 13.5, 15.5, 3.5, 3.2, YELLOW)
    c.line(14.6, 4.6, 16.4, 2.4, 3.2, RED)
    c.polygon([(6.0, 15.2), (6.3, 12.3), (8.6, 14.2)], INK)
    return c


def appl():
    c = Canvas(16, 16)
    c.rounded_rect(1.5, 2.5, 14.5, 13.5, 2, mix(NAVY_LIGHT, GREY, 0.3))
    c.fill_rect(3.5, 4.5, 10.5, 9.5, TEAL_LIGHT)
    c.circle(12.3, 5.5, 0.9, GREEN)
    c.circle(12.3, 8.5, 0.9, YELLOW)
    c.fill_rect(3.5, 11, 10.5, 12, GREY_LIGHT)
    return c


def attn():
    c = Canvas(16, 16)
    c.polygon([(8, 0.8), (15.4, 14.6), (0.6, 14.6)], mix(YELLOW, ORANGE, 0.3))
    c.polygon([(8, 2.8), (13.8, 13.6), (2.2, 13.6)], YELLOW)
    c.fill_rect(7.1, 5.5, 8.9, 10.4, INK)
    c.fill_rect(7.1, 11.3, 8.9, 12.9, INK)
    return c


def xml_icon():
    c = Canvas(16, 16)
    c.rounded_rect(0.5, 2.5, 15.5, 13.5, 2.5, ORANGE)
    c.line(5.5, 5, 2.8, 8, 1.5, WHITE)
    c.line(2.8, 8, 5.5, 11, 1.5, WHITE)
    c.line(10.5, 5, 13.2, 8, 1.5, WHITE)
    c.line(13.2, 8, 10.5, 11, 1.5, WHITE)
    c.line(9.2, 4.5, 6.8, 11.5, 1.4, WHITE)
    return c


def refresh():
    c = Canvas(15, 15)
    c.ring(7.5, 7.5, 3.6, 5.9, BLUE, gap=(300, 360))
    # The arrow head at the open end, pointing along the turn.
    c.polygon([(9.6, 0.9), (14.4, 4.3), (9.2, 6.4)], BLUE)
    return c


def progress_frames():
    frames = []
    for k in range(8):
        c = Canvas(150, 13)
        c.fill_rect(0, 0, 150, 13, GREY_LIGHT)
        c.fill_rect(1, 1, 149, 12, WHITE)
        for x in range(-26, 160, 12):
            x0 = x + k * 12 / 8
            xi = int(x0)
            for y in range(2, 11):
                for dx in range(6):
                    px = xi + dx + (11 - y) // 2
                    if 2 <= px < 148:
                        c.px[y * 150 + px] = [TEAL[0], TEAL[1], TEAL[2], 1.0]
        frames.append(c)
    return frames


def favicon(size):
    c = Canvas(size, size)
    logo_mark(c, 0, 0, size)
    return c


def box(c, x0, y0, x1, y1, label, fill, ink=WHITE, scale=2):
    c.rounded_rect(x0 + 1, y0 + 2, x1 + 1, y1 + 2, 7, INK, 0.18)
    c.rounded_rect(x0, y0, x1, y1, 7, fill)
    lines = label.split("\n")
    total = len(lines) * 7 * scale + (len(lines) - 1) * 3 * scale
    y = (y0 + y1) / 2 - total / 2
    for line in lines:
        c.text_centred((x0 + x1) / 2, int(round(y)), line, scale, ink)
        y += 10 * scale


def arrow(c, x0, x1, y, colour, both=False, width=3):
    """A horizontal arrow from x0 to x1 (either way), heads at x1 and with
    `both` also at x0."""
    head = 9
    d = 1 if x1 >= x0 else -1
    c.line(x0 + (d * head if both else 0), y, x1 - d * head, y, width, colour)
    c.polygon([(x1, y), (x1 - d * (head + 2), y - 6), (x1 - d * (head + 2), y + 6)], colour)
    if both:
        c.polygon([(x0, y), (x0 + d * (head + 2), y - 6), (x0 + d * (head + 2), y + 6)], colour)


def relay_diagram(names, fills, labels, direction):
    c = Canvas(741, 99, PAPER)
    widths = 136
    gap = (741 - 20 - 4 * widths) / 3
    xs = [10 + i * (widths + gap) for i in range(4)]
    for i, (name, fill) in enumerate(zip(names, fills)):
        box(c, xs[i], 22, xs[i] + widths, 70, name, fill)
    for i in range(3):
        a = xs[i] + widths + 6
        b = xs[i + 1] - 6
        if direction[i] == ">":
            arrow(c, a, b, 46, ORANGE)
        elif direction[i] == "<":
            arrow(c, b, a, 46, ORANGE)
        else:
            arrow(c, a, b, 46, ORANGE, both=True)
        c.text_centred((a + b) / 2, 56, labels[i], 1, INK)
    c.text_centred(741 / 2, 84, labels[3], 1, GREY)
    return c


def log_diagram(push):
    c = Canvas(358, 140, PAPER)
    c.text_centred(179, 10, "PUSH MODE" if push else "PULL MODE", 2, NAVY)
    xs = (10, 134, 258)
    for x, name, fill in zip(xs, ("DEVICE", "BREVANT", "CORRANO"), (GREY, TEAL, NAVY_LIGHT)):
        box(c, x, 42, x + 90, 92, name, fill)
    a, b = xs[0] + 94, xs[1] - 4
    if push:
        arrow(c, a, b, 67, ORANGE)
        c.text_centred((a + b) / 2, 74, "LOG", 1, INK)
    else:
        arrow(c, b, a, 58, GREY)
        c.text_centred((a + b) / 2, 47, "POLL", 1, INK)
        arrow(c, a, b, 76, ORANGE)
        c.text_centred((a + b) / 2, 83, "LOG", 1, INK)
    arrow(c, xs[1] + 94, xs[2] - 4, 67, ORANGE, both=True)
    caption = "THE DEVICE SENDS ITS LOG TO BREVANT" if push else "BREVANT FETCHES THE LOG FROM THE DEVICE"
    c.text_centred(179, 108, caption, 1, INK)
    c.text_centred(179, 121, "AND FORWARDS IT THROUGH THE TUNNEL", 1, GREY)
    return c


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "files")
    os.makedirs(out, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")

    write("model.png", png_bytes(banner()))
    write("topleft.png", png_bytes(top_piece(16, "left")))
    write("toplfill.png", png_bytes(top_piece(1, None)))
    write("toprfill.png", png_bytes(top_piece(1, None)))
    write("topright.png", png_bytes(top_piece(16, "right")))
    write("watermark.png", png_bytes(Canvas(1, 1, PAPER)))
    write("devrelay.png", png_bytes(relay_diagram(
        ["TESSEN", "CORRANO", "BREVANT", "DEVICE"], [GREY, NAVY_LIGHT, TEAL, GREY],
        ["INTERNET", "LINK", "LAN", "THE DEVICE IS REACHED THROUGH A PORT AT THE CENTRAL SERVER"],
        ">>>")))
    write("srvrelay.png", png_bytes(relay_diagram(
        ["DEVICE", "BREVANT", "CORRANO", "SERVER"], [GREY, TEAL, NAVY_LIGHT, GREY],
        ["LAN", "LINK", "INTERNET", "A DEVICE ON THE LAN REACHES A SERVER BEHIND THE CENTRAL SERVER"],
        ">>>")))
    write("oxlogpull.png", png_bytes(log_diagram(False)))
    write("oxlogpush.png", png_bytes(log_diagram(True)))
    write("wastebin.gif", gif_bytes([wastebin()], 16, 16))
    write("properties.gif", gif_bytes([properties()], 18, 16))
    write("appl.gif", gif_bytes([appl()], 16, 16))
    for code in ("00", "01", "02", "10", "11", "12", "20", "21", "22", "30", "40"):
        write(f"as{code}.gif", gif_bytes([lamp(code[0], code[1])], 8, 16))
    write("attn.gif", gif_bytes([attn()], 16, 16))
    write("xml.gif", gif_bytes([xml_icon()], 16, 16))
    write("refresh.gif", gif_bytes([refresh()], 15, 15))
    write("progress.gif", gif_bytes(progress_frames(), 150, 13, delay=8))
    write("favicon.ico", ico_bytes([(s, png_bytes(favicon(s))) for s in (16, 32, 48, 256)]))


if __name__ == "__main__":
    main()
