#!/usr/bin/env bash
# Sets up the build environment and runs one job in it:
#   scripts/dev.sh demo    build, convert the samples in examples/ to PNG, list them
#   scripts/dev.sh test    build (release and sanitizer trees), run every test
#   scripts/dev.sh build   build the release tree only
#   scripts/dev.sh bench   build and run the benchmarks
#   scripts/dev.sh shell   an interactive shell in the environment
#   scripts/dev.sh run 'COMMAND'   one command in the environment, in the source tree
#
# A host with Qt >= 6.7 and the codec libraries builds natively. Any other host
# (Debian 12, say) gets a Debian 13 root, made once with debootstrap from the
# host's own apt mirror, kept outside the clone and rebuilt when
# scripts/packages.txt changes. That path needs root.
# PIXO_ENV=native or PIXO_ENV=root forces one of the two.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
job=${1:-test}
shift || true
cache=${PIXO_ROOT_CACHE:-/var/cache/pixo}
root=$cache/debian13-root
pkgfile=$src/scripts/packages.txt

packages() { sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$pkgfile" | tr -s ' \n' ' '; }
stamp() { packages | sha256sum | cut -d' ' -f1; }

version_at_least() { # $1 >= $2, dotted versions
    [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]
}

host_is_ready() {
    local qtpaths qtver
    qtpaths=$(command -v qtpaths6 || command -v /usr/lib/qt6/bin/qtpaths || true)
    [ -n "$qtpaths" ] || return 1
    qtver=$("$qtpaths" --qt-query QT_VERSION 2>/dev/null || true)
    [ -n "$qtver" ] && version_at_least "$qtver" 6.7 || return 1
    for tool in cmake ninja pkg-config; do command -v $tool >/dev/null || return 1; done
    pkg-config --exists libavif libjxl libzip || return 1
}

# First Debian archive URI of the host's apt configuration (deb822 or one-line form).
host_mirror() {
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' | grep -v -e security -e '^cdrom' | head -n1 || true)
    if [ -z "$uri" ]; then
        uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' |
            grep -v security | head -n1 || true)
    fi
    [ -n "$uri" ] || { echo "dev.sh: no Debian mirror found in the host's apt configuration" >&2; return 1; }
    echo "${uri%/}"
}

make_root() {
    local mirror tmp
    command -v debootstrap >/dev/null || {
        echo "dev.sh: installing debootstrap on the host" >&2
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
    }
    mirror=$(host_mirror)
    tmp=$root.new
    rm -rf "$tmp"
    mkdir -p "$cache"
    echo "dev.sh: creating the Debian 13 root in $root from $mirror" >&2
    debootstrap --variant=minbase trixie "$tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
        { tail -n 30 "$cache/debootstrap.log" >&2; return 1; }
    cp /etc/resolv.conf "$tmp/etc/resolv.conf" 2>/dev/null || true
    printf 'APT::Install-Recommends "false";\n' >"$tmp/etc/apt/apt.conf.d/90pixo"
    in_root "$tmp" / "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(packages) >/dev/null" ||
        { echo "dev.sh: installing the packages into the root failed" >&2; return 1; }
    in_root "$tmp" / "apt-get clean"
    stamp >"$tmp/.pixo-packages"
    rm -rf "$root"
    mv "$tmp" "$root"
}

# in_root ROOT DIR COMMAND: runs COMMAND with bash in ROOT, in DIR, with the source tree mounted.
in_root() {
    local r=$1 dir=$2 cmd=$3
    mkdir -p "$r$src"
    unshare -m --propagation private bash -c '
        set -e
        r=$1; src=$2; dir=$3; cmd=$4
        mount --rbind /dev "$r/dev"
        mount -t proc proc "$r/proc" 2>/dev/null || mount --rbind /proc "$r/proc"
        mount --bind "$src" "$r$src"
        exec chroot "$r" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
            HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" PIXO_JOBS="${PIXO_JOBS:-}" PIXO_BUILD="${PIXO_BUILD:-}" \
            bash -c "cd \"$dir\" && $cmd"
    ' _ "$r" "$src" "$dir" "$cmd"
}

ensure_root() {
    mkdir -p "$cache"
    exec 9>"$cache/lock"
    flock 9
    if [ ! -f "$root/.pixo-packages" ] || [ "$(cat "$root/.pixo-packages")" != "$(stamp)" ]; then
        make_root
    else
        echo "dev.sh: reusing the Debian 13 root in $root" >&2
    fi
    # Held only while the root is made: jobs of several clones run side by side.
    flock -u 9
    exec 9>&-
}

mode=${PIXO_ENV:-}
if [ -z "$mode" ]; then
    if host_is_ready; then mode=native; else mode=root; fi
fi
if [ "$mode" = root ] && [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || { echo "dev.sh: this host lacks Qt >= 6.7; run as root to use the Debian 13 build root" >&2; exit 1; }
    echo "dev.sh: this host lacks Qt >= 6.7; the Debian 13 build root needs root, asking sudo" >&2
    exec sudo PIXO_ENV=root PIXO_JOBS="${PIXO_JOBS:-}" PIXO_BUILD="${PIXO_BUILD:-}" CI="${CI:-}" "$0" "$job" "$@"
fi

inner="scripts/jobs.sh $(printf '%q ' "$job" "$@")"
if [ "$job" = shell ]; then inner="bash -i"; fi
if [ "$mode" = native ]; then
    cd "$src" && exec bash -c "$inner"
else
    ensure_root
    in_root "$root" "$src" "$inner"
fi
