#!/usr/bin/env bash
# Installs what is missing, builds the shell and starts the demo: the shell
# against a local demo service, inside the private sandbox the end-to-end
# tests use (demo/run.py). Nothing outside the sandbox changes.
#
# Usage (as root, or as a user who may use sudo):
#   scripts/run.sh                        the demo, on your display
#   scripts/run.sh --screenshot demo.png  the demo, then a PNG of its window
#   scripts/run.sh --plain                the plain release shell, against its
#                                         built-in service
# Without a display (xvfb-run is in Debian's package xvfb, which the script
# installs before it looks for a display):
#   xvfb-run -a -s "-screen 0 1920x1080x24" scripts/run.sh --screenshot demo.png
set -euo pipefail

usage() { sed -n '6,13s/^# \{0,1\}//p' "$0"; }

mode=demo
screenshot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --plain) mode=plain ;;
    --screenshot)
      [ $# -ge 2 ] || { echo "run.sh: --screenshot needs a file name" >&2; exit 2; }
      # Taken from the caller's folder, before the script moves to the repository.
      screenshot=$(realpath -m -- "$2")
      shift
      ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ "$mode" = plain ] && [ -n "$screenshot" ]; then
  echo "run.sh: --screenshot belongs to the demo, not to --plain" >&2
  exit 2
fi
cd "$(dirname "$0")/.."

# The packages first: the advice below names xvfb-run, which a fresh machine
# only has once they are in.
bash scripts/setup-debian.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are unset); without one, run (xvfb-run comes with Debian's package xvfb, installed above): xvfb-run -a -s '-screen 0 1920x1080x24' scripts/run.sh --screenshot demo.png" >&2
  exit 1
fi

# The variables a desktop program needs from the user's session, kept across sudo.
session=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,DBUS_SESSION_BUS_ADDRESS
session+=,XDG_CURRENT_DESKTOP,XDG_SESSION_TYPE,XDG_DATA_DIRS,XDG_CONFIG_DIRS,LANG,LANGUAGE
session+=,LC_ALL,GTK_THEME,GDK_SCALE,GDK_DPI_SCALE

if [ "$mode" = plain ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target tavro-desktop
  # The shell is a desktop program: it runs as the user who asked for it,
  # even when the set-up above needed sudo.
  if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ]; then
    exec sudo -u "$SUDO_USER" --preserve-env="$session" ./build/tavro-desktop
  fi
  exec ./build/tavro-desktop
fi

bash demo/build.sh
read -r current next <.demo/versions

# A fresh copy each time, so that the demo's update has something to replace
# again. The shell replaces its own file when it updates, so the copy belongs
# to the user the shell runs as.
user=$(id -un)
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ]; then user=$SUDO_USER; fi
mkdir -p .demo/app
cp ".demo/tavro-desktop-$current" .demo/app/tavro-desktop.partial
mv -f .demo/app/tavro-desktop.partial .demo/app/tavro-desktop
if [ "$(id -u)" -eq 0 ]; then chown -R "$user" .demo/app; fi

run=(python3 demo/run.py --user "$user" --app "$PWD/.demo/app/tavro-desktop"
  --offer "$PWD/.demo/offer/tavro-desktop-$next" --offer-version "$next")
if [ -n "$screenshot" ]; then run+=(--screenshot "$screenshot"); fi

echo "demo: Tavro $current against the demo service, which offers $next as an update"
if [ "$(id -u)" -ne 0 ]; then
  # Only the sandbox needs root: its private network namespace.
  exec sudo --preserve-env="$session" "${run[@]}"
fi
exec "${run[@]}"
