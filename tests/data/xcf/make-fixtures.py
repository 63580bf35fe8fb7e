# GIMP 3 batch script: builds the XCF fixtures and GIMP's own flattened PNG of each.
# Run from the top of the tree:
#   tests/data/gimp-root.sh "gimp-console-3.0 -i -n --batch-interpreter python-fu-eval \
#       -b \"exec(open('tests/data/xcf/make-fixtures.py').read())\" --quit"
# Layer content comes from seeded pseudo-random PNGs written here, loaded as layers.
exec(open('tests/data/xcf/gimp-helpers.py').read())






def add_mask(layer, apply=True, kind=Gimp.AddMaskType.ALPHA):
    mask = layer.create_mask(kind)
    layer.add_mask(mask)
    layer.set_apply_mask(apply)
    return mask


def save(img, name):
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, img, Gio.File.new_for_path(os.path.join(OUT, name + '.xcf')), None)
    flat = img.duplicate()
    if flat.get_base_type() == Gimp.ImageBaseType.INDEXED:
        flat.convert_rgb()
    flat.merge_visible_layers(Gimp.MergeType.CLIP_TO_IMAGE)
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, flat, Gio.File.new_for_path(os.path.join(OUT, name + '.png')), None)
    flat.delete()


W, H = 130, 70

# RGB: offsets partly and wholly outside, opacity, visibility, masks applied and not.
# Legacy normal mode composites as the stored values say; GIMP 3's default
# normal mode composites in linear light (the "-default" document).
for suffix, normal in (('', M.NORMAL_LEGACY), ('-default', M.NORMAL)):
    img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(W, H, 1), 'background')
    opaque_bottom(bg)
    add_layer(img, content(60, 40, 2, 'blotch'), 'offset', mode=normal, offsets=(-20, 40))
    add_layer(img, content(50, 30, 3, 'ramp'), 'half', mode=normal, opacity=50.0, offsets=(70, 5))
    add_layer(img, content(40, 40, 4), 'hidden', mode=normal, visible=False, offsets=(10, 10))
    add_layer(img, content(30, 30, 5), 'outside', mode=normal, offsets=(200, 10))
    masked = add_layer(img, content(40, 50, 6, 'ramp'), 'masked', mode=normal, offsets=(30, 10))
    add_mask(masked, True)
    unapplied = add_layer(img, content(30, 20, 7, 'blotch'), 'unapplied', mode=normal, offsets=(90, 45))
    add_mask(unapplied, False, Gimp.AddMaskType.BLACK)
    save(img, 'rgb-layers' + suffix)
    img.delete()

# Legacy modes (GIMP's perceptual 8-bit arithmetic), one band per mode over an opaque background.
legacy = [M.NORMAL_LEGACY, M.MULTIPLY_LEGACY, M.SCREEN_LEGACY, M.OVERLAY_LEGACY, M.DIFFERENCE_LEGACY,
          M.ADDITION_LEGACY, M.SUBTRACT_LEGACY, M.DARKEN_ONLY_LEGACY, M.LIGHTEN_ONLY_LEGACY,
          M.HSV_HUE_LEGACY, M.HSV_SATURATION_LEGACY, M.HSL_COLOR_LEGACY, M.HSV_VALUE_LEGACY,
          M.DIVIDE_LEGACY, M.DODGE_LEGACY, M.BURN_LEGACY, M.HARDLIGHT_LEGACY, M.SOFTLIGHT_LEGACY,
          M.GRAIN_EXTRACT_LEGACY, M.GRAIN_MERGE_LEGACY]
band = 4
img = Gimp.Image.new(64, band * len(legacy), Gimp.ImageBaseType.RGB)
bg = add_layer(img, content(64, band * len(legacy), 10), 'background')
opaque_bottom(bg)
for k, mode in enumerate(legacy):
    add_layer(img, content(64, band, 20 + k), 'mode %d' % k, mode=mode, offsets=(0, band * k))
save(img, 'modes-legacy')
img.delete()

# The same with GIMP 3's default modes (composited in linear light by GIMP).
modern = [M.NORMAL, M.MULTIPLY, M.SCREEN, M.OVERLAY, M.DIFFERENCE, M.ADDITION, M.SUBTRACT, M.DARKEN_ONLY,
          M.LIGHTEN_ONLY, M.HSV_HUE, M.HSV_SATURATION, M.HSL_COLOR, M.HSV_VALUE, M.DIVIDE, M.DODGE, M.BURN,
          M.HARDLIGHT, M.SOFTLIGHT, M.GRAIN_EXTRACT, M.GRAIN_MERGE, M.VIVID_LIGHT, M.LINEAR_LIGHT, M.EXCLUSION]
img = Gimp.Image.new(64, band * len(modern), Gimp.ImageBaseType.RGB)
bg = add_layer(img, content(64, band * len(modern), 11), 'background')
opaque_bottom(bg)
for k, mode in enumerate(modern):
    add_layer(img, content(64, band, 40 + k, 'blotch'), 'mode %d' % k, mode=mode, offsets=(0, band * k))
save(img, 'modes')
img.delete()

# Dissolve over an opaque background.
img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
bg = add_layer(img, content(W, H, 12), 'background')
opaque_bottom(bg)
layer = add_layer(img, content(100, 60, 13, 'ramp'), 'dissolve', mode=M.DISSOLVE, offsets=(20, 5))
save(img, 'dissolve')
# GIMP's pattern is its own: the background alone tells which pixels each pattern took.
layer.set_visible(False)
save(img, 'dissolve-background')
os.remove(os.path.join(OUT, 'dissolve-background.xcf'))
img.delete()

# Grey: opaque GRAY background, GRAYA layers above.
img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
bg = add_layer(img, content(W, H, 14), 'background')
opaque_bottom(bg)
add_layer(img, content(70, 50, 15, 'blotch'), 'grey alpha', mode=M.NORMAL_LEGACY, offsets=(-10, 30))
add_layer(img, content(60, 60, 16, 'ramp'), 'grey multiply', mode=M.MULTIPLY_LEGACY, opacity=70.0, offsets=(60, 0))
img.convert_grayscale()
save(img, 'grey')
img.delete()

# Grey with alpha throughout: the first layer has alpha.
img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
add_layer(img, content(W, H, 17, 'blotch'), 'first', mode=M.NORMAL_LEGACY)
add_layer(img, content(60, 40, 18, 'ramp'), 'second', mode=M.NORMAL_LEGACY, offsets=(30, 20))
img.convert_grayscale()
save(img, 'greya')
img.delete()

# Indexed: opaque INDEXED background with INDEXEDA layers above, and the reverse.
for name, first_alpha in (('indexed', False), ('indexeda', True)):
    img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(W, H, 19, 'blotch' if first_alpha else 'opaque'), 'first')
    if not first_alpha:
        opaque_bottom(bg)
    top = add_layer(img, content(60, 40, 20, 'blotch'), 'second', offsets=(40, 20))
    if first_alpha:
        opaque_bottom(top)
    img.convert_indexed(Gimp.ConvertDitherType.NONE, Gimp.ConvertPaletteType.GENERATE, 16, False, False, '')
    save(img, name)
    img.delete()

# Precisions: a background and a half-transparent layer at each precision.
P = Gimp.Precision
for tag, precision in (('u16', P.U16_NON_LINEAR), ('u16-linear', P.U16_LINEAR), ('u32', P.U32_NON_LINEAR),
                       ('half', P.HALF_NON_LINEAR), ('half-linear', P.HALF_LINEAR), ('float', P.FLOAT_NON_LINEAR),
                       ('float-linear', P.FLOAT_LINEAR), ('float-perceptual', P.FLOAT_PERCEPTUAL),
                       ('u8-linear', P.U8_LINEAR)):
    # Small, still across a tile edge: deep precisions take many bytes.
    img = Gimp.Image.new(70, 30, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(70, 30, 21), 'background')
    opaque_bottom(bg)
    # Alpha 0 or 255 only: where GIMP composites in linear light, the result is the same.
    add_layer(img, content(40, 20, 22, 'binary'), 'layer', offsets=(40, 15))
    img.convert_precision(precision)
    save(img, 'precision-' + tag)
    img.delete()

# Metadata: resolution, comment, and a colour profile.
img = Gimp.Image.new(64, 64, Gimp.ImageBaseType.RGB)
bg = add_layer(img, content(64, 64, 23), 'background')
opaque_bottom(bg)
img.set_resolution(150.0, 300.0)
img.attach_parasite(Gimp.Parasite.new('gimp-comment', Gimp.PARASITE_PERSISTENT, list(b'Made by GIMP\0')))
save(img, 'metadata')
img.delete()

# GIMP 3 features, saved above version 12. Each section stands alone: a failure
# in one (no font in the root, say) leaves the others.

def text_layer():
    img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(W, H, 50), 'background')
    opaque_bottom(bg)
    font = Gimp.Font.get_by_name('Sans-serif') or Gimp.fonts_get_list('')[0]
    text = Gimp.TextLayer.new(img, 'Pixo', font, 30.0, Gimp.Unit.pixel())
    img.insert_layer(text, None, 0)
    text.set_offsets(10, 10)
    save(img, 'gimp3-text')
    img.delete()


def multi_selection():
    img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(W, H, 51), 'background')
    opaque_bottom(bg)
    a = add_layer(img, content(60, 40, 52, 'binary'), 'a', offsets=(10, 5))
    b = add_layer(img, content(60, 40, 53, 'binary'), 'b', offsets=(60, 25))
    img.set_selected_layers([a, b])
    save(img, 'gimp3-selection')
    img.delete()


def layer_filter():
    img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(W, H, 54), 'background')
    opaque_bottom(bg)
    layer = add_layer(img, content(60, 40, 55, 'binary'), 'blurred', offsets=(30, 15))
    blur = Gimp.DrawableFilter.new(layer, 'gegl:gaussian-blur', 'blur')
    blur.get_config().set_property('std-dev-x', 4.0)
    blur.get_config().set_property('std-dev-y', 4.0)
    blur.update()
    layer.append_filter(blur)
    save(img, 'gimp3-filter')
    # What a reader that composites the layer's own pixels shows.
    blur.set_visible(False)
    blur.update()
    flat = img.duplicate()
    flat.merge_visible_layers(Gimp.MergeType.CLIP_TO_IMAGE)
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, flat,
                   Gio.File.new_for_path(os.path.join(OUT, 'gimp3-filter-unfiltered.png')), None)
    flat.delete()
    img.delete()


def zlib_document():
    """A small zlib-compressed document of ours. GIMP keeps the tile compression
    of the document it loaded, so what it saves from this has zlib tiles too."""
    w, h = 70, 40
    rnd = random.Random(56)
    pixels = bytes(rnd.randrange(256) if (i % 4) != 3 else 255 for i in range(w * h * 4))
    tiles = []
    for ty in range(0, h, 64):
        for tx in range(0, w, 64):
            tw, th = min(64, w - tx), min(64, h - ty)
            raw = b''.join(pixels[((ty + y) * w + tx) * 4:((ty + y) * w + tx + tw) * 4] for y in range(th))
            tiles.append(zlib.compress(raw))
    out = bytearray(b'gimp xcf v011\0' + struct.pack('>IIII', w, h, 0, 150))
    out += struct.pack('>IIB', 17, 1, 2) + struct.pack('>II', 0, 0)
    layer_at = len(out) + 8 * 3
    out += struct.pack('>qqq', layer_at, 0, 0)
    name = b'zlib\0'
    out += struct.pack('>III', w, h, 1) + struct.pack('>I', len(name)) + name
    out += struct.pack('>II', 0, 0)
    hierarchy_at = len(out) + 16
    out += struct.pack('>qq', hierarchy_at, 0)
    level_at = hierarchy_at + 12 + 8 + 8
    out += struct.pack('>III', w, h, 4) + struct.pack('>qq', level_at, 0)
    data_at = level_at + 8 + 8 * (len(tiles) + 1)
    out += struct.pack('>II', w, h)
    for t in tiles:
        out += struct.pack('>q', data_at)
        data_at += len(t)
    out += struct.pack('>q', 0)
    for t in tiles:
        out += t
    src = os.path.join(TMP, 'zlib.xcf')
    open(src, 'wb').write(out)
    return Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(src))


def zlib_tiles():
    img = zlib_document()
    add_layer(img, content(40, 30, 57, 'binary'), 'above', offsets=(20, 5))
    save(img, 'gimp3-zlib')
    img.delete()


for name, make in (('text', text_layer), ('selection', multi_selection), ('filter', layer_filter),
                   ('zlib', zlib_tiles)):
    section(name, make)

# Benchmark documents: 2048 x 2048, 8 layers in several modes, RLE and zlib tiles.
# Too large to commit; bench/xcf reads them from build/.
def bench_document(img, path):
    bg = add_layer(img, content(2048, 2048, 30), 'background')
    opaque_bottom(bg)
    for k, mode in enumerate([M.NORMAL_LEGACY, M.MULTIPLY_LEGACY, M.SCREEN_LEGACY, M.NORMAL_LEGACY,
                              M.GRAIN_MERGE_LEGACY, M.HSV_HUE_LEGACY, M.DIFFERENCE_LEGACY]):
        add_layer(img, content(1800, 1800, 31 + k, 'blotch'), 'layer %d' % k, mode=mode, opacity=80.0,
                  offsets=(k * 30, k * 20))
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, img, Gio.File.new_for_path(path), None)
    img.delete()


os.makedirs('build', exist_ok=True)
bench_document(Gimp.Image.new(2048, 2048, Gimp.ImageBaseType.RGB), 'build/xcf-bench-2048.xcf')
img = zlib_document()
img.resize(2048, 2048, 0, 0)
img.remove_layer(img.get_layers()[0])
bench_document(img, 'build/xcf-bench-2048-zlib.xcf')
