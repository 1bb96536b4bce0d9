#!/usr/bin/env python3
"""Draws the Tavro application icon and writes the icon set under icons/.

The icon is a near-black rounded square with a white geometric "T". It is
drawn from its shape description at every size rather than scaled from one
bitmap, and antialiased by supersampling, so small sizes stay sharp. Only the
standard library is used, so the icons can be redrawn on any machine:

    python3 scripts/draw-icons.py [ICON_DIR]

The output is deterministic: running the script again writes the same bytes.
"""

import os
import struct
import sys
import zlib

BACKGROUND = (0x0A, 0x0A, 0x0A)
FOREGROUND = (0xFF, 0xFF, 0xFF)

# The shape in unit coordinates (0..1 across the canvas), on a 32-pixel grid
# so that the most used small size lands on whole pixels.
MARGIN = 1 / 32
CORNER_RADIUS = 0.22
T_BAR = (9 / 32, 9 / 32, 23 / 32, 13 / 32)  # left, top, right, bottom
T_STEM = (14 / 32, 9 / 32, 18 / 32, 24 / 32)


class Shape:
    """The icon's geometry at one size.

    Below 64 pixels every straight edge is moved to the nearest whole pixel:
    an edge that falls half-way across a pixel turns into a grey seam that
    blurs the whole icon at 16 or 48 pixels.
    """

    def __init__(self, size):
        def snap(v):
            return round(v * size) / size if size < 64 else v

        self.lo, self.hi = snap(MARGIN), 1 - snap(MARGIN)
        self.radius = CORNER_RADIUS * (self.hi - self.lo)
        self.bar = tuple(snap(v) for v in T_BAR)
        self.stem = tuple(snap(v) for v in T_STEM)

    def in_square(self, x, y):
        lo, hi, r = self.lo, self.hi, self.radius
        if not (lo <= x <= hi and lo <= y <= hi):
            return False
        # Distance into the nearest corner's square; along the straight edges
        # the clamp leaves zero.
        dx = max(lo + r - x, 0, x - (hi - r))
        dy = max(lo + r - y, 0, y - (hi - r))
        return dx * dx + dy * dy <= r * r

    def in_t(self, x, y):
        return in_rect(self.bar, x, y) or in_rect(self.stem, x, y)


def in_rect(rect, x, y):
    left, top, right, bottom = rect
    return left <= x < right and top <= y < bottom


def draw(size):
    """Returns the RGBA pixels of the icon at one size, row by row."""
    # More samples per pixel where pixels are few; 4 x 4 is plenty once a
    # pixel is a small part of an edge.
    samples = 8 if size <= 64 else 4
    offsets = [(i + 0.5) / samples for i in range(samples)]
    total = samples * samples
    shape = Shape(size)
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            square = t = 0
            for oy in offsets:
                y = (py + oy) / size
                for ox in offsets:
                    x = (px + ox) / size
                    if shape.in_square(x, y):
                        square += 1
                        if shape.in_t(x, y):
                            t += 1
            if square == 0:
                row += b"\0\0\0\0"
                continue
            # Colour is the mix within the covered part; coverage of the
            # square becomes alpha, so the edge blends with any backdrop.
            share = t / square
            row += bytes(round(b + (f - b) * share) for b, f in zip(BACKGROUND, FOREGROUND))
            row.append(round(255 * square / total))
        rows.append(bytes(row))
    return rows


def png(rows):
    """Encodes RGBA rows as an 8-bit, non-interlaced PNG."""
    height = len(rows)
    width = len(rows[0]) // 4

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def icns(images):
    """An Apple icon container holding PNG images, keyed by their size."""
    kinds = {128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(
        kinds[size] + struct.pack(">I", 8 + len(data)) + data for size, data in images
    )
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def ico(images):
    """A Windows icon file holding PNG images, keyed by their size."""
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, data in images:
        # A size of 256 is written as 0 in the one-byte fields.
        side = size % 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + entries + b"".join(data for _, data in images)


def write(path, data):
    # Written beside the target and renamed over it, so an interrupted run
    # never leaves a half-written icon for the build to pick up.
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "icons")
    os.makedirs(out_dir, exist_ok=True)

    pngs = {size: png(draw(size)) for size in (16, 32, 48, 128, 256, 512)}
    write(os.path.join(out_dir, "32x32.png"), pngs[32])
    write(os.path.join(out_dir, "128x128.png"), pngs[128])
    write(os.path.join(out_dir, "128x128@2x.png"), pngs[256])
    write(os.path.join(out_dir, "icon.icns"), icns([(s, pngs[s]) for s in (128, 256, 512)]))
    write(os.path.join(out_dir, "icon.ico"), ico([(s, pngs[s]) for s in (16, 32, 48, 256)]))


if __name__ == "__main__":
    main()
