# Writing XCF v022 documents with layer effects byte by byte, in GIMP's layout;
# exec'd by make-effects.py (under GIMP) and make-hostile-effects.py (plain
# Python). The canvas is W x H of the caller's globals.
import struct, zlib


def xstr(s):
    if s is None:
        return struct.pack('>I', 0)
    b = s.encode() + b'\0'
    return struct.pack('>I', len(b)) + b


def prop(pid, payload):
    return struct.pack('>II', pid, len(payload)) + payload


def u32(v):
    return struct.pack('>I', v)


def f32(v):
    return struct.pack('>f', v)


# FILTER_ARGUMENT values: (name, kind, value)
def argument(name, kind, value):
    body = xstr(name)
    if kind == 'int':
        body += u32(1) + struct.pack('>i', value)
    elif kind == 'bool':
        body += u32(2) + u32(1 if value else 0)
    elif kind == 'float':
        body += u32(3) + f32(value)
    elif kind == 'string':
        body += u32(4) + xstr(value)
    elif kind == 'enum':
        body += u32(5) + struct.pack('>i', value)
    elif kind == 'config':
        body += u32(6) + xstr(value)
    elif kind == 'colour':  # R'G'B'A float, in machine order, sRGB
        body += u32(8) + xstr("R'G'B'A float") + u32(16) + struct.pack('<4f', *value) + u32(0)
    elif kind == 'hsl':  # HSL float, as Colorize saves its colour
        body += u32(8) + xstr('HSL float') + u32(12) + struct.pack('<3f', *value) + u32(0)
    return prop(45, body)


class Writer:
    def __init__(self):
        self.out = bytearray()

    def at(self):
        return len(self.out)

    def put(self, b):
        self.out += b

    def patch(self, where, value):
        self.out[where:where + 8] = struct.pack('>q', value)

    def hierarchy(self, w, h, bpp, pixel_bytes):
        """Pixels (bpp bytes each, rows) as zlib tiles; returns the hierarchy offset."""
        tiles = []
        for ty in range(0, h, 64):
            for tx in range(0, w, 64):
                tw, th = min(64, w - tx), min(64, h - ty)
                raw = b''.join(pixel_bytes[((ty + y) * w + tx) * bpp:((ty + y) * w + tx + tw) * bpp] for y in range(th))
                tiles.append(zlib.compress(raw))
        at = self.at()
        self.put(struct.pack('>III', w, h, bpp) + struct.pack('>qq', at + 28, 0))
        self.put(struct.pack('>II', w, h))
        data = self.at() + 8 * (len(tiles) + 1)
        for t in tiles:
            self.put(struct.pack('>q', data))
            data += len(t)
        self.put(struct.pack('>q', 0))
        for t in tiles:
            self.put(t)
        return at


def selection_bytes(sel):
    """Canvas-size mask bytes from sel(x, y) in 0..255 (None: all zero)."""
    return bytes((sel(x, y) if sel else 0) for y in range(H) for x in range(W))


effect_starts = []


def effect_record(w, fx):
    """Writes one effect; returns its offset."""
    at = w.at()
    effect_starts.append(at)
    w.put(xstr(fx.get('name', '')) + xstr('gimp-image') + xstr(fx['op']) + xstr(fx.get('version', '0:0')))
    props = prop(8, u32(1 if fx.get('visible', True) else 0)) + prop(33, f32(fx.get('opacity', 1.0)))
    props += prop(7, struct.pack('>i', fx.get('mode', 62)))
    # What GIMP 3.0.4 writes for the three spaces is garbage; its loader ignores them.
    props += prop(37, struct.pack('>i', -1039958576)) + prop(36, struct.pack('>i', 7)) + prop(35, struct.pack('>i', 3))
    props += prop(46, u32(fx.get('clip', 0))) + prop(44, u32(fx.get('region', 0)))
    for a in fx.get('args', []):
        props += argument(*a)
    w.put(props + prop(0, b''))
    mask_ref = w.at()
    w.put(struct.pack('>q', 0))
    if not fx.get('mask', True):  # no selection record at all
        return at
    w.patch(mask_ref, w.at())
    w.put(struct.pack('>II', W, H) + xstr('Filter mask'))
    w.put(prop(6, u32(128)) + prop(33, f32(0.5)) + prop(8, u32(1)) + prop(0, b''))
    ref = w.at()
    w.put(struct.pack('>qq', 0, 0))
    w.patch(ref, w.hierarchy(W, H, 1, selection_bytes(fx.get('selection'))))
    return at


def document(layers, precision=150, bpp=4):
    """layers: top first, dicts with pixels (or raw bytes, bpp each), effects
    (or the index in effect_starts of one written before), offsets, mode,
    opacity, lock."""
    w = Writer()
    w.put(b'gimp xcf v022\0' + struct.pack('>IIII', W, H, 0, precision))
    w.put(prop(17, bytes([2])) + prop(19, struct.pack('>ff', 72, 72)) + prop(0, b''))
    refs = w.at()
    w.put(b'\0' * 8 * (len(layers) + 1) + b'\0' * 16)  # layers, then no channels and no paths
    for i, layer in enumerate(layers):
        w.patch(refs + 8 * i, w.at())
        lw, lh = layer['size']
        w.put(struct.pack('>III', lw, lh, 1) + xstr(layer.get('name', 'layer %d' % i)))
        props = prop(33, f32(layer.get('opacity', 1.0))) + prop(8, u32(1))
        props += prop(15, struct.pack('>ii', *layer['offsets'])) + prop(7, struct.pack('>i', layer.get('mode', 28)))
        if layer.get('lock'):
            props += prop(10, u32(1))
        if layer.get('lock_position'):
            props += prop(32, u32(1))
        w.put(props + prop(0, b''))
        effects = layer.get('effects', [])
        ref = w.at()
        w.put(b'\0' * 8 * (2 + len(effects) + 1))
        raw = layer['raw'] if 'raw' in layer else b''.join(bytes(p) for p in layer['pixels'])
        w.patch(ref, w.hierarchy(lw, lh, bpp, raw))
        if layer.get('mask'):  # a layer mask: a channel record of the layer's size
            w.patch(ref + 8, w.at())
            w.put(struct.pack('>II', lw, lh) + xstr('mask') + prop(0, b''))
            mask_ref = w.at()
            w.put(struct.pack('>q', 0))
            w.patch(mask_ref, w.hierarchy(lw, lh, 1, bytes(layer['mask'](x, y) for y in range(lh) for x in range(lw))))
        for k, fx in enumerate(effects):
            w.patch(ref + 16 + 8 * k, effect_starts[fx] if isinstance(fx, int) else effect_record(w, fx))
    return bytes(w.out)
