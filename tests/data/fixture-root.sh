#!/usr/bin/env bash
# Runs one command in a Debian 13 root of tools that only regenerate or check
# fixtures (GIMP, pfstools, ...), made once and reused, never the build root:
#   tests/data/fixture-root.sh NAME 'PACKAGES' 'COMMAND'
# The root (/var/cache/pixo/NAME-root) is made with debootstrap from the host's
# own apt mirror; .pixo-ready in it marks a finished root. Needs root.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: fixture-root.sh NAME 'PACKAGES' ['COMMAND']" >&2; exit 2; }
name=$1
packages=$2
shift 2
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=/var/cache/pixo
root=$cache/$name-root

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
    [ -n "$uri" ] || { echo "$name-root: no Debian mirror found in the host's apt configuration" >&2; return 1; }
    echo "${uri%/}"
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
            HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
            bash -c "cd \"$dir\" && $cmd"
    ' _ "$r" "$src" "$dir" "$cmd"
}

make_root() {
    local mirror tmp=$root.new
    command -v debootstrap >/dev/null || {
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
    }
    mirror=$(host_mirror)
    rm -rf "$tmp"
    mkdir -p "$cache"
    echo "$name-root: creating the root in $root from $mirror" >&2
    debootstrap --variant=minbase trixie "$tmp" "$mirror" >"$cache/$name-debootstrap.log" 2>&1 ||
        { tail -n 30 "$cache/$name-debootstrap.log" >&2; return 1; }
    cp /etc/resolv.conf "$tmp/etc/resolv.conf" 2>/dev/null || true
    printf 'APT::Install-Recommends "false";\n' >"$tmp/etc/apt/apt.conf.d/90pixo"
    in_root "$tmp" / "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $packages >/dev/null && apt-get clean" ||
        { echo "$name-root: installing $packages into the root failed" >&2; return 1; }
    rm -rf "$root"
    mv "$tmp" "$root"
    touch "$root/.pixo-ready"
}

[ "$(id -u)" = 0 ] || { echo "$name-root: needs root (debootstrap, unshare, chroot)" >&2; exit 1; }
mkdir -p "$cache"
exec 8>"$cache/$name-root.lock"
flock 8
[ -f "$root/.pixo-ready" ] || make_root
flock -u 8
# A root made with an older package list gets what is missing.
in_root "$root" / "dpkg -s $packages >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $packages >/dev/null && apt-get clean; }"
in_root "$root" "$src" "${1:-true}"
