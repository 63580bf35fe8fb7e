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
# The orientations were checked against OpenImageIO's reader, in a root of its own:
#   tests/data/hdr/hdrtools-root.sh 'cd tests/data/hdr && for f in orient-*.hdr; do oiiotool --info -v $f | grep Orientation; done'
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
python3 make-fixtures.py
magick src-rgb.ppm -set colorspace RGB magick-rle.hdr
magick src-narrow.ppm -set colorspace RGB magick-narrow.hdr
