"""The table both client tests run: every plug-in under src/ with its keys from
its metadata, and the fixtures under tests/data/<plug-in>/ that have the
expected picture beside them (NAME.png next to NAME.<key>). A plug-in added
later brings its own rows."""

import json
import os

# Where the reader's result is not the expected picture to the bit: the EPS
# expected pictures are Ghostscript's own PNG renderings, a rounding step from
# what the plug-in gets through Ghostscript's PPM output; AVIF and JPEG XL data
# are lossy, their expected pictures the reference decoders' conversion to RGB.
TOLERANCE = {"eps": 1, "avif": 3, "jxl": 3}

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def plugins(source_dir):
    """[(plug-in, [keys])] in name order, from src/<plug-in>/*.json."""
    found = []
    src = os.path.join(source_dir, "src")
    for name in sorted(os.listdir(src)):
        folder = os.path.join(src, name)
        if not os.path.isdir(folder):
            continue
        keys = []
        for meta in sorted(f for f in os.listdir(folder) if f.endswith(".json")):
            with open(os.path.join(folder, meta), encoding="utf-8") as f:
                keys += [k for k in json.load(f).get("Keys", []) if k not in keys]
        if keys:
            found.append((name, keys))
    return found


def fixtures(source_dir, plugin, keys):
    """[(fixture path, expected png path)], sorted, of one plug-in."""
    data = os.path.join(source_dir, "tests", "data", plugin)
    if not os.path.isdir(data):
        return []
    rows = []
    for entry in sorted(os.listdir(data)):
        stem, dot, suffix = entry.rpartition(".")
        if not dot or suffix not in keys:
            continue
        expected = os.path.join(data, stem + ".png")
        if os.path.isfile(expected):
            rows.append((os.path.join(data, entry), expected))
    return rows
