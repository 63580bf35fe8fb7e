#!/usr/bin/env bash
# GIMP's reading of PSD and OpenRaster files that our writers make, kept beside
# them, since GIMP is not in the build root. Run from the top of the tree after
# a build (build/plugins):
#   tests/data/writers/make-gimp-checks.sh
# 1. ImageMagick makes the source pictures (*.png), alpha 0 under varied colour included.
# 2. Our writers make a document of each, as an application would (PyQt6's
#    QImage and QImageWriter, QT_PLUGIN_PATH at the build).
# 3. GIMP 3 opens each document and saves what it shows as <document>.gimp.png,
#    and its layer count as <document>.gimp-layers.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../../.."
dir=tests/data/writers
scripts/dev.sh run "set -e
    cd $dir
    magick -seed 3 -size 37x21 plasma: -depth 8 rgb.png
    magick -seed 4 -size 33x17 plasma: -alpha set -channel A -fx '(i % 5) / 4' -depth 8 PNG32:alpha.png
    magick -seed 5 -size 31x9 plasma: -colorspace gray -alpha set -channel A -fx '((i + j) % 3) / 2' -depth 8 PNG:grey-alpha.png
    magick -seed 6 -size 29x11 plasma: -depth 16 PNG48:rgb16.png
    env QT_PLUGIN_PATH=\$PWD/../../../build/plugins QT_QPA_PLATFORM=offscreen python3 -c '
from PyQt6.QtGui import QGuiApplication, QImage, QImageWriter
app = QGuiApplication([])
for name, formats in ((\"rgb\", \"psd ora\"), (\"alpha\", \"psd ora\"), (\"grey-alpha\", \"psd\"), (\"rgb16\", \"psd\")):
    for f in formats.split():
        assert QImageWriter(name + \".\" + f, f.encode()).write(QImage(name + \".png\"))
'"
. tests/data/gimp-batch.sh
gimp_batch "$PWD/$dir" <<'PY'
RUN = Gimp.RunMode.NONINTERACTIVE
for name in ('rgb.psd', 'alpha.psd', 'grey-alpha.psd', 'rgb16.psd', 'rgb.ora', 'alpha.ora'):
    img = Gimp.file_load(RUN, Gio.File.new_for_path(name))
    with open(name + '.gimp-layers', 'w') as f:
        f.write('%d\n' % len(img.get_layers()))
    Gimp.file_save(RUN, img, Gio.File.new_for_path(name + '.gimp.png'), None)
PY
