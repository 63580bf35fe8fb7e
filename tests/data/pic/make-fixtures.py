#!/usr/bin/env python3
"""Writes Softimage PIC read fixtures from the published description of the
format, with the source pixels beside each as <name>.png (Pillow).

The encoder here is deliberately plain and independent of the plug-in: runs of
three or more become run groups (the 16-bit form past 128), everything else
literal groups of up to 128 values. The cases cover every packet type the
reader takes, channels split over packets in different ways, long runs, and
alpha 0 under varied colour.

Run from anywhere: python3 tests/data/pic/make-fixtures.py
"""
import os
import random
import struct

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
RED, GREEN, BLUE, ALPHA = 0x80, 0x40, 0x20, 0x10
CHANNEL_INDEX = [(RED, 0), (GREEN, 1), (BLUE, 2), (ALPHA, 3)]


def header(width, height, comment=b""):
    return (struct.pack(">If", 0x5380F634, 3.71) + comment.ljust(80, b"\0")[:80] + b"PICT"
            + struct.pack(">HHfHH", width, height, 1.0, 3, 0))


def values(pixel, mask):
    return bytes(pixel[i] for bit, i in CHANNEL_INDEX if mask & bit)


def encode_mixed(row):
    out, i = bytearray(), 0
    while i < len(row):
        run = 1
        while i + run < len(row) and run < 65535 and row[i + run] == row[i]:
            run += 1
        if run >= 3:
            if run <= 128:
                out.append(run + 127)
            else:
                out.append(0x80)
                out += struct.pack(">H", run)
            out += row[i]
            i += run
            continue
        start = i
        while i < len(row) and i - start < 128:
            if i + 2 < len(row) and row[i] == row[i + 1] == row[i + 2]:
                break
            i += 1
        out.append(i - start - 1)
        for v in row[start:i]:
            out += v
    return bytes(out)


def pic(image, packets, comment=b""):
    """packets: list of (type, mask); type 0 uncompressed, 2 mixed run-length."""
    rgba = image.convert("RGBA")
    width, height = rgba.size
    out = bytearray(header(width, height, comment))
    for n, (kind, mask) in enumerate(packets):
        out += bytes([1 if n + 1 < len(packets) else 0, 8, kind, mask])
    for y in range(height):
        pixels = [rgba.getpixel((x, y)) for x in range(width)]
        for kind, mask in packets:
            row = [values(p, mask) for p in pixels]
            out += b"".join(row) if kind == 0 else encode_mixed(row)
    return bytes(out)


def save(name, image, packets, comment=b""):
    with open(os.path.join(HERE, name + ".pic"), "wb") as f:
        f.write(pic(image, packets, comment))
    alpha = any(mask & ALPHA for _, mask in packets)
    image.convert("RGBA" if alpha else "RGB").save(os.path.join(HERE, name + ".png"))


rng = random.Random(1234)
w, h = 37, 23
photo = Image.new("RGBA", (w, h))
bands = Image.new("RGBA", (w, h))
hidden = Image.new("RGBA", (w, h))
colours = [(200, 10, 30), (0, 0, 0), (12, 200, 40), (255, 255, 255)]
for y in range(h):
    for x in range(w):
        photo.putpixel((x, y), (x * 7 % 256, y * 11 % 256, rng.randrange(256), (x * 7 + y) % 256))
        c = colours[(x // 9 + y // 4) % 4]
        bands.putpixel((x, y), c + ((255 if x < 20 else 90),) if x > 3 else (rng.randrange(256), 5, 5, 255))
        # alpha 0 under colours that differ from pixel to pixel
        hidden.putpixel((x, y), (rng.randrange(256), rng.randrange(256), x * 6, 0 if (x + y) % 3 else 255))

long_runs = Image.new("RGBA", (400, 3))
for x in range(400):
    long_runs.putpixel((x, 0), (9, 8, 7, 255))
    long_runs.putpixel((x, 1), (1, 2, 3, 255) if x < 300 else (x % 256, 0, 0, 255))
    long_runs.putpixel((x, 2), (x % 2 * 255, 0, 0, 255))

save("pic-rgb-raw", photo, [(0, RED | GREEN | BLUE)])
save("pic-rgb-mixed", bands, [(2, RED | GREEN | BLUE)], b"Bands and a noisy strip")
save("pic-rgba-mixed", bands, [(2, RED | GREEN | BLUE), (2, ALPHA)])
save("pic-rgba-one-packet", photo, [(2, RED | GREEN | BLUE | ALPHA)])
save("pic-split-channels", photo, [(0, RED), (2, GREEN), (2, BLUE), (0, ALPHA)])
save("pic-long-runs", long_runs, [(2, RED | GREEN | BLUE)])
save("pic-alpha-hidden", hidden, [(2, RED | GREEN | BLUE), (0, ALPHA)])
