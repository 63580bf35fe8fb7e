#!/usr/bin/env python3
"""An independent Qt client of the installed plug-ins: Debian's PyQt6, run with
no environment but PATH (the EPS plug-in runs Ghostscript from it) and
QT_PLUGIN_PATH pointing at the installed plug-in folder, opens every fixture
that has an expected picture beside it (our reader must read each one) and, for
each format of every plug-in, finds one whose pixels are the expected picture's.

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
    for path, expected_path, tolerance, plugin, keys in rows:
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
        result.update(tolerance=tolerance, plugin=plugin, keys=keys, expected=expected_path)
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


def read_all(source_dir, plugin_path, extra):
    """Runs the client on every fixture with an expected picture; returns
    ({plug-in: [result...]}, mapped libraries), or None when the client failed."""
    rows = []
    for plugin, keys in fixtures.plugins(source_dir):
        for path, expected in fixtures.fixtures(source_dir, plugin, keys):
            rows.append((path, expected, fixtures.TOLERANCE.get(plugin, 0), plugin, keys))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QT_PLUGIN_PATH": plugin_path}
    env.update(extra)
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-B", os.path.join(here, "pyqt_client.py"), "--client"], env=env,
                         input=json.dumps(rows), capture_output=True, text=True, timeout=120, cwd=here)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        print(f"FAIL: the client exited with {run.returncode}")
        return None
    results = [json.loads(line) for line in run.stdout.splitlines()]
    return results[:-1], results[-1]["mapped"]


def matches(result):
    return ("difference" in result and result["size"] == result["expected_size"]
            and result["difference"] <= result["tolerance"])


def chosen(source_dir, results):
    """{plug-in: [result...]}: per key, the first fixture (in name order) whose
    expected picture the client got. Some fixtures' pictures are another tool's
    rendering that the reader rightly differs from (a filter it does not run, a
    crop or rotation the test applies), so the first fixture alone is no rule."""
    picked = {}
    for plugin, keys in fixtures.plugins(source_dir):
        for key in keys:
            for result in results:
                if result["path"].endswith("." + key) and result["plugin"] == plugin and matches(result):
                    picked.setdefault(plugin, []).append(result)
                    break
    return picked


def has_pyqt():
    return subprocess.run([sys.executable, "-B", "-c", "import PyQt6.QtGui"], capture_output=True).returncode == 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--client":
        client(json.loads(sys.stdin.read()))
        return 0
    source_dir, plugin_path = sys.argv[1], sys.argv[2]
    extra = dict(arg.split("=", 1) for arg in sys.argv[3:])
    if not has_pyqt():
        print("SKIP: PyQt6 is not installed (Debian: python3-pyqt6)")
        return fixtures.SKIP

    outcome = read_all(source_dir, plugin_path, extra)
    if outcome is None:
        return 1
    results, mapped = outcome
    data = os.path.join(source_dir, "tests", "data")
    failures = passed = 0

    # Every fixture with a picture beside it is a file of its format: the
    # loader picks our reader for it and the read succeeds.
    for result in results:
        name = os.path.relpath(result["path"], data)
        plugin, keys = result["plugin"], result["keys"]
        if result["format"] not in keys:
            failures += 1
            print(f'FAIL: {name}: read as "{result["format"]}", not by the {plugin} plug-in')
        elif "error" in result:
            failures += 1
            print(f'FAIL: {name}: not read: {result["error"]}')

    # Per format, one fixture whose expected picture the client gets, within
    # the format's tolerance where it is lossy.
    picked = chosen(source_dir, results)
    for plugin, keys in fixtures.plugins(source_dir):
        for key in keys:
            tried = [r for r in results if r["plugin"] == plugin and r["path"].endswith("." + key)]
            if not tried:
                continue
            hit = next((r for r in picked.get(plugin, []) if r["path"].endswith("." + key)), None)
            if hit:
                passed += 1
                print(f"PASS: {os.path.relpath(hit['path'], data)} ({hit['format']}, "
                      f"{hit['size'][0]}x{hit['size'][1]}, largest difference {hit['difference']})")
            else:
                failures += 1
                print(f"FAIL: {plugin} ({key}): none of {len(tried)} fixtures read as its expected picture")
        if not any(r["plugin"] == plugin for r in results):
            print(f"note: {plugin}: no fixture with an expected picture beside it")

    # The libraries that did the reading are the installed ones, not a build tree's.
    staged = os.path.realpath(plugin_path)
    for plugin in sorted({r["plugin"] for r in results}):
        libs = [lib for lib in mapped if os.path.basename(lib) == f"libpixo_{plugin}.so"]
        if not libs or any(not os.path.realpath(lib).startswith(staged + os.sep) for lib in libs):
            failures += 1
            print(f"FAIL: libpixo_{plugin}.so was not loaded from {plugin_path}: {libs}")

    print(f"{passed} passed, {failures} failed ({len(results)} fixtures read)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
