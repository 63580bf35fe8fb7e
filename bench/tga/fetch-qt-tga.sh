#!/usr/bin/env bash
# Puts Qt's own TGA plug-in binary (from Debian's qt6-image-formats-plugins)
# into <build>/bench/qt-tga/ as a peer for bench_tga. Nothing is installed: the
# package is downloaded to a temporary folder and unpacked there. Run inside
# the build root, from the source tree:
#   PIXO_BUILD=build-tga scripts/dev.sh run 'bench/tga/fetch-qt-tga.sh'
set -euo pipefail
build=${1:-${PIXO_BUILD:-build}}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
(cd "$tmp" && apt-get download -q qt6-image-formats-plugins)
dpkg-deb -x "$tmp"/qt6-image-formats-plugins_*.deb "$tmp/unpacked"
plugin=$(find "$tmp/unpacked" -name libqtga.so | head -n1)
[ -n "$plugin" ] || { echo "fetch-qt-tga.sh: libqtga.so not in the package" >&2; exit 1; }
mkdir -p "$build/bench/qt-tga"
cp "$plugin" "$build/bench/qt-tga/libqtga.so"
echo "fetch-qt-tga.sh: $build/bench/qt-tga/libqtga.so"
