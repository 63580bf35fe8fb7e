#!/usr/bin/env bash
# Makes the Radiance read fixtures. The expected floats are always the writer's
# input: src-*.ppm (16-bit samples / 65535, declared linear so that ImageMagick
# does not convert them from sRGB) for ImageMagick's files, <name>.f32
# for the files of our own generator.
#   make-fixtures.py: old-flat.hdr, orient-*.hdr, exposure.hdr, primaries.hdr and
#                     the 16-bit sources
#   ImageMagick:      magick-rle.hdr (run-length scan lines, 37 wide),
#                     magick-narrow.hdr (5 wide, so flat scan lines)
# Run inside the build root from the source tree:
#   scripts/dev.sh run 'tests/data/hdr/make-fixtures.sh'
# The orient-* files store the picture in Radiance's pixel order (y points up;
# the first axis runs across scan lines, a minus sign starts at its high end).
# Checked in a root of its own with independent readers:
#   tests/data/hdr/hdrtools-root.sh 'cd tests/data/hdr && for f in orient-*.hdr; do oiiotool --info -v $f | grep Orientation; done'
# OpenImageIO reads the row-major four and -X +Y, +X -Y as we do (EXIF 1-5, 7);
# for -X -Y and +X +Y it answers 8 and 6, the reverse of the sign reading it
# applies everywhere else (we take 6 and 8). pfstools (pfsinrgbe) keeps the
# stored order of every file, with h scan lines of w pixels.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
python3 make-fixtures.py
magick src-rgb.ppm -set colorspace RGB magick-rle.hdr
magick src-narrow.ppm -set colorspace RGB magick-narrow.hdr
