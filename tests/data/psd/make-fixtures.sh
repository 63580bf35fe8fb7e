#!/usr/bin/env bash
# Makes the PSD read fixtures written by ImageMagick, each with magick's own
# decode of the merged image beside it as <name>.png (the expected pixels):
# 8-bit documents as 8-bit RGBA PNG, 16-bit ones as 16-bit RGBA PNG.
# GIMP's fixtures come from make-gimp-fixtures.sh, the modes no tool writes
# from make-fixtures.py. Run inside the build root from the source tree:
#   scripts/dev.sh run 'tests/data/psd/make-fixtures.sh'
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 37 x 23 (odd, so rows are not whole words): gradients and a pattern; the
# second one with alpha rising from 0 at the left to opaque at the right, under
# varied colour.
magick -size 37x23 xc: -channel R -fx 'i/w' -channel G -fx 'j/h' -channel B -fx '(i*j%7)/7' +channel \
    -depth 16 "$tmp/rgb.png"
magick "$tmp/rgb.png" -alpha set -channel A -fx 'i/(w-1)' +channel "$tmp/rgba.png"
# A layer for the layered documents: a square of colour over transparency.
magick -size 37x23 xc:none -fill '#2080c0' -draw 'rectangle 5,4 20,15' -depth 16 "$tmp/layer.png"

im() { # name, extension, expected depth, sources and magick options...
    local name=$1 ext=$2 depth=$3
    shift 3
    magick "$@" "$name.$ext"
    if [ "$depth" = 16 ]; then
        magick "$ext:$name.$ext[0]" -depth 16 "PNG64:$name.png"
    else
        magick "$ext:$name.$ext[0]" -depth 8 "PNG32:$name.png"
    fi
}
im magick-rgb8-raw psd 8 "$tmp/rgb.png" -depth 8 -compress None
im magick-rgb8-rle psd 8 "$tmp/rgb.png" -depth 8 -compress RLE
im magick-rgb16-raw psd 16 "$tmp/rgb.png" -depth 16 -compress None
im magick-rgb16-rle psd 16 "$tmp/rgb.png" -depth 16 -compress RLE
# ImageMagick stores the merged image of a transparent document with straight
# colour, not over white, and its own reader takes it for the matted kind. The
# expected pixels of these documents are the picture it stored: the source in
# the document's colour space (ImageMagick's conversion) at its depth.
straight() { # name, extension, depth, colour options ("" for none), source and write options...
    local name=$1 ext=$2 depth=$3 colour=$4 src=$5
    shift 5
    # shellcheck disable=SC2086 # the colour options are words
    magick "$src" $colour "$@" "$name.$ext"
    # shellcheck disable=SC2086
    if [ "$depth" = 16 ]; then
        magick "$src" $colour -depth 16 "PNG64:$name.png"
    else
        magick "$src" $colour -depth 8 "PNG32:$name.png"
    fi
}
straight magick-rgba8-rle psd 8 "" "$tmp/rgba.png" -depth 8 -compress RLE
straight magick-rgba16-raw psd 16 "" "$tmp/rgba.png" -depth 16 -compress None
im magick-grey8-rle psd 8 "$tmp/rgb.png" -colorspace Gray -depth 8 -compress RLE
im magick-grey16-raw psd 16 "$tmp/rgb.png" -colorspace Gray -depth 16 -compress None
straight magick-greya8-rle psd 8 "-colorspace Gray" "$tmp/rgba.png" -depth 8 -compress RLE
straight magick-greya16-raw psd 16 "-colorspace Gray" "$tmp/rgba.png" -depth 16 -compress None
im magick-cmyk8-rle psd 8 "$tmp/rgb.png" -colorspace CMYK -depth 8 -compress RLE
im magick-cmyk16-raw psd 16 "$tmp/rgb.png" -colorspace CMYK -depth 16 -compress None
straight magick-cmyka8-rle psd 8 "-colorspace CMYK" "$tmp/rgba.png" -depth 8 -compress RLE
im magick-indexed-rle psd 8 "$tmp/rgb.png" -depth 8 -colors 200 -type Palette -compress RLE
im magick-indexed-raw psd 8 "$tmp/rgb.png" -depth 8 -colors 16 -type Palette -compress None
# The merged image of several pictures is the first one.
straight magick-layered8-rle psd 8 "" "$tmp/rgba.png" "$tmp/layer.png" -depth 8 -compress RLE
straight magick-layered16-rle psd 16 "" "$tmp/rgba.png" "$tmp/layer.png" -depth 16 -compress RLE
im magick-psb-rgb8-rle psb 8 "$tmp/rgb.png" -depth 8 -compress RLE
straight magick-psb-rgba16-rle psb 16 "" "$tmp/rgba.png" -depth 16 -compress RLE
straight magick-psb-layered8-rle psb 8 "" "$tmp/rgba.png" "$tmp/layer.png" -depth 8 -compress RLE

# Image resources padded with 14 zero bytes at the end of their section, as
# some writers leave them: ImageMagick's document with a resolution block and
# the padding put in; the expected pixels are ImageMagick's decode of the
# padded file.
magick "$tmp/rgb.png" -density 72 -units PixelsPerInch -depth 8 -compress RLE "$tmp/resources.psd"
python3 - "$tmp/resources.psd" magick-resources-padded.psd <<'PY'
import struct, sys
b = bytearray(open(sys.argv[1], "rb").read())
at = 30 + struct.unpack(">I", b[26:30])[0]
length = struct.unpack(">I", b[at:at + 4])[0]
b[at + 4 + length:at + 4 + length] = bytes(14)
b[at:at + 4] = struct.pack(">I", length + 14)
open(sys.argv[2], "wb").write(b)
PY
magick "psd:magick-resources-padded.psd[0]" -depth 8 PNG32:magick-resources-padded.png

# CMYK with an embedded CMYK profile (Ghostscript's SWOP profile, ICC v2, the
# kind Photoshop embeds), converted from sRGB by ImageMagick through lcms; the
# expected pixels are ImageMagick's decode through the same profile back to
# sRGB (its default intent).
icc=/usr/share/color/icc/ghostscript
icc() { # name, expected depth, sources and magick options...
    local name=$1 depth=$2
    shift 2
    magick "$@" "$name.psd"
    if [ "$depth" = 16 ]; then
        magick "$name.psd[0]" -profile "$icc/srgb.icc" -depth 16 "PNG64:$name.png"
    else
        magick "$name.psd[0]" -profile "$icc/srgb.icc" -depth 8 "PNG32:$name.png"
    fi
}
icc magick-cmyk8-icc 8 "$tmp/rgb.png" -profile "$icc/srgb.icc" -profile "$icc/default_cmyk.icc" -depth 8 -compress RLE
icc magick-cmyk16-icc 16 "$tmp/rgb.png" -profile "$icc/srgb.icc" -profile "$icc/default_cmyk.icc" -depth 16 -compress None
icc magick-cmyka8-icc 8 "$tmp/rgba.png" -profile "$icc/srgb.icc" -profile "$icc/default_cmyk.icc" -depth 8 -compress RLE
