#!/usr/bin/env python3
"""Draws the pictures of the Config folder: Logo.png, ON.png, OFF.png and
logo.ico, and the desktop icon in the sizes of the hicolor theme. Python 3
standard library only; the output is committed, so the build never runs
this. Run from anywhere:

    python3 packaging/art/make_pictures.py [output folder, default Config/]
    python3 packaging/art/make_pictures.py --icons [folder, default packaging/linux/icons]

The second form writes <folder>/<N>x<N>/apps/<ICON_NAME>.png for each size of
HICOLOR_SIZES; the emblem is the one of logo.ico, drawn afresh per size.

Shapes are drawn on a 4x supersampled canvas in premultiplied RGBA and
averaged down, which gives anti-aliased edges without any image library.
"""

import math
import os
import struct
import sys
import zlib

SS = 4  # samples per pixel along each axis


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.sw, self.sh = width * SS, height * SS
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(self.sw * self.sh)]

    def fill(self, inside, colour, bbox=None):
        """Source-over of `colour` (r, g, b, a in 0..1, or a function of the
        pixel position) wherever inside(x, y) holds; x, y in pixel units."""
        x0, y0, x1, y1 = bbox if bbox else (0, 0, self.width, self.height)
        sx0, sy0 = max(0, int(math.floor(x0 * SS))), max(0, int(math.floor(y0 * SS)))
        sx1, sy1 = min(self.sw, int(math.ceil(x1 * SS))), min(self.sh, int(math.ceil(y1 * SS)))
        for sy in range(sy0, sy1):
            y = (sy + 0.5) / SS
            row = sy * self.sw
            for sx in range(sx0, sx1):
                x = (sx + 0.5) / SS
                if not inside(x, y):
                    continue
                r, g, b, a = colour(x, y) if callable(colour) else colour
                d = self.px[row + sx]
                k = 1.0 - a
                d[0] = r * a + d[0] * k
                d[1] = g * a + d[1] * k
                d[2] = b * a + d[2] * k
                d[3] = a + d[3] * k

    def pixel_rect(self, x, y, colour, w=1, h=1):
        self.fill(lambda px, py: True, colour, (x, y, x + w, y + h))

    def rgba(self):
        """Straight-alpha 8-bit RGBA rows."""
        out = []
        n = SS * SS
        for y in range(self.height):
            row = bytearray()
            for x in range(self.width):
                acc = [0.0, 0.0, 0.0, 0.0]
                for sy in range(y * SS, y * SS + SS):
                    base = sy * self.sw + x * SS
                    for sx in range(base, base + SS):
                        p = self.px[sx]
                        acc[0] += p[0]; acc[1] += p[1]; acc[2] += p[2]; acc[3] += p[3]
                a = acc[3] / n
                if a <= 0.0:
                    row += bytes(4)
                    continue
                row += bytes(min(255, int(round(acc[i] / n / a * 255))) for i in range(3))
                row.append(min(255, int(round(a * 255))))
            out.append(bytes(row))
        return out


def hex_colour(text, alpha=1.0):
    text = text.lstrip('#')
    return (int(text[0:2], 16) / 255, int(text[2:4], 16) / 255, int(text[4:6], 16) / 255, alpha)


def vertical_gradient(top, bottom, y0, y1):
    def colour(x, y):
        t = min(1.0, max(0.0, (y - y0) / (y1 - y0)))
        return tuple(top[i] + (bottom[i] - top[i]) * t for i in range(4))
    return colour


# --- shapes: inside-tests in pixel coordinates --------------------------------

def seg_dist(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    ll = dx * dx + dy * dy
    t = 0.0 if ll == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / ll))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x0 <= x <= x1 and y0 <= y <= y1) and math.hypot(x - cx, y - cy) <= r
    return inside


def rounded_frame(x0, y0, x1, y1, r, width):
    outer = rounded_rect(x0, y0, x1, y1, r)
    inner = rounded_rect(x0 + width, y0 + width, x1 - width, y1 - width, max(0.0, r - width))
    return lambda x, y: outer(x, y) and not inner(x, y)


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def polyline(points, width, closed=False):
    segs = list(zip(points, points[1:] + (points[:1] if closed else [])))
    half = width / 2

    def inside(x, y):
        return any(seg_dist(x, y, a[0], a[1], b[0], b[1]) <= half for a, b in segs)
    return inside


def stadium_ring(ax, ay, bx, by, r, width):
    """Outline of a capsule around segment a-b: one link of a chain."""
    return lambda x, y: abs(seg_dist(x, y, ax, ay, bx, by) - r) <= width / 2


def polygon(points):
    def inside(x, y):
        hit = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                hit = not hit
            j = i
        return hit
    return inside


def union(*tests):
    return lambda x, y: any(t(x, y) for t in tests)


# --- lettering ----------------------------------------------------------------

# 5x7 pixel glyphs for the small link-state badges, where crisp pixels read
# better than anti-aliased strokes.
PIXEL_GLYPHS = {
    'O': [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    'N': ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    'F': ["#####", "#....", "#....", "####.", "#....", "#....", "#...."],
}


def draw_pixel_text(canvas, text, x, y, colour, bold=True):
    for ch in text:
        glyph = PIXEL_GLYPHS[ch]
        for gy, line in enumerate(glyph):
            for gx, cell in enumerate(line):
                if cell == '#':
                    canvas.pixel_rect(x + gx, y + gy, colour, 2 if bold else 1, 1)
        x += len(glyph[0]) + (2 if bold else 1)


def _ellipse(cx, cy, rx, ry, steps=28):
    return [(cx + rx * math.sin(2 * math.pi * i / steps), cy - ry * math.cos(2 * math.pi * i / steps))
            for i in range(steps)]


_BOWL = [(0, 0), (2.6, 0), (3.5, 0.5), (4, 1.5), (3.5, 2.5), (2.6, 3), (0, 3)]

# Stroke glyphs on a grid 4 wide (I: 0) and 6 high: lists of polylines.
STROKE_GLYPHS = {
    'V': (4, [[(0, 0), (2, 6), (4, 0)]]),
    'A': (4, [[(0, 6), (2, 0), (4, 6)], [(0.75, 4), (3.25, 4)]]),
    'R': (4, [[(0, 6)] + _BOWL, [(2.2, 3), (4, 6)]]),
    'L': (3.4, [[(0, 0), (0, 6), (3.4, 6)]]),
    'O': (4.4, [_ellipse(2.2, 3, 2.2, 3) + [_ellipse(2.2, 3, 2.2, 3)[0]]]),
    'I': (0, [[(0, 0), (0, 6)]]),
    'P': (4, [[(0, 6)] + _BOWL]),
}


def text_width(text, scale, gap):
    return sum(STROKE_GLYPHS[c][0] * scale for c in text) + gap * (len(text) - 1)


def draw_stroke_text(canvas, text, x, y, scale, width, gap, colour):
    for ch in text:
        w, lines = STROKE_GLYPHS[ch]
        for line in lines:
            pts = [(x + px * scale, y + py * scale) for px, py in line]
            xs = [p[0] for p in pts]
            ys = [p[1] for p in pts]
            bbox = (min(xs) - width, min(ys) - width, max(xs) + width, max(ys) + width)
            canvas.fill(polyline(pts, width), colour, bbox)
        x += w * scale + gap


# --- the pictures -------------------------------------------------------------

BLUE_TOP = hex_colour('#3D8BEF')
BLUE_BOTTOM = hex_colour('#1C4E9A')
WHITE = hex_colour('#FFFFFF')
INK = hex_colour('#1E3A5F')
SLATE = hex_colour('#5B7190')


def draw_emblem(canvas, x0, y0, size):
    """A rounded blue tile holding a chip marked with an upward arrow: new
    firmware for the device. Scales from 16 px icons to the logo."""
    s = size / 48.0
    x1, y1 = x0 + size, y0 + size
    canvas.fill(rounded_rect(x0, y0, x1, y1, 10 * s),
                vertical_gradient(BLUE_TOP, BLUE_BOTTOM, y0, y1), (x0, y0, x1, y1))
    # chip body with its pins; small icons drop the pins for a bigger chip
    margin = 12 * s if size >= 24 else 3
    cx0, cy0, cx1, cy1 = x0 + margin, y0 + margin, x1 - margin, y1 - margin
    cs = cx1 - cx0
    canvas.fill(rounded_rect(cx0, cy0, cx1, cy1, 3 * s), WHITE, (cx0, cy0, cx1, cy1))
    if size >= 24:
        pin = 2.2 * s
        for i in range(3):
            t = (i + 1) / 4
            py = cy0 + cs * t
            px = cx0 + cs * t
            canvas.fill(polyline([(cx0 - 5 * s, py), (cx0, py)], pin), WHITE)
            canvas.fill(polyline([(cx1, py), (cx1 + 5 * s, py)], pin), WHITE)
            canvas.fill(polyline([(px, cy0 - 5 * s), (px, cy0)], pin), WHITE)
            canvas.fill(polyline([(px, cy1), (px, cy1 + 5 * s)], pin), WHITE)
    # the arrow, cut into the chip in the tile's colour
    mid = (x0 + x1) / 2
    arrow = BLUE_BOTTOM
    shaft = polyline([(mid, cy1 - 0.2 * cs), (mid, cy0 + 0.45 * cs)], 0.18 * cs)
    head = polygon([(mid - 0.31 * cs, cy0 + 0.5 * cs), (mid + 0.31 * cs, cy0 + 0.5 * cs), (mid, cy0 + 0.14 * cs)])
    canvas.fill(union(shaft, head), arrow, (cx0, cy0, cx1, cy1))


def make_logo():
    c = Canvas(103, 184)
    draw_emblem(c, 10, 6, 83)
    scale, gap = 3.3, 4.0
    w = text_width("VARLO", scale, gap)
    draw_stroke_text(c, "VARLO", (103 - w) / 2, 106, scale, 3.2, gap, INK)
    scale, gap = 2.2, 5.0
    w = text_width("IAP", scale, gap)
    draw_stroke_text(c, "IAP", (103 - w) / 2, 138, scale, 2.4, gap, SLATE)
    # the four units sharing one link: panel, master, roll, yaw
    y = 168
    c.fill(polyline([(18, y), (85, y)], 1.6), SLATE)
    for i in range(4):
        x = 18 + i * (85 - 18) / 3
        c.fill(circle(x, y, 4.2), WHITE)
        c.fill(circle(x, y, 4.2), BLUE_BOTTOM if i == 0 else BLUE_TOP)
        c.fill(circle(x, y, 1.8), WHITE)
    return c


def make_link_badge(on):
    c = Canvas(52, 14)
    if on:
        c.fill(rounded_rect(0, 0, 52, 14, 7), vertical_gradient(hex_colour('#3CC46A'), hex_colour('#20944A'), 0, 14))
        fg = WHITE
        # two chain links hooked into each other
        c.fill(stadium_ring(5.2, 7, 8.6, 7, 2.7, 1.5), fg, (1, 3, 13, 11))
        c.fill(stadium_ring(11.4, 7, 14.8, 7, 2.7, 1.5), fg, (7, 3, 19, 11))
        draw_pixel_text(c, "ON", 25, 3.5, fg)
    else:
        c.fill(rounded_rect(0, 0, 52, 14, 7), hex_colour('#9AA3AD'))
        c.fill(rounded_rect(1, 1, 51, 13, 6), vertical_gradient(hex_colour('#EEF0F2'), hex_colour('#D5DADF'), 1, 13))
        fg = hex_colour('#5F6A75')
        # the same links pulled apart, the break marked between them
        c.fill(stadium_ring(4.6, 7, 6.2, 7, 2.3, 1.4), fg, (1, 3, 11, 11))
        c.fill(stadium_ring(14.8, 7, 16.4, 7, 2.3, 1.4), fg, (10, 3, 21, 11))
        c.fill(polyline([(10.5, 2.6), (10.5, 4.6)], 1.0), fg)
        c.fill(polyline([(10.5, 9.4), (10.5, 11.4)], 1.0), fg)
        draw_pixel_text(c, "OFF", 23, 3.5, fg)
    return c


def make_icon(size):
    c = Canvas(size, size)
    draw_emblem(c, 0, 0, size)
    return c


# --- file formats -------------------------------------------------------------

def png_bytes(rows, width, height):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(images):
    """32-bit DIB entries (BGRA, bottom-up, with an AND mask), readable by
    every icon loader, not only those that take PNG entries."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for size, rows in images:
        xor = b"".join(bytes(v for i in range(0, len(r), 4) for v in (r[i + 2], r[i + 1], r[i], r[i + 3]))
                       for r in reversed(rows))
        mask_stride = ((size + 31) // 32) * 4
        mask = bytearray()
        for r in reversed(rows):
            line = bytearray(mask_stride)
            for x in range(size):
                if r[x * 4 + 3] == 0:
                    line[x // 8] |= 0x80 >> (x % 8)
            mask += line
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
        blob = header + xor + bytes(mask)
        entries.append(struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


# The desktop icon's name: the application's reverse-DNS id, as the desktop
# file and the AppStream metadata name it.
ICON_NAME = "io.github.varlo.Varlo_IAP"
HICOLOR_SIZES = (16, 32, 48, 64, 128, 256)


def write_hicolor_icons(root):
    for size in HICOLOR_SIZES:
        folder = os.path.join(root, "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        data = png_bytes(make_icon(size).rgba(), size, size)
        with open(os.path.join(folder, ICON_NAME + ".png"), "wb") as f:
            f.write(data)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--icons":
        here = os.path.dirname(__file__)
        write_hicolor_icons(sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "linux", "icons"))
        return
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "Config")
    pictures = {"Logo.png": make_logo(), "ON.png": make_link_badge(True), "OFF.png": make_link_badge(False)}
    for name, canvas in pictures.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(png_bytes(canvas.rgba(), canvas.width, canvas.height))
    icons = [(size, make_icon(size).rgba()) for size in (16, 32, 48)]
    with open(os.path.join(out, "logo.ico"), "wb") as f:
        f.write(ico_bytes(icons))
    for size, rows in icons:  # previews of the icon sizes, not shipped
        if len(sys.argv) > 2:
            with open(os.path.join(sys.argv[2], "icon%d.png" % size), "wb") as f:
                f.write(png_bytes(rows, size, size))


if __name__ == "__main__":
    main()
