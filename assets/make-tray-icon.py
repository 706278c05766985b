#!/usr/bin/env python3
"""Draws the status-item icon and writes it next to this script as tray.png.

The icon is a template image: 22 x 22 pixels, 8-bit RGBA, every pixel black
(0, 0, 0) with the shape in the alpha channel alone, so that a macOS menu bar
can tint it for a light or a dark bar and a Linux panel shows it as drawn.
The shape is the logo's lightning bolt dropping into an open box.

Only the standard library is used, and the output is byte-for-byte the same
on every run: coverage comes from a fixed 16 x 16 sample grid per pixel and
the PNG is written with filter 0 and zlib level 9.

    python3 assets/make-tray-icon.py          # rewrites assets/tray.png
    python3 assets/make-tray-icon.py OUT.png  # writes elsewhere
"""
import pathlib
import struct
import sys
import zlib

SIZE = 22
SAMPLES = 16  # per axis and pixel

# Open box: walls and floor as rectangles (x0, y0, x1, y1), the rim left open
# in the middle where the bolt enters.
BOX = [
    (2.0, 9.0, 4.0, 20.0),    # left wall
    (18.0, 9.0, 20.0, 20.0),  # right wall
    (2.0, 18.0, 20.0, 20.0),  # floor
    (2.0, 9.0, 5.5, 11.0),    # rim, left part
    (16.5, 9.0, 20.0, 11.0),  # rim, right part
]

# The bolt, a closed polygon in pixel coordinates (y grows downwards).
BOLT = [(9.5, 1.0), (15.0, 1.0), (12.5, 6.5), (16.0, 6.5), (8.0, 17.0),
        (10.0, 10.5), (6.5, 10.5)]


def inside_polygon(x, y, poly):
    inside = False
    n = len(poly)
    for i in range(n):
        x1, y1 = poly[i]
        x2, y2 = poly[(i + 1) % n]
        if (y1 > y) != (y2 > y):
            cross = x1 + (y - y1) * (x2 - x1) / (y2 - y1)
            if x < cross:
                inside = not inside
    return inside


def covered(x, y):
    if inside_polygon(x, y, BOLT):
        return True
    return any(x0 <= x < x1 and y0 <= y < y1 for x0, y0, x1, y1 in BOX)


def alpha(px, py):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            if covered(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES):
                hits += 1
    return round(255 * hits / (SAMPLES * SAMPLES))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(argv):
    out = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).with_name("tray.png")
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            row += [0, 0, 0, alpha(px, py)]
        rows.append(row)
    out.write_bytes(png(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
