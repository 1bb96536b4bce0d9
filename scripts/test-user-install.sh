#!/usr/bin/env bash
# The per-user archive from end to end: builds it (scripts/package-user.sh)
# and runs tests/package/user_install.py, which installs it as a user
# without root, starts it from its menu entry, updates it, starts it again
# and uninstalls it, in the end-to-end sandbox.
# Usage: scripts/test-user-install.sh   (as root: the sandbox needs it)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  # Ends with 77 (skipped), or fails under CI=true.
  exec python3 tests/e2e/skip.py "the per-user install test runs in a private namespace and needs root"
fi
archive=$(bash scripts/package-user.sh | tail -n 1)
python3 tests/package/user_install.py --shell build/tavro-desktop --archive "$archive"
