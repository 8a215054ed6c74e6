#!/usr/bin/env python3
"""Draws SNDIAG's logo (bitmap 110) and icon (112) as 8-bit BMP files.

Deterministic: the same script always writes the same bytes. Run it from any
directory; it writes logo110.bmp and icon112.bmp beside itself, and the icon
again as dist/sndiag.png for the desktop entry of an installed system. Needs
only the Python standard library.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Index 0 is the darkest ink, 255 white; the ramp between them gives the
# ridges soft edges.
INK = (18, 42, 96)
PALETTE = [tuple(round(INK[c] + (255 - INK[c]) * i / 255) for c in range(3)) for i in range(256)]

# 5 x 7 capitals, one string of five 0/1 columns per row.
GLYPHS = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    " ": ["00000"] * 7,
}


def blank(width, height, value=255):
    return [[value] * width for _ in range(height)]


def draw_text(image, text, left, top, scale, value=0):
    x = left
    for ch in text:
        for row, bits in enumerate(GLYPHS[ch]):
            for col, bit in enumerate(bits):
                if bit == "1":
                    for dy in range(scale):
                        for dx in range(scale):
                            image[top + row * scale + dy][x + col * scale + dx] = value
        x += 6 * scale


def text_width(text, scale):
    return (6 * len(text) - 1) * scale


def fingerprint(image, cx, cy, rx, ry, period, background, ridge):
    """Whorl ridges on warped concentric ellipses, faded out at the rim."""
    for y in range(len(image)):
        for x in range(len(image[0])):
            dx = (x + 0.5 - cx) / rx
            dy = (y + 0.5 - cy) / ry
            rim = math.hypot(dx, dy)
            if rim >= 1.0:
                continue
            angle = math.atan2(dy, dx)
            radius = math.hypot(x + 0.5 - cx, (y + 0.5 - cy) * rx / ry)
            # One ridge per turn keeps the spiral free of a seam at angle pi.
            warped = (radius + 0.18 * period * math.sin(2 * angle + radius / 9)
                      + period * angle / (2 * math.pi))
            wave = 0.5 + 0.5 * math.cos(2 * math.pi * warped / period)
            fade = min(1.0, (1.0 - rim) * 6.0)
            strength = wave ** 1.5 * fade
            image[y][x] = round(background + (ridge - background) * strength)


def write_bmp(path, image):
    height = len(image)
    width = len(image[0])
    stride = (width + 3) // 4 * 4
    pixels = bytearray()
    for row in reversed(image):  # BMP rows run bottom to top
        pixels += bytes(row) + bytes(stride - width)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
    with open(path, "wb") as out:
        out.write(header + info + palette + pixels)


# The logo area of the main dialog (control 1018, 109 x 25 dialog units)
# shows the bitmap stretched over a client area of 161 x 38 pixels at
# 96 dpi: far flatter than the bitmap's 220 x 90. The logo is drawn at that
# client size, where its 5 x 7 letters read pixel for pixel, and widened to
# the bitmap by repeating pixels, so that the stretch gives it back whole.
LOGO_SIZE = (220, 90)
LOGO_SHOWN = (161, 38)


def logo_as_shown():
    width, height = LOGO_SHOWN
    image = blank(width, height)
    fingerprint(image, 18, 19, 15, 17.5, 4.0, 255, 0)
    left, room = 37, width - 37
    title = "SNDIAG"
    draw_text(image, title, left + (room - text_width(title, 2)) // 2, 2, 2)
    for x in range(left + 2, width - 2):  # rule between the name and the lines below it
        image[18][x] = 0
    for top, line in ((21, "FINGERPRINT SENSOR"), (30, "SERVICE")):
        draw_text(image, line, left + (room - text_width(line, 1)) // 2, top, 1)
    return image


def logo():
    shown = logo_as_shown()
    width, height = LOGO_SIZE
    shown_width, shown_height = LOGO_SHOWN
    return [[shown[(y * 2 + 1) * shown_height // (2 * height)][(x * 2 + 1) * shown_width // (2 * width)]
             for x in range(width)] for y in range(height)]


def write_png(path, image, opaque):
    """8-bit RGBA; pixels where opaque(x, y) is false are transparent."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    height = len(image)
    width = len(image[0])
    raw = bytearray()
    for y, row in enumerate(image):
        raw.append(0)  # filter: none
        for x, value in enumerate(row):
            raw += bytes(PALETTE[value]) + bytes([255 if opaque(x, y) else 0])
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                  + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def inside_icon_tile(x, y):
    """The dark tile of the icon has rounded corners."""
    cx = min(max(x, 4), 27)
    cy = min(max(y, 4), 27)
    return math.hypot(x + 0.5 - (cx + 0.5), y + 0.5 - (cy + 0.5)) <= 4.0


def icon():
    image = blank(32, 32, 0)
    for y in range(32):
        for x in range(32):
            if not inside_icon_tile(x, y):
                image[y][x] = 255
    fingerprint(image, 16, 16, 12.5, 14.5, 3.6, 0, 255)
    return image


if __name__ == "__main__":
    write_bmp(os.path.join(HERE, "logo110.bmp"), logo())
    write_bmp(os.path.join(HERE, "icon112.bmp"), icon())
    write_png(os.path.join(HERE, "..", "..", "dist", "sndiag.png"), icon(), inside_icon_tile)
