# GIMP 3 batch script: documents with layer effects (non-destructive filters)
# and GIMP's own rendering of each ("New from visible", exported as PNG).
#
# Most documents are written here byte by byte in GIMP's XCF v022 layout for
# effects, so that every option can be set (the batch interface cannot set the
# config of the gimp: operations); GIMP then loads each one and renders it.
# A few are made through GIMP's own filter API and saved by GIMP.
# Run from the top of the tree:
#   tests/data/gimp-root.sh "gimp-console-3.0 -i -n --batch-interpreter python-fu-eval \
#       -b \"exec(open('tests/data/xcf/make-effects.py').read())\" --quit"
# or, to make only some of the hand-made ones again, with
#       -b \"ONLY = ['sepia', 'value-invert']; exec(open('tests/data/xcf/make-effects.py').read())\"
exec(open('tests/data/xcf/gimp-helpers.py').read())
gi.require_version('Gegl', '0.4')
from gi.repository import Gegl

W, H = 64, 48               # canvas
LW, LH, LX, LY = 40, 28, 12, 10  # the layer with effects

# --- Pictures -------------------------------------------------------------------


def point_picture(seed):
    """Random RGBA (a sixth transparent, a third opaque) with a grey ramp and
    pure black, white and primaries in the first rows."""
    rnd = random.Random(seed)
    px = []
    for y in range(LH):
        for x in range(LW):
            if y == 0:
                v = x * 255 // (LW - 1)
                px.append((v, v, v, 255))
            elif y == 1:
                px.append([(0, 0, 0, 255), (255, 255, 255, 255), (255, 0, 0, 255), (0, 255, 0, 255),
                           (0, 0, 255, 255), (128, 128, 128, 128)][x % 6])
            else:
                r = rnd.random()
                a = 0 if r < 0.15 else 255 if r < 0.5 else rnd.randrange(1, 255)
                px.append((rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), a))
    return px


def smooth_picture(seed):
    """A smooth pattern with transparent holes and a hard edge, for the spatial operations."""
    rnd = random.Random(seed)
    cx, cy = rnd.uniform(5, LW - 5), rnd.uniform(5, LH - 5)
    px = []
    for y in range(LH):
        for x in range(LW):
            d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
            r = int(127.5 + 127 * math.sin(x * 0.4 + seed))
            g = int(127.5 + 127 * math.cos(y * 0.5))
            b = (x * 9 + y * 5) & 255
            a = 0 if d < 5 else 255 if x < LW // 2 else min(255, int(d * 18))
            if (x // 6 + y // 6) % 5 == 0:
                a = 0
            px.append((r, g, b, a))
    return px


exec(open('tests/data/xcf/effect-writer.py').read())


def render(path, name):
    """GIMP loads the document and shows it: its projection as one layer, in PNG."""
    img = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(path))
    flat = Gimp.Image.new(img.get_width(), img.get_height(), Gimp.ImageBaseType.RGB)
    if flat.get_precision() != img.get_precision():
        flat.convert_precision(img.get_precision())  # exported at 16 bits
    visible = Gimp.Layer.new_from_visible(img, flat, 'visible')
    flat.insert_layer(visible, None, 0)
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, flat, Gio.File.new_for_path(os.path.join(OUT, name + '.png')), None)
    flat.delete()
    img.delete()


def hand_made(name, effects, picture='point', seed=1, background=False, rendered=True, cut=None, **layer):
    pixels = point_picture(seed) if picture == 'point' else smooth_picture(seed)
    layers = [dict(size=(LW, LH), offsets=(LX, LY), pixels=pixels, effects=effects, **layer)]
    if background:
        rnd = random.Random(seed + 100)
        layers.append(dict(size=(W, H), offsets=(0, 0), effects=[],
                           pixels=[(x * 4, y * 5, rnd.randrange(256), 255) for y in range(H) for x in range(W)]))
    path = os.path.join(OUT, 'effect-' + name + '.xcf')
    data = document(layers)
    if cut is not None:  # the file ends this many bytes into the last effect record
        data = data[:effect_starts[-1] + cut]
    open(path, 'wb').write(data)
    if rendered:
        render(path, 'effect-' + name)


# --- Settings of the gimp: operations ------------------------------------------------

BASE = '(time 0) (gimp-clip adjust) (gimp-region selection) (gimp-mode replace) (gimp-opacity 1)'


def levels_config(channels, clamp=False):
    s = BASE + ' (trc non-linear) (clamp-input %s) (clamp-output %s)' % ((('yes' if clamp else 'no'),) * 2)
    for nick in ('value', 'red', 'green', 'blue', 'alpha'):
        li, hi, g, lo, ho = channels.get(nick, (0, 1, 1, 0, 1))
        s += ' (channel %s) (low-input %r) (high-input %r) (gamma %r) (low-output %r) (high-output %r)' % (
            nick, li, hi, g, lo, ho)
    return s


def curve(samples, kind='smooth'):
    pts = ' '.join('%r %r' % (i / 4, samples[min(255, i * 64)]) for i in range(5))
    return '(curve (curve-type %s) (points 10 %s) (point-types 5 smooth smooth smooth smooth smooth) ' \
           '(n-samples 256) (samples 256 %s))' % (kind, pts, ' '.join('%r' % v for v in samples))


def points_curve(points, types=None, kind='smooth', samples=None):
    """A curve as its points alone (GIMP does not compute samples from them when it
    loads a file), or with a samples list of any length."""
    types = types or ['smooth'] * len(points)
    s = '(curve (curve-type %s) (points %d %s) (point-types %d %s)' % (
        kind, 2 * len(points), ' '.join('%r %r' % p for p in points), len(types), ' '.join(types))
    if samples is not None:
        s += ' (n-samples 256) (samples %d %s)' % (len(samples), ' '.join('%r' % v for v in samples))
    return s + ')'


def curves_config(curves):
    s = BASE + ' (trc non-linear)'
    for nick in ('value', 'red', 'green', 'blue', 'alpha'):
        samples = curves.get(nick, [i / 255 for i in range(256)])
        s += ' (channel %s) %s' % (nick, samples if isinstance(samples, str) else curve(samples))
    return s


def hue_saturation_config(ranges, overlap=0.0):
    s = BASE
    for nick in ('all', 'red', 'yellow', 'green', 'cyan', 'blue', 'magenta'):
        h, sat, l = ranges.get(nick, (0, 0, 0))
        s += ' (range %s) (hue %r) (saturation %r) (lightness %r)' % (nick, h, sat, l)
    return s + ' (overlap %r)' % overlap


def color_balance_config(ranges, preserve=True):
    s = BASE
    for nick in ('shadows', 'midtones', 'highlights'):
        cr, mg, yb = ranges.get(nick, (0, 0, 0))
        s += ' (range %s) (cyan-red %r) (magenta-green %r) (yellow-blue %r)' % (nick, cr, mg, yb)
    return s + ' (preserve-luminosity %s)' % ('yes' if preserve else 'no')


def brightness_contrast_config(b, c):
    return BASE + ' (brightness %r) (contrast %r)' % (b, c)


def fx(op, *args, **options):
    return dict(op=op, args=list(args), **options)


def colorize(hue, saturation, lightness):
    """Colorize as GIMP saves it: the three values, then the colour they make (lightness 0 is L 0.5)."""
    return fx('gimp:colorize', ('hue', 'float', hue), ('saturation', 'float', saturation),
              ('lightness', 'float', lightness), ('color', 'hsl', (hue, saturation, (lightness + 1) / 2)))


def ellipse(x0, y0, x1, y1, soft=0):
    """A selection: an ellipse in canvas coordinates, soft at its edge."""
    cx, cy, rx, ry = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2, (y1 - y0) / 2
    def sel(x, y):
        d = ((x + 0.5 - cx) / rx) ** 2 + ((y + 0.5 - cy) / ry) ** 2
        if soft == 0:
            return 255 if d <= 1 else 0
        return max(0, min(255, int((1.3 - d) / 0.6 * 255)))
    return sel


# --- The documents ---------------------------------------------------------------------

import math

narrow = fx('gimp:levels', ('trc', 'enum', 1), ('config', 'config', levels_config(
    {'red': (0.0, 1.0, 1.0, 0.2, 0.7), 'green': (0.0, 1.0, 1.0, 0.1, 0.9), 'blue': (0.0, 1.0, 1.0, 0.3, 0.6)})))
smooth_curve = [min(1.0, (i / 255) ** 0.6 * 1.05) for i in range(256)]
free_curve = [((i * 37) % 256) / 255 if 60 < i < 200 else i / 255 for i in range(256)]
alpha_curve = [min(1.0, i / 255 * 1.5) for i in range(256)]

CASES = [
    ('invert-gamma', [fx('gegl:invert-gamma')]),
    ('invert-linear', [fx('gegl:invert-linear')]),
    ('gegl-levels', [fx('gegl:levels', ('in-low', 'float', 0.1), ('in-high', 'float', 0.8),
                        ('out-low', 'float', 0.05), ('out-high', 'float', 0.9))]),
    ('gegl-brightness-contrast', [fx('gegl:brightness-contrast', ('contrast', 'float', 1.4),
                                     ('brightness', 'float', 0.1))]),
    ('levels', [fx('gimp:levels', ('trc', 'enum', 1), ('config', 'config', levels_config(
        {'value': (0.1, 0.9, 1.6, 0.0, 1.0), 'red': (0.0, 0.8, 1.0, 0.1, 0.95), 'alpha': (0.0, 1.0, 1.0, 0.2, 1.0)})))]),
    ('levels-linear-clamped', [fx('gimp:levels', ('trc', 'enum', 0), ('config', 'config', levels_config(
        {'value': (0.2, 0.7, 0.6, 0.0, 1.0), 'blue': (0.0, 1.0, 1.0, 0.9, 0.1)}, clamp=True)))]),
    ('curves', [fx('gimp:curves', ('trc', 'enum', 1), ('config', 'config', curves_config(
        {'value': smooth_curve, 'green': free_curve, 'alpha': alpha_curve})))]),
    ('curves-linear', [fx('gimp:curves', ('trc', 'enum', 0), ('config', 'config', curves_config(
        {'red': smooth_curve})))]),
    ('brightness-contrast', [fx('gimp:brightness-contrast', ('config', 'config', brightness_contrast_config(0.2, 0.3)))]),
    ('brightness-contrast-down', [fx('gimp:brightness-contrast', ('config', 'config',
                                                                   brightness_contrast_config(-0.3, -0.4)))]),
    ('color-balance', [fx('gimp:color-balance', ('config', 'config', color_balance_config(
        {'shadows': (0.3, -0.2, 0.1), 'midtones': (-0.4, 0.2, 0.5), 'highlights': (0.1, 0.3, -0.6)})))]),
    ('color-balance-no-preserve', [fx('gimp:color-balance', ('config', 'config', color_balance_config(
        {'shadows': (0.3, -0.2, 0.1), 'midtones': (-0.4, 0.2, 0.5), 'highlights': (0.1, 0.3, -0.6)}, False)))]),
    ('desaturate', [fx('gimp:desaturate')]),
    ('desaturate-lightness', [fx('gimp:desaturate', ('mode', 'enum', 0))]),
    ('desaturate-luma', [fx('gimp:desaturate', ('mode', 'enum', 1))]),
    ('desaturate-average', [fx('gimp:desaturate', ('mode', 'enum', 2))]),
    ('desaturate-value', [fx('gimp:desaturate', ('mode', 'enum', 4))]),
    ('threshold', [fx('gimp:threshold')]),
    ('threshold-luminance', [fx('gimp:threshold', ('channel', 'enum', 5), ('low', 'float', 0.3),
                                ('high', 'float', 0.7))]),
    ('posterize', [fx('gimp:posterize')]),
    ('posterize-6', [fx('gimp:posterize', ('levels', 'int', 6))]),
    ('hue-saturation', [fx('gimp:hue-saturation', ('config', 'config', hue_saturation_config(
        {'all': (0.1, 0.2, -0.1), 'red': (-0.2, 0.3, 0.2), 'cyan': (0.3, -0.5, 0.1)})))]),
    ('hue-saturation-overlap', [fx('gimp:hue-saturation', ('config', 'config', hue_saturation_config(
        {'all': (0.05, -0.1, 0.1), 'yellow': (0.2, 0.4, -0.3), 'blue': (-0.3, 0.2, 0.4)}, overlap=0.6)))]),
    ('hue-chroma', [fx('gegl:hue-chroma', ('hue', 'float', 40.0), ('chroma', 'float', 20.0),
                       ('lightness', 'float', -10.0))]),
    ('color-to-alpha', [fx('gegl:color-to-alpha')]),
    ('color-to-alpha-thresholds', [fx('gegl:color-to-alpha', ('color', 'colour', (0.8, 0.3, 0.2, 1.0)),
                                      ('transparency-threshold', 'float', 0.1),
                                      ('opacity-threshold', 'float', 0.7))]),
    ('mono-mixer', [fx('gegl:mono-mixer')]),
    ('mono-mixer-preserve', [fx('gegl:mono-mixer', ('preserve-luminosity', 'bool', True),
                                ('red', 'float', 0.5), ('green', 'float', 0.9), ('blue', 'float', -0.2))]),
    ('colorize', [colorize(0.5, 0.5, 0.0)]),
    ('colorize-dark', [colorize(0.08, 0.7, -0.35)]),
    ('colorize-light', [colorize(0.75, 1.0, 0.4)]),
    ('exposure', [fx('gegl:exposure', version='1:0')]),
    ('exposure-up', [fx('gegl:exposure', ('black-level', 'float', 0.0), ('exposure', 'float', 1.5), version='1:0')]),
    ('exposure-black', [fx('gegl:exposure', ('black-level', 'float', 0.05), ('exposure', 'float', -0.8),
                           version='1:0')]),
    ('saturation', [fx('gegl:saturation')]),
    ('saturation-more', [fx('gegl:saturation', ('scale', 'float', 1.8), ('colorspace', 'enum', 0))]),
    ('saturation-less', [fx('gegl:saturation', ('scale', 'float', 0.4), ('colorspace', 'enum', 0))]),
    ('saturation-lab', [fx('gegl:saturation', ('scale', 'float', 2.2), ('colorspace', 'enum', 1))]),
    ('sepia', [fx('gegl:sepia')]),
    ('sepia-half-linear', [fx('gegl:sepia', ('scale', 'float', 0.5), ('srgb', 'bool', False))]),
    ('value-invert', [fx('gegl:value-invert')]),
    ('color-temperature', [fx('gegl:color-temperature', ('original-temperature', 'float', 5000.0),
                              ('intended-temperature', 'float', 6500.0))]),
    ('color-temperature-cold', [fx('gegl:color-temperature', ('original-temperature', 'float', 9500.0),
                                   ('intended-temperature', 'float', 3200.0))]),
    ('color-temperature-extremes', [fx('gegl:color-temperature', ('original-temperature', 'float', 1000.0),
                                       ('intended-temperature', 'float', 12000.0))]),
    ('channel-mixer', [fx('gegl:channel-mixer')]),
    ('channel-mixer-gains', [fx('gegl:channel-mixer', ('rr-gain', 'float', 0.6), ('rg-gain', 'float', 0.5),
                                ('rb-gain', 'float', -0.3), ('gg-gain', 'float', 1.4), ('bg-gain', 'float', 0.4),
                                ('bb-gain', 'float', 0.8))]),
    ('channel-mixer-preserve', [fx('gegl:channel-mixer', ('preserve-luminosity', 'bool', True),
                                   ('rr-gain', 'float', 0.6), ('rg-gain', 'float', 0.5), ('rb-gain', 'float', -0.3),
                                   ('gr-gain', 'float', 0.2), ('gg-gain', 'float', 1.4), ('gb-gain', 'float', -1.2),
                                   ('bg-gain', 'float', 0.4), ('bb-gain', 'float', 0.8))]),
    ('threshold-alpha', [fx('gimp:threshold-alpha')]),
    ('threshold-alpha-low', [fx('gimp:threshold-alpha', ('value', 'float', 0.1))], 'smooth'),
    ('extract-component', [fx('gegl:component-extract')]),
    ('extract-component-hue', [fx('gegl:component-extract', ('component', 'enum', 3))]),
    ('extract-component-hsv', [fx('gegl:component-extract', ('component', 'enum', 4), ('invert', 'bool', True))]),
    ('extract-component-hsl', [fx('gegl:component-extract', ('component', 'enum', 7), ('linear', 'bool', True))]),
    ('extract-component-cmyk', [fx('gegl:component-extract', ('component', 'enum', 8))]),
    ('extract-component-key', [fx('gegl:component-extract', ('component', 'enum', 11), ('linear', 'bool', True))]),
    ('extract-component-cr', [fx('gegl:component-extract', ('component', 'enum', 14))]),
    ('extract-component-lab', [fx('gegl:component-extract', ('component', 'enum', 16), ('invert', 'bool', True))]),
    ('extract-component-chroma', [fx('gegl:component-extract', ('component', 'enum', 18))]),
    ('extract-component-alpha', [fx('gegl:component-extract', ('component', 'enum', 20))], 'smooth'),
    # Not drawn by the reader: the LCh hue of greys follows GEGL's rounding.
    ('extract-component-lch-hue', [fx('gegl:component-extract', ('component', 'enum', 19))]),
    ('color-exchange', [fx('gegl:color-exchange', ('from-color', 'colour', (0.6, 0.3, 0.5, 1.0)),
                           ('to-color', 'colour', (0.1, 0.8, 0.9, 1.0)), ('red-threshold', 'float', 0.3),
                           ('green-threshold', 'float', 0.25), ('blue-threshold', 'float', 0.35))]),
    ('alien-map', [fx('gegl:alien-map')]),
    ('alien-map-rgb', [fx('gegl:alien-map', ('cpn-1-frequency', 'float', 3.5), ('cpn-2-phaseshift', 'float', 70.0),
                          ('cpn-3-keep', 'bool', True))]),
    ('alien-map-hsl', [fx('gegl:alien-map', ('color-model', 'enum', 1), ('cpn-1-frequency', 'float', 0.7),
                          ('cpn-2-frequency', 'float', 1.6), ('cpn-3-phaseshift', 'float', 320.0))]),
    ('rotate-colors', [fx('gegl:color-rotate', ('dest-from', 'float', 120.0), ('dest-to', 'float', 300.0))]),
    ('rotate-colors-clockwise', [fx('gegl:color-rotate', ('src-clockwise', 'bool', True), ('src-from', 'float', 200.0),
                                    ('src-to', 'float', 20.0), ('dest-clockwise', 'bool', True),
                                    ('dest-from', 'float', 90.0), ('dest-to', 'float', 30.0))]),
    ('rotate-colors-grey', [fx('gegl:color-rotate', ('src-from', 'float', 10.0), ('src-to', 'float', 100.0),
                               ('dest-from', 'float', 180.0), ('dest-to', 'float', 330.0),
                               ('threshold', 'float', 0.25), ('gray-mode', 'enum', 0), ('hue', 'float', 40.0),
                               ('saturation', 'float', 0.6))]),
    ('rotate-colors-grey-change', [fx('gegl:color-rotate', ('threshold', 'float', 0.3), ('gray-mode', 'enum', 1),
                                      ('hue', 'float', 250.0), ('saturation', 'float', 0.4))]),
    # Stretch Contrast after levels that narrow each channel differently.
    ('stretch-contrast', [fx('gegl:stretch-contrast'), narrow]),
    ('stretch-contrast-channels', [fx('gegl:stretch-contrast', ('keep-colors', 'bool', False)), narrow]),
    ('stretch-contrast-perceptual', [fx('gegl:stretch-contrast', ('keep-colors', 'bool', False),
                                        ('perceptual', 'bool', True)), narrow], 'smooth'),
    ('color-enhance', [fx('gegl:color-enhance'), narrow]),
    ('color-enhance-smooth', [fx('gegl:color-enhance'), narrow], 'smooth'),
    ('high-pass', [fx('gegl:high-pass')], 'smooth'),
    ('high-pass-fine', [fx('gegl:high-pass', ('std-dev', 'float', 1.5), ('contrast', 'float', 2.5))], 'smooth'),
    ('high-pass-soft', [fx('gegl:high-pass', ('std-dev', 'float', 9.0), ('contrast', 'float', 0.6))], 'smooth'),
    ('high-pass-point', [fx('gegl:high-pass', ('std-dev', 'float', 2.0), ('contrast', 'float', 1.5))]),
    ('median', [fx('gegl:median-blur')], 'smooth'),
    ('median-point', [fx('gegl:median-blur')]),
    ('median-square', [fx('gegl:median-blur', ('neighborhood', 'enum', 0), ('radius', 'int', 2))]),
    ('median-diamond', [fx('gegl:median-blur', ('neighborhood', 'enum', 2), ('radius', 'int', 4),
                           ('percentile', 'float', 25.0), ('alpha-percentile', 'float', 75.0))], 'smooth'),
    ('median-circle-wide', [fx('gegl:median-blur', ('radius', 'int', 6), ('percentile', 'float', 70.0))]),
    ('median-none', [fx('gegl:median-blur', ('radius', 'int', 2), ('abyss-policy', 'enum', 0))], 'smooth'),
    # Medians between two exposures: the steps of 256 clip values past 1; the
    # exact ("high precision") one keeps them.
    ('median-precise', [fx('gegl:exposure', ('exposure', 'float', -1.0), version='1:0'),
                        fx('gegl:median-blur', ('radius', 'int', 2), ('high-precision', 'bool', True)),
                        fx('gegl:exposure', ('exposure', 'float', 1.0), version='1:0')]),
    ('median-stepped', [fx('gegl:exposure', ('exposure', 'float', -1.0), version='1:0'),
                        fx('gegl:median-blur', ('radius', 'int', 2)),
                        fx('gegl:exposure', ('exposure', 'float', 1.0), version='1:0')]),
    ('median-inverted', [fx('gegl:median-blur', ('radius', 'int', -2), ('percentile', 'float', 20.0),
                            ('alpha-percentile', 'float', 60.0))]),
    # The colour, saved last, wins over the three values; a value out of range keeps the default.
    ('colorize-colour-wins', [fx('gimp:colorize', ('hue', 'float', 0.1), ('saturation', 'float', 0.9),
                                 ('lightness', 'float', 0.2), ('color', 'hsl', (0.6, 0.3, 0.3)))]),
    ('colorize-no-colour', [fx('gimp:colorize', ('hue', 'float', 0.1), ('saturation', 'float', 0.9),
                               ('lightness', 'float', 0.2))]),
    ('channel-mixer-out-of-range', [fx('gegl:channel-mixer', ('rr-gain', 'float', 3.0), ('gg-gain', 'float', 0.5))]),
    # GIMP leaves out an exposure of the old version.
    ('exposure-old-version', [fx('gegl:exposure', ('exposure', 'float', 1.5))]),
    ('saturation-yuv', [fx('gegl:saturation', ('scale', 'float', 1.6), ('colorspace', 'enum', 2))]),
    ('saturation-yuv-less', [fx('gegl:saturation', ('scale', 'float', 0.35), ('colorspace', 'enum', 2))]),
    # Spatial operations, on the smooth picture.
    ('blur', [fx('gegl:gaussian-blur')], 'smooth'),
    ('blur-iir', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 4.0), ('std-dev-y', 'float', 2.5))], 'smooth'),
    ('blur-fir', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 0.8), ('std-dev-y', 'float', 0.7))], 'smooth'),
    ('blur-forced-fir', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 2.0), ('std-dev-y', 'float', 2.0),
                            ('filter', 'enum', 1))], 'smooth'),
    ('blur-grow', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 3.0), ('std-dev-y', 'float', 3.0),
                      ('clip-extent', 'bool', False))], 'smooth'),
    ('blur-grow-clipped', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 3.0), ('std-dev-y', 'float', 3.0),
                              ('clip-extent', 'bool', False), clip=1)], 'smooth'),
    ('blur-none', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 2.0), ('std-dev-y', 'float', 2.0),
                      ('abyss-policy', 'enum', 0))], 'smooth'),
    ('blur-white', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 0.9), ('std-dev-y', 'float', 3.0),
                       ('abyss-policy', 'enum', 3))], 'smooth'),
    ('dropshadow', [fx('gegl:dropshadow')], 'smooth'),
    ('dropshadow-coloured', [fx('gegl:dropshadow', ('x', 'float', -4.0), ('y', 'float', 3.0),
                                ('radius', 'float', 3.0), ('color', 'colour', (0.9, 0.2, 0.1, 1.0)),
                                ('opacity', 'float', 0.8))], 'smooth'),
    ('dropshadow-grow-circle', [fx('gegl:dropshadow', ('x', 'float', 5.0), ('y', 'float', 4.0),
                                   ('radius', 'float', 2.0), ('grow-shape', 'enum', 1),
                                   ('grow-radius', 'float', 3.0))], 'smooth'),
    ('dropshadow-grow-square', [fx('gegl:dropshadow', ('x', 'float', 3.0), ('y', 'float', -2.0),
                                   ('radius', 'float', 1.5), ('grow-shape', 'enum', 0),
                                   ('grow-radius', 'float', 2.0))], 'smooth'),
    ('dropshadow-clipped', [fx('gegl:dropshadow', ('x', 'float', 6.0), ('y', 'float', 6.0),
                               ('radius', 'float', 3.0), clip=1)], 'smooth'),
    ('pixelize', [fx('gegl:pixelize')], 'smooth'),
    ('pixelize-offset', [fx('gegl:pixelize', ('size-x', 'int', 5), ('size-y', 'int', 7),
                            ('offset-x', 'int', 2), ('offset-y', 'int', -3))], 'smooth'),
    ('pixelize-round', [fx('gegl:pixelize', ('norm', 'enum', 1), ('size-x', 'int', 8), ('size-y', 'int', 8),
                           ('ratio-x', 'float', 0.8), ('ratio-y', 'float', 0.8),
                           ('background', 'colour', (0.2, 0.4, 0.9, 1.0)))], 'smooth'),
    ('pixelize-diamond', [fx('gegl:pixelize', ('norm', 'enum', 0), ('size-x', 'int', 9), ('size-y', 'int', 6),
                             ('ratio-x', 'float', 0.9), ('ratio-y', 'float', 0.7))], 'smooth'),
    ('pixelize-square-ratio', [fx('gegl:pixelize', ('size-x', 'int', 6), ('size-y', 'int', 6),
                                  ('ratio-x', 'float', 0.5), ('ratio-y', 'float', 0.6))], 'smooth'),
    ('unsharp-mask', [fx('gegl:unsharp-mask')], 'smooth'),
    ('unsharp-mask-strong', [fx('gegl:unsharp-mask', ('std-dev', 'float', 1.5), ('scale', 'float', 1.2))], 'smooth'),
    # How effects combine.
    ('two-effects', [fx('gegl:invert-gamma', opacity=0.5), fx('gegl:pixelize', ('size-x', 'int', 6),
                                                              ('size-y', 'int', 6))], 'smooth'),
    ('three-effects', [fx('gimp:desaturate', ('mode', 'enum', 1)), fx('gegl:dropshadow', ('radius', 'float', 2.0),
                                                                    ('x', 'float', 3.0), ('y', 'float', 3.0)),
                       fx('gegl:gaussian-blur', ('std-dev-x', 'float', 1.2), ('std-dev-y', 'float', 1.2))], 'smooth'),
    ('half-opacity', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 3.0), ('std-dev-y', 'float', 3.0),
                         opacity=0.5)], 'smooth'),
    ('multiply', [fx('gegl:invert-gamma', mode=30, opacity=0.7)]),
    ('screen', [fx('gimp:desaturate', ('mode', 'enum', 4), mode=31, opacity=0.8)]),
    ('hsv-hue', [fx('gegl:hue-chroma', ('hue', 'float', 90.0), mode=37)]),
    ('overlay-legacy', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 2.0), ('std-dev-y', 'float', 2.0), mode=5)],
     'smooth'),
    ('hidden', [fx('gegl:invert-gamma', visible=False)]),
    ('other-op-version', [fx('gegl:invert-gamma', version='1:0'), fx('gegl:nop')]),
    ('selection', [fx('gimp:levels', ('config', 'config', levels_config({'value': (0.3, 0.6, 1.0, 0.0, 1.0)})),
                      selection=ellipse(14, 8, 44, 36, soft=1))]),
    ('selection-pixelize', [fx('gegl:pixelize', ('size-x', 'int', 6), ('size-y', 'int', 6),
                               selection=ellipse(17, 13, 47, 33))], 'smooth'),
    ('selection-pixelize-drawable', [fx('gegl:pixelize', ('size-x', 'int', 6), ('size-y', 'int', 6), region=1,
                                        selection=ellipse(17, 13, 47, 33))], 'smooth'),
    ('unknown', [fx('pixo:no-such-operation'), fx('gegl:invert-linear')]),
    # A saved trc is what GIMP writes; without one the tools work linear.
    ('curves-default-trc', [fx('gimp:curves', ('config', 'config', curves_config({'value': smooth_curve})))]),
    ('levels-perceptual', [fx('gimp:levels', ('trc', 'enum', 2), ('config', 'config', levels_config(
        {'value': (0.1, 0.8, 0.7, 0.05, 0.95)})))]),
    ('dropshadow-grow-diamond', [fx('gegl:dropshadow', ('x', 'float', -3.0), ('y', 'float', 4.0),
                                    ('radius', 'float', 1.2), ('grow-shape', 'enum', 2),
                                    ('grow-radius', 'float', 4.0))], 'smooth'),
    ('dropshadow-erode', [fx('gegl:dropshadow', ('x', 'float', 4.0), ('y', 'float', 5.0),
                             ('radius', 'float', 1.0), ('grow-shape', 'enum', 1),
                             ('grow-radius', 'float', -2.0))], 'smooth'),
    ('dropshadow-fractional', [fx('gegl:dropshadow', ('x', 'float', 3.5), ('y', 'float', -2.25),
                                  ('radius', 'float', 2.0))], 'smooth'),
    ('blur-wide', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 25.0), ('std-dev-y', 'float', 9.0))], 'smooth'),
    # Curves saved with points but no samples, or with lists of other lengths.
    ('curves-points', [fx('gimp:curves', ('trc', 'enum', 1), ('config', 'config', curves_config({
        'value': points_curve([(0.0, 0.0), (0.5, 0.8), (1.0, 1.0)]),
        'red': points_curve([(0.0, 0.1), (0.2, 0.5), (0.45, 0.3), (0.7, 0.9), (1.0, 0.6)])})))]),
    ('curves-points-corner', [fx('gimp:curves', ('trc', 'enum', 1), ('config', 'config', curves_config({
        'green': points_curve([(0.1, 0.2), (0.4, 0.1), (0.9, 0.7)], ['corner', 'smooth', 'corner']),
        'blue': points_curve([(0.0, 1.0), (1.0, 0.0)], ['corner', 'corner']),
        'alpha': points_curve([(0.25, 0.75), (0.75, 0.25)], kind='free')})))]),
    ('curves-points-mixed', [fx('gimp:curves', ('trc', 'enum', 0), ('config', 'config', curves_config({
        'value': smooth_curve,
        'red': points_curve([(i / 7, ((i * 3) % 8) / 7) for i in range(8)],
                            ['corner' if i % 2 else 'smooth' for i in range(8)]),
        'alpha': alpha_curve})))]),
    ('curves-sample-counts', [fx('gimp:curves', ('trc', 'enum', 1), ('config', 'config', curves_config({
        'red': points_curve([(0.0, 0.0), (1.0, 1.0)], samples=[0.9, 0.7, 0.5, 0.3] * 16),
        'green': points_curve([(0.0, 0.0), (1.0, 1.0)], samples=[1 - i / 299 for i in range(300)]),
        'blue': points_curve([(0.0, 0.0), (1.0, 1.0)], samples=[0.5 - i / 255 for i in range(256)])})))]),
    # Unsharp mask with a threshold: the difference sharpened only where it is large enough.
    ('unsharp-mask-threshold', [fx('gegl:unsharp-mask', ('threshold', 'float', 0.1))], 'smooth'),
    ('unsharp-mask-threshold-strong', [fx('gegl:unsharp-mask', ('std-dev', 'float', 1.5), ('scale', 'float', 1.5),
                                          ('threshold', 'float', 0.3))], 'smooth'),
    ('unsharp-mask-threshold-wide', [fx('gegl:unsharp-mask', ('std-dev', 'float', 6.0), ('scale', 'float', 0.8),
                                        ('threshold', 'float', 0.02))], 'smooth'),
    ('unsharp-mask-threshold-noise', [fx('gegl:unsharp-mask', ('std-dev', 'float', 2.0), ('scale', 'float', 1.0),
                                         ('threshold', 'float', 0.2))]),
    # Box blur: the mean over a square, the layer's edge pixels repeated past it; the layer grows.
    ('box-blur', [fx('gegl:box-blur')], 'smooth'),
    ('box-blur-wide', [fx('gegl:box-blur', ('radius', 'int', 11))], 'smooth'),
    ('box-blur-clipped', [fx('gegl:box-blur', ('radius', 'int', 2), clip=1)], 'smooth'),
    ('box-blur-noise', [fx('gegl:box-blur', ('radius', 'int', 1))]),
    # Median blur: each channel's percentile over the neighbourhood, the colour weighted by alpha.
    ('median-blur', [fx('gegl:median-blur')], 'smooth'),
    ('median-blur-noise', [fx('gegl:median-blur', ('radius', 'int', 2))]),
    ('median-blur-square', [fx('gegl:median-blur', ('neighborhood', 'enum', 0), ('radius', 'int', 4),
                               ('percentile', 'float', 30.0), ('alpha-percentile', 'float', 70.0))], 'smooth'),
    ('median-blur-diamond', [fx('gegl:median-blur', ('neighborhood', 'enum', 2), ('radius', 'int', 5),
                                ('percentile', 'float', 90.0), ('alpha-percentile', 'float', 10.0))]),
    ('median-blur-none', [fx('gegl:median-blur', ('radius', 'int', 3), ('abyss-policy', 'enum', 0))], 'smooth'),
    ('median-blur-none-clipped', [fx('gegl:median-blur', ('radius', 'int', 3), ('abyss-policy', 'enum', 0),
                                     clip=1)], 'smooth'),
    ('median-blur-negative', [fx('gegl:median-blur', ('radius', 'int', -3), ('percentile', 'float', 25.0))]),
    ('median-blur-precise', [fx('gegl:median-blur', ('radius', 'int', 2), ('high-precision', 'bool', True)),
                             fx('gegl:gaussian-blur', ('std-dev-x', 'float', 1.5), ('std-dev-y', 'float', 1.5))],
     'smooth'),
    ('median-blur-after-blur', [fx('gegl:median-blur', ('radius', 'int', 2)),
                                fx('gegl:gaussian-blur', ('std-dev-x', 'float', 1.5), ('std-dev-y', 'float', 1.5))],
     'smooth'),
    ('median-blur-max', [fx('gegl:median-blur', ('radius', 'int', 4), ('percentile', 'float', 100.0),
                            ('alpha-percentile', 'float', 0.0))]),
    # Vignette: the colour towards the layer's edges, over its extent.
    ('vignette', [fx('gegl:vignette')]),
    ('vignette-coloured', [fx('gegl:vignette', ('color', 'colour', (0.9, 0.4, 0.1, 0.6)), ('radius', 'float', 0.8),
                              ('softness', 'float', 0.5), ('gamma', 'float', 1.0), ('x', 'float', 0.3),
                              ('y', 'float', 0.65))]),
    ('vignette-square', [fx('gegl:vignette', ('shape', 'enum', 1), ('proportion', 'float', 0.0),
                            ('squeeze', 'float', 0.4), ('rotation', 'float', 25.0), ('radius', 'float', 1.0))],
     'smooth'),
    ('vignette-diamond', [fx('gegl:vignette', ('shape', 'enum', 2), ('proportion', 'float', 0.5),
                             ('squeeze', 'float', -0.35), ('gamma', 'float', 3.0), ('color', 'colour', (1, 1, 1, 1)))],
     'smooth'),
    ('vignette-bands', [fx('gegl:vignette', ('shape', 'enum', 3), ('softness', 'float', 0.0), ('radius', 'float', 0.6)),
                        fx('gegl:vignette', ('shape', 'enum', 4), ('rotation', 'float', 200.0),
                           ('color', 'colour', (0.2, 0.3, 0.9, 1.0)))], 'smooth'),
    ('vignette-after-shadow', [fx('gegl:vignette', ('radius', 'float', 0.9)),
                               fx('gegl:dropshadow', ('x', 'float', -6.0), ('y', 'float', 5.0),
                                  ('radius', 'float', 2.0))], 'smooth'),
    # Emboss: light on the relief of the luminance (or of the colour's sum, as a bump map).
    ('emboss', [fx('gegl:emboss')], 'smooth'),
    ('emboss-noise', [fx('gegl:emboss', ('azimuth', 'float', 210.0), ('elevation', 'float', 25.0),
                         ('depth', 'int', 3))]),
    ('emboss-bumpmap', [fx('gegl:emboss', ('type', 'enum', 1), ('azimuth', 'float', 300.0),
                           ('elevation', 'float', 60.0), ('depth', 'int', 8))], 'smooth'),
    ('emboss-bumpmap-noise', [fx('gegl:emboss', ('type', 'enum', 1), ('depth', 'int', 1))]),
    ('emboss-clipped', [fx('gegl:emboss', ('elevation', 'float', 120.0), clip=1)], 'smooth'),
    # Sobel edges: each channel's slopes; GEGL moves the result a pixel right and down.
    ('edge-sobel', [fx('gegl:edge-sobel')], 'smooth'),
    ('edge-sobel-noise', [fx('gegl:edge-sobel')]),
    ('edge-sobel-across', [fx('gegl:edge-sobel', ('vertical', 'bool', False))], 'smooth'),
    ('edge-sobel-down-unsigned', [fx('gegl:edge-sobel', ('horizontal', 'bool', False), ('keep-sign', 'bool', False))],
     'smooth'),
    ('edge-sobel-clipped', [fx('gegl:edge-sobel', ('horizontal', 'bool', False), clip=1)], 'smooth'),
    # Difference of Gaussians: one blur's colour less another's.
    ('difference-of-gaussians', [fx('gegl:difference-of-gaussians')], 'smooth'),
    ('difference-of-gaussians-wide', [fx('gegl:difference-of-gaussians', ('radius1', 'float', 0.6),
                                         ('radius2', 'float', 5.0))]),
    ('difference-of-gaussians-inverted', [fx('gegl:difference-of-gaussians', ('radius1', 'float', 3.0),
                                             ('radius2', 'float', 1.2))], 'smooth'),
    # Edge: six kernels on sRGB-encoded colour, with GEGL's border rules.
    ('edge', [fx('gegl:edge')], 'smooth'),
    ('edge-prewitt', [fx('gegl:edge', ('algorithm', 'enum', 1), ('amount', 'float', 1.5))], 'smooth'),
    ('edge-gradient', [fx('gegl:edge', ('algorithm', 'enum', 2), ('border-behavior', 'enum', 0))], 'smooth'),
    ('edge-roberts', [fx('gegl:edge', ('algorithm', 'enum', 3), ('amount', 'float', 1.0),
                         ('border-behavior', 'enum', 2))]),
    ('edge-differential', [fx('gegl:edge', ('algorithm', 'enum', 4), ('border-behavior', 'enum', 4))], 'smooth'),
    ('edge-laplace', [fx('gegl:edge', ('algorithm', 'enum', 5), ('amount', 'float', 3.0),
                         ('border-behavior', 'enum', 3))], 'smooth'),
    ('edge-sobel-loop', [fx('gegl:edge', ('amount', 'float', 1.2), ('border-behavior', 'enum', 2))], 'smooth'),
    # Convolution matrix: a 5 x 5 kernel, alpha-weighted by default.
    ('convolution-matrix', [fx('gegl:convolution-matrix', ('a1', 'float', 0.5), ('b2', 'float', 1.0),
                               ('c3', 'float', 2.0), ('d3', 'float', -0.5), ('e5', 'float', 0.25))], 'smooth'),
    ('convolution-matrix-sharpen', [fx('gegl:convolution-matrix', ('b3', 'float', -1.0), ('d3', 'float', -1.0),
                                       ('c2', 'float', -1.0), ('c4', 'float', -1.0), ('c3', 'float', 5.0))]),
    ('convolution-matrix-divisor', [fx('gegl:convolution-matrix', ('a3', 'float', 1.0), ('e3', 'float', 1.0),
                                       ('c1', 'float', 1.0), ('c5', 'float', -1.0), ('normalize', 'bool', False),
                                       ('divisor', 'float', 2.0), ('offset', 'float', 0.1),
                                       ('border', 'enum', 2))], 'smooth'),
    ('convolution-matrix-unweighted', [fx('gegl:convolution-matrix', ('b2', 'float', 1.0), ('d4', 'float', 2.0),
                                          ('alpha-weight', 'bool', False), ('green', 'bool', False),
                                          ('border', 'enum', 4))], 'smooth'),
    ('convolution-matrix-no-alpha', [fx('gegl:convolution-matrix', ('b2', 'float', 1.0), ('d4', 'float', 2.0),
                                        ('alpha', 'bool', False), ('border', 'enum', 0))]),
    # Tile seamless: each pixel mixed with the one half the layer away; its weight
    # measured from the layer's corner, also when a shadow has grown the layer.
    ('tile-seamless', [fx('gegl:tile-seamless')]),
    ('tile-seamless-smooth', [fx('gegl:tile-seamless')], 'smooth'),
    ('tile-seamless-after-shadow', [fx('gegl:tile-seamless'), fx('gegl:dropshadow', ('x', 'float', 5.0),
                                                                 ('y', 'float', 3.0), ('radius', 'float', 1.5))],
     'smooth'),
    # Image gradient: the largest channel's central differences, as an opaque grey.
    ('image-gradient', [fx('gegl:image-gradient')], 'smooth'),
    ('image-gradient-noise', [fx('gegl:image-gradient')]),
    ('image-gradient-direction', [fx('gegl:image-gradient', ('output-mode', 'enum', 1))], 'smooth'),
    ('image-gradient-both', [fx('gegl:image-gradient', ('output-mode', 'enum', 2))], 'smooth'),
    # Not drawn by the reader: GEGL's in-place passes; the antialiased ends of a
    # long shadow, and the Laplacian's zero crossings, which GEGL's float
    # rounding decides.
    ('noise-reduction', [fx('gegl:noise-reduction')], 'smooth'),
    ('long-shadow', [fx('gegl:long-shadow', ('length', 'float', 12.0))], 'smooth'),
    ('edge-laplace-crossings', [fx('gegl:edge-laplace')], 'smooth'),
]



# ONLY, when the command line sets it before running this file, names the
# documents of CASES to make again; nothing else is made.
ONLY = globals().get('ONLY')


def make_hand_made():
    for case in CASES:
        name, effects = case[0], case[1]
        if ONLY is not None and name not in ONLY:
            continue
        picture = case[2] if len(case) > 2 else 'point'
        section(name, lambda: hand_made(name, effects, picture, seed=len(name)))
    if ONLY is not None:
        return
    section('dropshadow-over-background', lambda: hand_made(
        'dropshadow-over-background', [fx('gegl:dropshadow', ('radius', 'float', 4.0))], 'smooth', 3, background=True,
        opacity=0.7))
    # A blur whose growth would take far more memory than the canvas: not drawn (no rendering).
    section('blur-too-large', lambda: hand_made(
        'blur-too-large', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 1500.0), ('std-dev-y', 'float', 1500.0),
                              ('clip-extent', 'bool', False))], 'smooth', 5, rendered=False))
    # Broken records, read by the reader alone: a config that does not parse,
    # and a file that ends inside an effect (the layer as the hidden case shows it).
    section('broken-config', lambda: hand_made(
        'broken-config', [fx('gimp:levels', ('config', 'config', '(time 0) (channel value) (low-input'))],
        rendered=False))
    section('cut-effect', lambda: hand_made('cut-effect', [fx('gegl:invert-gamma')], seed=len('hidden'), cut=40,
                                            rendered=False))
    section('lock-position', lambda: hand_made(
        'lock-position', [fx('gegl:dropshadow', ('x', 'float', 6.0), ('y', 'float', 6.0), ('radius', 'float', 3.0))],
        'smooth', 6, lock_position=True))
    section('dropshadow-masked', lambda: hand_made(
        'dropshadow-masked', [fx('gegl:dropshadow', ('x', 'float', 5.0), ('y', 'float', 4.0), ('radius', 'float', 3.0))],
        'smooth', 7, background=True, opacity=0.7, mask=lambda x, y: x * 255 // (LW - 1)))
    section('lock-alpha', lambda: hand_made(
        'lock-alpha', [fx('gegl:gaussian-blur', ('std-dev-x', 'float', 3.0), ('std-dev-y', 'float', 3.0))],
        'smooth', 4, lock=True))
    # Spatial settings far past GEGL's ranges, as floats: read by the reader alone.
    section('spatial-extremes', lambda: hand_made(
        'spatial-extremes', [fx('gegl:median-blur', ('radius', 'float', 1e30), ('neighborhood', 'float', -1e30)),
                             fx('gegl:box-blur', ('radius', 'float', -1e30)),
                             fx('gegl:convolution-matrix', ('c3', 'float', 3e38), ('a1', 'float', -3e38),
                                ('normalize', 'bool', False), ('divisor', 'float', 1e-30),
                                ('border', 'float', 1e30)),
                             fx('gegl:edge', ('algorithm', 'float', 1e30), ('border-behavior', 'float', -1e30)),
                             fx('gegl:vignette', ('x', 'float', 1e30), ('radius', 'float', 3e38),
                                ('shape', 'float', 1e30)),
                             fx('gegl:emboss', ('depth', 'float', 1e30), ('type', 'float', 1e30)),
                             fx('gegl:pixelize', ('size-x', 'float', 1e30), ('offset-x', 'float', -1e30))],
        'smooth', 8, rendered=False))
    # GEGL's largest radius: past the reader's bound for work, so not drawn;
    # a small one over a layer past the canvas is drawn.
    section('median-too-much', lambda: big_median('median-too-much', (2048, 1024), 400))
    section('median-large-layer', lambda: big_median('median-large-layer', (1100, 1000), 1, 2))


def big_median(name, canvas, radius, margin=0):
    """A median over a layer of one colour as large as a canvas of a million
    pixels or more, past it by a margin (read by the reader alone)."""
    global W, H
    saved = W, H
    W, H = canvas
    try:
        size = (W + 2 * margin, H + 2 * margin)
        layers = [dict(size=size, offsets=(-margin, -margin), pixels=[(90, 160, 200, 255)] * (size[0] * size[1]),
                       effects=[fx('gegl:median-blur', ('radius', 'int', radius))])]
        open(os.path.join(OUT, 'effect-' + name + '.xcf'), 'wb').write(document(layers))
    finally:
        W, H = saved


# --- Documents GIMP writes through its filter API -------------------------------------------

def api_document(name, make, precision=None, base=Gimp.ImageBaseType.RGB, size=(W, H)):
    img = Gimp.Image.new(*size, base)
    if precision is not None:
        img.convert_precision(precision)
    make(img)
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, img, Gio.File.new_for_path(os.path.join(OUT, name + '.xcf')), None)
    img.delete()
    render(os.path.join(OUT, name + '.xcf'), name)


def api_filter(drawable, op, opacity=1.0, visible=True, **props):
    f = Gimp.DrawableFilter.new(drawable, op, op)
    for k, v in props.items():
        f.get_config().set_property(k.replace('_', '-'), v)
    f.set_opacity(opacity)
    f.update()
    drawable.append_filter(f)
    if not visible:
        f.set_visible(False)
        f.update()
    return f


def api_layer(img, seed, parent=None, offsets=(LX, LY)):
    return add_layer(img, noisy(LW, LH, seed, 'blotch'), 'layer %d' % seed, offsets=offsets, parent=parent)


def api_group(img):
    bg = add_layer(img, noisy(W, H, 70), 'background')
    opaque_bottom(bg)
    group = Gimp.GroupLayer.new(img, 'group')
    img.insert_layer(group, None, 0)
    api_layer(img, 71, group, (8, 6))
    api_layer(img, 72, group, (20, 16))
    api_filter(group, 'gegl:dropshadow', x=4.0, y=3.0, radius=3.0)


def api_rgb_shadow(img):
    layer = api_layer(img, 63)
    layer.flatten()  # no alpha: the shadow still grows past it
    api_filter(layer, 'gegl:dropshadow', x=5.0, y=4.0, radius=2.0)


def api_pass_through(img):
    bg = add_layer(img, noisy(W, H, 73), 'background')
    opaque_bottom(bg)
    group = Gimp.GroupLayer.new(img, 'pass through')
    img.insert_layer(group, None, 0)
    group.set_mode(M.PASS_THROUGH)
    api_layer(img, 74, group, (8, 6))
    api_filter(group, 'gegl:dropshadow', x=4.0, y=3.0, radius=3.0)


# Pass-through groups with effects: the effects take the group's children
# composited over what lies below the group (varied colour and alpha here).
def pt_group(img, parent=None, mode=M.PASS_THROUGH, opacity=100.0, position=0):
    group = Gimp.GroupLayer.new(img, 'group')
    img.insert_layer(group, parent, position)
    group.set_mode(mode)
    group.set_opacity(opacity)
    return group


def pt_layer(img, seed, parent, offsets=(8, 6), size=(LW, LH), mode=M.NORMAL, opacity=100.0):
    return add_layer(img, noisy(size[0], size[1], seed, 'blotch'), 'layer %d' % seed, mode, opacity, offsets,
                     parent=parent)


def pt_backdrop(img, offsets=(0, 0), size=(W, H)):
    return add_layer(img, noisy(size[0], size[1], 80, 'blotch'), 'backdrop', offsets=offsets)


def pt_case(op, backdrop={}, opacity=100.0, effect_opacity=1.0, **props):
    """A pass-through group of one layer over a backdrop (None: at the bottom), with one effect."""
    def make(img):
        if backdrop is not None:
            pt_backdrop(img, **backdrop)
        group = pt_group(img, opacity=opacity)
        pt_layer(img, 81, group)
        api_filter(group, op, effect_opacity, **props)
    return make


def pt_in_normal(img):
    pt_backdrop(img)
    normal = pt_group(img, mode=M.NORMAL)
    pt_layer(img, 82, normal, (20, 20), (30, 20))
    group = pt_group(img, normal)
    pt_layer(img, 81, group, (8, 6), (30, 20))
    api_filter(group, 'gegl:dropshadow', x=4.0, y=3.0, radius=3.0)


def normal_in_pt(img):
    pt_backdrop(img)
    group = pt_group(img)
    normal = pt_group(img, group, mode=M.NORMAL)
    pt_layer(img, 82, normal, (20, 20), (40, 25))
    pt_layer(img, 83, normal, (4, 4), (20, 20))
    api_filter(group, 'gegl:invert-gamma')


def pt_nested(img):
    pt_backdrop(img)
    outer = pt_group(img)
    pt_layer(img, 82, outer, (20, 20), (40, 25))
    inner = pt_group(img, outer)
    pt_layer(img, 81, inner)
    api_filter(inner, 'gegl:invert-gamma')
    api_filter(outer, 'gegl:gaussian-blur', std_dev_x=2.0, std_dev_y=2.0)


def pt_mask(img):
    pt_backdrop(img)
    group = pt_group(img, opacity=80.0)
    pt_layer(img, 81, group)
    api_filter(group, 'gegl:invert-gamma')
    img.select_ellipse(Gimp.ChannelOps.REPLACE, 10, 8, 30, 24)
    group.add_mask(group.create_mask(Gimp.AddMaskType.SELECTION))
    Gimp.Selection.none(img)


def pt_selection(img):
    pt_backdrop(img)
    group = pt_group(img)
    pt_layer(img, 81, group, (9, 7))
    img.select_rectangle(Gimp.ChannelOps.REPLACE, 20, 12, 20, 20)
    api_filter(group, 'gegl:pixelize', size_x=6, size_y=6)
    Gimp.Selection.none(img)


def pt_pixelize(img):
    # The grid starts at the group's corner, not the backdrop's or the canvas's.
    pt_backdrop(img, (3, 2), (61, 46))
    group = pt_group(img)
    pt_layer(img, 81, group, (9, 7))
    api_filter(group, 'gegl:pixelize', size_x=8, size_y=8)


def pt_two_children(img):
    pt_backdrop(img)
    group = pt_group(img, opacity=70.0)
    pt_layer(img, 82, group, (20, 20), (40, 25), M.MULTIPLY)
    pt_layer(img, 81, group, (4, 4), (30, 20), opacity=60.0)
    api_filter(group, 'gegl:invert-gamma', 0.5)
    api_filter(group, 'gegl:gaussian-blur', std_dev_x=1.5, std_dev_y=1.5)


def pt_off_canvas(img):
    pt_backdrop(img)
    group = pt_group(img)
    pt_layer(img, 81, group, (40, 30))
    api_filter(group, 'gegl:invert-gamma')


def pt_off_canvas_shadow(img):
    pt_backdrop(img)
    group = pt_group(img)
    pt_layer(img, 81, group, (40, 30))
    api_filter(group, 'gegl:dropshadow', x=-5.0, y=-4.0, radius=3.0)


def pt_off_canvas_blurred_below(img):
    api_filter(pt_backdrop(img), 'gegl:gaussian-blur', std_dev_x=2.0, std_dev_y=2.0, clip_extent=False)
    group = pt_group(img)
    pt_layer(img, 81, group, (40, 30))
    api_filter(group, 'gegl:dropshadow', x=-5.0, y=-4.0, radius=3.0)


def pt_off_canvas_dissolve(img):
    pt_backdrop(img)
    add_layer(img, noisy(10, 10, 87, 'blotch'), 'dissolve', M.DISSOLVE, 50.0, (2, 2))
    group = pt_group(img)
    pt_layer(img, 81, group, (40, 30))
    api_filter(group, 'gegl:dropshadow', x=-5.0, y=-4.0, radius=3.0)


def pt_excluding(composite, op, **props):
    """A child that keeps nothing of the backdrop: the group keeps none either."""
    def make(img):
        pt_backdrop(img)
        group = pt_group(img, opacity=60.0)
        pt_layer(img, 82, group, (20, 20), (40, 25))
        pt_layer(img, 81, group).set_composite_mode(composite)
        api_filter(group, op, **props)
    return make


def pt_two_groups(img):
    # The upper group's blur takes the lower one's shadow past the canvas.
    pt_backdrop(img)
    lower = pt_group(img)
    pt_layer(img, 81, lower, (4, 4), (30, 20))
    api_filter(lower, 'gegl:dropshadow', x=3.0, y=3.0, radius=2.0)
    upper = pt_group(img)
    pt_layer(img, 82, upper, (25, 18), (35, 25))
    api_filter(upper, 'gegl:gaussian-blur', std_dev_x=1.5, std_dev_y=1.5)


def pt_nested_shadow(img):
    outer = pt_group(img)
    inner = pt_group(img, outer)
    pt_layer(img, 81, inner, (8, 6), (30, 20))
    api_filter(inner, 'gegl:dropshadow', x=4.0, y=3.0, radius=3.0)
    api_filter(outer, 'gegl:gaussian-blur', std_dev_x=2.0, std_dev_y=2.0)


def pt_growing(op, opacity=100.0, inside=False, nested=False, nested_effect=None, **props):
    """A layer with a shadow of its own in a pass-through group with an effect."""
    def make(img):
        pt_backdrop(img)
        group = pt_group(img, opacity=opacity)
        if inside:  # the shadow stays within the group's layers
            pt_layer(img, 82, group, (4, 4), (56, 40))
        elif opacity < 100.0:
            pt_layer(img, 82, group, (20, 20), (40, 25))
        parent = pt_group(img, group) if nested else group
        api_filter(pt_layer(img, 81, parent, (10, 8), (20, 12) if inside else (30, 20)), 'gegl:dropshadow',
                   x=3.0, y=3.0, radius=2.0)
        if nested_effect:
            api_filter(parent, nested_effect)
        api_filter(group, op, **props)
    return make


def pt_bands(img):
    # Tall enough for many bands, for the same result on one core and many;
    # the backdrop reaches past the canvas.
    add_layer(img, noisy(180, 330, 84, 'blotch'), 'backdrop', offsets=(-10, -5))
    group = pt_group(img, opacity=70.0)
    add_layer(img, noisy(90, 220, 85, 'blotch'), 'a', offsets=(40, 60), parent=group)
    add_layer(img, noisy(60, 100, 86, 'blotch'), 'b', M.SCREEN, 80.0, (5, 150), parent=group)
    api_filter(group, 'gegl:dropshadow', x=5.0, y=7.0, radius=4.0)
    api_filter(group, 'gegl:levels', in_low=0.1, in_high=0.8, out_low=0.05, out_high=0.95)


def pt_many(img):
    # Each group's effects take a merge of the canvas: a document draws 32 such
    # merges at most (fewer on a larger canvas), the groups above them are
    # shown without their effects.
    pt_backdrop(img)
    for k in range(34):
        group = pt_group(img)
        add_layer(img, noisy(6, 6, 90 + k, 'blotch'), 'layer %d' % k, offsets=(k % 10 * 6, k // 10 * 12),
                  parent=group)
        api_filter(group, 'gegl:invert-gamma')


SMALL_BACKDROP = dict(offsets=(30, 14), size=(30, 30))
PASS_THROUGH = [
    ('levels', pt_case('gegl:levels', in_low=0.1, in_high=0.7, out_low=0.05, out_high=0.95)),
    ('blur-small-backdrop', pt_case('gegl:gaussian-blur', SMALL_BACKDROP, std_dev_x=3.0, std_dev_y=3.0)),
    ('blur-grow', pt_case('gegl:gaussian-blur', std_dev_x=3.0, std_dev_y=3.0, clip_extent=False)),
    ('shadow-small-backdrop', pt_case('gegl:dropshadow', SMALL_BACKDROP, x=4.0, y=3.0, radius=3.0)),
    ('opacity', pt_case('gegl:invert-gamma', opacity=60.0)),
    ('shadow-opacity', pt_case('gegl:dropshadow', opacity=60.0, x=4.0, y=3.0, radius=3.0)),
    ('half-effect', pt_case('gegl:invert-gamma', effect_opacity=0.5)),
    ('bottom', pt_case('gegl:dropshadow', None, x=4.0, y=3.0, radius=3.0)),
    ('in-normal', pt_in_normal),
    ('normal-inside', normal_in_pt),
    ('nested', pt_nested),
    ('mask', pt_mask),
    ('selection', pt_selection),
    ('pixelize', pt_pixelize),
    ('two-children', pt_two_children),
    ('clip-to-layer', pt_excluding(Gimp.LayerCompositeMode.CLIP_TO_LAYER, 'gegl:invert-gamma')),
    ('intersection-shadow', pt_excluding(Gimp.LayerCompositeMode.INTERSECTION, 'gegl:dropshadow', x=4.0, y=3.0,
                                         radius=3.0)),
    # Past the canvas: what lies outside it counts for spatial operations.
    ('off-canvas', pt_off_canvas),
    ('off-canvas-blur', pt_case('gegl:gaussian-blur', dict(offsets=(-10, -5), size=(80, 60)),
                                std_dev_x=3.0, std_dev_y=3.0)),
    ('off-canvas-shadow', pt_off_canvas_shadow),
    ('off-canvas-blurred-below', pt_off_canvas_blurred_below),
    # Not drawn: a dissolve pattern runs from the canvas's corner, so what lies
    # past the canvas is not merged.
    ('off-canvas-dissolve', pt_off_canvas_dissolve),
    ('two-groups', pt_two_groups),
    ('nested-shadow', pt_nested_shadow),
    # With a layer whose own effects grow past the group's layers, GIMP gives
    # the group's effects only what lies within those layers, and leaves the
    # backdrop beyond the growth as it is.
    ('growing-child', pt_growing('gegl:invert-gamma')),
    ('growing-child-blur', pt_growing('gegl:gaussian-blur', std_dev_x=2.0, std_dev_y=2.0)),
    ('growing-children-opacity', pt_growing('gegl:levels', 85.0, in_low=0.1, in_high=0.7, out_low=0.05,
                                            out_high=0.95)),
    ('growing-inside', pt_growing('gegl:invert-gamma', inside=True)),
    ('growing-grandchild', pt_growing('gegl:invert-gamma', nested=True)),
    ('growing-in-effects', pt_growing('gegl:gaussian-blur', nested=True, nested_effect='gegl:invert-gamma',
                                      std_dev_x=2.0, std_dev_y=2.0)),
    ('many', pt_many),
]


def make_pass_through():
    for name, make in PASS_THROUGH:
        section('api-pass-through-' + name, lambda: api_document('effect-api-pass-through-' + name, make))
    section('api-pass-through-bands', lambda: api_document('effect-api-pass-through-bands', pt_bands, size=(160, 320)))


def api_grey(img):
    layer = api_layer(img, 66)
    api_filter(layer, 'gegl:gaussian-blur', std_dev_x=1.5, std_dev_y=1.5)
    api_filter(layer, 'gegl:dropshadow', x=3.0, y=2.0, radius=2.0)


# The colour tools as GIMP saves them, in a grey image (where the layer's
# colour ends as its luminance), at 16 bits and in linear float.
def api_grey_colours(img):
    layer = api_layer(img, 68)
    api_filter(layer, 'gegl:sepia')
    api_filter(layer, 'gegl:channel-mixer', rr_gain=0.4, gg_gain=1.3, bg_gain=0.5)
    api_filter(layer, 'gegl:exposure', exposure=0.6)


def api_u16_colours(img):
    layer = api_layer(img, 69)
    api_filter(layer, 'gegl:color-temperature', original_temperature=4500.0)
    api_filter(layer, 'gegl:value-invert')
    api_filter(layer, 'gegl:median-blur', radius=2)


def api_float_linear_colours(img):
    layer = api_layer(img, 70)
    api_filter(layer, 'gegl:saturation', scale=1.7)
    api_filter(layer, 'gegl:high-pass', std_dev=2.0, contrast=1.4)


# Colours as GIMP keeps them: in the model they were picked in (HSV, HSL,
# CMYK, RGB), each a drop shadow of one layer in a quadrant.
def api_shadow_colours(img):
    colours = []
    for kind in ('hsva', 'hsla', 'cmyk', 'rgba'):
        c = Gegl.Color.new('black')
        if kind == 'hsva':
            c.set_hsva(0.3, 0.6, 0.8, 1.0, None)
        elif kind == 'hsla':
            c.set_hsla(0.7, 0.6, 0.4, 1.0, None)
        elif kind == 'cmyk':
            c.set_cmyk(0.1, 0.5, 0.2, 0.1, 1.0, None)
        else:
            c.set_rgba(0.2, 0.5, 0.7, 1.0)
        colours.append(c)
    for k, c in enumerate(colours):
        layer = add_layer(img, noisy(20, 14, 75 + k, 'binary'), 'layer %d' % k,
                          offsets=(4 + 32 * (k % 2), 4 + 24 * (k // 2)))
        api_filter(layer, 'gegl:dropshadow', x=4.0, y=3.0, radius=1.0, color=c)


def make_api():
    section('api-shadow-colours', lambda: api_document('effect-api-shadow-colours', api_shadow_colours))
    section('api-grey-colours', lambda: api_document('effect-api-grey-colours', api_grey_colours,
                                                     base=Gimp.ImageBaseType.GRAY))
    section('api-u16-colours', lambda: api_document('effect-api-u16-colours', api_u16_colours,
                                                    Gimp.Precision.U16_NON_LINEAR))
    section('api-float-linear-colours', lambda: api_document('effect-api-float-linear-colours',
                                                             api_float_linear_colours, Gimp.Precision.FLOAT_LINEAR))
    section('api-pass-through', lambda: api_document('effect-api-pass-through', api_pass_through))
    section('api-dropshadow-rgb', lambda: api_document('effect-api-dropshadow-rgb', api_rgb_shadow))
    section('api-dropshadow', lambda: api_document('effect-api-dropshadow', lambda img: api_filter(
        api_layer(img, 60), 'gegl:dropshadow')))
    section('api-blur-half', lambda: api_document('effect-api-blur-half', lambda img: api_filter(
        api_layer(img, 61), 'gegl:gaussian-blur', opacity=0.5, std_dev_x=2.5, std_dev_y=2.5)))
    section('api-hidden', lambda: api_document('effect-api-hidden', lambda img: api_filter(
        api_layer(img, 62), 'gegl:gaussian-blur', visible=False, std_dev_x=4.0, std_dev_y=4.0)))
    section('api-group', lambda: api_document('effect-api-group', api_group))
    section('api-grey', lambda: api_document('effect-api-grey', api_grey, base=Gimp.ImageBaseType.GRAY))
    section('api-u16-blur', lambda: api_document('effect-api-u16-blur', lambda img: api_filter(
        api_layer(img, 64), 'gegl:gaussian-blur', std_dev_x=2.0, std_dev_y=2.0), Gimp.Precision.U16_NON_LINEAR))
    section('api-double-levels', lambda: api_document('effect-api-double-levels', lambda img: api_filter(
        api_layer(img, 67), 'gegl:levels', in_low=0.1, in_high=0.7, out_low=0.05, out_high=0.95),
        Gimp.Precision.DOUBLE_NON_LINEAR))
    section('api-grey-unsharp-threshold', lambda: api_document('effect-api-grey-unsharp-threshold', lambda img: api_filter(
        api_layer(img, 68), 'gegl:unsharp-mask', std_dev=2.0, scale=1.0, threshold=0.1), base=Gimp.ImageBaseType.GRAY))
    section('api-float-linear-shadow', lambda: api_document('effect-api-float-linear-shadow', lambda img: api_filter(
        api_layer(img, 65), 'gegl:dropshadow', x=4.0, y=4.0, radius=3.0), Gimp.Precision.FLOAT_LINEAR))


make_hand_made()
if ONLY is None:
    make_api()
    make_pass_through()
