# Hostile documents for the layer effects: settings out of every range, float
# pixels that are not numbers, and work or memory that the file's few bytes
# would multiply. Plain Python (no GIMP); run from the top of the tree:
#   python3 tests/data/xcf/make-hostile-effects.py
import gzip
import math
import struct

W, H = 64, 48
exec(open('tests/data/xcf/effect-writer.py').read())

OUT = 'tests/data/xcf/'
HUGE = 3.0e38
INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1


def fx(op, *args, **options):
    return dict(op=op, args=list(args), **options)


def rgba(w, h):
    """A small seeded RGBA picture, a third of it half transparent."""
    return bytes(((x * 37 + y * 11) & 255, (x * 5 + y * 29) & 255, (x * y) & 255, 128 if (x + y) % 3 == 0 else 255)[c]
                 for y in range(h) for x in range(w) for c in range(4))


def save(name, data, compressed=False):
    """As effect-hostile-NAME.xcf, or gzip'd as .xcf.gz, which GIMP reads too."""
    path = OUT + 'effect-hostile-' + name + '.xcf'
    if compressed:
        open(path + '.gz', 'wb').write(gzip.compress(data, 9, mtime=0))
    else:
        open(path, 'wb').write(data)


def layer(effects, size=(40, 28), offsets=(12, 10), raw=None):
    return dict(size=size, offsets=offsets, raw=raw if raw is not None else rgba(*size), effects=effects)


# Settings that take whole numbers, saved as huge floats or at the ends of
# the 32-bit range, and float settings that are not numbers.
def extremes(value, kind):
    return [
        fx('gegl:box-blur', ('radius', kind, value)),
        fx('gegl:median-blur', ('radius', kind, value), ('neighborhood', kind, value)),
        fx('gegl:pixelize', ('size-x', kind, value), ('size-y', kind, value), ('offset-x', kind, value),
           ('offset-y', kind, value), ('norm', kind, value)),
        fx('gegl:gaussian-blur', ('std-dev-x', 'float', 2.0), ('filter', kind, value), ('abyss-policy', kind, value)),
        fx('gegl:dropshadow', ('grow-radius', kind, value), ('grow-shape', kind, value), ('x', kind, value)),
        fx('gegl:vignette', ('shape', kind, value), ('radius', kind, value), ('gamma', kind, value)),
        fx('gimp:posterize', ('levels', kind, value)),
        fx('gimp:desaturate', ('mode', kind, value)),
        fx('gimp:threshold', ('channel', kind, value)),
        fx('gegl:saturation', ('colorspace', kind, value)),
        fx('gegl:component-extract', ('component', kind, value)),
        fx('gimp:curves', ('trc', kind, value), ('config', 'config', '(channel value) (curve (samples 2 0 1))')),
        fx('gegl:emboss', ('azimuth', kind, value), ('depth', kind, value)),
    ]


def settings_documents():
    for name, value, kind in [('huge-floats', HUGE, 'float'), ('negative-huge-floats', -HUGE, 'float'),
                              ('infinite-floats', math.inf, 'float'), ('nan-floats', math.nan, 'float'),
                              ('int-min', INT_MIN, 'int'), ('int-max', INT_MAX, 'int')]:
        # Each effect alone over the layer, so that one that fails does not hide another.
        save('settings-' + name, document([layer([e]) for e in extremes(value, kind)]))


# 32-bit float pixels that are not numbers, infinite or huge, through the
# operations that rank, measure or sum them.
def float_pixels(w, h):
    values = [math.nan, math.inf, -math.inf, HUGE, -HUGE, 0.5, 2.0, -0.5]
    px = []
    for y in range(h):
        for x in range(w):
            px += [values[(x + y) % 8], values[(x * 3 + y) % 8], values[(x + 5 * y) % 8], values[(x * y + 1) % 8]]
    return struct.pack('<%df' % len(px), *px)


def float_document():
    ops = [fx('gegl:median-blur', ('radius', 'int', 3)), fx('gegl:median-blur', ('high-precision', 'bool', 1)),
           fx('gegl:stretch-contrast'), fx('gegl:color-enhance'), fx('gegl:box-blur'), fx('gegl:pixelize'),
           fx('gegl:gaussian-blur'), fx('gegl:unsharp-mask', ('threshold', 'float', 0.2)), fx('gegl:high-pass'),
           fx('gegl:emboss'), fx('gegl:edge-sobel'), fx('gegl:vignette'), fx('gegl:dropshadow'),
           fx('gegl:color-rotate'), fx('gimp:hue-saturation', ('config', 'config', '(range all) (hue 30)')),
           fx('gegl:component-extract', ('component', 'int', 3)), fx('gimp:posterize'), fx('gimp:curves', (
               'config', 'config', '(channel value) (curve (samples 3 0 0.5 1))'))]
    layers = [layer([e], raw=float_pixels(40, 28)) for e in ops]
    save('float-pixels', document(layers, precision=350, bpp=16))  # 32-bit float, perceptual


# 256 medians of the largest radius over one small layer: each alone fits
# the working bound, all together are far past it.
def many_medians():
    save('many-medians', document([layer([fx('gegl:median-blur', ('radius', 'int', 400), mask=False)
                                          for _ in range(256)], size=(64, 64), offsets=(0, 0))]))


# 24 layers of one pixel each, blurred over most of the canvas: every output
# would be held until the layers are merged.
def many_grown_layers():
    global W, H
    W, H = 1024, 1024
    layers = [layer([fx('gegl:gaussian-blur', ('std-dev-x', 'float', 150.0), ('std-dev-y', 'float', 150.0),
                        ('clip-extent', 'bool', 0), mask=False)], size=(1, 1), offsets=(512, 512)) for _ in range(24)]
    save('many-grown-layers', document(layers))
    W, H = 64, 48


# One effect record of 4 MB of settings, named by the effect list of 200 layers.
def shared_record():
    first = len(effect_starts)
    big = [('config', 'config', '(channel value) ' + ' ' * 1000000) for _ in range(4)]
    layers = [layer([fx('gimp:levels', *big, mask=False)])] + [layer([first]) for _ in range(199)]
    save('shared-record', document(layers), compressed=True)


# One pixel on a canvas of 8000 x 8000, blurred past it: 530 bytes that would
# fill buffers of 64 million float pixels. The work follows the tiles there are.
def lone_pixel_blurred():
    global W, H
    W, H = 8000, 8000
    blur = fx('gegl:gaussian-blur', ('std-dev-x', 'float', 1500.0), ('std-dev-y', 'float', 1500.0),
              ('clip-extent', 'bool', 0), mask=False)
    save('lone-pixel-blurred', document([layer([blur], size=(1, 1), offsets=(4000, 4000), raw=bytes([200, 100, 50, 255]))]))
    W, H = 64, 48


settings_documents()
float_document()
many_medians()
many_grown_layers()
shared_record()
lone_pixel_blurred()
