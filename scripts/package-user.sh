#!/usr/bin/env bash
# Builds the per-user archive: the release build (the plain executable, which
# updates itself) packed by CPack with its menu entry, icons and the install
# and uninstall scripts. Extra arguments go to CMake.
# Usage: scripts/package-user.sh [cmake options]; prints the archive's path.
set -euo pipefail
cd "$(dirname "$0")/.."

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

cmake --preset release -DTAVRO_WERROR=$werror "$@" >/dev/null
cmake --build --preset release --target tavro-desktop
(cd build && rm -f tavro-desktop-*-linux-x86_64.tar.gz && cpack -G TGZ >/dev/null)
ls build/tavro-desktop-*-linux-x86_64.tar.gz
