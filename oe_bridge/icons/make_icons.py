#!/usr/bin/env python3
"""Draws the bridge's four 16x16 toolbar icons (RGBA PNG), by resource id:
112 Configure (a cog), 113 Add To Blocked (a no-entry sign),
114 Add To SafeList (a check mark on green), 115 Reports (a bar chart).
Run it from this folder to redraw them; the build embeds the PNG files."""
import math
import struct
import zlib


def png(pixels):
    raw = b"".join(b"\x00" + bytes(sum((list(p) for p in row), [])) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def draw(shade):
    return [[shade(x + 0.5, y + 0.5) for x in range(16)] for y in range(16)]


CLEAR = (0, 0, 0, 0)


def blocked(x, y):
    r = math.hypot(x - 8, y - 8)
    if r > 7.5:
        return CLEAR
    if r > 6.5:
        return (140, 0, 0, 255)
    if 6.5 <= y <= 9.5 and 3.5 <= x <= 12.5:
        return (255, 255, 255, 255)
    return (215, 30, 30, 255)


def safe(x, y):
    r = math.hypot(x - 8, y - 8)
    if r > 7.5:
        return CLEAR
    # The check: two strokes, (4,8)-(7,11) and (7,11)-(12,5).
    def near(ax, ay, bx, by):
        t = max(0, min(1, ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)))
        return math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay))) < 1.3
    if near(4, 8, 7, 11) or near(7, 11, 12, 5):
        return (255, 255, 255, 255)
    return (20, 140, 50, 255) if r > 6.5 else (40, 175, 70, 255)


def configure(x, y):
    r = math.hypot(x - 8, y - 8)
    angle = math.atan2(y - 8, x - 8)
    tooth = (math.cos(angle * 8) > 0.3)
    if r < 2.2:
        return CLEAR
    if r < 5.2 or (tooth and r < 7.4):
        return (90, 100, 115, 255) if r > 4.2 else (130, 140, 155, 255)
    return CLEAR


def reports(x, y):
    if 14 <= y < 15 and 1 <= x < 15:
        return (60, 60, 60, 255)
    for left, top, colour in ((2, 9, (40, 110, 200, 255)), (6, 4, (230, 150, 30, 255)), (10, 7, (40, 160, 80, 255))):
        if left <= x < left + 3.5 and top <= y < 14:
            return colour
    return CLEAR


for resource, shade in ((112, configure), (113, blocked), (114, safe), (115, reports)):
    with open(f"icon{resource}.png", "wb") as f:
        f.write(png(draw(shade)))
