#!/usr/bin/env python3
# OpenRaster (here) and mox (../mox) containers written with Python's zipfile,
# around one merged picture made with Pillow (merged.png, the expected image).
# Run in this folder: python3 make-fixtures.py   (needs Pillow)
import io
import random
import struct
import zipfile

from PIL import Image, ImageDraw

STACK = b"""<?xml version='1.0' encoding='UTF-8'?>
<image w="37" h="23"><stack><layer src="data/layer0.png" name="Layer 0"/></stack></image>
"""


def merged_png():
    # Odd size, seeded noise, a quarter of the pixels fully transparent under varied colour.
    rnd = random.Random(17)
    img = Image.new("RGBA", (37, 23))
    for y in range(23):
        for x in range(37):
            img.putpixel((x, y), (x * 7 & 0xFF, y * 11 & 0xFF, rnd.randrange(256), rnd.choice((0, 90, 255, 255))))
    out = io.BytesIO()
    img.save(out, "PNG")
    return out.getvalue()


PNG = merged_png()
open("merged.png", "wb").write(PNG)


class Unseekable:
    # A stream zipfile cannot seek back in: every entry gets a data descriptor.
    def __init__(self, f):
        self.f = f

    def write(self, data):
        return self.f.write(data)

    def flush(self):
        self.f.flush()


def document(path, mime, entries, mime_first=True, mime_method=zipfile.ZIP_STORED, method=zipfile.ZIP_DEFLATED,
             stream=False):
    f = open(path, "wb")
    with zipfile.ZipFile(Unseekable(f) if stream else f, "w") as z:
        def mimetype():
            z.writestr(zipfile.ZipInfo("mimetype"), mime, compress_type=mime_method)
        if mime_first:
            mimetype()
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=method)
        if not mime_first:
            mimetype()
    f.close()


def usual(merged=PNG):
    return [("stack.xml", STACK), ("mergedimage.png", merged), ("data/layer0.png", PNG),
            ("Thumbnails/thumbnail.png", PNG)]


def zip64(path, mime):
    # After a plain first entry (the fixed-offset MIME type), every size and
    # offset in ZIP64 records, and the ZIP64 end of central directory.
    limits = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    try:
        with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
            z.writestr(zipfile.ZipInfo("mimetype"), mime, compress_type=zipfile.ZIP_STORED)
            zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 0, 0
            for name, data in usual():
                info = zipfile.ZipInfo(name)
                info.compress_type = zipfile.ZIP_DEFLATED
                with z.open(info, "w", force_zip64=True) as e:
                    e.write(data)
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = limits


def set_sizes(path, name, size):
    # Writes a false uncompressed size for one entry, in its local header and its
    # central directory record alike.
    data = bytearray(open(path, "rb").read())
    raw = name.encode()
    at = 0
    while (at := data.find(raw, at + 1)) > 0:
        if data[at - 30:at - 26] == b"PK\x03\x04":
            struct.pack_into("<I", data, at - 30 + 22, size)
        elif data[at - 46:at - 42] == b"PK\x01\x02":
            struct.pack_into("<I", data, at - 46 + 24, size)
    open(path, "wb").write(data)


for folder, ext, mime in (("", "ora", b"image/openraster"), ("../mox/", "mox", b"application/x-moxel")):
    p = folder
    document(f"{p}stored.{ext}", mime, usual(), method=zipfile.ZIP_STORED)
    document(f"{p}deflated.{ext}", mime, usual())
    document(f"{p}mimetype-not-first.{ext}", mime, usual(), mime_first=False)
    document(f"{p}mimetype-deflated.{ext}", mime, usual(), mime_method=zipfile.ZIP_DEFLATED)
    document(f"{p}descriptor.{ext}", mime, usual(), stream=True)
    zip64(f"{p}zip64.{ext}", mime)
    if ext == "mox":
        continue
    document("no-merged.ora", mime, [("stack.xml", STACK), ("data/layer0.png", PNG)])
    document("merged-directory.ora", mime, [("stack.xml", STACK), ("mergedimage.png/", b"")])
    document("merged-implied-directory.ora", mime, [("stack.xml", STACK), ("mergedimage.png/a.png", PNG)])
    document("merged-in-subdirectory.ora", mime, [("stack.xml", STACK), ("data/mergedimage.png", PNG)])
    document("corrupt-png.ora", mime, usual(PNG[:40] + bytes(200) + PNG[240:]))
    # The picture followed by 16 MiB of zeros (which the PNG reader ignores):
    # tiny compressed, and as large inflated as the allocation limit says.
    document("large-inflated.ora", mime, usual(PNG + bytes(16 << 20)))
    # The same entry claiming to hold only the picture.
    document("false-size.ora", mime, usual(PNG + bytes(16 << 20)))
    set_sizes("false-size.ora", "mergedimage.png", len(PNG))
    # The picture and a few bytes after it, one of those changed once the CRC
    # was written: the PNG decodes, the entry is corrupt.
    document("crc-mismatch.ora", mime, usual(PNG + bytes(64)), method=zipfile.ZIP_STORED)
    data = bytearray(open("crc-mismatch.ora", "rb").read())
    at = data.find(PNG + bytes(64))
    data[at + len(PNG) + 10] ^= 0x5A
    open("crc-mismatch.ora", "wb").write(data)

# A 2047 x 2049 merged image of bands, its PNG written without compression
# (16 MiB) and deflated by the archive to a few kilobytes: reading the document
# must not hold the PNG's bytes beside the decoded image. large-merged.png is
# the same picture, compressed.
big = Image.new("RGBA", (2047, 2049))
draw = ImageDraw.Draw(big)
bands = ((250, 250, 250, 255), (30, 60, 200, 255), (12, 200, 40, 0), (200, 10, 10, 128))
for i, y in enumerate(range(0, 2049, 61)):
    draw.rectangle((0, y, 2046, y + 60), fill=bands[i % 4])
big.save("large-merged.png")
raw = io.BytesIO()
big.save(raw, "PNG", compress_level=0)
document("large-merged.ora", b"image/openraster", usual(raw.getvalue()))
