#!/usr/bin/env python3
"""Writes the Radiance files that no tool at hand writes, each with the floats it
was made from beside it as <name>.f32 (little-endian float32 R, G, B per pixel,
rows top to bottom, of the picture as it is meant to be seen):

  old-flat.hdr      old-style scan lines: repeat markers (one and two in a row),
                    a flat row whose first byte is 2, and one run-length row
  orient-*.hdr      a 2 x 3 picture stored in each of the eight orientations of
                    the resolution line
  exposure.hdr      three EXPOSURE lines (product 4) and a SOFTWARE line
  primaries.hdr     "#?RGBE" signature and the Display P3 primaries

Also writes the 16-bit sources that make-fixtures.sh hands to ImageMagick and
netpbm (src-*.ppm, src-*.pgm). Run from anywhere: python3 make-fixtures.py
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
PFM_DIR = os.path.join(HERE, "..", "pfm")


def float_to_rgbe(r, g, b):
    """Radiance's encoding: shared exponent of the largest component, mantissas truncated."""
    v = max(r, g, b)
    if v < 1e-32:
        return bytes((0, 0, 0, 0))
    m, e = math.frexp(v)
    scale = m * 256.0 / v
    return bytes((int(r * scale), int(g * scale), int(b * scale), e + 128))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def write_expected(name, rows):
    data = bytearray()
    for row in rows:
        for pixel in row:
            data += struct.pack("<3f", *pixel)
    write(name + ".f32", bytes(data))


def header(lines, resolution, signature=b"#?RADIANCE\n"):
    return signature + b"".join(l + b"\n" for l in lines) + b"\n" + resolution + b"\n"


def rle_component(values):
    """New-style run-length packets of one component: runs of 3 or more, else literals."""
    out = bytearray()
    i = 0
    while i < len(values):
        run = 1
        while i + run < len(values) and run < 127 and values[i + run] == values[i]:
            run += 1
        if run >= 3:
            out += bytes((128 + run, values[i]))
            i += run
            continue
        start = i
        while i < len(values) and i - start < 128:
            if i + 2 < len(values) and values[i] == values[i + 1] == values[i + 2]:
                break
            i += 1
        out += bytes((i - start,)) + bytes(values[start:i])
    return bytes(out)


def rle_row(pixels):
    width = len(pixels)
    out = bytearray((2, 2, width >> 8, width & 0xFF))
    for c in range(4):
        out += rle_component([p[c] for p in pixels])
    return bytes(out)


def decoded(rgbe):
    """The floats an RGBE pixel stands for: what the picture meant, to within the mantissa step."""
    if rgbe[3] == 0:
        return (0.0, 0.0, 0.0)
    f = math.ldexp(1.0, rgbe[3] - 136)
    return tuple((c + 0.5) * f for c in rgbe[:3])


def old_flat():
    width = 300
    wanted = []
    data = bytearray()
    # Row 0: P, a marker of 3 and a marker of 1 (x 256): P 260 times in all, then 40 others.
    p = float_to_rgbe(0.75, 0.5, 0.25)
    row = bytearray(p) + bytes((1, 1, 1, 3)) + bytes((1, 1, 1, 1))
    pixels = [p] * 260
    for x in range(40):
        q = float_to_rgbe(0.01 * (x + 1), 2.0 + x, 0.5)
        row += q
        pixels.append(q)
    data += row
    wanted.append(pixels)
    # Row 1: flat, its first pixel's first byte is 2 (but its second is not).
    pixels = [bytes((2, 200, 17, 129))]
    for x in range(1, width):
        pixels.append(float_to_rgbe(x / 300.0, 1.0 - x / 300.0, 0.125))
    data += b"".join(pixels)
    wanted.append(pixels)
    # Row 2: the new scheme, mixed into the same file.
    pixels = [float_to_rgbe(0.5 if x < 150 else 8.0 + (x % 5), 0.25, 0.0) for x in range(width)]
    data += rle_row(pixels)
    wanted.append(pixels)
    write("old-flat.hdr", header([b"FORMAT=32-bit_rle_rgbe"], b"-Y 3 +X %d" % width) + data)
    write_expected("old-flat", [[decoded(p) for p in row] for row in wanted])


def orientations():
    # The picture, top row first: every pixel different, so any turn or mirror shows.
    W, H = 2, 3
    truth = [[(16.0 * (y * W + x + 1) / 256, 8.0 * (y * W + x + 1) / 256, 4.0 * (y * W + x + 1) / 256)
              for x in range(W)] for y in range(H)]
    for first in ("-Y", "+Y", "-X", "+X"):
        for sign in "+-":
            ymajor = first[1] == "Y"
            second = sign + ("X" if ymajor else "Y")
            xdecr = (second if ymajor else first)[0] == "-"
            ydecr = (first if ymajor else second)[0] == "-"
            scans, length = (H, W) if ymajor else (W, H)
            data = bytearray()
            # Radiance's pixel order: scan line i, pixel j lies at x, y (y up).
            for i in range(scans):
                for j in range(length):
                    x, y = (j, i) if ymajor else (i, j)
                    if xdecr:
                        x = W - 1 - x
                    if ydecr:
                        y = H - 1 - y
                    r, g, b = truth[H - 1 - y][x]
                    data += bytes((round(r * 256), round(g * 256), round(b * 256), 128))
            name = "orient-" + (first + second).replace("+", "p").replace("-", "m")
            resolution = b"%s %d %s %d" % (first.encode(), scans, second.encode(), length)
            write(name + ".hdr", header([b"FORMAT=32-bit_rle_rgbe"], resolution) + data)
            write_expected(name, truth)


def exposure():
    width, height = 9, 2
    exposure = 2.0 * 0.5 * 4.0
    wanted = [[(0.1 * (x + 1), 0.02 * (y + 1), 1.0 / (x + 1)) for x in range(width)] for y in range(height)]
    data = bytearray()
    for row in wanted:
        data += rle_row([float_to_rgbe(*(c * exposure for c in p)) for p in row])
    lines = [b"FORMAT=32-bit_rle_rgbe", b"EXPOSURE=2", b"SOFTWARE= Pixo fixture generator ", b"EXPOSURE=0.5",
             b"EXPOSURE= 4.0"]
    write("exposure.hdr", header(lines, b"-Y %d +X %d" % (height, width)) + data)
    write_expected("exposure", wanted)


def primaries():
    width, height = 3, 2
    wanted = [[(0.25 * x, 0.5, 0.125 * y) for x in range(width)] for y in range(height)]
    data = b"".join(float_to_rgbe(*p) for row in wanted for p in row)
    lines = [b"# a comment line", b"PRIMARIES=0.680 0.320 0.265 0.690 0.150 0.060 0.3127 0.3290",
             b"FORMAT=32-bit_rle_rgbe"]
    write("primaries.hdr", header(lines, b"-Y %d +X %d" % (height, width), b"#?RGBE\n") + data)
    write_expected("primaries", wanted)


def sources():
    """16-bit PPM and PGM: gradients, a flat band (runs), black and white."""
    def sample(x, y, c, width, height):
        if y == 3:
            return (65535, 0, 30000)[c]  # one flat row
        if x == 0:
            return 0
        if x == width - 1:
            return 65535
        return (x * 65535 // width * (c + 1) + y * 977 * (3 - c)) % 65536

    for name, width, height, channels in (("src-rgb.ppm", 37, 23, 3), ("src-narrow.ppm", 5, 4, 3),
                                          ("src-grey.pgm", 37, 23, 1)):
        data = bytearray(b"%s\n%d %d\n65535\n" % (b"P6" if channels == 3 else b"P5", width, height))
        for y in range(height):
            for x in range(width):
                for c in range(channels):
                    data += struct.pack(">H", sample(x, y, c, width, height))
        for folder in (HERE, PFM_DIR) if channels == 1 or width > 8 else (HERE,):
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


old_flat()
orientations()
exposure()
primaries()
sources()
