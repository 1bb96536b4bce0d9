#!/usr/bin/env bash
# Builds the .deb package: a release build of kind "deb" in build-deb (its
# update check asks for the "linux-x86_64-deb" entry first, and it leaves
# installing updates to the package manager), then CPack. Extra arguments go
# to CMake, e.g. -DTAVRO_SERVICE_ORIGIN=https://app.example.com, or
# -DTAVRO_APT_KEY=archive-key.asc for the package's apt source.
# TAVRO_DEB_BUILD_DIR names another build folder (scripts/test-deb.sh builds
# in one of its own).
# Usage: scripts/package-deb.sh [cmake options]; prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
dir=${TAVRO_DEB_BUILD_DIR:-build-deb}

cmake --preset deb -B "$dir" -DTAVRO_WERROR=$werror "$@" >/dev/null
cmake --build "$dir"
(cd "$dir" && rm -f tavro-desktop_*.deb && cpack -G DEB >/dev/null)
ls "$dir"/tavro-desktop_*.deb
