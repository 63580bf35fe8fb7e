#!/usr/bin/env bash
# The jobs of scripts/dev.sh, run inside the build environment.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs=${PIXO_JOBS:-$(nproc)}
# PIXO_BUILD names the build trees, so that several builds can share one checkout.
build=${PIXO_BUILD:-build}
checked=$build-checked

build_release() {
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$build" -j "$jobs"
}

# Tests and fuzzers run in a clang tree with AddressSanitizer and UndefinedBehaviorSanitizer.
build_checked() {
    cmake -S . -B "$checked" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_COMPILER=clang++ \
        -DPIXO_SANITIZE=ON -DPIXO_FUZZ=ON -DPIXO_BENCH=OFF >/dev/null
    cmake --build "$checked" -j "$jobs"
}

case "${1:-test}" in
build)
    build_release
    ;;
demo)
    build_release
    mkdir -p "$build/examples"
    samples=$(ls examples/* | grep -v -e '\.sh$' -e '\.md$')
    for f in $samples; do
        out=$build/examples/$(basename "$f").png
        "$build/bin/pixo" convert "$f" "$out"
        echo "converted $f -> $out"
    done
    "$build/bin/pixo" info $samples
    ;;
test)
    # CI runs the tests in the sanitizer tree only: its release build just
    # checks that gcc compiles the plug-ins and the command cleanly.
    if [ -n "${CI:-}" ]; then
        build_release -DPIXO_TESTS=OFF -DPIXO_BENCH=OFF
    else
        build_release
    fi
    build_checked
    ctest --test-dir "$checked" --output-on-failure -j "$jobs" --timeout 600
    ;;
bench)
    build_release
    # One core, as the peers run.
    for b in "$build"/bench/bench_*; do taskset -c "${PIXO_BENCH_CPU:-1}" "$b" "${@:2}"; done
    ;;
run)
    shift
    bash -c "$*"
    ;;
version)
    cmake --version | head -1
    /usr/lib/qt6/bin/qtpaths --qt-query QT_VERSION
    ;;
*)
    echo "usage: scripts/dev.sh demo|test|build|bench|shell|run COMMAND" >&2
    exit 2
    ;;
esac
