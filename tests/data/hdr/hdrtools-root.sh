#!/usr/bin/env bash
# Runs one command in a Debian 13 root that has pfstools and OpenImageIO's tools,
# made once and reused:
#   tests/data/hdr/hdrtools-root.sh 'COMMAND'
# They are independent Radiance readers, needed only to check orientations and
# regenerate fixtures, so they live in a root of their own.
exec "$(dirname "${BASH_SOURCE[0]}")/../fixture-root.sh" hdrtools "pfstools openimageio-tools" "$@"
