#!/usr/bin/env bash
# Makes the PSD fixtures written by GIMP 3's PSD export, with GIMP's own decode
# of each document's merged image (its "file-psd-load-merged" loader, exported
# as PNG) beside it as <name>.png: the expected pixels. GIMP runs in a root of its own (../gimp-root.sh), never in
# the build root. GIMP 3.0 writes float images as 16-bit documents, so the
# 32-bit fixtures come from make-fixtures.py; its CMYK export converts through
# colour management, which no naive CMYK conversion matches. Needs root:
#   tests/data/psd/make-gimp-fixtures.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../gimp-batch.sh"
gimp_batch "$here" <<'PY'
W, H = 37, 23

def make(name, base, precision, alpha, indexed=False, cmyk=False):
    image = Gimp.Image.new_with_precision(W, H, base, precision)
    if base == Gimp.ImageBaseType.GRAY:
        kind = Gimp.ImageType.GRAYA_IMAGE if alpha else Gimp.ImageType.GRAY_IMAGE
    else:
        kind = Gimp.ImageType.RGBA_IMAGE if alpha else Gimp.ImageType.RGB_IMAGE
    layer = Gimp.Layer.new(image, "background", W, H, kind, 100, Gimp.LayerMode.NORMAL)
    image.insert_layer(layer, None, 0)
    fill(layer, W, H, alpha)
    if indexed:
        image.convert_indexed(Gimp.ConvertDitherType.NONE, Gimp.ConvertPaletteType.GENERATE, 48, False, False, "")
    psd = Gio.File.new_for_path(f"{name}.psd")
    run("file-psd-export", run_mode=Gimp.RunMode.NONINTERACTIVE, image=image, file=psd, cmyk=cmyk)
    image.delete()
    merged = run("file-psd-load-merged", run_mode=Gimp.RunMode.NONINTERACTIVE, file=psd).index(1)
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, merged, Gio.File.new_for_path(f"{name}.png"), None)
    merged.delete()

RGB, GRAY = Gimp.ImageBaseType.RGB, Gimp.ImageBaseType.GRAY
P = Gimp.Precision
make("gimp-rgb8", RGB, P.U8_NON_LINEAR, False)
make("gimp-rgba8", RGB, P.U8_NON_LINEAR, True)
make("gimp-grey8", GRAY, P.U8_NON_LINEAR, False)
make("gimp-indexed8", RGB, P.U8_NON_LINEAR, False, indexed=True)
make("gimp-rgb16", RGB, P.U16_NON_LINEAR, False)
make("gimp-rgba16", RGB, P.U16_NON_LINEAR, True)
make("gimp-grey16", GRAY, P.U16_NON_LINEAR, False)
make("gimp-greya8", GRAY, P.U8_NON_LINEAR, True)
make("gimp-greya16", GRAY, P.U16_NON_LINEAR, True)
PY
