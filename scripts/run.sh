#!/usr/bin/env bash
# Installs what is missing, builds the release shell and starts it.
# Usage: scripts/run.sh   (as root, or as a user who may use sudo)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tavro-desktop

# The shell is a desktop program: it runs as the user who asked for it, even
# when the set-up above needed sudo.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ]; then
  exec sudo -u "$SUDO_USER" --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR \
    ./build/tavro-desktop
fi
exec ./build/tavro-desktop
