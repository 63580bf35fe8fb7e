# Shared by the GIMP batch scripts of this folder (exec'd at their start):
# writing seeded layer pictures as PNG, and putting them into an image.
import gi
gi.require_version('Gimp', '3.0')
from gi.repository import Gimp, Gio
import os, struct, zlib, random, tempfile

OUT = 'tests/data/xcf'
TMP = tempfile.mkdtemp()
M = Gimp.LayerMode


def png(path, w, h, pixel):
    rows = b''.join(b'\0' + b''.join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    data = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))
    open(path, 'wb').write(data)


counter = [0]


def picture(w, h, pixel):
    """A PNG of pixel(x, y) in the scratch folder, for loading as a layer."""
    counter[0] += 1
    path = os.path.join(TMP, 'c%d.png' % counter[0])
    png(path, w, h, pixel)
    return path


def noisy(w, h, seed, alpha='opaque', grain=8, blue=2):
    """Seeded gradients with noise; alpha opaque, a ramp, soft blotches with zeros, or 0/255."""
    rnd = random.Random(seed)
    noise = [rnd.randrange(256) for _ in range(w * h * 4)]
    def pixel(x, y):
        i = (y * w + x) * 4
        r = (x * 255 // max(w - 1, 1) + noise[i] // grain) & 255
        g = (y * 255 // max(h - 1, 1) + noise[i + 1] // grain) & 255
        b = (noise[i + 2] // blue + seed * 37) & 255
        if alpha == 'opaque':
            a = 255
        elif alpha == 'binary':
            a = 0 if noise[i + 3] < 100 else 255
        elif alpha == 'ramp':
            a = (x * 255 // max(w - 1, 1)) & 255
        else:
            a = 0 if noise[i + 3] < 40 else (noise[i + 3] if noise[i + 3] < 200 else 255)
        return (r, g, b, a)
    return picture(w, h, pixel)


content = noisy


def add_layer(img, path, name, mode=M.NORMAL, opacity=100.0, offsets=(0, 0), visible=True, parent=None,
              position=0):
    layer = Gimp.file_load_layer(Gimp.RunMode.NONINTERACTIVE, img, Gio.File.new_for_path(path))
    layer.set_name(name)
    img.insert_layer(layer, parent, position)
    layer.set_offsets(*offsets)
    layer.set_mode(mode)
    layer.set_opacity(opacity)
    layer.set_visible(visible)
    return layer


def opaque_bottom(layer):
    if layer.has_alpha():
        layer.flatten()  # removes alpha: an RGB/GRAY/INDEXED background without alpha


def section(name, make):
    """Each section stands alone: a failure in one (no font in the root, say) leaves the others."""
    try:
        make()
    except Exception as e:
        print('fixture %s not made: %s' % (name, e))
