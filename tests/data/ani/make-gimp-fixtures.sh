#!/usr/bin/env bash
# Makes gimp-odd.ani with GIMP 3's ANI export: three 256 x 256 frames (the
# bottom layer first), which GIMP stores as PNG-compressed icons of odd size,
# written without RIFF's pad byte after them. Beside it gimp-odd-<n>.png, GIMP's own decode of each frame
# (its ANI loader, each layer exported as PNG). GIMP runs in a root of its own
# (../gimp-root.sh), never in the build root. make-fixtures.py then writes
# padded-odd.ani, the same frames with the pad bytes. Needs root:
#   tests/data/ani/make-gimp-fixtures.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../gimp-batch.sh"
gimp_batch "$here" <<'PY'
import random

W = H = 256

def frame_bytes(seed):
    # Bands of colour with alpha 0, half and full under varied colour, and a
    # little seeded noise so that each frame's PNG differs.
    rnd = random.Random(seed)
    data = bytearray()
    for y in range(H):
        for x in range(W):
            a = (0, 128, 255, 255)[(y // 16 + seed) % 4]
            data += bytes(((x + seed * 40) & 0xFF, y, (x // 32 * 40) & 0xFF, a))
    for _ in range(200):
        i = rnd.randrange(W * H) * 4
        data[i:i + 4] = bytes((rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), 255))
    return bytes(data)

def make(name, seeds):
    image = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
    for seed in seeds:
        layer = Gimp.Layer.new(image, f"frame {seed}", W, H, Gimp.ImageType.RGBA_IMAGE, 100,
                               Gimp.LayerMode.NORMAL)
        image.insert_layer(layer, None, 0)
        buffer = layer.get_buffer()
        buffer.set(Gegl.Rectangle.new(0, 0, W, H), "R'G'B'A u8", frame_bytes(seed))
        buffer.flush()
    ani = Gio.File.new_for_path(f"{name}.ani")
    run("file-ani-export", run_mode=Gimp.RunMode.NONINTERACTIVE, image=image, file=ani, default_delay=6)
    image.delete()
    loaded = run("file-ani-load", run_mode=Gimp.RunMode.NONINTERACTIVE, file=ani).index(1)
    # GIMP's ANI loader stacks the frames with the file's first on top, and
    # get_layers() lists the topmost first: frame n of the file is layer n.
    for n, layer in enumerate(loaded.get_layers()):
        single = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
        copy = Gimp.Layer.new_from_drawable(layer, single)
        single.insert_layer(copy, None, 0)
        Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, single, Gio.File.new_for_path(f"{name}-{n}.png"), None)
        single.delete()
    loaded.delete()

make("gimp-odd", [1, 2, 3])
PY
