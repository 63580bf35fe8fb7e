#!/usr/bin/env python3
"""Makes the PSD fixtures of the modes and depths that no available tool writes
(Bitmap, Duotone, Multichannel, Lab, 32-bit, PSB with 8-byte tagged-block
lengths), from seeded random samples. Beside each document gen-*.psd/psb is
gen-*.png, the expected pixels, computed here from the documented conversions:
8-bit output as 8-bit PNG, deeper output as 16-bit PNG (written by the small
PNG writer below, since Pillow writes no 16-bit colour PNG).

Run from anywhere: python3 tests/data/psd/make-fixtures.py
"""
import os
import random
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 19, 7  # odd: bit-packed rows end inside a byte

BITMAP, GREY, INDEXED, RGB, CMYK, MULTICHANNEL, DUOTONE, LAB = 0, 1, 2, 3, 4, 7, 8, 9


def be16(v):
    return struct.pack(">H", v)


def be32(v):
    return struct.pack(">I", v)


def be64(v):
    return struct.pack(">Q", v)


def packbits(row):
    out = bytearray()
    i = 0
    while i < len(row):
        run = 1
        while i + run < len(row) and run < 128 and row[i + run] == row[i]:
            run += 1
        if run >= 3:
            out += bytes([(257 - run) & 0xFF, row[i]])
            i += run
            continue
        lit = 0
        while i + lit < len(row) and lit < 128:
            if i + lit + 2 < len(row) and row[i + lit] == row[i + lit + 1] == row[i + lit + 2]:
                break
            lit += 1
        out += bytes([lit - 1]) + row[i:i + lit]
        i += lit
    return bytes(out)


def document(mode, depth, planes, psb=False, rle=False, layers=b"", color_data=b"", resources=b""):
    """planes: one bytes object per channel, H rows of the raw row size."""
    row_bytes = (W * depth + 7) // 8
    out = bytearray(b"8BPS" + be16(2 if psb else 1) + bytes(6))
    out += be16(len(planes)) + be32(H) + be32(W) + be16(depth) + be16(mode)
    out += be32(len(color_data)) + color_data
    out += be32(len(resources)) + resources
    out += (be64 if psb else be32)(len(layers)) + layers
    out += be16(1 if rle else 0)
    if rle:
        rows = [packbits(p[y * row_bytes:(y + 1) * row_bytes]) for p in planes for y in range(H)]
        out += b"".join((be32 if psb else be16)(len(r)) for r in rows)
        out += b"".join(rows)
    else:
        out += b"".join(planes)
    return bytes(out)


def layer_section(layer_count=0, tagged=b"", psb=False):
    wide = be64 if psb else be32
    if layer_count:
        info = struct.pack(">h", layer_count)
        out = wide(len(info)) + info
    else:
        out = wide(0)
    return out + be32(0) + tagged


def png(path, width, height, channels, depth, samples):
    """samples: row-major list of sample values, channels per pixel."""
    color_type = {1: 0, 3: 2, 4: 6}[channels]
    raw = bytearray()
    per_row = width * channels
    for y in range(height):
        raw.append(0)
        for v in samples[y * per_row:(y + 1) * per_row]:
            raw += struct.pack(">H", v) if depth == 16 else bytes([v])

    def chunk(kind, data):
        return be32(len(data)) + kind + data + be32(zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw))))
        f.write(chunk(b"IEND", b""))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def plane(samples, depth):
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(be16(v) for v in samples)
    return b"".join(struct.pack(">f", v) for v in samples)


# The conversions, as the reader is documented to compute them.

def cmyk_to_rgb(v, channels, S):
    r = 0.00392156862745098 if S == 255 else 1.5259021896696422e-05
    k = 1 - v[3] * r if channels >= 4 else 0.0
    out = []
    for c in range(3):
        value = S - (k + (1 - v[c] * r) * (1 - k)) * S + 0.5
        out.append(S if value > S else int(value))
    return out


def mat_mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def mat_vec(m, v):
    return [sum(m[i][k] * v[k] for k in range(3)) for i in range(3)]


def mat_inv(m):
    (a, b, c), (d, e, f), (g, h, i) = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return [[(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det],
            [(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det],
            [(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det]]


D50 = [0.9642, 1.0, 0.8249]
D65 = [0.95047, 1.0, 1.08883]


def srgb_from_xyz_d65():
    xy = [(0.64, 0.33), (0.30, 0.60), (0.15, 0.06)]
    cols = [[x / y, 1.0, (1 - x - y) / y] for x, y in xy]
    m = [[cols[j][i] for j in range(3)] for i in range(3)]
    scale = mat_vec(mat_inv(m), D65)
    return mat_inv([[m[i][j] * scale[j] for j in range(3)] for i in range(3)])


def bradford(src, dst):
    cone = [[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]]
    s, d = mat_vec(cone, src), mat_vec(cone, dst)
    return mat_mul(mat_inv(cone), mat_mul([[d[i] / s[i] if i == j else 0 for j in range(3)] for i in range(3)], cone))


XYZ_D50_TO_SRGB = mat_mul(srgb_from_xyz_d65(), bradford(D50, D65))


def lab_to_rgb(L, A, B, S):
    """Photoshop's Lab (CIELAB relative to D50) to sRGB: Bradford to D65, the exact curve."""
    r = 1.0 / S
    delta = 6 / 29

    def finv(t):
        return t ** 3 if t > delta else 3 * delta * delta * (t - 4 / 29)

    def curve(c):
        return 1.055 * c ** (1 / 2.4) - 0.055 if c > 0.0031308 else 12.92 * c

    fy = (L * r * 100 + 16) / 116
    fx = fy + (A * r * 255 - 128) / 500
    fz = fy - (B * r * 255 - 128) / 200
    xyz = [finv(fx) * D50[0], finv(fy) * D50[1], finv(fz) * D50[2]]
    lin = mat_vec(XYZ_D50_TO_SRGB, xyz)
    return [int(min(max(curve(c) * S + 0.5, 0), S)) for c in lin]


def trunc_div(n, d):
    q = abs(n) // abs(d)
    return q if (n >= 0) == (d > 0) else -q


def unmatte(v, a, S):
    return min(max(trunc_div((v + a - S) * S + a // 2, a), 0), S)


def unmatte_chroma(v, a, S):
    t = trunc_div(a - (S - 1), 2)
    return min(max(trunc_div((v + t) * S + a // 2, a), 0), S)


def over_white(v, a, S, white):
    # What a writer stores: the colour composited over white.
    return (v * a + white * (S - a) + S // 2) // S


rng = random.Random(8)
N = W * H


def rand(S):
    return [rng.randrange(S + 1) for _ in range(N)]


# Bitmap: 1 is black; raw and PackBits.
for rle in (False, True):
    bits = [rng.randrange(2) for _ in range(N)]
    rows = bytearray()
    for y in range(H):
        for x0 in range(0, W, 8):
            byte = 0
            for i in range(8):
                x = x0 + i
                if x < W and bits[y * W + x]:
                    byte |= 0x80 >> i
            rows.append(byte)
    name = "gen-bitmap-rle" if rle else "gen-bitmap-raw"
    write(name + ".psd", document(BITMAP, 1, [bytes(rows)], rle=rle))
    png(os.path.join(HERE, name + ".png"), W, H, 1, 8, [0 if b else 255 for b in bits])

# Duotone: read as the grey levels of its first channel; the ink description
# becomes the text "PSDDuotoneOptions".
grey = rand(255)
duotone_data = bytes(range(1, 41))
write("gen-duotone8.psd", document(DUOTONE, 8, [bytes(grey)], rle=True, color_data=duotone_data))
png(os.path.join(HERE, "gen-duotone8.png"), W, H, 1, 8, grey)

# Multichannel: the first channels as cyan, magenta, yellow and black.
for depth, S in ((8, 255), (16, 65535)):
    ch = [rand(S) for _ in range(4)]
    name = "gen-multichannel%d" % depth
    write(name + ".psd", document(MULTICHANNEL, depth, [plane(c, depth) for c in ch], rle=depth == 8))
    expected = []
    for i in range(N):
        expected += cmyk_to_rgb([c[i] for c in ch], 4, S)
    png(os.path.join(HERE, name + ".png"), W, H, 3, depth, expected)

# Lab, opaque and with alpha (stored composited over white), 8 and 16 bits.
for depth, S in ((8, 255), (16, 65535)):
    for alpha in (False, True):
        L, A, B = rand(S), rand(S), rand(S)
        planes = [L, A, B]
        expected = []
        if alpha:
            a = rand(S)
            stored = [[over_white(L[i], a[i], S, S) for i in range(N)],
                      [over_white(A[i], a[i], S, (S + 1) // 2) for i in range(N)],
                      [over_white(B[i], a[i], S, (S + 1) // 2) for i in range(N)]]
            planes = stored + [a]
            for i in range(N):
                l, u, v = stored[0][i], stored[1][i], stored[2][i]
                if a[i]:
                    l, u, v = unmatte(l, a[i], S), unmatte_chroma(u, a[i], S), unmatte_chroma(v, a[i], S)
                expected += lab_to_rgb(l, u, v, S) + [a[i]]
        else:
            for i in range(N):
                expected += lab_to_rgb(L[i], A[i], B[i], S)
        name = "gen-lab%s%d" % ("a" if alpha else "", depth)
        layers = layer_section(-1) if alpha else b""
        write(name + ".psd", document(LAB, depth, [plane(p, depth) for p in planes], rle=depth == 8, layers=layers))
        png(os.path.join(HERE, name + ".png"), W, H, 4 if alpha else 3, depth, expected)

# 32-bit floats: grey (to 16-bit levels) and RGB, opaque and with alpha.
fl = [rng.random() for _ in range(N)]
write("gen-grey32.psd", document(GREY, 32, [plane(fl, 32)]))
png(os.path.join(HERE, "gen-grey32.png"), W, H, 1, 16,
    [min(int(struct.unpack("f", struct.pack("f", v * 65535.0))[0] + 0.5), 65535) for v in fl])

rgb = [[rng.random() for _ in range(N)] for _ in range(3)]
write("gen-rgb32.psd", document(RGB, 32, [plane(c, 32) for c in rgb], layers=layer_section(0)))
png(os.path.join(HERE, "gen-rgb32.png"), W, H, 3, 16,
    [round(rgb[c][i] * 65535) for i in range(N) for c in range(3)])

# With alpha: stored over white, so the colour is at least 1 - alpha. The
# expected PNG holds the straight colour; the test compares premultiplied.
alpha = [rng.randrange(1, 256) / 255 for _ in range(N)]
straight = [[rng.random() for _ in range(N)] for _ in range(3)]
stored = [[straight[c][i] * alpha[i] + (1 - alpha[i]) for i in range(N)] for c in range(3)]
write("gen-rgba32.psd", document(RGB, 32, [plane(c, 32) for c in stored] + [plane(alpha, 32)]))
png(os.path.join(HERE, "gen-rgba32.png"), W, H, 4, 16,
    [round(v * 65535) for i in range(N) for v in (straight[0][i], straight[1][i], straight[2][i], alpha[i])])

# PSB, CMYK 16-bit with alpha: Photoshop's "Mt16" block under "8BIM" with an
# 8-byte length, after another such block ("Lr16"), tells that the fifth channel
# is alpha. Stored over white (no ink).
S = 65535
cmyk = [rand(S) for _ in range(4)]
a = rand(S)
stored = [[over_white(cmyk[c][i], a[i], S, S) for i in range(N)] for c in range(4)]
tagged = b"8BIMLr16" + be64(4) + bytes(4) + b"8BIMMt16" + be64(0)
write("gen-psb-cmyka16.psb", document(CMYK, 16, [plane(p, 16) for p in stored + [a]], psb=True, rle=True,
                                      layers=layer_section(0, tagged, psb=True)))
expected = []
for i in range(N):
    v = [stored[c][i] for c in range(4)]
    if a[i]:
        v = [unmatte(x, a[i], S) for x in v]
    expected += cmyk_to_rgb(v, 4, S) + [a[i]]
png(os.path.join(HERE, "gen-psb-cmyka16.png"), W, H, 4, 16, expected)

# PSB, Lab 8-bit PackBits: 4-byte row counts.
L, A, B = rand(255), rand(255), rand(255)
write("gen-psb-lab8.psb", document(LAB, 8, [bytes(L), bytes(A), bytes(B)], psb=True, rle=True))
expected = []
for i in range(N):
    expected += lab_to_rgb(L[i], A[i], B[i], 255)
png(os.path.join(HERE, "gen-psb-lab8.png"), W, H, 3, 8, expected)


# A minimal CMYK output profile (ICC v2, a lut8 A2B0 to Lab), for the test that
# a profile of another model than the decoded pixels is not attached to them.
def s15(v):
    return struct.pack(">i", round(v * 65536))


def tag_desc(text):
    t = text.encode("ascii") + b"\0"
    return b"desc" + bytes(4) + be32(len(t)) + t + bytes(4) + bytes(4) + bytes(2) + bytes(1) + bytes(67)


def tag_xyz(x, y, z):
    return b"XYZ " + bytes(4) + s15(x) + s15(y) + s15(z)


def tag_lut8():
    body = b"mft1" + bytes(4) + bytes([4, 3, 2, 0])
    body += b"".join(s15(v) for v in (1, 0, 0, 0, 1, 0, 0, 0, 1))
    body += bytes(range(256)) * 4
    clut = bytearray()
    for c in range(2):
        for m in range(2):
            for y in range(2):
                for k in range(2):
                    ink = (c + m + y + k * 2) / 5
                    clut += bytes([round(255 * (1 - ink)), 128, 128])
    body += bytes(clut)
    body += bytes(range(256)) * 3
    return body


tags = [(b"desc", tag_desc("Pixo test CMYK")), (b"wtpt", tag_xyz(0.9642, 1.0, 0.8249)), (b"A2B0", tag_lut8())]
offset = 128 + 4 + 12 * len(tags)
table = be32(len(tags))
data = b""
for sig, body in tags:
    while (offset + len(data)) % 4:
        data += b"\0"
    table += sig + be32(offset + len(data)) + be32(len(body))
    data += body
size = offset + len(data)
header = be32(size) + bytes(4) + be32(0x02100000) + b"prtr" + b"CMYK" + b"Lab " + bytes(12) + b"acsp"
header += bytes(4 * 4 + 8) + be32(0) + s15(0.9642) + s15(1.0) + s15(0.8249)
header += bytes(128 - len(header))
write("cmyk.icc", header + table + data)


# Composites stored over white as Photoshop stores them, with straight colour
# and alpha 0 under varied colour in the expected PNG (the test compares
# premultiplied): RGB 8-bit and grey 16-bit. A generator of their own, so that
# the files above stay as they were.
matted = random.Random(31)
for name, mode, depth, colours in (("gen-rgba8-matted", RGB, 8, 3), ("gen-greya16-matted", GREY, 16, 1)):
    S = 255 if depth == 8 else 65535
    a = [0 if matted.random() < 0.15 else matted.randrange(S + 1) for _ in range(N)]
    straight = [[matted.randrange(S + 1) for _ in range(N)] for _ in range(colours)]
    stored = [[over_white(c[i], a[i], S, S) for i in range(N)] for c in straight]
    write(name + ".psd", document(mode, depth, [plane(p, depth) for p in stored + [a]], rle=depth == 8,
                                  layers=layer_section(-1)))
    expected = []
    for i in range(N):
        colour = [c[i] for c in straight] * (3 // colours)
        expected += colour + [a[i]]
    png(os.path.join(HERE, name + ".png"), W, H, 4, depth, expected)
