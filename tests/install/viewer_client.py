#!/usr/bin/env python3
"""A real image viewer on the installed plug-ins: Debian's lximage-qt (a Qt 6
build) under Xvfb, given only QT_PLUGIN_PATH besides a desktop session's usual
variables, shows one fixture of each plug-in in the table below, under its own name
and again as a copy without a suffix; a screenshot of the screen must hold the
expected picture at 100 %, pixel for pixel (the viewer shows small pictures
unscaled, centred on a white background).

    viewer_client.py SOURCE_DIR PLUGIN_PATH [VAR=VALUE...]

The fixture shown is one that PyQt6 reads as its expected picture (some
fixtures' pictures are another tool's rendering); without PyQt6, the first.
A row whose plug-in is not built, or that has no fixture with an expected
picture, is skipped; the others must pass."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import fixtures
import pyqt_client

# Still formats only: an animation may show another frame when the screen is taken.
ROWS = ["xcf", "psd", "qoi", "tga", "rgb", "pcx", "eps", "ras", "pic", "pxr", "ora"]

SCREEN = (1024, 768)
# The viewer's first window leaves about this much room for the picture; a
# larger one would be scaled to fit.
ROOM = (380, 300)
BACKGROUND = (255, 255, 255)
WAIT = 15.0  # seconds for the viewer to start and show the picture


def expected_picture(path):
    """The expected picture as the viewer draws it: over its white background."""
    from PIL import Image

    picture = Image.open(path)
    picture.load()
    if picture.mode in ("RGBA", "LA", "PA") or "transparency" in picture.info:
        picture = picture.convert("RGBA")
        flat = Image.new("RGBA", picture.size, BACKGROUND + (255,))
        flat.alpha_composite(picture)
        return flat.convert("RGB"), True
    return picture.convert("RGB"), False


def find(screen, picture, tolerance):
    """Whether picture appears in screen at 100 %, every channel within
    tolerance. Candidate places come from exact matches of any one picture row
    that is not a single colour (where a tolerance is allowed, the differences
    are a few edge pixels, so some row still matches exactly); each candidate
    is then compared whole."""
    from PIL import ImageChops

    sw, sh = screen.size
    pw, ph = picture.size
    s = screen.tobytes()
    p = picture.tobytes()
    stride, row = sw * 3, pw * 3

    def matches(x, y):
        crop = screen.crop((x, y, x + pw, y + ph))
        return max(high for _, high in ImageChops.difference(crop, picture).getextrema()) <= tolerance

    for dy in range(ph):
        pattern = p[dy * row:(dy + 1) * row]
        if pattern == pattern[:3] * pw:
            continue  # a flat row matches anywhere on a flat background
        for y in range(dy, sh - ph + dy + 1):
            line = s[y * stride:(y + 1) * stride]
            x = line.find(pattern)
            while x >= 0:
                if x % 3 == 0 and matches(x // 3, y - dy):
                    return True
                x = line.find(pattern, x + 1)
        if tolerance == 0:
            return False  # an exact picture matches at its first patterned row or nowhere
    return False


def pick(source_dir, plugin, keys, picked):
    """The fixture to show: the first of the plug-in whose expected picture
    fits the viewer's room, among those that Qt reads as their expected
    picture when PyQt6 can tell (picked), else among all."""
    from PIL import Image

    if picked is not None:
        candidates = [(r["path"], r["expected"]) for r in picked.get(plugin, [])]
    else:
        candidates = fixtures.fixtures(source_dir, plugin, keys)
    for path, expected in candidates:
        with Image.open(expected) as picture:
            if picture.width <= ROOM[0] and picture.height <= ROOM[1]:
                return path, expected
    return None


def start_xvfb(work):
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % SCREEN,
                             "-nolisten", "tcp"],
                            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "xvfb.log"), "w"))
    os.close(write)
    number = b""
    with os.fdopen(read, "rb") as pipe:
        number = pipe.readline().strip()
    if not number:
        xvfb.kill()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number.decode()


def screenshot(display, out):
    subprocess.run(["import", "-display", display, "-window", "root", out], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)


def main():
    source_dir, plugin_path = sys.argv[1], sys.argv[2]
    extra = dict(arg.split("=", 1) for arg in sys.argv[3:])

    missing = [tool for tool in ("Xvfb", "lximage-qt", "dbus-run-session", "import") if not shutil.which(tool)]
    try:
        from PIL import Image
    except ImportError:
        missing.append("Pillow")
    if missing:
        print("SKIP: not installed: " + ", ".join(missing) + " (Debian: xvfb, lximage-qt, dbus-daemon, imagemagick, python3-pil)")
        return fixtures.SKIP

    keys_of = dict(fixtures.plugins(source_dir))
    picked = None
    if pyqt_client.has_pyqt():
        outcome = pyqt_client.read_all(source_dir, plugin_path, extra)
        if outcome:
            picked = pyqt_client.chosen(source_dir, outcome[0])
    work = tempfile.mkdtemp(prefix="pixo-viewer-")
    xvfb, display = start_xvfb(work)
    passed = failed = skipped = 0
    try:
        for plugin in ROWS:
            if plugin not in keys_of or not os.path.exists(
                    os.path.join(plugin_path, "imageformats", f"libpixo_{plugin}.so")):
                print(f"SKIP: {plugin}: the plug-in is not built")
                skipped += 1
                continue
            chosen = pick(source_dir, plugin, keys_of[plugin], picked)
            if not chosen:
                print(f"SKIP: {plugin}: no fixture that reads as its expected picture and fits the window unscaled")
                skipped += 1
                continue
            path, expected = chosen
            picture, has_alpha = expected_picture(expected)
            # Compositing over white rounds once more where the picture has alpha.
            tolerance = fixtures.TOLERANCE.get(plugin, 0) + (1 if has_alpha else 0)
            name = os.path.relpath(path, os.path.join(source_dir, "tests", "data"))
            # Also as a download without a suffix: the viewer and Qt's loader
            # then go by the content alone.
            bare = os.path.join(work, plugin + "-download")
            shutil.copyfile(path, bare)
            for shown, how in ((path, "by its name"), (bare, "without a suffix")):
                if show(work, display, plugin_path, extra, shown, picture, tolerance):
                    print(f"PASS: {name} shown by lximage-qt {how}")
                    passed += 1
                else:
                    print(f"FAIL: {name} {how}: the expected picture is not on the screen within {WAIT:.0f} s "
                          f"(last screenshot and the viewer's messages in {work})")
                    failed += 1
    finally:
        xvfb.kill()
        xvfb.wait()
    if not failed:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    if failed:
        return 1
    return 0 if passed else fixtures.SKIP


def show(work, display, plugin_path, extra, path, picture, tolerance):
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
           "DISPLAY": display, "QT_PLUGIN_PATH": plugin_path}
    env.update(extra)
    base = os.path.join(work, os.path.basename(path))
    # The viewer is a single-instance application over the session bus: one
    # private bus for each run.
    with open(base + ".log", "w") as log:
        viewer = subprocess.Popen(["dbus-run-session", "--", "lximage-qt", path], env=env,
                                  stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    from PIL import Image

    try:
        shot = base + ".screen.png"
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            time.sleep(0.3)
            screenshot(display, shot)
            with Image.open(shot) as screen:
                if find(screen.convert("RGB"), picture, tolerance):
                    return True
            if viewer.poll() is not None:
                return False
        return False
    finally:
        if viewer.poll() is None:
            os.killpg(viewer.pid, 15)
        viewer.wait()


if __name__ == "__main__":
    sys.exit(main())
