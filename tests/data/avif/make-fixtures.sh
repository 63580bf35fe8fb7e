#!/usr/bin/env bash
# Makes the AVIF read fixtures with libavif's avifenc, each with avifdec's own
# decode beside it as <name>.png (the expected pixels: 8-bit PNG for 8-bit files,
# 16-bit PNG for deeper ones). avifdec does not apply clap/irot/imir, so the
# transformed files get their expected pixels from ImageMagick (libheif) as
# <name>.magick.png. Sources are drawn by ImageMagick; the sRGB ICC profile comes
# from Pillow (ImageCms). Sequences (*.avifs) have no PNG: the tests know their
# frame colours and durations.
# Run inside the build root from the source tree:
#   scripts/dev.sh run 'tests/data/avif/make-fixtures.sh'
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 33 x 19 (odd, so chroma subsampling rounds): gradients and a pattern that shows
# any rotation or mirroring; a translucent copy with alpha 0 under varied colour.
magick -size 33x19 xc: -channel R -fx 'i/w' -channel G -fx 'j/h' -channel B -fx '(i*j%7)/7' +channel \
    -depth 16 "$tmp/rgb.png"
magick "$tmp/rgb.png" -alpha set -channel A -fx 'i<5 ? 0 : i/(w-1)' +channel -depth 16 "$tmp/rgba.png"
magick "$tmp/rgb.png" -colorspace Gray -depth 16 "$tmp/grey.png"

enc() { # name, depth, source, avifenc options...
    local name=$1 depth=$2 src=$3
    shift 3
    avifenc -s 8 "$@" "$src" "$name.avif" >/dev/null
    if [ "$depth" = 8 ]; then
        avifdec -d 8 "$name.avif" "$name.png" >/dev/null
    else
        avifdec -d 16 "$name.avif" "$name.png" >/dev/null
    fi
}
enc rgb8-444 8 "$tmp/rgb.png" -d 8 -y 444 -q 80
enc rgb8-422 8 "$tmp/rgb.png" -d 8 -y 422 -q 80
enc rgb8-420 8 "$tmp/rgb.png" -d 8 -y 420 -q 80
enc rgb10-420 10 "$tmp/rgb.png" -d 10 -y 420 -q 80
enc rgb10-422 10 "$tmp/rgb.png" -d 10 -y 422 -q 80
enc rgb12-444 12 "$tmp/rgb.png" -d 12 -y 444 -q 80
enc rgba8-420 8 "$tmp/rgba.png" -d 8 -y 420 -q 80
enc rgba10-444 10 "$tmp/rgba.png" -d 10 -y 444 -q 80
enc grey8-400 8 "$tmp/grey.png" -d 8 -y 400 -q 80
enc grey10-400 10 "$tmp/grey.png" -d 10 -y 400 -q 80
enc grey12-400 12 "$tmp/grey.png" -d 12 -y 400 -q 80
enc greya10-400 10 "$tmp/rgba.png" -d 10 -y 400 -q 80
magick "$tmp/rgb.png" -depth 8 "$tmp/rgb8.png"
enc lossless8 8 "$tmp/rgb8.png" -l
# Colour descriptions: BT.709 transfer (unsupported, read as sRGB), Display P3,
# linear, BT.2020 primaries with sRGB transfer (custom primaries), an ICC profile.
enc cicp-1-1-1 8 "$tmp/rgb.png" -d 8 -y 444 --cicp 1/1/1
enc cicp-12-13-12 8 "$tmp/rgb.png" -d 8 -y 444 --cicp 12/13/12
enc cicp-1-8-1 8 "$tmp/rgb.png" -d 8 -y 444 --cicp 1/8/1
enc cicp-9-13-9 8 "$tmp/rgb.png" -d 8 -y 444 --cicp 9/13/9
python3 - "$tmp/srgb.icc" <<'PY'
import sys
from PIL import ImageCms
open(sys.argv[1], "wb").write(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())
PY
enc icc-srgb 8 "$tmp/rgb.png" -d 8 -y 444 --icc "$tmp/srgb.icc"

# Transforms, decoded by libheif through ImageMagick, which applies them.
tr() { # name, avifenc options...
    local name=$1
    shift
    enc "$name" 8 "$tmp/rgb.png" -d 8 -y 444 -q 90 "$@"
    magick "$name.avif" -depth 8 "PNG24:$name.magick.png"
}
tr irot1 --irot 1
tr irot2 --irot 2
tr irot3 --irot 3
tr imir0 --imir 0
tr imir1 --imir 1
tr irot1-imir0 --irot 1 --imir 0
tr clap --crop 4,2,21,13
tr clap-irot3 --crop 4,2,21,13 --irot 3

# Sequences: four solid colours of 100, 250, 40 and 1000 ms, shown twice more
# (repetition count 2); and the same frames repeating forever.
i=0
for c in '#ff0000' '#00ff00' '#0000ff' '#ffff00'; do
    magick -size 20x14 "xc:$c" "$tmp/f$i.png"
    i=$((i + 1))
done
frames=(--duration 100 "$tmp/f0.png" --duration 250 "$tmp/f1.png" --duration 40 "$tmp/f2.png"
    --duration 1000 "$tmp/f3.png")
avifenc -s 8 -d 8 -y 444 -q 90 --timescale 1000 --repetition-count 2 "${frames[@]}" -o anim.avifs >/dev/null
avifenc -s 8 -d 8 -y 444 -q 90 --timescale 1000 "${frames[@]}" -o anim-forever.avifs >/dev/null
# 10-bit with alpha: a half-transparent solid frame, then the gradient.
magick "$tmp/rgba.png" -crop 20x14+4+2 +repage "$tmp/f4.png"
magick "$tmp/f0.png" -alpha set -channel A -evaluate set 50% +channel "$tmp/f5.png"
avifenc -s 8 -d 10 -y 420 -q 90 --timescale 1000 --duration 30 "$tmp/f5.png" "$tmp/f4.png" -o anim10-alpha.avifs \
    >/dev/null

# Large images, small files: what Qt's default allocation limit of 256 MB takes.
# 8192 x 8192 flat (256 MiB as RGB32) and a gradient at a photograph's 8192 x
# 5464 (171 MiB); the tests compare with avifdec's decode when they run.
magick -size 8192x8192 'xc:#4080c0' -depth 8 "$tmp/flat.png"
avifenc -s 10 -d 8 -y 420 -q 50 "$tmp/flat.png" flat-8192x8192.avif >/dev/null
magick -size 5464x8192 'gradient:#203040-#e0c080' -rotate 90 -depth 8 "$tmp/gradient.png"
avifenc -s 10 -d 8 -y 420 -q 40 "$tmp/gradient.png" gradient-8192x5464.avif >/dev/null
