#!/usr/bin/env python3
"""An independent Qt client of the installed plug-ins: Debian's PyQt6, run with
no environment but PATH (the EPS plug-in runs Ghostscript from it) and
QT_PLUGIN_PATH pointing at the installed plug-in folder, opens one fixture of
each format of every plug-in and compares its pixels with the expected picture.

    pyqt_client.py SOURCE_DIR PLUGIN_PATH [VAR=VALUE...]

The extra variables go to the client too (a sanitizer build needs its runtime
preloaded into the interpreter)."""

import json
import os
import subprocess
import sys

import fixtures


def client(rows):
    """Runs inside the clean environment: reads each row, prints one JSON line
    per row, then the plug-in libraries this process mapped."""
    from PyQt6.QtCore import QCoreApplication
    from PyQt6.QtGui import QImage, QImageReader

    app = QCoreApplication([])  # noqa: F841 (an application object, as clients have)
    for path, expected_path, tolerance in rows:
        reader = QImageReader(path)
        # The format the loader picked, asked before the read consumes the data.
        result = {"path": path, "format": bytes(reader.format()).decode()}
        image = reader.read()
        if image.isNull():
            result["error"] = reader.errorString()
        else:
            expected = QImage(expected_path)
            result["size"] = [image.width(), image.height()]
            result["expected_size"] = [expected.width(), expected.height()]
            if image.size() == expected.size():
                result["difference"] = difference(image, expected)
        result["tolerance"] = tolerance
        print(json.dumps(result), flush=True)
    with open("/proc/self/maps", encoding="utf-8") as maps:
        libs = sorted({line.split()[-1] for line in maps if "libpixo_" in line})
    print(json.dumps({"mapped": libs}), flush=True)


def difference(image, expected):
    """Largest channel difference in non-premultiplied RGBA; pixels that are
    transparent in both count as equal, whatever colour they carry."""
    from PyQt6.QtGui import QImage

    a = image.convertToFormat(QImage.Format.Format_RGBA8888)
    b = expected.convertToFormat(QImage.Format.Format_RGBA8888)
    worst = 0
    row_bytes = a.width() * 4
    for y in range(a.height()):
        p = a.constScanLine(y).asstring(row_bytes)
        q = b.constScanLine(y).asstring(row_bytes)
        if p == q:
            continue
        for x in range(0, row_bytes, 4):
            if p[x + 3] == 0 and q[x + 3] == 0:
                continue
            worst = max(worst, *(abs(p[x + c] - q[x + c]) for c in range(4)))
    return worst


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--client":
        client(json.loads(sys.stdin.read()))
        return 0
    source_dir, plugin_path = sys.argv[1], sys.argv[2]
    extra = dict(arg.split("=", 1) for arg in sys.argv[3:])

    probe = subprocess.run([sys.executable, "-B", "-c", "import PyQt6.QtGui"], capture_output=True)
    if probe.returncode != 0:
        print("SKIP: PyQt6 is not installed (Debian: python3-pyqt6)")
        return fixtures.SKIP

    rows = []
    plugin_of = {}
    for plugin, keys in fixtures.plugins(source_dir):
        found = fixtures.one_per_key(source_dir, plugin, keys)
        if not found:
            print(f"note: {plugin}: no fixture with an expected picture")
        for path, expected in found:
            rows.append((path, expected, fixtures.TOLERANCE.get(plugin, 0)))
            plugin_of[path] = (plugin, keys)
    if not rows:
        print("FAIL: no fixtures found")
        return 1

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QT_PLUGIN_PATH": plugin_path}
    env.update(extra)
    run = subprocess.run([sys.executable, "-B", os.path.abspath(__file__), "--client"], env=env,
                         input=json.dumps(rows), capture_output=True, text=True, timeout=120,
                         cwd=os.path.dirname(os.path.abspath(__file__)))
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        print(f"FAIL: the client exited with {run.returncode}")
        return 1

    failures = 0
    passed = 0
    mapped = []
    for line in run.stdout.splitlines():
        result = json.loads(line)
        if "mapped" in result:
            mapped = result["mapped"]
            continue
        plugin, keys = plugin_of[result["path"]]
        name = os.path.relpath(result["path"], os.path.join(source_dir, "tests", "data"))
        problem = None
        if result["format"] not in keys:
            problem = f'read as "{result["format"]}", not by the {plugin} plug-in'
        elif "error" in result:
            problem = f'not read: {result["error"]}'
        elif result["size"] != result["expected_size"]:
            problem = f'size {result["size"]}, expected {result["expected_size"]}'
        elif result["difference"] > result["tolerance"]:
            problem = f'pixels differ by {result["difference"]} (allowed {result["tolerance"]})'
        if problem:
            failures += 1
            print(f"FAIL: {name}: {problem}")
        else:
            passed += 1
            print(f"PASS: {name} ({result['format']}, {result['size'][0]}x{result['size'][1]}, "
                  f"largest difference {result['difference']})")

    # The libraries that did the reading are the installed ones, not a build tree's.
    staged = os.path.realpath(plugin_path)
    for plugin in sorted({p for p, _ in plugin_of.values()}):
        libs = [lib for lib in mapped if os.path.basename(lib) == f"libpixo_{plugin}.so"]
        if not libs or any(not os.path.realpath(lib).startswith(staged + os.sep) for lib in libs):
            failures += 1
            print(f"FAIL: libpixo_{plugin}.so was not loaded from {plugin_path}: {libs}")

    print(f"{passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
