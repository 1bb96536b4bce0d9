#!/usr/bin/env bash
# Builds the Windows side with MinGW-w64 and runs its unit tests under Wine
# in a fresh Wine prefix (the update over HTTPS and the Windows packages make
# prefixes of their own, since they add a trusted root; the packages are
# made by scripts/package-windows.sh from this build, no second build).
# scripts/test.sh (and so .ci/run) runs it after the Linux suite; a failing
# build or test fails the run.
#
#   scripts/test-windows.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${TAVRO_JOBS:-2}"

bash scripts/setup-debian.sh --windows

# The embedding tool runs at build time, so it is built for this machine.
nice -n 19 cmake --preset release -DTAVRO_WERROR=ON >/dev/null
nice -n 19 ninja -C build -j"$jobs" tavro-embed

nice -n 19 scripts/build-windows-deps.sh
# Microsoft's WebView2 SDK for the window layer (none without dotnet).
scripts/fetch-webview2-sdk.sh
nice -n 19 cmake --preset windows -DTAVRO_WERROR=ON >/dev/null
nice -n 19 ninja -C build-windows -j"$jobs" unit_tests

prefix="$(mktemp -d /tmp/tavro-wine.XXXXXX)"
trap 'WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# One Wine server for the whole run, started before anything else uses the
# prefix (asked once one runs, it refuses): left to itself it ends as soon as
# the last program does, and a test that starts in that moment fails with
# "recvmsg: Connection reset by peer".
/usr/lib/wine/wineserver -p
nice -n 19 /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
nice -n 19 ctest --test-dir build-windows --output-on-failure -j1
