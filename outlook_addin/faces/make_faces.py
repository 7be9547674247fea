#!/usr/bin/env python3
"""Draws the add-in's button faces (16x16 RGBA PNG) and its shortcut icon.

OSTRELLA.png   "Add to Blocked": a red shield with a white bar
SAFELIST.png   "Add to SafeList": a white check mark on a green disc
CONFIGURE.png  "Outlook Configuration": a grey cog
REPORTS.png    the statistics button: a small bar chart
ostrella.ico   the Spam folder's shortcut on the folder bar: a red disc
               with a white envelope, 16x16 and 32x32, 32-bit BMP images
               (the form every icon reader knows)

Run it from this folder to redraw them; the build embeds the PNG files and
installs the icon next to the add-in library. Only the standard library is
used, so no image tool is needed."""
import math
import struct
import zlib

CLEAR = (0, 0, 0, 0)


def png(pixels):
    size = len(pixels)
    raw = b"".join(b"\x00" + bytes(sum((list(p) for p in row), [])) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def draw(shade, size=16):
    # Each shade draws on a 16x16 canvas; larger images sample it finer.
    scale = 16.0 / size
    return [[shade((x + 0.5) * scale, (y + 0.5) * scale) for x in range(size)] for y in range(size)]


def near(x, y, ax, ay, bx, by, width):
    t = max(0, min(1, ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)))
    return math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay))) < width


def blocked(x, y):
    # A shield: straight top, sides curving to a point at the bottom.
    if y < 1.5 or y > 15:
        return CLEAR
    half = 6.5 if y < 8 else 6.5 * math.sqrt(max(0.0, (15 - y) / 7.0))
    if abs(x - 8) > half:
        return CLEAR
    if abs(x - 8) > half - 1:
        return (120, 0, 0, 255)
    if 6.5 <= y <= 9 and 4 <= x <= 12:
        return (255, 255, 255, 255)
    return (210, 35, 35, 255)


def safe(x, y):
    r = math.hypot(x - 8, y - 8)
    if r > 7.5:
        return CLEAR
    if near(x, y, 4, 8, 7, 11, 1.3) or near(x, y, 7, 11, 12, 5, 1.3):
        return (255, 255, 255, 255)
    return (20, 130, 50, 255) if r > 6.5 else (45, 170, 75, 255)


def configure(x, y):
    r = math.hypot(x - 8, y - 8)
    angle = math.atan2(y - 8, x - 8)
    tooth = math.cos(angle * 6) > 0.35
    if r < 2.3:
        return CLEAR
    if r < 5.0 or (tooth and r < 7.4):
        return (80, 90, 105, 255) if r > 4.0 else (135, 145, 160, 255)
    return CLEAR


def reports(x, y):
    if 13.5 <= y < 14.5 and 1 <= x < 15:
        return (50, 50, 50, 255)
    if 1 <= x < 2 and 2 <= y < 14.5:
        return (50, 50, 50, 255)
    for left, top, colour in ((3, 8, (40, 110, 200, 255)), (7, 3, (225, 60, 50, 255)), (11, 6, (40, 160, 80, 255))):
        if left <= x < left + 3 and top <= y < 13.5:
            return colour
    return CLEAR


def shortcut(x, y):
    r = math.hypot(x - 8, y - 8)
    if r > 7.6:
        return CLEAR
    if 4 <= x <= 12 and 5 <= y <= 11:
        # An envelope: its flap is the two lines from the top corners.
        if near(x, y, 4, 5, 8, 8.5, 0.55) or near(x, y, 12, 5, 8, 8.5, 0.55):
            return (150, 20, 20, 255)
        return (255, 255, 255, 255)
    return (140, 10, 10, 255) if r > 6.6 else (215, 40, 40, 255)


def bmp_entry(pixels):
    """One icon image: BITMAPINFOHEADER (height doubled for the mask),
    BGRA rows bottom up, then the 1-bit AND mask (all 0: alpha decides)."""
    size = len(pixels)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = b"".join(bytes(sum(([b, g, r, a] for (r, g, b, a) in row), [])) for row in reversed(pixels))
    mask_row = ((size + 31) // 32) * 4
    return header + rows + b"\x00" * (mask_row * size)


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for pixels in images:
        size = len(pixels)
        body = bmp_entry(pixels)
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(body), offset)
        offset += len(body)
        data += body
    return out + data


for name, shade in (("OSTRELLA", blocked), ("SAFELIST", safe), ("CONFIGURE", configure), ("REPORTS", reports)):
    with open(f"{name}.png", "wb") as f:
        f.write(png(draw(shade)))
with open("ostrella.ico", "wb") as f:
    f.write(ico([draw(shortcut, 16), draw(shortcut, 32)]))
