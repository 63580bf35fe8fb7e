#!/usr/bin/env python3
"""Writes Pixar PXR read fixtures: a 512-byte header block holding the fields
the reader uses (magic, height, width, layout code, storage code, data offset),
the rows at the data offset, and the expected pixels beside each as
<name>.png (Pillow). The offsets include one past the header block, an odd
one, and one inside the header block (rows then start in it).

Run from anywhere: python3 tests/data/pxr/make-fixtures.py
"""
import os
import random
import struct

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
RGB, GREY, EIGHT_BITS = 14, 8, 2


def pxr(width, height, layout, offset, pixels, filler):
    data = bytearray(filler[:512].ljust(512, b"\0"))
    if offset > len(data):
        data += bytes(random.randrange(256) for _ in range(offset - len(data)))
    data[offset:offset + len(pixels)] = pixels
    # The header fields stand over any rows that reach into them.
    data[0:4] = b"\x80\xe8\x00\x00"
    struct.pack_into("<HH", data, 416, height, width)
    struct.pack_into("<HHH", data, 424, layout, EIGHT_BITS, offset)
    return bytes(data)


def make(name, width, height, layout, offset):
    channels = 3 if layout == RGB else 1
    filler = bytes(random.randrange(256) for _ in range(512))
    pixels = bytes(random.randrange(256) for _ in range(width * height * channels))
    data = pxr(width, height, layout, offset, pixels, filler)
    with open(os.path.join(HERE, name + ".pxr"), "wb") as f:
        f.write(data)
    # The rows as they stand in the file from the offset on.
    rows = data[offset:offset + width * height * channels]
    Image.frombytes("RGB" if layout == RGB else "L", (width, height), rows).save(os.path.join(HERE, name + ".png"))


random.seed(15)
make("rgb-512", 37, 23, RGB, 512)
make("grey-1024", 37, 23, GREY, 1024)
make("rgb-odd-offset", 5, 7, RGB, 777)
make("grey-inside-header", 9, 4, GREY, 300)
