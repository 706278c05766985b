#!/usr/bin/env python3
"""Draws the Flitzbox logo and writes it next to this script as logo.png.

The emblem is a cherry disc in a cream ring with a lime lightning bolt,
outlined and given a hard offset shadow in ink, like the cards and buttons of
the pages. The pages show it at 42 px inside a round ink frame, so the shapes
are few and bold, the emblem draws no ink rim of its own, and the corners
outside the disc stay fully transparent.

Only the standard library is used, and the output is byte-for-byte the same
on every run: edges are anti-aliased from exact signed distances (coverage =
0.5 - distance, clamped), and the PNG is written with fixed filters and zlib
level 9.

    python3 assets/make-logo.py          # rewrites assets/logo.png
    python3 assets/make-logo.py OUT.png  # writes elsewhere
"""
import math
import pathlib
import struct
import sys
import zlib

SIZE = 256

# The page palette.
KIRSCHE = (0xE8, 0x54, 0x1F)
LIMETTE = (0xC6, 0xE1, 0x4B)
TINTE = (0x1B, 0x18, 0x13)
KARTE = (0xFF, 0xFD, 0xEE)

CENTRE = (SIZE / 2, SIZE / 2)
DISC_RADIUS = SIZE / 2 - 1.0  # one pixel of room for the anti-aliased rim
RIM = 8.0                     # cream ring between the frame and the face
OUTLINE = 9.0                 # ink stroke around the bolt
SHADOW = (9.0, 9.0)           # hard shadow offset, right and down

# The bolt, clockwise in pixel coordinates (y grows downwards), drawn on a
# 256 grid and then shrunk about the centre so that its outline and shadow
# stay clear of the cream ring.
BOLT_SCALE = 0.96
BOLT_SHAPE = [
    (152.0, 30.0),
    (176.0, 30.0),
    (150.0, 104.0),
    (192.0, 104.0),
    (100.0, 228.0),
    (120.0, 146.0),
    (72.0, 146.0),
]
BOLT_SHIFT = (-5.0, -4.0)  # half the shadow, so bolt and shadow sit centred together
BOLT = [(CENTRE[0] + (x - CENTRE[0]) * BOLT_SCALE + BOLT_SHIFT[0],
         CENTRE[1] + (y - CENTRE[1]) * BOLT_SCALE + BOLT_SHIFT[1])
        for x, y in BOLT_SHAPE]


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = 0.0 if t < 0.0 else 1.0 if t > 1.0 else t
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def polygon_signed_distance(px, py, poly):
    """Negative inside, positive outside (even-odd rule)."""
    inside = False
    nearest = float("inf")
    n = len(poly)
    for i in range(n):
        ax, ay = poly[i]
        bx, by = poly[(i + 1) % n]
        nearest = min(nearest, segment_distance(px, py, ax, ay, bx, by))
        if (ay > py) != (by > py) and px < ax + (py - ay) * (bx - ax) / (by - ay):
            inside = not inside
    return -nearest if inside else nearest


def coverage(signed_distance):
    return min(1.0, max(0.0, 0.5 - signed_distance))


def over(dst, colour, alpha):
    """Source-over of an opaque colour with the given coverage onto an opaque dst."""
    k = 1.0 - alpha
    return tuple(c * alpha + d * k for c, d in zip(colour, dst))


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    disc = math.hypot(px - CENTRE[0], py - CENTRE[1]) - DISC_RADIUS
    alpha = coverage(disc)
    if alpha <= 0.0:
        return (0, 0, 0, 0)
    # Every layer is painted opaque and the disc's edge coverage becomes the
    # alpha at the end, so the rim blends with whatever lies behind it. A
    # cream ring around the cherry face keeps the emblem apart from the ink
    # frame of the pages and from a dark tab strip.
    rgb = KARTE
    rgb = over(rgb, KIRSCHE, coverage(disc + RIM))
    shadow = polygon_signed_distance(px - SHADOW[0], py - SHADOW[1], BOLT) - OUTLINE
    rgb = over(rgb, TINTE, coverage(shadow))
    bolt = polygon_signed_distance(px, py, BOLT)
    rgb = over(rgb, TINTE, coverage(bolt - OUTLINE))
    rgb = over(rgb, LIMETTE, coverage(bolt))
    return tuple(round(c) for c in rgb) + (round(alpha * 255),)


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def encode_png(rows):
    """RGBA rows -> PNG bytes, every row with the Paeth filter."""
    raw = bytearray()
    previous = bytes(SIZE * 4)
    for row in rows:
        raw.append(4)
        for i, value in enumerate(row):
            left = row[i - 4] if i >= 4 else 0
            upleft = previous[i - 4] if i >= 4 else 0
            raw.append((value - paeth(left, previous[i], upleft)) & 0xFF)
        previous = row
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).with_name("logo.png")
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            row.extend(pixel(x, y))
        rows.append(bytes(row))
    out.write_bytes(encode_png(rows))


if __name__ == "__main__":
    main()
