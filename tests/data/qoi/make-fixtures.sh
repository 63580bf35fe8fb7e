#!/bin/sh
# QOI files written by ImageMagick, each with ImageMagick's own decode as PNG.
# Run from this folder: sh make-fixtures.sh
set -e
magick -seed 4 -size 61x37 plasma:red-blue -depth 8 im-rgb.qoi
magick -size 48x40 gradient:yellow-navy \( -size 48x40 gradient:white-black -rotate 90 \) \
    -alpha off -compose CopyOpacity -composite -depth 8 im-rgba.qoi
magick -size 300x20 xc:white -fill red -draw 'rectangle 10,2 200,12' -depth 8 im-runs.qoi
for f in im-*.qoi; do magick "$f" -depth 8 "PNG32:${f%.qoi}.png"; done
