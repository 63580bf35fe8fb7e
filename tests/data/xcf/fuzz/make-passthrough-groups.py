#!/usr/bin/env python3
# passthrough-groups.xcf: the campaign input beside it (a 69408 x 116 float
# canvas with 59 small layers) with every layer but the bottom one made an
# empty pass-through group at 80 % opacity (PROP_GROUP_ITEM, mode 61). Each
# such group mixes its band back over the backdrop: a reader that mixes the
# whole canvas width for each takes minutes on it.
#   python3 tests/data/xcf/fuzz/make-passthrough-groups.py
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
data = bytearray(open(os.path.join(here, 'xcf-timeout-1094f4bcb5bb8f7d409976f5a633b0c854656696'), 'rb').read())
PROP_END, PROP_MODE, PROP_LOCK_CONTENT, PROP_GROUP_ITEM = 0, 7, 28, 29
PASS_THROUGH = 61

# The layer list follows the image properties: 64-bit offsets (version 23), then 0.
at = data.find(struct.pack('>Q', 1331))
offsets = []
while True:
    (offset,) = struct.unpack_from('>Q', data, at)
    at += 8
    if offset == 0:
        break
    offsets.append(offset)
for offset in offsets[:-1]:
    (name_length,) = struct.unpack_from('>I', data, offset + 12)
    p = offset + 16 + name_length
    while True:
        kind, size = struct.unpack_from('>II', data, p)
        if kind == PROP_END:
            break
        if kind == PROP_LOCK_CONTENT:
            struct.pack_into('>I', data, p, PROP_GROUP_ITEM)
        if kind == PROP_MODE:
            struct.pack_into('>I', data, p + 8, PASS_THROUGH)
        p += 8 + size
open(os.path.join(here, 'passthrough-groups.xcf'), 'wb').write(data)
