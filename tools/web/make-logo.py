#!/usr/bin/env python3
"""Draws the product logo (page/logo.png, 512 x 512 RGBA): an orange rounded tile holding a white
archive box with a zipper. Run again after changing the artwork: python3 make-logo.py OUT.png"""
import math
import struct
import sys
import zlib

SIZE = 512
SAMPLES = 3  # supersampling per axis for smooth edges


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


STOPS = [(0.0, (168, 70, 10)), (0.35, (226, 101, 0)), (0.7, (253, 119, 0)), (1.0, (254, 174, 0))]


def gradient(x, y):
    angle = math.radians(115 - 90)
    t = ((x / SIZE) * math.cos(angle) + (y / SIZE) * math.sin(angle)) / (math.cos(angle) + math.sin(angle))
    t = min(max(t, 0.0), 1.0)
    for (t0, c0), (t1, c1) in zip(STOPS, STOPS[1:]):
        if t <= t1:
            return lerp(c0, c1, (t - t0) / (t1 - t0))
    return STOPS[-1][1]


def shade(x, y):
    """Colour (r, g, b, a) of one sample point."""
    if not in_round_rect(x, y, 16, 16, 496, 496, 104):
        return (0, 0, 0, 0)
    white = (255, 255, 255, 255)
    # Lid and body of the box.
    if in_round_rect(x, y, 112, 128, 400, 200, 20):
        return white
    if in_round_rect(x, y, 132, 214, 380, 400, 24):
        # The zipper: alternating teeth down the middle, and its pull.
        if 240 <= x <= 272 and y <= 330:
            tooth = int((y - 214) // 18) % 2
            if (tooth == 0 and x < 256) or (tooth == 1 and x >= 256):
                return gradient(x, y) + (255,)
        if in_round_rect(x, y, 234, 322, 278, 372, 10) and not in_round_rect(x, y, 246, 336, 266, 358, 4):
            return gradient(x, y) + (255,)
        return white
    return gradient(x, y) + (255,)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "logo.png"
    rows = bytearray()
    step = 1.0 / SAMPLES
    for py in range(SIZE):
        rows.append(0)
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = shade(px + (sx + 0.5) * step, py + (sy + 0.5) * step)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha > 0:
                rows += bytes(int(round(acc[i] / acc[3])) for i in range(3)) + bytes([int(round(alpha))])
            else:
                rows += b"\0\0\0\0"

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
