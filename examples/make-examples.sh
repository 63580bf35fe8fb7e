#!/bin/sh
# The bundled samples, written by independent tools from ImageMagick's built-in images.
# Run from this folder: sh make-examples.sh
set -e
magick rose: -depth 8 rose.qoi
magick logo: -resize 320x240 -alpha set -channel A -fx 'i < w/2 ? 1 : 0.5' -depth 8 logo-alpha.qoi
magick granite: -compress RLE granite-rle.tga
magick rose: -flip ppm:- | ppmtotga -rgb > rose.tga
magick netscape: -colors 200 ppm:- | ppmtopcx -8bit > netscape.pcx
magick rose: -compress RLE rose-rle.sgi
magick rose: -depth 8 rose.hdr
magick rose: ppm:- | pamtopfm > rose.pfm
magick rose: ppm:- | pnmquant 256 2>/dev/null | pnmtorast -rle > rose.ras
magick rose: -depth 8 rose.png && avifenc -q 80 rose.png rose.avif >/dev/null && rm rose.png
magick rose: -resize 200% rose.eps
magick rose: -depth 8 rose.png && cjxl -q 90 rose.png rose.jxl >/dev/null 2>&1 && rm rose.png
magick rose: -alpha set -channel A -fx "i < w/2 ? 1 : 0.6" rose.psd
# GIMP documents come from the GIMP fixture script (tests/data/xcf/make-fixtures.py).
cp ../tests/data/xcf/rgb-layers.xcf layers.xcf
# An animated cursor from our generator around ImageMagick's .cur frames, and
# GIMP's own OpenRaster export (tests/data/ani and tests/data/ora hold the scripts).
cp ../tests/data/ani/plain.ani cursor.ani
cp ../tests/data/ora/gimp.ora gimp.ora
