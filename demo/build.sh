#!/usr/bin/env bash
# Builds the demo's two shells into build-demo: the one the demo starts, at
# the project's version, and a newer one that the demo service offers as its
# update. Both trust the demo's own update key, made here at the first run
# into .demo/keys (untracked; the secret half never leaves this machine).
# The newer build differs only in its version, so it costs the few files that
# read the version and a link.
#
# Leaves: .demo/tavro-desktop-<version>, .demo/offer/tavro-desktop-<next>
# with its .minisig, and .demo/versions ("<version> <next>").
set -euo pipefail
cd "$(dirname "$0")/.."

state=.demo
mkdir -p "$state/keys" "$state/offer"
if [ ! -s "$state/keys/demo.sec" ] || [ ! -s "$state/keys/demo.pub" ]; then
  rm -f "$state/keys/demo.sec" "$state/keys/demo.pub"
  (umask 077 && minisign -G -W -p "$state/keys/demo.pub" -s "$state/keys/demo.sec" >/dev/null)
  echo "demo: made the demo's update key pair in $state/keys"
fi
pubkey=$(base64 -w0 "$state/keys/demo.pub")

current=$(sed -n 's/^project(tavro-desktop VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' CMakeLists.txt)
IFS=. read -r major minor _ <<<"$current"
next="$major.$((minor + 1)).0"

# The demo's builds take only signatures made for the version and platform
# offered (the trusted comment "tavro-desktop version=<v> target=<key>").
build() {
  cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_BUILD_TESTS=OFF \
    -DTAVRO_UPDATER_PUBKEY="$pubkey" -DTAVRO_VERSION="$1" \
    -DTAVRO_UPDATER_REQUIRE_RELEASE_COMMENT=ON >/dev/null
  cmake --build build-demo --target tavro-desktop
}

# Copies through a temporary name, so that a copy cut short is never taken
# for a finished one.
keep() {
  cp "$1" "$2.partial"
  mv -f "$2.partial" "$2"
}

echo "demo: building the newer shell ($next) that the demo service offers"
build "$next"
rm -f "$state"/offer/tavro-desktop-*
keep build-demo/tavro-desktop "$state/offer/tavro-desktop-$next"
minisign -S -s "$state/keys/demo.sec" -m "$state/offer/tavro-desktop-$next" \
  -x "$state/offer/tavro-desktop-$next.minisig" \
  -t "tavro-desktop version=$next target=linux-x86_64" >/dev/null

echo "demo: building the demo shell ($current)"
build ""
keep build-demo/tavro-desktop "$state/tavro-desktop-$current"
echo "$current $next" >"$state/versions"
