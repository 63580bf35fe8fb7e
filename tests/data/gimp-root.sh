#!/usr/bin/env bash
# Runs one command in a Debian 13 root that has GIMP, made once and reused:
#   tests/data/gimp-root.sh 'COMMAND'
# GIMP is needed only to regenerate fixtures, so it lives in a root of its own.
exec "$(dirname "${BASH_SOURCE[0]}")/fixture-root.sh" gimp "gimp python3-gi gir1.2-gimp-3.0" "$@"
