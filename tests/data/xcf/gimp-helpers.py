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
