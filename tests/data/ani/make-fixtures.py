#!/usr/bin/env python3
# Animated cursors around .cur frames written by ImageMagick, and ImageMagick's
# own decode of each frame (<frame>.png) as the expected picture.
# Run in this folder: python3 make-fixtures.py   (needs ImageMagick 7 and Pillow)
import random
import struct
import subprocess

from PIL import Image


def picture(name, width, height, seed, keep=True, noisy=True):
    # Seeded noise over a gradient (or plain bands, which keep the 256-pixel
    # fixture small); a quarter of the pixels fully transparent under varied
    # colour, some half transparent. keep: commit the .cur itself too.
    rnd = random.Random(seed)
    img = Image.new("RGBA", (width, height))
    for y in range(height):
        for x in range(width):
            if noisy:
                r = (x * 255 // max(width - 1, 1) + rnd.randrange(32)) & 0xFF
                g = (y * 255 // max(height - 1, 1) + rnd.randrange(32)) & 0xFF
                b = rnd.randrange(256)
                a = rnd.choice((0, 128, 255, 255))
            else:
                r, g, b = x, y, (x // 32 * 40) & 0xFF
                a = (0, 128, 255, 255)[(y // 16) % 4]
            img.putpixel((x, y), (r, g, b, a))
    img.save(f"/tmp/{name}.png")
    cur = f"{name}.cur" if keep else f"/tmp/{name}.cur"
    subprocess.run(["magick", f"/tmp/{name}.png", cur], check=True)
    subprocess.run(["magick", cur, "-depth", "8", f"PNG32:{name}.png"], check=True)
    return open(cur, "rb").read()


def chunk(ident, data):
    pad = b"\0" if len(data) % 2 else b""
    return ident + struct.pack("<I", len(data)) + data + pad


def lst(kind, data):
    return b"LIST" + struct.pack("<I", 4 + len(data)) + kind + data


def anih(frames, steps, width, height, rate):
    return chunk(b"anih", struct.pack("<9I", 36, frames, steps, width, height, 32, 1, rate, 1))


def riff(body):
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"ACON" + body


def entries(values):
    return struct.pack(f"<{len(values)}I", *values)


def icons(frames):
    # Frame sub-chunks carry no pad byte: the readers step by the size alone.
    return b"".join(b"icon" + struct.pack("<I", len(f)) + f for f in frames)


a = picture("frame-a", 32, 32, 1)
b = picture("frame-b", 32, 32, 2)
c = picture("frame-c", 32, 32, 3)
big = picture("frame-256", 256, 256, 4, keep=False, noisy=False)
odd = picture("frame-odd", 21, 13, 5, keep=False)

# Three frames in file order, the default rate, a title and an author whose
# chunks are odd-sized (pad bytes follow).
info = lst(b"INFO", chunk(b"INAM", b"Pixo test cursor\0") + chunk(b"IART", b"Pixo\0"))
open("plain.ani", "wb").write(riff(anih(3, 3, 32, 32, 10) + info + lst(b"fram", icons([a, b, c]))))

# Five steps over three frames, repeated steps, a rate per step; an unknown
# top-level chunk and an unknown INFO sub-chunk, both odd-sized; a title only.
info = lst(b"INFO", chunk(b"ICOP", b"odd") + chunk(b"INAM", b"Sequence\0"))
open("sequence.ani", "wb").write(riff(
    anih(3, 5, 32, 32, 10) + chunk(b"junk", b"12345") + info
    + chunk(b"rate", entries([6, 12, 18, 24, 30])) + chunk(b"seq ", entries([2, 0, 1, 0, 2]))
    + lst(b"fram", icons([a, b, c]))))

# A "seq " of 0, 1, 2 is the file order.
open("identity-seq.ani", "wb").write(riff(
    anih(3, 3, 32, 32, 6) + chunk(b"seq ", entries([0, 1, 2])) + lst(b"fram", icons([a, b, c]))))

# No size in the header: it comes from the first frame, whose directory
# entry gives 256 as 0. No text at all.
open("size-from-frame.ani", "wb").write(riff(anih(2, 2, 0, 0, 3) + lst(b"fram", icons([big, a]))))

# A frame of odd width and height.
open("odd-size.ani", "wb").write(riff(anih(1, 1, 0, 0, 60) + lst(b"fram", icons([odd]))))

# GIMP's export (make-gimp-fixtures.sh) with RIFF's pad byte after each odd-sized
# frame, as writers that follow the rule store it; the frames are GIMP's own.
def frames_of(ani):
    out, i = [], ani.index(b"fram") + 4
    while ani[i:i + 4] == b"icon":
        n = struct.unpack("<I", ani[i + 4:i + 8])[0]
        out.append(ani[i + 8:i + 8 + n])
        i += 8 + n
    return out


gimp = open("gimp-odd.ani", "rb").read()
padded = b"".join(chunk(b"icon", f) for f in frames_of(gimp))
open("padded-odd.ani", "wb").write(riff(anih(3, 3, 0, 0, 6) + lst(b"fram", padded)))
