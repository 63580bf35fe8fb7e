# GIMP 3 batch script: the table of GIMP documents (groups, masks, every layer
# mode over opaque and partly transparent backdrops, small bottom layers, grey,
# indexed and deep precisions, dissolve, a floating selection) and GIMP's own
# rendering of each: its projection ("New from visible") exported as PNG,
# 8-bit for 8-bit documents and 16-bit for deeper ones.
# Run from the top of the tree:
#   tests/data/gimp-root.sh "gimp-console-3.0 -i -n --batch-interpreter python-fu-eval \
#       -b \"exec(open('tests/data/xcf/make-table.py').read())\" --quit"
# SECTIONS='name,name' before gimp-console-3.0 makes only those sections.
exec(open('tests/data/xcf/gimp-helpers.py').read())
gi.require_version('Gegl', '0.4')
from gi.repository import Gegl
P = Gimp.Precision


def content(w, h, seed, alpha='opaque'):
    """Stronger noise than the older fixtures' pictures."""
    return noisy(w, h, seed, alpha, grain=4, blue=1)



def add_group(img, name, mode=M.NORMAL, opacity=100.0, visible=True, parent=None):
    group = Gimp.GroupLayer.new(img, name)
    img.insert_layer(group, parent, 0)
    group.set_mode(mode)
    group.set_opacity(opacity)
    group.set_visible(visible)
    return group



def feathered_mask(img, item, x, y, w, h, radius):
    """A mask from a feathered elliptic selection."""
    img.select_ellipse(Gimp.ChannelOps.REPLACE, x, y, w, h)
    Gimp.Selection.feather(img, radius)
    mask = item.create_mask(Gimp.AddMaskType.SELECTION)
    item.add_mask(mask)
    Gimp.Selection.none(img)
    return mask


def save(img, name):
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, img, Gio.File.new_for_path(os.path.join(OUT, name + '.xcf')), None)
    # What GIMP shows: "New from visible", the image's projection, as one layer.
    flat = Gimp.Image.new(img.get_width(), img.get_height(), Gimp.ImageBaseType.RGB)
    if flat.get_precision() != img.get_precision():
        flat.convert_precision(img.get_precision())
    visible = Gimp.Layer.new_from_visible(img, flat, 'visible')
    flat.insert_layer(visible, None, 0)
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, flat, Gio.File.new_for_path(os.path.join(OUT, name + '.png')), None)
    flat.delete()



def groups(backdrop, name):
    """Nested, masked, hidden, pass-through and below-100% groups over a backdrop."""
    img = Gimp.Image.new(64, 64, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(64, 64, 100, backdrop), 'background')
    if backdrop == 'opaque':
        opaque_bottom(bg)
    nested = add_group(img, 'nested', opacity=70.0)
    add_layer(img, content(40, 40, 101, 'blotch'), 'a', offsets=(2, 2), parent=nested)
    inner = add_group(img, 'inner', parent=nested)
    add_layer(img, content(30, 30, 102, 'ramp'), 'b', mode=M.MULTIPLY, offsets=(10, 12), parent=inner)
    add_layer(img, content(30, 24, 103, 'blotch'), 'c', mode=M.SCREEN, offsets=(20, 6), parent=inner)
    feathered_mask(img, inner, 8, 4, 40, 36, 10.0)
    hidden = add_group(img, 'hidden', visible=False)
    add_layer(img, content(30, 30, 104), 'under hidden', offsets=(30, 30), parent=hidden)
    passing = add_group(img, 'pass', mode=M.PASS_THROUGH, opacity=60.0)
    add_layer(img, content(28, 28, 105, 'blotch'), 'p normal', opacity=50.0, offsets=(34, 30), parent=passing)
    add_layer(img, content(28, 28, 106, 'ramp'), 'p multiply', mode=M.MULTIPLY, opacity=80.0, offsets=(30, 36),
              parent=passing)
    below = add_group(img, 'below', opacity=40.0)
    add_layer(img, content(24, 20, 107, 'blotch'), 'legacy', mode=M.GRAIN_MERGE_LEGACY, offsets=(4, 40),
              parent=below)
    add_layer(img, content(24, 20, 108), 'opaque', offsets=(2, 44), parent=below, position=1)
    save(img, name)
    img.delete()


def masked_pass_through():
    img = Gimp.Image.new(48, 48, Gimp.ImageBaseType.RGB)
    add_layer(img, content(48, 48, 110, 'blotch'), 'background')
    passing = add_group(img, 'pass masked', mode=M.PASS_THROUGH, opacity=90.0)
    add_layer(img, content(40, 40, 111, 'ramp'), 'overlay', mode=M.OVERLAY, offsets=(4, 4), parent=passing)
    add_layer(img, content(30, 30, 112, 'blotch'), 'normal', offsets=(10, 14), parent=passing)
    feathered_mask(img, passing, 4, 4, 40, 40, 8.0)
    save(img, 'table-pass-through-masked')
    img.delete()


def excluding():
    """Clip to layer and intersection keep nothing of the backdrop outside the
    layer; a pass-through group with such a child keeps nothing of its own."""
    img = Gimp.Image.new(64, 64, Gimp.ImageBaseType.RGB)
    add_layer(img, content(64, 64, 120, 'blotch'), 'background')
    inter = add_layer(img, content(44, 44, 121, 'blotch'), 'intersection', opacity=70.0, offsets=(6, 8))
    inter.set_composite_mode(Gimp.LayerCompositeMode.INTERSECTION)
    passing = add_group(img, 'pass', mode=M.PASS_THROUGH, opacity=60.0)
    add_layer(img, content(30, 30, 122, 'blotch'), 'normal', offsets=(24, 22), parent=passing)
    clip = add_layer(img, content(40, 32, 123, 'blotch'), 'clip', M.MULTIPLY, 80.0, (4, 6), parent=passing)
    clip.set_composite_mode(Gimp.LayerCompositeMode.CLIP_TO_LAYER)
    feathered_mask(img, clip, 8, 8, 30, 24, 4.0)
    add_layer(img, content(24, 20, 124, 'blotch'), 'top', offsets=(38, 40))
    save(img, 'table-excluding')
    img.delete()


# Every mode a layer accepts, one band of 2 rows each, layers at 80 %.
LAYER_MODES = [M.NORMAL_LEGACY, M.DISSOLVE, M.MULTIPLY_LEGACY, M.SCREEN_LEGACY, M.OVERLAY_LEGACY,
               M.DIFFERENCE_LEGACY, M.ADDITION_LEGACY, M.SUBTRACT_LEGACY, M.DARKEN_ONLY_LEGACY,
               M.LIGHTEN_ONLY_LEGACY, M.HSV_HUE_LEGACY, M.HSV_SATURATION_LEGACY, M.HSL_COLOR_LEGACY,
               M.HSV_VALUE_LEGACY, M.DIVIDE_LEGACY, M.DODGE_LEGACY, M.BURN_LEGACY, M.HARDLIGHT_LEGACY,
               M.SOFTLIGHT_LEGACY, M.GRAIN_EXTRACT_LEGACY, M.GRAIN_MERGE_LEGACY, M.OVERLAY, M.LCH_HUE,
               M.LCH_CHROMA, M.LCH_COLOR, M.LCH_LIGHTNESS, M.NORMAL, M.MULTIPLY, M.SCREEN, M.DIFFERENCE,
               M.ADDITION, M.SUBTRACT, M.DARKEN_ONLY, M.LIGHTEN_ONLY, M.HSV_HUE, M.HSV_SATURATION, M.HSL_COLOR,
               M.HSV_VALUE, M.DIVIDE, M.DODGE, M.BURN, M.HARDLIGHT, M.SOFTLIGHT, M.GRAIN_EXTRACT,
               M.GRAIN_MERGE, M.VIVID_LIGHT, M.PIN_LIGHT, M.LINEAR_LIGHT, M.HARD_MIX, M.EXCLUSION,
               M.LINEAR_BURN, M.LUMA_DARKEN_ONLY, M.LUMA_LIGHTEN_ONLY, M.LUMINANCE, M.COLOR_ERASE, M.ERASE,
               M.MERGE, M.SPLIT]
BAND = 2


def all_modes(backdrop, name, precision=None):
    h = BAND * len(LAYER_MODES)
    img = Gimp.Image.new(32, h, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(32, h, 120, backdrop), 'background')
    if backdrop == 'opaque':
        opaque_bottom(bg)
    for k, mode in enumerate(LAYER_MODES):
        add_layer(img, content(32, BAND, 200 + k, 'blotch'), 'mode %d' % int(mode), mode=mode, opacity=80.0,
                  offsets=(0, BAND * k))
    if precision is not None:
        img.convert_precision(precision)
    save(img, name)
    img.delete()


def small_bottom(kind):
    """A bottom layer smaller than the canvas: GIMP leaves the rest transparent."""
    img = Gimp.Image.new(48, 40, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(30, 24, 130), 'small bottom', offsets=(8, 6))
    opaque_bottom(bg)
    add_layer(img, content(20, 20, 131, 'blotch'), 'above', offsets=(30, 22))
    if kind == 'grey':
        img.convert_grayscale()
    elif kind == 'indexed':
        img.convert_indexed(Gimp.ConvertDitherType.NONE, Gimp.ConvertPaletteType.GENERATE, 16, False, False, '')
    save(img, 'table-small-bottom' + ('-' + kind if kind else ''))
    img.delete()


def dissolve():
    """Dissolve at 50 % on a layer without alpha, and on one with soft alpha."""
    img = Gimp.Image.new(64, 32, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(64, 32, 140), 'background')
    opaque_bottom(bg)
    solid = add_layer(img, content(30, 30, 141), 'solid', mode=M.DISSOLVE, opacity=50.0, offsets=(1, 1))
    opaque_bottom(solid)
    add_layer(img, content(30, 30, 142, 'ramp'), 'soft', mode=M.DISSOLVE, offsets=(33, 1))
    save(img, 'table-dissolve')
    img.delete()


def floating():
    img = Gimp.Image.new(48, 32, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(48, 32, 150), 'background')
    opaque_bottom(bg)
    layer = add_layer(img, content(40, 24, 151, 'blotch'), 'layer', offsets=(4, 4))
    img.select_rectangle(Gimp.ChannelOps.REPLACE, 0, 0, 16, 16)
    Gimp.edit_copy([bg])
    Gimp.Selection.none(img)
    pasted = Gimp.edit_paste(layer, False)[0]
    pasted.set_offsets(20, 10)
    save(img, 'table-floating')
    img.delete()


def text():
    img = Gimp.Image.new(64, 32, Gimp.ImageBaseType.RGB)
    add_layer(img, content(64, 32, 160, 'blotch'), 'background')
    font = Gimp.Font.get_by_name('Sans-serif') or Gimp.fonts_get_list('')[0]
    layer = Gimp.TextLayer.new(img, 'Pix', font, 24.0, Gimp.Unit.pixel())
    img.insert_layer(layer, None, 0)
    layer.set_offsets(4, 2)
    layer.set_mode(M.SCREEN)
    save(img, 'table-text')
    img.delete()


def shown_mask():
    """A layer saved while its mask is shown: GIMP shows the mask in its place."""
    img = Gimp.Image.new(40, 32, Gimp.ImageBaseType.RGB)
    add_layer(img, content(40, 32, 180, 'blotch'), 'background')
    layer = add_layer(img, content(30, 24, 181, 'ramp'), 'shown', mode=M.MULTIPLY, opacity=70.0, offsets=(4, 4))
    feathered_mask(img, layer, 6, 4, 20, 16, 6.0)
    layer.set_show_mask(True)
    save(img, 'table-show-mask')
    img.delete()


def deep_groups(tag, precision):
    """Groups and soft edges at a deep precision, over a partly transparent backdrop."""
    img = Gimp.Image.new(40, 40, Gimp.ImageBaseType.RGB)
    add_layer(img, content(40, 40, 170, 'blotch'), 'background')
    group = add_group(img, 'group', opacity=75.0)
    add_layer(img, content(30, 30, 171, 'ramp'), 'soft', offsets=(4, 4), parent=group)
    add_layer(img, content(30, 30, 172, 'blotch'), 'multiply', mode=M.MULTIPLY, offsets=(8, 8), parent=group)
    add_layer(img, content(20, 30, 173, 'ramp'), 'screen', mode=M.SCREEN, opacity=60.0, offsets=(18, 2))
    img.convert_precision(precision)
    save(img, 'table-' + tag)
    img.delete()


def lch_over_achromatic():
    """LCh layers over white, grey and black: GIMP leaves a backdrop without chroma as it is."""
    img = Gimp.Image.new(48, 24, Gimp.ImageBaseType.RGB)
    def zones(x, y):
        v = (255, 128, 0)[x * 3 // 48]
        return (v, v, v, 255)
    bg = add_layer(img, picture(48, 24, zones), 'white grey black')
    opaque_bottom(bg)
    add_layer(img, content(48, 12, 190, 'blotch'), 'hue', mode=M.LCH_HUE, opacity=80.0)
    add_layer(img, content(48, 12, 191, 'blotch'), 'chroma', mode=M.LCH_CHROMA, opacity=80.0, offsets=(0, 12))
    save(img, 'table-lch-achromatic')
    img.delete()


def channel(img, name, opacity, rgb, show_masked, ellipse, radius):
    """A visible channel made from a feathered elliptic selection."""
    img.select_ellipse(Gimp.ChannelOps.REPLACE, *ellipse)
    Gimp.Selection.feather(img, radius)
    saved = Gimp.Selection.save(img)
    Gimp.Selection.none(img)
    saved.set_name(name)
    color = Gegl.Color.new('black')
    color.set_rgba(*rgb, 1.0)
    saved.set_color(color)
    saved.set_opacity(opacity)
    saved.set_show_masked(show_masked)
    saved.set_visible(True)
    return saved


def channels(backdrop, name):
    """Visible channels with and without "show masked", over an opaque or partly transparent backdrop."""
    img = Gimp.Image.new(64, 48, Gimp.ImageBaseType.RGB)
    bg = add_layer(img, content(64, 48, 196 if backdrop == 'blotch' else 192, backdrop), 'background')
    if backdrop == 'opaque':
        opaque_bottom(bg)
    add_layer(img, content(40, 30, 193, 'blotch'), 'above', mode=M.MULTIPLY, offsets=(20, 10))
    channel(img, 'green, masked shown', 60.0, (0.1, 0.8, 0.2), True, (4, 4, 40, 30), 8.0)
    channel(img, 'magenta', 35.0, (0.9, 0.1, 0.7), False, (20, 14, 40, 30), 12.0)
    hidden = channel(img, 'hidden', 80.0, (0.0, 0.0, 1.0), False, (0, 0, 64, 48), 4.0)
    hidden.set_visible(False)
    save(img, name)
    img.delete()


def quick_mask():
    img = Gimp.Image.new(48, 40, Gimp.ImageBaseType.RGB)
    add_layer(img, content(48, 40, 194, 'blotch'), 'background')
    img.select_ellipse(Gimp.ChannelOps.REPLACE, 6, 4, 30, 28)
    Gimp.Selection.feather(img, 6.0)
    proc = Gimp.get_pdb().lookup_procedure('gimp-image-set-quick-mask')
    print('quick mask procedure', proc)
    if proc is None:
        # GIMP keeps Quick Mask as the channel of this name, red at 50 %.
        saved = channel(img, 'Qmask', 50.0, (1.0, 0.0, 0.0), True, (6, 4, 30, 28), 6.0)
    else:
        config = proc.create_config()
        config.set_property('image', img)
        config.set_property('quick-mask', True)
        proc.run(config)
    save(img, 'table-quick-mask')
    img.delete()


def compressed_copies():
    """GIMP's own compressed saves of a table document, by the file name's suffix."""
    img = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(os.path.join(OUT, 'table-groups.xcf')))
    for suffix in ('gz', 'bz2', 'xz'):
        Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, img,
                       Gio.File.new_for_path(os.path.join(OUT, 'table-groups.xcf.' + suffix)), None)
    img.delete()


wanted = [w for w in os.environ.get('SECTIONS', '').split(',') if w]
for name, make in (
        ('groups', lambda: groups('opaque', 'table-groups')),
        ('groups over alpha', lambda: groups('blotch', 'table-groups-alpha')),
        ('pass-through masked', masked_pass_through),
        ('excluding', excluding),
        ('modes opaque', lambda: all_modes('opaque', 'table-modes-opaque')),
        ('modes alpha', lambda: all_modes('blotch', 'table-modes-alpha')),
        ('modes float linear', lambda: all_modes('blotch', 'table-modes-float-linear', P.FLOAT_LINEAR)),
        ('small bottom', lambda: small_bottom('')),
        ('small bottom grey', lambda: small_bottom('grey')),
        ('small bottom indexed', lambda: small_bottom('indexed')),
        ('dissolve', dissolve),
        ('floating', floating),
        ('text', text),
        ('shown mask', shown_mask),
        ('u16', lambda: deep_groups('u16', P.U16_NON_LINEAR)),
        ('u16 linear', lambda: deep_groups('u16-linear', P.U16_LINEAR)),
        ('half', lambda: deep_groups('half', P.HALF_NON_LINEAR)),
        ('half linear', lambda: deep_groups('half-linear', P.HALF_LINEAR)),
        ('float', lambda: deep_groups('float', P.FLOAT_NON_LINEAR)),
        ('float linear', lambda: deep_groups('float-linear', P.FLOAT_LINEAR)),
        ('u8 linear', lambda: deep_groups('u8-linear', P.U8_LINEAR)),
        ('double', lambda: deep_groups('double', P.DOUBLE_NON_LINEAR)),
        ('double linear', lambda: deep_groups('double-linear', P.DOUBLE_LINEAR)),
        ('lch', lch_over_achromatic),
        ('channels', lambda: channels('opaque', 'table-channels')),
        ('channels over alpha', lambda: channels('blotch', 'table-channels-alpha')),
        ('quick mask', quick_mask),
        ('compressed', compressed_copies)):
    if not wanted or name in wanted:
        section(name, make)
