#!/usr/bin/env bash
# Makes the PFM read fixtures from 16-bit sources (written by
# tests/data/hdr/make-fixtures.py); the expected floats are the sources'
# samples / 65535.
#   ImageMagick: magick-rgb.pfm, magick-rgb-lsb.pfm (little-endian; the default is big-endian), magick-grey.pfm ("Pf")
#                magick-comment.pfm (the comment line ImageMagick copies from a Radiance file)
#   netpbm:      netpbm-rgb-big.pfm, netpbm-rgb-little.pfm, netpbm-grey.pfm (pamtopfm)
# Run inside the build root from the source tree:
#   scripts/dev.sh run 'tests/data/pfm/make-fixtures.sh'
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
python3 ../hdr/make-fixtures.py
magick src-rgb.ppm -set colorspace RGB magick-rgb.pfm
magick src-rgb.ppm -set colorspace RGB -endian LSB magick-rgb-lsb.pfm
magick src-grey.pgm -set colorspace LinearGray magick-grey.pfm
magick src-rgb.ppm -set colorspace RGB -set comment '?RADIANCE' magick-comment.pfm
pamtopfm -endian=big src-rgb.ppm >netpbm-rgb-big.pfm
pamtopfm -endian=little src-rgb.ppm >netpbm-rgb-little.pfm
pamtopfm src-grey.pgm >netpbm-grey.pfm
# Hand-made: a grey 1 x 1 file whose scale is NaN (Pillow and netpbm refuse it).
printf 'Pf\n1 1\nNaN\n\0\0\200\77' >nan-scale.pfm
