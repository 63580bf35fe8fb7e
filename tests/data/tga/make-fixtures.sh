#!/usr/bin/env bash
# Makes the TGA read fixtures with independent writers, each with that tool's
# own decode beside it as <name>.png (the expected pixels).
#   ImageMagick: magick-*.tga, decoded by magick
#   netpbm:      netpbm-*.tga (ppmtotga, pamtotga), decoded by tgatoppm | pnmtopng
#   Pillow:      pillow-*.tga, decoded by Pillow
# Run inside the build root from the source tree:
#   scripts/dev.sh run 'tests/data/tga/make-fixtures.sh'
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 37 x 23 (odd sizes, so rows are not whole words): gradients and a pattern; the
# second one with alpha rising from left to right.
magick -size 37x23 xc: -channel R -fx 'i/w' -channel G -fx 'j/h' -channel B -fx '(i*j%7)/7' +channel \
    -depth 8 "$tmp/rgb.png"
magick "$tmp/rgb.png" -alpha set -channel A -fx 'i/(w-1)' +channel "$tmp/rgba.png"

im() { # name, source, magick options...
    local name=$1 src=$2
    shift 2
    magick "$src" "$@" "$name.tga"
    magick "tga:$name.tga" -depth 8 "PNG32:$name.png"
}
im magick-rgb24 "$tmp/rgb.png" -compress None
im magick-rgb24-bottomup "$tmp/rgb.png" -orient BottomLeft -compress None
im magick-rle24 "$tmp/rgb.png" -compress RLE
im magick-rle24-bottomup "$tmp/rgb.png" -orient BottomLeft -compress RLE
im magick-rgba32 "$tmp/rgba.png" -compress None
im magick-rlea32 "$tmp/rgba.png" -compress RLE
im magick-rgb16 "$tmp/rgb.png" -depth 5 -compress None
im magick-rle16 "$tmp/rgb.png" -depth 5 -compress RLE
im magick-palette "$tmp/rgb.png" -type Palette -compress None
im magick-palette16 "$tmp/rgb.png" -colors 16 -type Palette -compress None
im magick-rle-palette "$tmp/rgb.png" -type Palette -compress RLE
im magick-grey "$tmp/rgb.png" -type Grayscale -compress None
im magick-rle-grey "$tmp/rgb.png" -type Grayscale -compress RLE
# 16 bits with the top bit used as one bit of alpha (descriptor 0x21).
im magick-rgb16-alphabit "$tmp/rgba.png" -depth 5 -compress None
# Cut files, with no decode beside them: a read of either must fail.
head -c 1000 magick-rgb24.tga >magick-rgb24-cut.tga
head -c 1000 magick-rlea32.tga >magick-rlea32-cut.tga
im magick-rle16-alphabit "$tmp/rgba.png" -depth 5 -compress RLE
# Rows stored from their right end (descriptor bit 4), both vertical orders.
im magick-rgb24-topright "$tmp/rgb.png" -orient TopRight -compress None
im magick-rgb24-bottomright "$tmp/rgb.png" -orient BottomRight -compress None
im magick-rle24-topright "$tmp/rgb.png" -orient TopRight -compress RLE
im magick-rlea32-bottomright "$tmp/rgba.png" -orient BottomRight -compress RLE
# A colour map of 32-bit entries, alpha kept.
im magick-palette-alpha "$tmp/rgba.png" -type PaletteAlpha -compress None
im magick-rle-palette-alpha "$tmp/rgba.png" -type PaletteAlpha -compress RLE

nb() { # name, pnm input, tool and options...
    local name=$1 input=$2
    shift 2
    "$@" <"$input" >"$name.tga" 2>/dev/null
    tgatoppm "$name.tga" 2>/dev/null | pnmtopng >"$name.png" 2>/dev/null
}
magick "$tmp/rgb.png" ppm:"$tmp/rgb.ppm"
magick "$tmp/rgb.png" -colors 200 ppm:"$tmp/rgb200.ppm"
magick "$tmp/rgba.png" pam:"$tmp/rgba.pam"
nb netpbm-rle24 "$tmp/rgb.ppm" ppmtotga -rgb
nb netpbm-rgb24 "$tmp/rgb.ppm" ppmtotga -rgb -norle
nb netpbm-cmap "$tmp/rgb200.ppm" ppmtotga -cmap -norle
nb netpbm-rle-cmap "$tmp/rgb200.ppm" ppmtotga -cmap
nb netpbm-grey "$tmp/rgb.ppm" ppmtotga -mono -norle
nb netpbm-rle-grey "$tmp/rgb.ppm" ppmtotga -mono
# 32 bits with 0 alpha bits in the descriptor: read as opaque colour, as tgatoppm does.
nb netpbm-rgb32-noalphabits "$tmp/rgba.pam" pamtotga -rgb -norle

python3 - "$tmp/rgb.png" "$tmp/rgba.png" <<'PY'
import sys
from PIL import Image

rgb = Image.open(sys.argv[1]).convert("RGB")
rgba = Image.open(sys.argv[2]).convert("RGBA")

def save(name, image, **options):
    image.save(name + ".tga", **options)
    Image.open(name + ".tga").convert("RGBA").save(name + ".png")

# An image id before the pixels, rows stored top first.
save("pillow-id-topdown", rgb, id_section=b"Pixo test image id", orientation=1)
save("pillow-rle-rgba", rgba, compression="tga_rle")
save("pillow-rle-palette", rgb.quantize(64), compression="tga_rle")
save("pillow-grey-bottomup", rgb.convert("L"), orientation=-1)
# Grey and alpha: 16-bit pixels, a level then its alpha.
save("pillow-la", rgba.convert("LA"))
save("pillow-rle-la", rgba.convert("LA"), compression="tga_rle")
PY
