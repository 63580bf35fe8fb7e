#!/usr/bin/env bash
# Makes the PCX fixtures written by GIMP 3's PCX export in each of its modes
# (RGB, grey, indexed with 256 and with 16 colours, black and white), with
# GIMP's own decode of each file (its PCX loader, exported as PNG) beside it as
# <name>.png: the expected pixels. GIMP runs in a root of its own
# (../gimp-root.sh), never in the build root. Needs root:
#   tests/data/pcx/make-gimp-fixtures.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../gimp-batch.sh"
gimp_batch "$here" <<'PY'
W, H = 37, 23

def make(name, base, colors=0):
    image = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
    layer = Gimp.Layer.new(image, "background", W, H, Gimp.ImageType.RGB_IMAGE, 100, Gimp.LayerMode.NORMAL)
    image.insert_layer(layer, None, 0)
    fill(layer, W, H, False)
    if base == "grey":
        image.convert_grayscale()
    if colors == 2:
        image.convert_indexed(Gimp.ConvertDitherType.NONE, Gimp.ConvertPaletteType.MONO, 2, False, False, "")
    elif colors:
        image.convert_indexed(Gimp.ConvertDitherType.NONE, Gimp.ConvertPaletteType.GENERATE, colors, False, False, "")
    pcx = Gio.File.new_for_path(f"{name}.pcx")
    run("file-pcx-export", run_mode=Gimp.RunMode.NONINTERACTIVE, image=image, file=pcx)
    image.delete()
    loaded = run("file-pcx-load", run_mode=Gimp.RunMode.NONINTERACTIVE, file=pcx).index(1)
    if loaded.get_base_type() != Gimp.ImageBaseType.RGB:
        loaded.convert_rgb()
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, loaded, Gio.File.new_for_path(f"{name}.png"), None)
    loaded.delete()

make("gimp-rgb", "rgb")
make("gimp-grey", "grey")
make("gimp-indexed", "rgb", 200)
make("gimp-indexed16", "rgb", 16)
make("gimp-mono", "rgb", 2)
PY
