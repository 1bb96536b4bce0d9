#!/usr/bin/env bash
# The menu entry and the software-centre metadata as configured into a build
# folder: each valid as the desktop and the software centres read it (no
# warning either), both named by the application identifier, the metadata
# launching that entry and listing this version.
# Usage: tests/package/check-metadata.sh PACKAGING_FOLDER IDENTIFIER VERSION
set -euo pipefail
folder=$1 identifier=$2 version=$3
here=$(dirname "$0")

for tool in appstreamcli desktop-file-validate; do
  if ! command -v $tool >/dev/null; then
    exec python3 "$here/../e2e/skip.py" "$tool is missing (scripts/setup-debian.sh installs it)"
  fi
done
entry=$folder/$identifier.desktop
metainfo=$folder/$identifier.metainfo.xml
fail() {
  echo "check-metadata: $*" >&2
  exit 1
}
desktop-file-validate "$entry"
# Laid out as a package installs them, so that the validator also checks that
# the metadata's launchable entry is there. A warning fails as an error does.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/usr/share/applications" "$tree/usr/share/metainfo"
cp "$entry" "$tree/usr/share/applications/"
cp "$metainfo" "$tree/usr/share/metainfo/"
if ! out=$(appstreamcli validate-tree --no-net --pedantic "$tree" 2>&1) ||
  grep -qE '^ *(W|E):' <<<"$out"; then
  echo "$out" >&2
  fail "the metadata does not validate"
fi
grep -qF "<id>$identifier</id>" "$metainfo" || fail "the metadata's id is not $identifier"
grep -qF "<launchable type=\"desktop-id\">$identifier.desktop</launchable>" "$metainfo" ||
  fail "the metadata does not launch $identifier.desktop"
grep -qF "<release version=\"$version\"" "$metainfo" || fail "the metadata lists no release $version"
# The listing's icon is the one the menu entry names.
icon=$(sed -n 's|^Icon=||p' "$entry")
grep -qF "<icon type=\"stock\">$icon</icon>" "$metainfo" || fail "the metadata's icon is not $icon"
