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
