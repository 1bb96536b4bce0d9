#!/usr/bin/env bash
# Builds the .deb package: a release build of kind "deb" in build-deb (its
# update check asks for the "linux-x86_64-deb" entry first, and it leaves
# installing updates to the package manager), then CPack. Extra arguments go
# to CMake, e.g. -DTAVRO_SERVICE_ORIGIN=https://app.example.com.
# Usage: scripts/package-deb.sh [cmake options]; prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

cmake --preset deb -DTAVRO_WERROR=$werror "$@" >/dev/null
cmake --build --preset deb
(cd build-deb && rm -f tavro-desktop_*.deb && cpack -G DEB >/dev/null)
ls build-deb/tavro-desktop_*.deb
