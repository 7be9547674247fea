#!/usr/bin/env bash
# Builds the Debian package of the suite into build/package/ (ostrella_*.deb):
# the programs and libraries only (no tests), installed under /usr.
# Install it with: apt install ./build/package/ostrella_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset package >/dev/null
cmake --build --preset package
(cd build/package && cpack -G DEB >/dev/null)
ls "$PWD"/build/package/ostrella_*.deb
