#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# and end-to-end tests against the release build (which stays at
# build/tavro-desktop), the .deb installed, updated through its apt source
# and removed again (scripts/test-deb.sh), the per-user archive installed,
# updated and removed (scripts/test-user-install.sh), then the unit tests again under ASan and UBSan, the
# unit tests that run threads under ThreadSanitizer, each fuzz target for a
# short time on its corpus (scripts/fuzz.sh), and last the Windows build's
# tests under Wine (scripts/test-windows.sh).
# Usage: scripts/test.sh   (as root, or as a user who may use sudo: the
# end-to-end tests need root for their private network namespace)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh --windows

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

status=0
# Each stage's time goes to the end of the output, so a slow stage shows.
timings=()
stage_start=0
stage() {
  timings+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$1")")
  stage_start=$SECONDS
}
stage "packages"

cmake --preset release -DTAVRO_WERROR=$werror >/dev/null
cmake --build --preset release
# Two tests at a time; the end-to-end tests and the timed unit suites run
# alone (RUN_SERIAL in tests/CMakeLists.txt).
ctest --preset release --output-on-failure -j2 || status=1
stage "release: build, unit and end-to-end tests"

# The .deb, installed into this system and removed again (root only).
# Exit code 77 is a skip (no root), which tests/e2e/skip.py turns into a
# failure under CI=true.
bash scripts/test-deb.sh || { code=$?; if [ $code -eq 77 ]; then echo "package test skipped"; else status=1; fi; }
stage "the .deb"

# The per-user archive, installed, updated and removed by a user without
# root (scripts/test-user-install.sh; the sandbox needs root).
bash scripts/test-user-install.sh || { code=$?; if [ $code -eq 77 ]; then echo "per-user install test skipped"; else status=1; fi; }
stage "the per-user archive"

cmake --preset sanitize -DTAVRO_WERROR=$werror >/dev/null
cmake --build --preset sanitize --target unit_tests
ctest --preset sanitize --output-on-failure -j2 || status=1
stage "ASan and UBSan"

# The tsan tree declares only the suites that run threads (threaded_tests).
cmake --preset tsan -DTAVRO_WERROR=$werror >/dev/null
cmake --build --preset tsan --target threaded_tests
ctest --preset tsan --output-on-failure -j2 || status=1
stage "ThreadSanitizer"

bash scripts/fuzz.sh "${TAVRO_FUZZ_SECONDS:-20}" || status=1
stage "fuzzing"

# The Windows side last: its first run builds its libraries from source.
bash scripts/test-windows.sh || status=1
stage "Windows under Wine"

echo "test.sh: time by stage (${SECONDS} s in all)"
printf '  %s\n' "${timings[@]}"

if [ $status -ne 0 ]; then
  echo "some tests failed" >&2
fi
exit $status
