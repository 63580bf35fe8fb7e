#!/usr/bin/env bash
# Makes the TGA fixtures written by GIMP 3's TGA export in each of its modes
# (RGB, RGBA, grey, grey+alpha, indexed, indexed+alpha; raw and RLE; both
# origins), with GIMP's own decode of each file (its TGA loader, exported as
# PNG) beside it as <name>.png: the expected pixels. GIMP runs in a root of its
# own (../gimp-root.sh), never in the build root. Needs root:
#   tests/data/tga/make-gimp-fixtures.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../gimp-batch.sh"
gimp_batch "$here" <<'PY'
W, H = 37, 23

def make(name, base, alpha, indexed=False, rle=False, origin="bottom-left"):
    image = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
    kind = Gimp.ImageType.RGBA_IMAGE if alpha else Gimp.ImageType.RGB_IMAGE
    layer = Gimp.Layer.new(image, "background", W, H, kind, 100, Gimp.LayerMode.NORMAL)
    image.insert_layer(layer, None, 0)
    fill(layer, W, H, alpha)
    if base == "grey":
        image.convert_grayscale()
    if indexed:
        image.convert_indexed(Gimp.ConvertDitherType.NONE, Gimp.ConvertPaletteType.GENERATE, 48, False, False, "")
    tga = Gio.File.new_for_path(f"{name}.tga")
    run("file-tga-export", run_mode=Gimp.RunMode.NONINTERACTIVE, image=image, file=tga, rle=rle, origin=origin)
    image.delete()
    loaded = run("file-tga-load", run_mode=Gimp.RunMode.NONINTERACTIVE, file=tga).index(1)
    if loaded.get_base_type() != Gimp.ImageBaseType.RGB:
        loaded.convert_rgb()
    # Colours under alpha 0 kept, as the TGA holds them.
    run("file-png-export", run_mode=Gimp.RunMode.NONINTERACTIVE, image=loaded,
        file=Gio.File.new_for_path(f"{name}.png"), save_transparent=True)
    loaded.delete()

make("gimp-rgb", "rgb", False)
make("gimp-rle-rgb-topleft", "rgb", False, rle=True, origin="top-left")
make("gimp-rgba", "rgb", True)
make("gimp-rle-rgba", "rgb", True, rle=True)
make("gimp-grey", "grey", False)
make("gimp-greya", "grey", True)
make("gimp-rle-greya-topleft", "grey", True, rle=True, origin="top-left")
make("gimp-indexed", "rgb", False, indexed=True)
make("gimp-indexeda", "rgb", True, indexed=True)
make("gimp-rle-indexeda", "rgb", True, indexed=True, rle=True)
PY
