#!/bin/sh
# The mox containers are written beside the OpenRaster ones, by the same script.
cd "$(dirname "$0")/../ora" && python3 make-fixtures.py
