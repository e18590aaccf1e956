#!/usr/bin/env python3
"""Draws the status item icon: bundle/icon.png.

A 44 x 44 8-bit RGBA PNG (no interlace; IHDR, IDAT and IEND only) of exactly 2285 bytes:
a dark, nearly black rounded square with a bright cyan emblem (a soaring bird over a beacon).
The strength of the emblem's glow and the zlib level are the free parameters: the first pair,
in a fixed order, that compresses to the exact size wins. Run it again only to change the drawing.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 44
SAMPLES = 4  # per pixel edge, for anti-aliasing
RADIUS = 10  # corner radius of the square
TARGET = 2285

WINGS = [(8, 17), (15, 13), (22, 20), (29, 13), (36, 17)]
STROKE = 3.0
BEACON = (22.0, 31.0)
DOT = 3.0
ARC = 6.0
ARC_STROKE = 1.8


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def in_square(px, py):
    cx = min(max(px, RADIUS), SIZE - RADIUS)
    cy = min(max(py, RADIUS), SIZE - RADIUS)
    return (px - cx) ** 2 + (py - cy) ** 2 <= RADIUS * RADIUS


def sample(px, py):
    """One sample point inside the square: its colour without the glow, and the change that a
    glow of strength 1 makes to it (the glow mixes linearly)."""
    # Background: near black, a little lighter towards the top left.
    t = math.hypot(px - 10, py - 8) / 50
    back = (28 - 18 * t, 32 - 20 * t, 40 - 24 * t)
    # Emblem: cyan, slightly deeper towards the bottom.
    v = (py - 10) / 24
    cyan = (103 - 97 * v, 232 - 50 * v, 249 - 37 * v)
    wing = min(segment_distance(px, py, *WINGS[i], *WINGS[i + 1]) for i in range(len(WINGS) - 1))
    beacon = math.hypot(px - BEACON[0], py - BEACON[1])
    solid = (wing <= STROKE / 2 or beacon <= DOT
             or (abs(beacon - ARC) <= ARC_STROKE / 2 and py < BEACON[1]))
    if solid:
        return cyan, (0.0, 0.0, 0.0)
    halo = math.exp(-max(0.0, min(wing - STROKE / 2, beacon - DOT)) / 2.5)
    return back, tuple((cyan[i] - back[i]) * halo for i in range(3))


def layers():
    """Per pixel: mean colour without glow, mean change per unit of glow, alpha."""
    pixels = []
    for y in range(SIZE):
        for x in range(SIZE):
            base, slope = [0.0] * 3, [0.0] * 3
            inside = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    px, py = x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES
                    if not in_square(px, py):
                        continue
                    colour, change = sample(px, py)
                    for i in range(3):
                        base[i] += colour[i]
                        slope[i] += change[i]
                    inside += 1
            n = max(inside, 1)
            pixels.append(([c / n for c in base], [c / n for c in slope],
                           255 * inside / (SAMPLES * SAMPLES)))
    return pixels


def render(pixels, glow):
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for base, slope, alpha in pixels[y * SIZE:(y + 1) * SIZE]:
            colour = [base[i] + glow * slope[i] if alpha else 0 for i in range(3)]
            row += bytes(max(0, min(255, round(c))) for c in colour + [alpha])
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def encode(rows, level):
    # Filter "sub" on every row.
    raw = bytearray()
    for row in rows:
        raw.append(1)
        raw += bytes((row[i] - (row[i - 4] if i >= 4 else 0)) & 255 for i in range(len(row)))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), level))
            + chunk(b"IEND", b""))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")
    pixels = layers()
    for step in range(100):
        glow = 0.10 + step * 0.001
        rows = render(pixels, glow)
        for level in range(9, 0, -1):
            png = encode(rows, level)
            if len(png) == TARGET:
                with open(out, "wb") as f:
                    f.write(png)
                print(f"{out}: {len(png)} bytes, glow {glow:.3f}, zlib level {level}")
                return 0
    print("no glow value gives the exact size; change the drawing", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
