#!/usr/bin/env python3
"""Draws the application icon and writes it as an ICO holding six PNG images (16 to 256 px).

Usage: make_icon.py [OUTPUT]   (default: ui/icon.ico beside this tool's repository root)

Only the standard library is used: the artwork is computed per pixel with 4 x 4 supersampling,
each size is encoded as an RGBA PNG with zlib, and the ICO directory is packed with struct.
The output is byte-for-byte reproducible.
"""

import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 32, 48, 64, 128, 256)
SUPERSAMPLE = 4

# Artwork in a unit square (0..1, y down).
TILE_INSET = 0.06
TILE_RADIUS = 0.22
TOP_COLOUR = (0x7C, 0x7C, 0xFF)
BOTTOM_COLOUR = (0x4A, 0x4A, 0xB0)
RING_CENTRE = (0.5, 0.5)
RING_RADIUS = 0.30
RING_HALF_WIDTH = 0.045
RING_GAP = (math.radians(-75), math.radians(-20))  # the arc left open where the arrow head sits
PLAY_TRIANGLE = ((0.42, 0.36), (0.66, 0.50), (0.42, 0.64))
ARROW_HALF_BASE = 0.10
ARROW_LENGTH = 0.15


def arrow_head():
    """Triangle at the ring's open end, pointing clockwise along the ring."""
    angle = RING_GAP[0]
    cx = RING_CENTRE[0] + RING_RADIUS * math.cos(angle)
    cy = RING_CENTRE[1] + RING_RADIUS * math.sin(angle)
    radial = (math.cos(angle), math.sin(angle))
    tangent = (-math.sin(angle), math.cos(angle))
    return ((cx + ARROW_HALF_BASE * radial[0], cy + ARROW_HALF_BASE * radial[1]),
            (cx + ARROW_LENGTH * tangent[0], cy + ARROW_LENGTH * tangent[1]),
            (cx - ARROW_HALF_BASE * radial[0], cy - ARROW_HALF_BASE * radial[1]))


ARROW_HEAD = arrow_head()


def inside_rounded_square(x, y):
    lo, hi = TILE_INSET, 1.0 - TILE_INSET
    cx = min(max(x, lo + TILE_RADIUS), hi - TILE_RADIUS)
    cy = min(max(y, lo + TILE_RADIUS), hi - TILE_RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= TILE_RADIUS ** 2 and lo <= x <= hi and lo <= y <= hi


def inside_triangle(x, y, triangle):
    (ax, ay), (bx, by), (cx, cy) = triangle

    def side(px, py, qx, qy):
        return (qx - px) * (y - py) - (qy - py) * (x - px)

    d1, d2, d3 = side(ax, ay, bx, by), side(bx, by, cx, cy), side(cx, cy, ax, ay)
    has_negative = d1 < 0 or d2 < 0 or d3 < 0
    has_positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_negative and has_positive)


def inside_ring(x, y):
    dx, dy = x - RING_CENTRE[0], y - RING_CENTRE[1]
    if abs(math.hypot(dx, dy) - RING_RADIUS) > RING_HALF_WIDTH:
        return False
    angle = math.atan2(dy, dx)
    return not (RING_GAP[0] <= angle <= RING_GAP[1])


def sample(x, y):
    """Colour and coverage of one sample point: (r, g, b, a) with a in 0..1."""
    if not inside_rounded_square(x, y):
        return (0.0, 0.0, 0.0, 0.0)
    if inside_triangle(x, y, PLAY_TRIANGLE) or inside_ring(x, y) or inside_triangle(x, y, ARROW_HEAD):
        return (255.0, 255.0, 255.0, 1.0)
    t = (y - TILE_INSET) / (1.0 - 2 * TILE_INSET)
    return tuple(top + (bottom - top) * t for top, bottom in zip(TOP_COLOUR, BOTTOM_COLOUR)) + (1.0,)


def render(size):
    """RGBA rows, top to bottom, as bytes."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    cr, cg, cb, ca = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    r, g, b, a = r + cr * ca, g + cg * ca, b + cb * ca, a + ca
            if a == 0.0:
                row += b'\0\0\0\0'
            else:  # straight (not premultiplied) alpha
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (n * n))))
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def encode_png(size, rows):
    header = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b''.join(b'\0' + row for row in rows)  # filter type 0 on every row
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', header)
            + png_chunk(b'IDAT', zlib.compress(raw, 9)) + png_chunk(b'IEND', b''))


def encode_ico(images):
    """images: list of (size, png bytes)."""
    directory = struct.pack('<HHH', 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries, payload = b'', b''
    for size, png in images:
        dimension = 0 if size >= 256 else size  # 0 means 256 in an ICO entry
        entries += struct.pack('<BBBBHHII', dimension, dimension, 0, 0, 1, 32, len(png), offset)
        payload += png
        offset += len(png)
    return directory + entries + payload


def main(argv):
    default = Path(__file__).resolve().parents[2] / 'ui' / 'icon.ico'
    output = Path(argv[1]) if len(argv) > 1 else default
    images = [(size, encode_png(size, render(size))) for size in SIZES]
    output.write_bytes(encode_ico(images))
    print(f'{output}: {len(images)} images, {output.stat().st_size} bytes')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
