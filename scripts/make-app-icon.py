#!/usr/bin/env python3
"""Draws Quillon's program icon (1024 x 1024, 8-bit RGBA) into assets/app-icon.png.

A rounded blue square with a white "Q" whose tail is an arrow leaving the ring: the program
that moves files. Edges are anti-aliased from signed distances. Run once when the artwork
changes; the PNG is committed and built into the program.
"""
import math
import struct
import sys
import zlib

SIZE = 1024


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def rounded_square(x, y, half, radius):
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(px, py, ax, ay, bx, by):
    abx, aby = bx - ax, by - ay
    t = clamp(((px - ax) * abx + (py - ay) * aby) / (abx * abx + aby * aby))
    return math.hypot(px - ax - t * abx, py - ay - t * aby)


def pixel(x, y):
    cx, cy = x + 0.5 - SIZE / 2, y + 0.5 - SIZE / 2
    square = clamp(0.5 - rounded_square(cx, cy, 472, 190))
    if square <= 0:
        return (0, 0, 0, 0)
    t = (y + 0.5) / SIZE
    base = (int(52 + (29 - 52) * t), int(120 + (78 - 120) * t), int(246 + (216 - 246) * t))
    # The ring of the Q.
    rx, ry = cx + 10, cy + 10
    ring = abs(math.hypot(rx, ry) - 225) - 58
    # The tail: a stroke out of the ring and an arrow head at its end.
    tail = segment(cx, cy, 160, 160, 300, 300) - 52
    head = min(segment(cx, cy, 320, 320, 170, 320), segment(cx, cy, 320, 320, 320, 170)) - 52
    glyph = clamp(0.5 - min(ring, tail, head))
    r = base[0] + (255 - base[0]) * glyph
    g = base[1] + (255 - base[1]) * glyph
    b = base[2] + (255 - base[2]) * glyph
    return (int(r + 0.5), int(g + 0.5), int(b + 0.5), int(255 * square + 0.5))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(path):
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "assets/app-icon.png")
