#!/usr/bin/env bash
# The .deb from end to end: builds it, checks it with lintian, installs it
# into this machine's own system with apt, checks what it put where (the
# executable, a valid menu entry that the desktop lists, the software-centre
# metadata, the icons at their sizes, the apt source and its key), starts the
# installed shell in the end-to-end sandbox, then removes and purges it and
# checks that nothing it installed is left. Then its updates through apt
# (tests/package/apt_repository.py): a newer version published into a
# repository that the installed package's own source finds. The package is
# purged on every way out, a failed step included.
#
# The packages are built in build-deb-test, with a repository signing key
# made for this run, so that build-deb keeps the packager's own settings.
# Usage: scripts/test-deb.sh   (as root: it installs into the system)
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

if [ "$(id -u)" -ne 0 ]; then
  # Ends with 77 (skipped), or fails under CI=true.
  exec python3 tests/e2e/skip.py "the package test installs into the system and needs root"
fi
installed() {
  dpkg-query -W -f='${db:Status-Status}' tavro-desktop 2>/dev/null | grep -qv '^not-installed$'
}
if installed; then
  # Never take away an installation this test did not make.
  echo "package test: tavro-desktop is already on this system; remove it first" >&2
  exit 1
fi

work=$(mktemp -d)
cleanup() {
  if installed; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tavro-desktop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
step() { echo "package test: $*"; }

step "a signing key for the test's repository"
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "Tavro test archive <apt@tavro.example>" \
  ed25519 sign never 2>/dev/null
gpg --batch --armor --export >"$work/archive-key.asc"

new_version=0.2.0
step "building version A and version $new_version"
export TAVRO_DEB_BUILD_DIR=build-deb-test
# The repository URL is left at its default, which follows the service origin.
built=$(bash scripts/package-deb.sh -DTAVRO_VERSION= -DTAVRO_APT_KEY="$work/archive-key.asc" | tail -n 1)
deb=$work/$(basename "$built")
cp "$built" "$deb"
built=$(bash scripts/package-deb.sh -DTAVRO_VERSION=$new_version | tail -n 1)
new_deb=$work/$(basename "$built")
cp "$built" "$new_deb"
step "lintian $deb"
if ! lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1; then
  cat "$work/lintian" >&2
  exit 1
fi

# Which of the package's paths the system had before, so that what removal
# must take away is known: shared folders such as /usr/share/icons stay.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed -e 's#^\./#/#' -e 's#/$##' | grep -v '^$' \
  >"$work/paths"
while read -r path; do
  if [ -e "$path" ]; then echo "$path"; fi
done <"$work/paths" >"$work/before"

step "remove and purge run nothing"
# Users' data under their homes is theirs, not the package's: nothing may run
# on remove or purge that could reach it.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -xE 'prerm|postrm' || true)
if [ -n "$scripts" ]; then
  echo "package test: the package runs $scripts on remove or purge" >&2
  exit 1
fi

step "what the pages need beside the engine"
# The engine's package only recommends the libav plug-in, without which
# MP4 (H.264) and AAC do not play, and brings no pt-BR dictionary.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in gstreamer1.0-libav gstreamer1.0-plugins-good hunspell-pt-br; do
  if ! grep -qE "(^|, )$needed(,| |$)" <<<"$depends"; then
    echo "package test: the package does not depend on $needed: $depends" >&2
    exit 1
  fi
done

step "apt-get install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
dpkg -L tavro-desktop >"$work/listed"

step "checking the installed files"
test -x /usr/bin/tavro-desktop
# The menu entry and the listing are named by the application identifier,
# which the default build derives from its service host.
identifier=example.tavro.app
desktop-file-validate "/usr/share/applications/$identifier.desktop"
metainfo=/usr/share/metainfo/$identifier.metainfo.xml
# The package's tree as the software centres read it: the metadata valid
# without a warning, and its launchable entry there.
dpkg-deb -x "$deb" "$work/tree"
if ! out=$(appstreamcli validate-tree --no-net --pedantic "$work/tree" 2>&1) ||
  grep -qE '^ *(W|E):' <<<"$out"; then
  echo "$out" >&2
  exit 1
fi
grep -qF "<id>$identifier</id>" "$metainfo"
grep -qF "<launchable type=\"desktop-id\">$identifier.desktop</launchable>" "$metainfo"
grep -qx "URIs: https://app.tavro.example/download/apt" /etc/apt/sources.list.d/tavro-desktop.sources
cmp "$work/archive-key.asc" /usr/share/keyrings/tavro-desktop-archive-keyring.asc
# Debian's own Python carries the GObject bindings.
TAVRO_IDENTIFIER=$identifier /usr/bin/python3 - <<'PY'
import os
import struct
from pathlib import Path

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio

for size in (32, 128, 256):
    icon = Path(f"/usr/share/icons/hicolor/{size}x{size}/apps/tavro-desktop.png")
    head = icon.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{icon} is no PNG"
    real = struct.unpack(">II", head[16:24])
    assert real == (size, size), f"{icon} is {real[0]} x {real[1]}"

# The menu finds applications the way GIO does, from the desktop files of
# the system's data folders.
desktop_id = os.environ["TAVRO_IDENTIFIER"] + ".desktop"
entry = Gio.DesktopAppInfo.new(desktop_id)
assert entry is not None, f"no {desktop_id} among the applications"
assert entry.get_name() == "Tavro", entry.get_name()
assert entry.should_show(), "the entry is hidden from the menu"
assert entry.get_icon().to_string() == "tavro-desktop", entry.get_icon().to_string()
assert entry.get_executable() == "tavro-desktop", entry.get_executable()
assert "Network" in entry.get_categories().split(";"), entry.get_categories()
assert entry.get_string("Comment"), "no Comment"
listed = [app.get_id() for app in Gio.AppInfo.get_all()]
assert desktop_id in listed, "the menu does not list Tavro"
PY

step "starting the installed shell"
python3 tests/package/installed_deb.py --shell /usr/bin/tavro-desktop

step "apt-get remove and purge"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq tavro-desktop >/dev/null
# A package without configuration files is forgotten by its removal
# already; purging is then nothing left to do.
if installed; then
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tavro-desktop >/dev/null
fi
if installed; then
  echo "package test: tavro-desktop is still known to dpkg after purge" >&2
  exit 1
fi
left=0
while read -r path; do
  if [ -e "$path" ] && ! grep -qxF "$path" "$work/before"; then
    echo "package test: left behind: $path" >&2
    left=1
  fi
done <"$work/listed"
if [ $left -ne 0 ]; then exit 1; fi

step "updates through the package's apt source"
python3 tests/package/apt_repository.py --old "$deb" --new "$new_deb" --gnupghome "$GNUPGHOME"
if installed; then
  echo "package test: tavro-desktop is still installed after the repository test" >&2
  exit 1
fi

step "passed in $(($(date +%s) - started)) s"
