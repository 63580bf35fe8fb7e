# GIMP 3 batch script: an OpenRaster document exported by GIMP, and GIMP's own
# merge of the same layers as PNG (the expected picture). Run from the top of the tree:
#   tests/data/gimp-root.sh "gimp-console-3.0 -i -n --batch-interpreter python-fu-eval \
#       -b \"exec(open('tests/data/ora/gimp-fixtures.py').read())\" --quit"
# The layers are merged.png (written by make-fixtures.py), twice: the second
# one offset and at 60 % opacity.
import gi
gi.require_version('Gimp', '3.0')
from gi.repository import Gimp, Gio

OUT = 'tests/data/ora/'
RUN = Gimp.RunMode.NONINTERACTIVE

img = Gimp.Image.new(37, 23, Gimp.ImageBaseType.RGB)
for offset, opacity in ((0, 100.0), (5, 60.0)):
    layer = Gimp.file_load_layer(RUN, img, Gio.File.new_for_path(OUT + 'merged.png'))
    img.insert_layer(layer, None, 0)
    layer.set_offsets(offset, offset // 2)
    layer.set_opacity(opacity)
Gimp.file_save(RUN, img, Gio.File.new_for_path(OUT + 'gimp.ora'), None)

flat = img.duplicate()
flat.merge_visible_layers(Gimp.MergeType.CLIP_TO_IMAGE)
Gimp.file_save(RUN, flat, Gio.File.new_for_path(OUT + 'gimp-merged.png'), None)
