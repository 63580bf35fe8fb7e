#!/usr/bin/env bash
# Makes the SGI fixtures of tests/rgb with independent tools, and each tool's
# own decode of them as PNG beside them. Run inside the build root:
#   scripts/dev.sh run 'tests/data/rgb/make-fixtures.sh'
# netpbm (pnmtosgi, sgitopnm, pnmtopng) and ImageMagick 7 (magick) write the
# files from netpbm sources made by the generator below. Neither tool writes
# grey with alpha (zsize 2), and ImageMagick reads such files as grey without
# alpha, so the generator writes those two files itself and their PNG is its
# source image, converted by ImageMagick.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT

# 37 x 23 (an odd width): flat bands on the left for runs, noise on the right
# for copy packets. The 16-bit sources carry a low byte unrelated to the high one.
python3 - "$src" "$PWD" <<'PY'
import os, sys
out = sys.argv[1]
os.chdir(sys.argv[2])
W, H = 37, 23
seed = 1
def rnd():
    global seed
    seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
    return (seed >> 16) & 0xFF
bands = [(255, 0, 0), (0, 0, 0), (12, 200, 40), (250, 250, 250), (0, 90, 255), (128, 128, 128)]
rgb, alpha = [], []
for y in range(H):
    for x in range(W):
        rgb.append(bands[(y // 4) % len(bands)] if x < 14 else (rnd(), rnd(), rnd()))
        alpha.append(255 if x < 5 else 0 if x < 9 else (x * 7 + y * 3) & 0xFF)
grey = [(r * 3 + g * 6 + b) // 10 for r, g, b in rgb]
low = [(i * 37) & 0xFF for i in range(W * H)]

def save(name, magic, depth, maxval, samples, tupltype=None):
    with open(f"{out}/{name}", "wb") as f:
        if magic == "P7":
            f.write(f"P7\nWIDTH {W}\nHEIGHT {H}\nDEPTH {depth}\nMAXVAL {maxval}\nTUPLTYPE {tupltype}\nENDHDR\n".encode())
        else:
            f.write(f"{magic}\n{W} {H}\n{maxval}\n".encode())
        size = 2 if maxval > 255 else 1
        f.write(b"".join(v.to_bytes(size, "big") for v in samples))

def wide(values):
    return [v * 256 + low[i // max(1, len(values) // (W * H))] for i, v in enumerate(values)]

flat = [c for p in rgb for c in p]
save("rgb.ppm", "P6", 3, 255, flat)
save("grey.pgm", "P5", 1, 255, grey)
save("rgba.pam", "P7", 4, 255, [c for p, a in zip(rgb, alpha) for c in (*p, a)], "RGB_ALPHA")
save("greyalpha.pam", "P7", 2, 255, [c for g, a in zip(grey, alpha) for c in (g, a)], "GRAYSCALE_ALPHA")
save("rgb16.ppm", "P6", 3, 65535, wide(flat))
save("grey16.pgm", "P5", 1, 65535, wide(grey))
save("rgba16.pam", "P7", 4, 65535, wide([c for p, a in zip(rgb, alpha) for c in (*p, a)]), "RGB_ALPHA")

# Grey with alpha as SGI: channel rows bottom first, grey then alpha. The
# run-length form packs greedily (runs of 2 or more, copies of up to 127),
# keeps every row separately and puts the alpha rows before the grey ones in
# the file, so the tables are all that order them.
def sgi_header(storage, zsize):
    return (struct.pack(">HBBHHHHIII", 474, storage, 1, 3, W, H, zsize, 0, 255, 0)
            + b"zsize 2".ljust(80, b"\0") + bytes(4) + bytes(404))

def pack(row):
    out, i = bytearray(), 0
    while i < len(row):
        run = 1
        while i + run < len(row) and run < 127 and row[i + run] == row[i]:
            run += 1
        if run >= 2:
            out += bytes([run, row[i]])
            i += run
            continue
        j = i
        while j < len(row) and j - i < 127 and not (j + 1 < len(row) and row[j + 1] == row[j]):
            j += 1
        out += bytes([0x80 | (j - i)]) + bytes(row[i:j])
        i = j
    return bytes(out + b"\0")

import struct
planes = [grey, alpha]
rows = [[bytes(plane[(H - 1 - k) * W:(H - k) * W]) for k in range(H)] for plane in planes]
with open("own-greyalpha-verbatim.sgi", "wb") as f:
    f.write(sgi_header(0, 2) + b"".join(r for channel in rows for r in channel))
packed = [[pack(r) for r in channel] for channel in rows]
starts, lengths, body = [[0] * H for _ in planes], [[0] * H for _ in planes], bytearray()
offset = 512 + 2 * H * 8
for c in (1, 0):
    for k in range(H):
        starts[c][k], lengths[c][k] = offset + len(body), len(packed[c][k])
        body += packed[c][k]
with open("own-greyalpha-rle.sgi", "wb") as f:
    f.write(sgi_header(1, 2))
    f.write(b"".join(struct.pack(">I", v) for table in (starts, lengths) for channel in table for v in channel))
    f.write(body)
PY
for name in own-greyalpha-verbatim own-greyalpha-rle; do
    magick "$src/greyalpha.pam" -define png:exclude-chunks=date,time "png:$name.png"
done

netpbm() { # netpbm() NAME SOURCE MODE: pnmtosgi writes it, sgitopnm decodes it
    pnmtosgi "-$3" "$src/$2" >"$1.sgi"
    sgitopnm "$1.sgi" | pnmtopng >"$1.png"
}
netpbm netpbm-rgb-rle rgb.ppm rle
netpbm netpbm-rgb-verbatim rgb.ppm verbatim
netpbm netpbm-grey-rle grey.pgm rle
netpbm netpbm-grey-verbatim grey.pgm verbatim
netpbm netpbm-rgb16-rle rgb16.ppm rle
netpbm netpbm-grey16-rle grey16.pgm rle
netpbm netpbm-grey16-verbatim grey16.pgm verbatim

magick_sgi() { # magick_sgi NAME SOURCE COMPRESSION [OPTIONS...]: magick writes it and decodes it
    local name=$1 source=$2 compress=$3
    shift 3
    magick "$src/$source" "$@" -compress "$compress" "sgi:$name.sgi"
    magick "sgi:$name.sgi" -define png:exclude-chunks=date,time "png:$name.png"
}
# ImageMagick writes 16-bit files verbatim whatever the compression asked for,
# and grey with alpha as four channels.
magick_sgi magick-rgb-rle rgb.ppm RLE
magick_sgi magick-rgb-verbatim rgb.ppm None
magick_sgi magick-rgba-rle rgba.pam RLE
magick_sgi magick-rgba-verbatim rgba.pam None
magick_sgi magick-grey-rle grey.pgm RLE
magick_sgi magick-grey-verbatim grey.pgm None
magick_sgi magick-rgb16-verbatim rgb16.ppm None -depth 16
magick_sgi magick-rgba16-verbatim rgba16.pam None -depth 16
magick_sgi magick-grey16-verbatim grey16.pgm None -depth 16
