#!/usr/bin/env python3
"""Draws the program's pictures: res/logo.bmp, the icon as PNGs
(res/kvx_downloader.png at 48 px, res/kvx_downloader-64.png,
res/kvx_downloader-128.png) and res/kvx_downloader.svg.

    python3 tools/make_res.py [output-folder]

The logo is 200 x 50 pixels, 24 bits per pixel, an uncompressed BMP; the
icons are 32 bits per pixel RGBA PNGs. All show a small satellite sending
signal arcs; the logo adds the name. Shapes are drawn at four times the size
and averaged down, so edges come out smooth. The SVG is the same drawing,
made by the same calls on a canvas that writes shapes instead of pixels, so
the scalable icon and the PNGs cannot drift apart. Standard library only,
and the output is byte-for-byte the same on every run.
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


class SvgCanvas:
    """The shape calls of Canvas, written as SVG elements."""

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.elements = []

    @staticmethod
    def num(value):
        text = f"{value:.3f}".rstrip("0").rstrip(".")
        return "0" if text == "-0" else text

    @staticmethod
    def colour(rgb):
        return "#%02x%02x%02x" % rgb

    def rect(self, colour, x, y, w, h):
        n = self.num
        self.elements.append(f'<rect x="{n(x)}" y="{n(y)}" width="{n(w)}" height="{n(h)}" '
                             f'fill="{self.colour(colour)}"/>')

    def rounded_rect(self, colour, x, y, w, h, radius):
        n = self.num
        self.elements.append(f'<rect x="{n(x)}" y="{n(y)}" width="{n(w)}" height="{n(h)}" rx="{n(radius)}" '
                             f'fill="{self.colour(colour)}"/>')

    def rotated_rect(self, colour, cx, cy, length, width, angle):
        n = self.num
        self.elements.append(f'<rect x="{n(cx - length / 2)}" y="{n(cy - width / 2)}" width="{n(length)}" '
                             f'height="{n(width)}" transform="rotate({n(math.degrees(angle))} {n(cx)} {n(cy)})" '
                             f'fill="{self.colour(colour)}"/>')

    def circle(self, colour, cx, cy, radius):
        n = self.num
        self.elements.append(f'<circle cx="{n(cx)}" cy="{n(cy)}" r="{n(radius)}" fill="{self.colour(colour)}"/>')

    def arc(self, colour, cx, cy, radius, thickness, start, end):
        n = self.num
        x0, y0 = cx + radius * math.cos(start), cy + radius * math.sin(start)
        x1, y1 = cx + radius * math.cos(end), cy + radius * math.sin(end)
        # Angles grow clockwise on a screen (y down): SVG's sweep flag 1.
        large = 1 if end - start > math.pi else 0
        self.elements.append(f'<path d="M {n(x0)} {n(y0)} A {n(radius)} {n(radius)} 0 {large} 1 {n(x1)} {n(y1)}" '
                             f'fill="none" stroke="{self.colour(colour)}" stroke-width="{n(thickness)}" '
                             'stroke-linecap="round"/>')

    def document(self):
        body = "\n".join("  " + e for e in self.elements)
        return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{self.width}" height="{self.height}" '
                f'viewBox="0 0 {self.width} {self.height}">\n{body}\n</svg>\n')


def satellite(canvas, cx, cy, size, body, panel, panel_line, signal, outline, px=1.0):
    """A satellite with two solar wings and signal arcs towards the upper
    right; size is the wing span, px the size of a pixel of the 48 px icon
    (outlines keep their weight when the icon is drawn larger)."""
    angle = math.radians(-35)
    ux, uy = math.cos(angle), math.sin(angle)
    wing_len = size * 0.36
    wing_w = size * 0.22
    gap = size * 0.14
    # The strut through the body, then the wings on it.
    canvas.rotated_rect(outline, cx, cy, size * 0.9, size * 0.04 + 0.6 * px, angle)
    for side in (-1, 1):
        wx = cx + side * ux * (gap + wing_len / 2)
        wy = cy + side * uy * (gap + wing_len / 2)
        canvas.rotated_rect(outline, wx, wy, wing_len + 1.2 * px, wing_w + 1.2 * px, angle)
        canvas.rotated_rect(panel, wx, wy, wing_len, wing_w, angle)
        # Cell lines across each wing.
        for k in (-1, 0, 1):
            lx = wx + ux * k * wing_len / 4
            ly = wy + uy * k * wing_len / 4
            canvas.rotated_rect(panel_line, lx, ly, size * 0.025 + 0.35 * px, wing_w, angle)
    # The body, turned square to the wings, and its dish.
    canvas.rotated_rect(outline, cx, cy, size * 0.26 + 1.2 * px, size * 0.26 + 1.2 * px, angle)
    canvas.rotated_rect(body, cx, cy, size * 0.26, size * 0.26, angle)
    canvas.circle(outline, cx, cy, size * 0.06)
    # Signal arcs, perpendicular to the wings.
    nx, ny = uy, -ux  # normal pointing up and to the right
    if ny > 0:
        nx, ny = -nx, -ny
    ox, oy = cx + nx * size * 0.12, cy + ny * size * 0.12
    mid = math.atan2(ny, nx)
    for r in (0.18, 0.29, 0.40):
        canvas.arc(signal, ox, oy, size * r, size * 0.05 + 0.5 * px, mid - 0.55, mid + 0.55)


def make_logo():
    c = Canvas(200, 50, WHITE + (255,))
    satellite(c, 33, 29, 46, BODY, PANEL, PANEL_LINE, SIGNAL, NAVY)
    c.text(NAVY, 68, 4, 4, "kvx")
    c.text(PANEL, 68, 34, 2, "downloader")
    return c.pixels()


def draw_icon(canvas, px):
    """The icon on a canvas whose side is 48 * px."""
    canvas.rounded_rect(NAVY, 1 * px, 1 * px, 46 * px, 46 * px, 10 * px)
    satellite(canvas, 22 * px, 26 * px, 40 * px, BODY, PANEL, PANEL_LINE, SIGNAL, WHITE, px)


def make_icon(size):
    c = Canvas(size, size, (0, 0, 0, 0))
    draw_icon(c, size / 48)
    return c.pixels()


def make_icon_svg():
    c = SvgCanvas(48, 48)
    draw_icon(c, 1.0)
    return c.document()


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
    for size, name in ((48, "kvx_downloader.png"), (64, "kvx_downloader-64.png"), (128, "kvx_downloader-128.png")):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png_rgba(make_icon(size)))
    with open(os.path.join(out, "kvx_downloader.svg"), "w", encoding="ascii", newline="\n") as f:
        f.write(make_icon_svg())


if __name__ == "__main__":
    main()
