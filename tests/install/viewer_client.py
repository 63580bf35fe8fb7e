#!/usr/bin/env python3
"""A real image viewer on the installed plug-ins: Debian's lximage-qt (a Qt 6
build) under Xvfb, given only QT_PLUGIN_PATH besides a desktop session's usual
variables, shows one fixture of each plug-in in the table below, under its own name
and again as a copy without a suffix; a screenshot of the screen must hold the
expected picture at 100 %, pixel for pixel (the viewer shows small pictures
unscaled, centred on a white background). The run has an X server of its own
(see XServer), checked before each row and started again if it went away.

    viewer_client.py SOURCE_DIR PLUGIN_PATH [VAR=VALUE...]

The fixture shown is one that PyQt6 reads as its expected picture (some
fixtures' pictures are another tool's rendering); without PyQt6, the first.
A row whose plug-in is not built, or that has no fixture with an expected
picture, is skipped; the others must pass."""

import os
import random
import shutil
import socket
import struct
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


class XServer:
    """The Xvfb of this run. Other runs share the machine and its /tmp (other
    trees' tests, other roots whose lock files this one cannot see, a desktop's
    own server), so the server gets a display number of its own, far from the
    low numbers that others take first, and an authority file with a cookie of
    its own: a client of this run can only ever reach this server, and a server
    that went away or was replaced shows as one that no longer answers."""

    COOKIE_NAME = b"MIT-MAGIC-COOKIE-1"
    FAMILY_WILD = 0xFFFF  # the entry matches any address and display number

    def __init__(self, work):
        self.work = work
        self.cookie = os.urandom(16)
        self.authority = os.path.join(work, "Xauthority")
        with open(self.authority, "wb") as f:
            f.write(struct.pack(">H", self.FAMILY_WILD))
            for field in (b"", b"", self.COOKIE_NAME, self.cookie):
                f.write(struct.pack(">H", len(field)) + field)
        self.process = None
        self.display = None
        self.starts = 0

    def __str__(self):
        return f"Xvfb {self.display} (pid {self.process.pid}, authority {self.authority})"

    def start(self):
        for _ in range(20):
            number = random.randrange(100, 30000)
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            self.starts += 1
            log = os.path.join(self.work, f"xvfb-{self.starts}.log")
            read, write = os.pipe()
            # -displayfd: the number is written once the server takes
            # connections; -noreset: no server reset whenever the last client
            # leaves, between rows.
            process = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(write), "-auth", self.authority,
                                        "-noreset", "-nolisten", "tcp", "-screen", "0", "%dx%dx24" % SCREEN],
                                       pass_fds=[write], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=open(log, "w"), start_new_session=True)
            os.close(write)
            with os.fdopen(read, "rb") as pipe:
                told = pipe.readline().strip()
            if told == str(number).encode():
                self.process, self.display = process, f":{number}"
                if self.answers():
                    return
            # Taken after all (by a server this run cannot see): another number.
            process.kill()
            process.wait()
        raise RuntimeError(f"no Xvfb started (logs in {self.work})")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
        if self.process:
            self.process.wait()

    def answers(self):
        """Whether this run's server accepts a connection with this run's
        cookie, reached as clients reach it (the abstract socket first)."""
        if self.process is None or self.process.poll() is not None:
            return False
        number = self.display[1:]
        pad = lambda b: b + b"\0" * (-len(b) % 4)
        setup = struct.pack("<cxHHHHxx", b"l", 11, 0, len(self.COOKIE_NAME), len(self.cookie))
        setup += pad(self.COOKIE_NAME) + pad(self.cookie)
        for address in (f"\0/tmp/.X11-unix/X{number}", f"/tmp/.X11-unix/X{number}"):
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(10)
                    s.connect(address)
                    s.sendall(setup)
                    return s.recv(1) == b"\1"  # 1: success; 0: refused
            except OSError:
                continue
        return False

    def ready(self):
        """Makes sure the server answers, starting another when it died or
        stopped answering; says so."""
        if self.answers():
            return
        if self.process.poll() is not None:
            why = f"exited with status {self.process.returncode}"
        else:
            why = "no longer answers"
        old = str(self)
        self.stop()
        self.start()
        print(f"NOTE: {old} {why}; continuing on {self}")


def screenshot(server, out):
    env = dict(os.environ, XAUTHORITY=server.authority)
    return subprocess.run(["import", "-display", server.display, "-window", "root", out], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20).returncode == 0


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
    server = XServer(work)
    server.start()
    print(f"X server: {server}")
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
                server.ready()
                shown_ok = show(work, server, plugin_path, extra, shown, picture, tolerance)
                if not shown_ok and not server.answers():
                    # The screen went away under the row, not the picture: the
                    # row again on a server that answers.
                    print(f"NOTE: {name} {how}: {server} went away during the row; the row again")
                    server.ready()
                    shown_ok = show(work, server, plugin_path, extra, shown, picture, tolerance)
                if shown_ok:
                    print(f"PASS: {name} shown by lximage-qt {how}")
                    passed += 1
                else:
                    print(f"FAIL: {name} {how}: the expected picture is not on the screen of {server} within "
                          f"{WAIT:.0f} s (last screenshot and the viewer's messages in {work})")
                    failed += 1
    finally:
        server.stop()
    if not failed:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    if failed:
        return 1
    return 0 if passed else fixtures.SKIP


def show(work, server, plugin_path, extra, path, picture, tolerance):
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
           "DISPLAY": server.display, "XAUTHORITY": server.authority,
           "QT_PLUGIN_PATH": plugin_path}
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
            if screenshot(server, shot):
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
