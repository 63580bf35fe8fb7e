#!/usr/bin/env python3
"""JPEG XL fixtures written by cjxl from pictures drawn with Pillow and ImageMagick,
each with djxl's own decode beside it (PNG, or one PNG per frame for animations).
Run from this folder: python3 make-fixtures.py (needs cjxl, djxl, magick, Pillow)."""
import glob
import os
import struct
import subprocess

from PIL import Image, PngImagePlugin


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def s15f16(v):
    return struct.pack('>i', round(v * 65536))


def xyz(x, y, z):
    return b'XYZ \0\0\0\0' + s15f16(x) + s15f16(y) + s15f16(z)


def display_icc(space, description, tags):
    """A small ICC v2 display profile of colour space `space` (4 bytes) with a D50
    white, the description tag first and a copyright tag last."""
    desc = b'desc\0\0\0\0' + struct.pack('>I', len(description)) + description + b'\0' * 12 + b'\0' * 67
    tags = [(b'desc', desc), (b'wtpt', xyz(0.9642, 1.0, 0.8249))] + tags + [(b'cprt', b'text\0\0\0\0PD\0\0')]
    offset = 128 + 4 + 12 * len(tags)
    table, data = b'', b''
    for sig, body in tags:
        while (offset + len(data)) % 4:
            data += b'\0'
        table += sig + struct.pack('>II', offset + len(data), len(body))
        data += body
    body = struct.pack('>I', len(tags)) + table + data
    size = 128 + len(body)
    header = (struct.pack('>I', size) + b'none' + bytes([2, 0x20, 0, 0]) + b'mntr' + space + b'XYZ '
              + struct.pack('>6H', 2024, 1, 1, 0, 0, 0) + b'acsp' + b'\0' * 24 + struct.pack('>I', 0)
              + s15f16(0.9642) + s15f16(1.0) + s15f16(0.8249) + b'\0' * 48)
    assert len(header) == 128
    return header + body


def adobe_rgb_icc():
    """A small ICC v2 display profile with Adobe RGB (1998) primaries and gamma 563/256."""
    curv = b'curv\0\0\0\0' + struct.pack('>IH', 1, 563) + b'\0\0'
    return display_icc(b'RGB ', b'Pixo wide gamut\0',
                       [(b'rXYZ', xyz(0.6097, 0.3111, 0.0195)), (b'gXYZ', xyz(0.2053, 0.6257, 0.0609)),
                        (b'bXYZ', xyz(0.1492, 0.0632, 0.7446)), (b'rTRC', curv), (b'gTRC', curv), (b'bTRC', curv)])


def grey_table_icc():
    """A small ICC v2 grey display profile whose tone curve is a 256-entry table,
    in the manner of the dot gain profiles of print work (the shadows darkened)."""
    entries = [round(65535 * (1 - (1 - i / 255) ** 0.55) ** 2.2) for i in range(256)]
    curv = b'curv\0\0\0\0' + struct.pack('>I', len(entries)) + struct.pack('>%dH' % len(entries), *entries)
    return display_icc(b'GRAY', b'Pixo grey table\0', [(b'kTRC', curv)])


def decode(name, *extra):
    run('djxl', name + '.jxl', name + '.png', *extra)


for old in glob.glob('*.jxl') + glob.glob('*.png'):
    os.remove(old)

# Sources: plasma colours (ImageMagick), an alpha ramp, 16-bit gradients.
run('magick', '-seed', '3', '-size', '61x37', 'plasma:red-blue', '-depth', '8', 'PNG24:src-rgb8.png')
run('magick', '-size', '48x40', 'gradient:yellow-navy', '(', '-size', '48x40', 'gradient:white-black',
    '-rotate', '90', ')', '-alpha', 'off', '-compose', 'CopyOpacity', '-composite', '-depth', '8',
    'PNG32:src-rgba8.png')
run('magick', '-seed', '5', '-size', '33x21', 'plasma:green-purple', '-depth', '16', 'PNG48:src-rgb16.png')
run('magick', '-size', '29x17', 'gradient:white-black', '-colorspace', 'Gray', '-depth', '16', 'PNG:src-grey16.png')
run('magick', '-seed', '7', '-size', '31x19', 'plasma:', '-colorspace', 'Gray', '-depth', '8', 'PNG:src-grey8.png')

run('cjxl', '-d', '0', 'src-rgb8.png', 'rgb8-lossless.jxl')
run('cjxl', '-d', '1', 'src-rgb8.png', 'rgb8-lossy.jxl')
run('cjxl', '-d', '0', 'src-rgba8.png', 'rgba8-lossless.jxl')
run('cjxl', '-d', '1', 'src-rgba8.png', 'rgba8-lossy.jxl')
run('cjxl', '-d', '0', 'src-rgb16.png', 'rgb16-lossless.jxl')
run('cjxl', '-d', '0', 'src-grey16.png', 'grey16-lossless.jxl')
run('cjxl', '-d', '0', 'src-grey8.png', 'grey8-lossless.jxl')
run('cjxl', '-d', '1', 'src-grey8.png', 'grey8-lossy.jxl')
# Grey with a plain gamma curve: a grey colour encoding, delivered in RGB.
gamma = PngImagePlugin.PngInfo()
gamma.add(b'gAMA', struct.pack('>I', 55556))  # 1/1.8
Image.linear_gradient('L').resize((27, 15)).save('src-grey-gamma.png', pnginfo=gamma)
run('cjxl', '-d', '0', 'src-grey-gamma.png', 'grey8-gamma-lossless.jxl')

# Grey under a profile whose curve is a table, which Qt parses as it is.
Image.linear_gradient('L').resize((29, 13)).save('src-grey-table.png', icc_profile=grey_table_icc())
run('cjxl', '-d', '0', 'src-grey-table.png', 'grey8-table-icc-lossless.jxl')

# A wide-gamut picture carrying its own ICC profile, kept (lossless) and turned into sRGB (lossy).
with open('wide.icc', 'wb') as f:
    f.write(adobe_rgb_icc())
Image.open('src-rgb8.png').convert('RGB').save('src-wide.png', icc_profile=open('wide.icc', 'rb').read())
os.remove('wide.icc')
run('cjxl', '-d', '0', 'src-wide.png', 'wide-icc-lossless.jxl')
run('cjxl', '-d', '1', 'src-wide.png', 'wide-icc-lossy.jxl')

# Float samples (PFM through ImageMagick), compared at 16 bits.
run('magick', '-size', '23x13', 'gradient:red-blue', '-define', 'quantum:format=floating-point', '-depth', '32',
    '-endian', 'LSB', 'src-float.pfm')
run('cjxl', '-d', '0', 'src-float.pfm', 'float-lossless.jxl')
os.remove('src-float.pfm')

for name in ['rgb8-lossless', 'rgb8-lossy', 'rgba8-lossless', 'rgba8-lossy',
             'grey8-lossless', 'grey8-lossy', 'grey8-gamma-lossless', 'grey8-table-icc-lossless', 'wide-icc-lossless', 'wide-icc-lossy']:
    decode(name, '--bits_per_sample=8')
for name in ['rgb16-lossless', 'grey16-lossless', 'float-lossless']:
    decode(name, '--bits_per_sample=16')

# Animations: four and three distinct frames with distinct delays (cjxl writes them endless).
def frames(count, size):
    out = []
    for i in range(count):
        im = Image.new('RGBA', size, (40 * i, 255 - 50 * i, 90, 255))
        for x in range(i * 3, i * 3 + 6):
            for y in range(size[1]):
                im.putpixel((x, y), (255, 255, 255, 128))
        out.append(im)
    return out


f = frames(4, (24, 16))
f[0].save('src-anim.png', save_all=True, append_images=f[1:], duration=[40, 80, 120, 200], loop=0,
          disposal=0, blend=0)
f = frames(3, (12, 10))
f[0].save('src-anim-twice.png', save_all=True, append_images=f[1:], duration=[100, 50, 30], loop=0,
          disposal=0, blend=0)
run('cjxl', '-d', '0', 'src-anim.png', 'anim.jxl')
run('cjxl', '-d', '0', 'src-anim-twice.png', 'anim-twice.jxl')
for name in ['anim', 'anim-twice']:
    run('djxl', name + '.jxl', name + '.pam', '--output_frames', '--bits_per_sample=8')
    # djxl names the frames <output>-<n>.pam.
    for pam in sorted(glob.glob(name + '.pam-*.pam')):
        run('magick', pam, '-define', 'png:exclude-chunks=date,time', 'PNG32:' + name + '-frame' + pam[len(name) + 5:-4] + '.png')
        os.remove(pam)

for src in glob.glob('src-*.png'):
    os.remove(src)
