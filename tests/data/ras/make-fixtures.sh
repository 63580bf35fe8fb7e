#!/usr/bin/env bash
# Makes the Sun raster read fixtures with independent writers, each with that
# tool's own decode beside it as <name>.png (the expected pixels).
#   ImageMagick: magick-*.ras, decoded by magick. ImageMagick writes true colour
#                in RGB order (type 3) and never run-length encodes.
#   netpbm:      netpbm-*.ras (pnmtorast -standard / -rle), decoded by rasttopnm.
#                pnmtorast run-length encodes 1- and 8-bit images only.
#   ours:        python-*.ras, written below from the format's description for
#                what neither tool writes (8 bits without a colour map, 1 bit
#                with a colour map, 24 bits run-length encoded, runs across rows), decoded by rasttopnm.
# Run inside the build root from the source tree:
#   scripts/dev.sh run 'tests/data/ras/make-fixtures.sh'
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 37 x 23 (odd sizes, so rows need their padding byte): gradients and a pattern;
# the second one with alpha; the third flat bands for the run-length coder.
magick -size 37x23 xc: -channel R -fx 'i/w' -channel G -fx 'j/h' -channel B -fx '(i*j%7)/7' +channel \
    -depth 8 "$tmp/rgb.png"
magick "$tmp/rgb.png" -alpha set -channel A -fx 'i/(w-1)' +channel "$tmp/rgba.png"
python3 - "$tmp/bands.png" <<'PY'
import sys
from PIL import Image
w, h = 37, 23
image = Image.new("RGB", (w, h))
colours = [(128, 128, 128), (255, 255, 255), (40, 40, 40), (0, 0, 0)]
for y in range(h):
    for x in range(w):
        # flat bands with a noisy column on the left: runs and literals, and 0x80 bytes
        image.putpixel((x, y), ((x * 37 + y * 11) % 256, 128, x) if x < 15 else colours[(x // 9 + y // 4) % 4])
image.save(sys.argv[1])
PY

im() { # name, source, magick options...
    local name=$1 src=$2
    shift 2
    magick "$src" "$@" "SUN:$name.ras"
    magick "sun:$name.ras" -alpha off -depth 8 "PNG24:$name.png"
}
im magick-rgb24 "$tmp/rgb.png" -type TrueColor
im magick-rgb32 "$tmp/rgba.png" -type TrueColorAlpha
im magick-palette "$tmp/rgb.png" -type Palette
im magick-mono "$tmp/rgb.png" -type Bilevel

nb() { # name, pnm input, pnmtorast option
    "pnmtorast" "$3" <"$2" >"$1.ras" 2>/dev/null
    rasttopnm "$1.ras" 2>/dev/null | pnmtopng >"$1.png" 2>/dev/null
}
magick "$tmp/rgb.png" ppm:"$tmp/rgb.ppm"
magick "$tmp/rgb.png" -colors 200 ppm:"$tmp/rgb200.ppm"
magick "$tmp/bands.png" -colors 16 ppm:"$tmp/bands16.ppm"
magick "$tmp/rgb.png" -monochrome pbm:"$tmp/mono.pbm"
nb netpbm-bgr24 "$tmp/rgb.ppm" -standard
nb netpbm-cmap "$tmp/rgb200.ppm" -standard
nb netpbm-rle-cmap "$tmp/bands16.ppm" -rle
nb netpbm-mono "$tmp/mono.pbm" -standard
nb netpbm-rle-mono "$tmp/mono.pbm" -rle

python3 - <<'PY'
import struct

def header(width, height, depth, kind, map_type, map_bytes, data):
    return struct.pack(">8I", 0x59A66A95, width, height, depth, len(data), kind, map_type, len(map_bytes)) + map_bytes

def padded(row):
    return row + b"\0" * (len(row) & 1)

def rle(data):
    # 0x80 is escaped as 0x80 0x00; runs of 3 or more as 0x80 count-1 value,
    # over the whole stream, so runs cross rows.
    out, i = bytearray(), 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 256 and data[i + run] == data[i]:
            run += 1
        if run >= 3:
            out += bytes([0x80, run - 1, data[i]])
        elif data[i] == 0x80:
            out += bytes([0x80, 0]) * run
        else:
            out += bytes([data[i]]) * run
        i += run
    return bytes(out)

w, h = 37, 23
# 8 bits, no colour map: grey levels.
data = b"".join(padded(bytes((x * 7 + y * 3) % 256 for x in range(w))) for y in range(h))
open("python-grey.ras", "wb").write(header(w, h, 8, 1, 0, b"", data) + data)

# 1 bit with a two-entry colour map: a bit is an index.
rows = []
for y in range(h):
    bits = [(x * x + y) % 3 == 0 for x in range(w)]
    row = bytearray((w + 7) // 8)
    for x, b in enumerate(bits):
        if b:
            row[x // 8] |= 0x80 >> (x % 8)
    rows.append(padded(bytes(row)))
data = b"".join(rows)
open("python-mono-cmap.ras", "wb").write(header(w, h, 1, 1, 1, bytes([200, 10, 30, 20, 60, 240]), data) + data)

# 24 bits, run-length encoded: flat rows whose runs run on into the next row,
# with 0x80 bytes as literals and in runs.
rows = []
for y in range(h):
    colour = [(0x80, 0x80, 0x80), (10, 20, 30), (0x80, 1, 0x80)][(y // 3) % 3]
    row = bytes(colour) * w if y % 5 else bytes((x * 13 + y) % 256 for x in range(3 * w))
    rows.append(padded(row))
data = b"".join(rows)
open("python-rle24.ras", "wb").write(header(w, h, 24, 2, 0, b"", rle(data)) + rle(data))
PY
for f in python-*.ras; do
    rasttopnm "$f" 2>/dev/null | pnmtopng >"${f%.ras}.png" 2>/dev/null
done
