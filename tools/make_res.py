#!/usr/bin/env python3
"""Draws the window's pictures: res/logo.bmp and res/kvx_downloader.png.

    python3 tools/make_res.py [output-folder]

The logo is 200 x 50 pixels, 24 bits per pixel, an uncompressed BMP; the
icon is 48 x 48 pixels, 32 bits per pixel RGBA, a PNG. Both show a small
satellite sending signal arcs; the logo adds the name. Shapes are drawn at
four times the size and averaged down, so edges come out smooth. Standard
library only, and the output is byte-for-byte the same on every run.
"""

import math
import os
import struct
import sys
import zlib

SUPERSAMPLE = 4

NAVY = (29, 53, 87)
PANEL = (42, 111, 219)
PANEL_LINE = (168, 200, 245)
BODY = (230, 234, 240)
SIGNAL = (244, 162, 97)
WHITE = (255, 255, 255)

# 5 x 7 glyphs of the letters the logo needs.
GLYPHS = {
    "k": ["#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#."],
    "v": [".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "x": [".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"],
    "d": ["....#", "....#", ".####", "#...#", "#...#", "#...#", ".####"],
    "o": [".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."],
    "w": [".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#."],
    "n": [".....", ".....", "####.", "#...#", "#...#", "#...#", "#...#"],
    "l": [".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "a": [".....", ".....", ".###.", "....#", ".####", "#...#", ".####"],
    "e": [".....", ".....", ".###.", "#...#", "#####", "#....", ".###."],
    "r": [".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."],
}


class Canvas:
    """RGBA samples at SUPERSAMPLE times the picture's size."""

    def __init__(self, width, height, background):
        self.width = width
        self.height = height
        self.sw = width * SUPERSAMPLE
        self.sh = height * SUPERSAMPLE
        self.samples = [background] * (self.sw * self.sh)

    def fill(self, colour, inside, box):
        """Paints every sample whose centre satisfies inside(x, y), where x
        and y are in picture pixels; box = (x0, y0, x1, y1) bounds the shape."""
        x0, y0, x1, y1 = box
        sx0 = max(0, int(math.floor(x0 * SUPERSAMPLE)))
        sy0 = max(0, int(math.floor(y0 * SUPERSAMPLE)))
        sx1 = min(self.sw, int(math.ceil(x1 * SUPERSAMPLE)) + 1)
        sy1 = min(self.sh, int(math.ceil(y1 * SUPERSAMPLE)) + 1)
        value = colour + (255,)
        for sy in range(sy0, sy1):
            y = (sy + 0.5) / SUPERSAMPLE
            row = sy * self.sw
            for sx in range(sx0, sx1):
                if inside((sx + 0.5) / SUPERSAMPLE, y):
                    self.samples[row + sx] = value

    def pixels(self):
        """Rows of (r, g, b, a), averaged down with premultiplied alpha."""
        n = SUPERSAMPLE * SUPERSAMPLE
        rows = []
        for y in range(self.height):
            row = []
            for x in range(self.width):
                r = g = b = a = 0
                for dy in range(SUPERSAMPLE):
                    base = (y * SUPERSAMPLE + dy) * self.sw + x * SUPERSAMPLE
                    for dx in range(SUPERSAMPLE):
                        sr, sg, sb, sa = self.samples[base + dx]
                        r += sr * sa
                        g += sg * sa
                        b += sb * sa
                        a += sa
                if a == 0:
                    row.append((0, 0, 0, 0))
                else:
                    row.append((round(r / a), round(g / a), round(b / a), round(a / n)))
            rows.append(row)
        return rows

    # ---- shapes ----

    def rect(self, colour, x, y, w, h):
        self.fill(colour, lambda px, py: x <= px < x + w and y <= py < y + h, (x, y, x + w, y + h))

    def rounded_rect(self, colour, x, y, w, h, radius):
        def inside(px, py):
            cx = min(max(px, x + radius), x + w - radius)
            cy = min(max(py, y + radius), y + h - radius)
            return (px - cx) ** 2 + (py - cy) ** 2 <= radius * radius and x <= px <= x + w and y <= py <= y + h

        self.fill(colour, inside, (x, y, x + w, y + h))

    def rotated_rect(self, colour, cx, cy, length, width, angle):
        """A rectangle centred at (cx, cy), its long side along angle."""
        ux, uy = math.cos(angle), math.sin(angle)

        def inside(px, py):
            dx, dy = px - cx, py - cy
            along = dx * ux + dy * uy
            across = -dx * uy + dy * ux
            return abs(along) <= length / 2 and abs(across) <= width / 2

        reach = math.hypot(length, width) / 2
        self.fill(colour, inside, (cx - reach, cy - reach, cx + reach, cy + reach))

    def circle(self, colour, cx, cy, radius):
        self.fill(colour, lambda px, py: (px - cx) ** 2 + (py - cy) ** 2 <= radius * radius,
                  (cx - radius, cy - radius, cx + radius, cy + radius))

    def arc(self, colour, cx, cy, radius, thickness, start, end):
        """A band of the given thickness around a circle, between two angles
        (radians, y pointing down), with round ends."""
        def inside(px, py):
            dx, dy = px - cx, py - cy
            if abs(math.hypot(dx, dy) - radius) <= thickness / 2:
                a = math.atan2(dy, dx)
                if start <= a <= end:
                    return True
            for t in (start, end):
                ex, ey = cx + radius * math.cos(t), cy + radius * math.sin(t)
                if (px - ex) ** 2 + (py - ey) ** 2 <= (thickness / 2) ** 2:
                    return True
            return False

        r = radius + thickness
        self.fill(colour, inside, (cx - r, cy - r, cx + r, cy + r))

    def text(self, colour, x, y, scale, word):
        for i, ch in enumerate(word):
            glyph = GLYPHS[ch]
            gx = x + i * 6 * scale
            for row, line in enumerate(glyph):
                for col, cell in enumerate(line):
                    if cell == "#":
                        self.rect(colour, gx + col * scale, y + row * scale, scale, scale)


def satellite(canvas, cx, cy, size, body, panel, panel_line, signal, outline):
    """A satellite with two solar wings and signal arcs towards the upper
    right; size is the wing span."""
    angle = math.radians(-35)
    ux, uy = math.cos(angle), math.sin(angle)
    wing_len = size * 0.36
    wing_w = size * 0.22
    gap = size * 0.14
    # The strut through the body, then the wings on it.
    canvas.rotated_rect(outline, cx, cy, size * 0.9, size * 0.04 + 0.6, angle)
    for side in (-1, 1):
        wx = cx + side * ux * (gap + wing_len / 2)
        wy = cy + side * uy * (gap + wing_len / 2)
        canvas.rotated_rect(outline, wx, wy, wing_len + 1.2, wing_w + 1.2, angle)
        canvas.rotated_rect(panel, wx, wy, wing_len, wing_w, angle)
        # Cell lines across each wing.
        for k in (-1, 0, 1):
            lx = wx + ux * k * wing_len / 4
            ly = wy + uy * k * wing_len / 4
            canvas.rotated_rect(panel_line, lx, ly, size * 0.025 + 0.35, wing_w, angle)
    # The body, turned square to the wings, and its dish.
    canvas.rotated_rect(outline, cx, cy, size * 0.26 + 1.2, size * 0.26 + 1.2, angle)
    canvas.rotated_rect(body, cx, cy, size * 0.26, size * 0.26, angle)
    canvas.circle(outline, cx, cy, size * 0.06)
    # Signal arcs, perpendicular to the wings.
    nx, ny = uy, -ux  # normal pointing up and to the right
    if ny > 0:
        nx, ny = -nx, -ny
    ox, oy = cx + nx * size * 0.12, cy + ny * size * 0.12
    mid = math.atan2(ny, nx)
    for r in (0.18, 0.29, 0.40):
        canvas.arc(signal, ox, oy, size * r, size * 0.05 + 0.5, mid - 0.55, mid + 0.55)


def make_logo():
    c = Canvas(200, 50, WHITE + (255,))
    satellite(c, 33, 29, 46, BODY, PANEL, PANEL_LINE, SIGNAL, NAVY)
    c.text(NAVY, 68, 4, 4, "kvx")
    c.text(PANEL, 68, 34, 2, "downloader")
    return c.pixels()


def make_icon():
    c = Canvas(48, 48, (0, 0, 0, 0))
    c.rounded_rect(NAVY, 1, 1, 46, 46, 10)
    satellite(c, 22, 26, 40, BODY, PANEL, PANEL_LINE, SIGNAL, WHITE)
    return c.pixels()


def bmp24(rows):
    height = len(rows)
    width = len(rows[0])
    stride = (width * 3 + 3) & ~3
    image = bytearray()
    for row in reversed(rows):  # bottom-up
        line = bytearray()
        for r, g, b, _ in row:
            line += bytes((b, g, r))
        line += bytes(stride - len(line))
        image += line
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(image), 2835, 2835, 0, 0)
    offset = 14 + len(info)
    header = struct.pack("<2sIHHI", b"BM", offset + len(image), 0, 0, offset)
    return header + info + bytes(image)


def png_rgba(rows):
    height = len(rows)
    width = len(rows[0])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = bytearray()
    for row in rows:
        raw.append(0)  # no filter
        for pixel in row:
            raw += bytes(pixel)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "res")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "logo.bmp"), "wb") as f:
        f.write(bmp24(make_logo()))
    with open(os.path.join(out, "kvx_downloader.png"), "wb") as f:
        f.write(png_rgba(make_icon()))


if __name__ == "__main__":
    main()
