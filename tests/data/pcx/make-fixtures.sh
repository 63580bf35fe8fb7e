#!/usr/bin/env bash
# Makes the PCX read fixtures with independent tools, and beside each one the
# tool's own decode as PNG. Run inside the build root, from anywhere:
#   scripts/dev.sh run 'tests/data/pcx/make-fixtures.sh'
# netpbm: ppmtopcx writes, pcxtoppm | pnmtopng decodes.
# ImageMagick: magick writes and decodes, except 1-bit files: ImageMagick reads
# and writes those with set bits black, against the black/white palette it
# writes itself and against netpbm, so pcxtoppm decodes its 1-bit file.
# ImageMagick's built-in "rose:" (70 x 46) is the source picture.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

magick rose: ppm:"$tmp/rose.ppm"
magick rose: -colors 16 +dither ppm:"$tmp/rose16.ppm"
magick rose: -colors 256 ppm:"$tmp/rose256.ppm"
magick rose: -colors 4 +dither ppm:"$tmp/rose4.ppm"
magick rose: -colors 8 +dither ppm:"$tmp/rose8.ppm"
magick rose: -threshold 50% ppm:"$tmp/rosebw.ppm"
magick rose: -crop 13x7+20+20 +repage ppm:"$tmp/small.ppm"
magick rose: -crop 13x7+20+20 +repage -colors 16 +dither ppm:"$tmp/small16.ppm"

netpbm() { # name, input, options...
    local name=$1 input=$2
    shift 2
    ppmtopcx -quiet "$@" "$tmp/$input" >"$name.pcx"
    pcxtoppm -quiet "$name.pcx" | pnmtopng -quiet >"$name.png"
}
magick_pcx() { # name, magick arguments...
    local name=$1
    shift
    magick "$@" "$name.pcx"
    magick "$name.pcx" PNG32:"$name.png"
}
magick_pcx_1bit() { # as magick_pcx, decoded by netpbm
    local name=$1
    shift
    magick "$@" "$name.pcx"
    pcxtoppm -quiet "$name.pcx" | pnmtopng -quiet >"$name.png"
}

netpbm mono rosebw.ppm
netpbm planes16 rose16.ppm
netpbm packed16 rose16.ppm -packed
netpbm indexed256 rose256.ppm
netpbm indexed-8bit small16.ppm -8bit
netpbm rgb24 rose.ppm
netpbm rgb24-odd small.ppm -24bit
netpbm planes16-odd small16.ppm
netpbm planes16-offset small16.ppm -xpos=5 -ypos=3
netpbm packed-2bit rose4.ppm -packed
netpbm planes-3 rose4.ppm -planes=3
# ppmtopcx's own choice for 3 to 8 colours: 1 bit in 2 or 3 planes.
netpbm planes-2-default rose4.ppm
netpbm planes-3-default rose8.ppm

magick_pcx_1bit mono-magick rose: -threshold 50% -type bilevel
magick_pcx indexed256-magick rose: -colors 200
magick_pcx rgb24-magick rose: -density 72 -units PixelsPerInch
# RGBA: 8 bits in 4 planes, alpha rising from left to right under varied colour.
magick_pcx rgba-magick rose: -alpha set -channel A -fx 'i/(w-1)' +channel

# Pillow writes and decodes; odd widths, so that lines need padding.
python3 - <<'PY'
from PIL import Image

rose = Image.open("rgb24-magick.png").convert("RGB").crop((0, 0, 37, 23))

def save(name, image):
    image.save(name + ".pcx")
    Image.open(name + ".pcx").convert("RGBA").save(name + ".png")

save("pillow-rgb", rose)
save("pillow-grey", rose.convert("L"))
save("pillow-palette", rose.quantize(200))
save("pillow-mono", rose.convert("1"))
PY

# A damaged header: ppmtopcx's 24-bit 88 x 52 file with its bytes per line cut
# to 12, too few for the width. No decode beside it: the tools disagree on what
# it shows (pcxtoppm cuts it to 12 columns, Pillow ignores the field).
magick rose: -resize '88x52!' ppm:"$tmp/rose88.ppm"
ppmtopcx -quiet -24bit "$tmp/rose88.ppm" >short-lines.pcx
python3 - <<'PY'
with open("short-lines.pcx", "r+b") as f:
    f.seek(66)
    f.write((12).to_bytes(2, "little"))
PY
