#!/usr/bin/env python3
"""Makes a Lab ramp with saturated a and b as 8-bit and 16-bit PSD documents
(gen-lab-ramp8.psd, gen-lab-ramp16.psd: the 16-bit samples are the 8-bit ones
times 257), and lcms-lab-ramp.png, lcms's conversion of the ramp to sRGB
through Pillow's ImageCms (Lab relative to D50, relative colorimetric,
evaluated per pixel rather than through lcms's 8-bit table), the pixels
Photoshop's and GIMP's readers show.

Run inside the build root from the source tree:
  scripts/dev.sh run 'python3 tests/data/psd/make-lab-fixtures.py'
"""
import os
import struct

from PIL import Image, ImageCms

HERE = os.path.dirname(os.path.abspath(__file__))
W = 52


def level(x):
    return round(x * 255 / (W - 1))


# Rows of (L, a, b): an L ramp neutral, then at the corners of a and b, then a
# b ramp at Photoshop's orange Lab(58.4, 11, 61), which leads the row.
rows = [[(level(x), 128, 128) for x in range(W)]]
for a, b in ((255, 255), (0, 0), (255, 0), (0, 255)):
    rows.append([(level(x), a, b) for x in range(W)])
rows.append([(149, 139, 189)] + [(149, 139, level(x)) for x in range(1, W)])
H = len(rows)
pixels = [p for row in rows for p in row]


def document(depth):
    planes = b""
    for c in range(3):
        if depth == 8:
            planes += bytes(p[c] for p in pixels)
        else:
            planes += b"".join(struct.pack(">H", p[c] * 257) for p in pixels)
    header = b"8BPS" + struct.pack(">H", 1) + bytes(6) + struct.pack(">HIIHH", 3, H, W, depth, 9)
    return header + struct.pack(">III", 0, 0, 0) + struct.pack(">H", 0) + planes


for depth in (8, 16):
    with open(os.path.join(HERE, "gen-lab-ramp%d.psd" % depth), "wb") as f:
        f.write(document(depth))

lab = Image.new("LAB", (W, H))
lab.putdata(pixels)
transform = ImageCms.buildTransform(ImageCms.createProfile("LAB", colorTemp=5000), ImageCms.createProfile("sRGB"),
                                    "LAB", "RGB", renderingIntent=ImageCms.Intent.RELATIVE_COLORIMETRIC,
                                    flags=ImageCms.Flags.NOOPTIMIZE)
ImageCms.applyTransform(lab, transform).save(os.path.join(HERE, "lcms-lab-ramp.png"))
