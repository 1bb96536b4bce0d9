#!/usr/bin/env bash
# Publishes .deb packages into a static, signed apt repository: the tree a
# static host or CDN serves beside the update manifest, at the URL the .deb's
# apt source names (TAVRO_APT_REPOSITORY, by default
# <service origin>/download/apt).
#
#   pool/main/<package>/<package>_<version>_<arch>.deb
#   dists/stable/main/binary-<arch>/Packages, Packages.gz
#   dists/stable/Release, Release.gpg, InRelease
#   tavro-desktop-archive-keyring.asc   (the public key, for TAVRO_APT_KEY)
#
# Packages already in the pool stay there, so a repository grows release by
# release; the indexes always cover the whole pool. A version already
# published may only be published again with the same bytes.
#
# The signing key is the publisher's: a secret key in the GnuPG home
# (GNUPGHOME, else ~/.gnupg), named by --key or TAVRO_APT_SIGNING_KEY (a
# fingerprint, a key ID or an address). Nothing here ever writes it anywhere.
#
# Usage: scripts/publish-apt.sh --key KEY REPOSITORY PACKAGE.deb...
set -euo pipefail

usage() {
  echo "usage: $0 [--key KEY] REPOSITORY PACKAGE.deb..." >&2
  exit 2
}
fail() {
  echo "publish-apt: $*" >&2
  exit 1
}

key=${TAVRO_APT_SIGNING_KEY:-}
while [ $# -gt 0 ]; do
  case "$1" in
    --key) [ $# -ge 2 ] || usage; key=$2; shift 2 ;;
    --key=*) key=${1#--key=}; shift ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || usage
[ -n "$key" ] || fail "no signing key: give --key or TAVRO_APT_SIGNING_KEY"
repo=$1
shift

for tool in apt-ftparchive dpkg-deb gpg gzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup-debian.sh installs it)"
done
# The key must be there and able to sign before anything is copied.
gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 ||
  fail "the GnuPG home holds no secret key for $key"

suite=stable
component=main
repo=$(realpath -m -- "$repo")

# Each package is checked whole before the first one is copied, so that a bad
# file among them leaves the repository as it was.
declare -a sources targets
for deb in "$@"; do
  [ -f "$deb" ] || fail "$deb is no file"
  fields=$(dpkg-deb --show --showformat='${Package}\n${Version}\n${Architecture}\n' "$deb" 2>/dev/null) ||
    fail "$deb is no Debian package"
  { read -r package; read -r version; read -r arch; } <<<"$fields"
  # These become a path in the pool: only the characters Debian allows in
  # them, never a slash or "..".
  [[ $package =~ ^[a-z0-9][a-z0-9.+-]+$ ]] || fail "$deb: package name \"$package\" is not valid"
  [[ $version =~ ^[A-Za-z0-9.+~:-]+$ ]] || fail "$deb: version \"$version\" is not valid"
  [[ $arch =~ ^[a-z0-9-]+$ ]] || fail "$deb: architecture \"$arch\" is not valid"
  target="pool/$component/$package/${package}_${version//:/%3a}_$arch.deb"
  if [ -e "$repo/$target" ] && ! cmp -s "$deb" "$repo/$target"; then
    fail "$package $version ($arch) is already published with other contents; publish a new version"
  fi
  sources+=("$deb")
  targets+=("$target")
done

mkdir -p "$repo/pool/$component" "$repo/dists"
for i in "${!sources[@]}"; do
  target=$repo/${targets[$i]}
  [ -e "$target" ] && continue
  mkdir -p "$(dirname "$target")"
  cp "${sources[$i]}" "$target.new"
  mv "$target.new" "$target"
done

# The new indexes are made beside the old ones and take their place only
# once all of them are signed.
work=$(mktemp -d "$repo/dists/.publish.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$repo"
archs=$(find pool -name '*.deb' -print0 | xargs -0 -n1 dpkg-deb --show --showformat='${Architecture}\n' |
  grep -vx all | sort -u | tr '\n' ' ')
archs=${archs% }
[ -n "$archs" ] || archs=amd64
for arch in $archs; do
  mkdir -p "$work/$suite/$component/binary-$arch"
  # Only the pool's packages of this architecture, and those for all.
  apt-ftparchive --arch "$arch" packages "pool/$component" >"$work/$suite/$component/binary-$arch/Packages"
  gzip -9n <"$work/$suite/$component/binary-$arch/Packages" \
    >"$work/$suite/$component/binary-$arch/Packages.gz"
done
apt-ftparchive \
  -o "APT::FTPArchive::Release::Origin=Tavro" \
  -o "APT::FTPArchive::Release::Label=Tavro" \
  -o "APT::FTPArchive::Release::Suite=$suite" \
  -o "APT::FTPArchive::Release::Codename=$suite" \
  -o "APT::FTPArchive::Release::Architectures=$archs" \
  -o "APT::FTPArchive::Release::Components=$component" \
  -o "APT::FTPArchive::Release::Description=Tavro desktop shell" \
  release "$work/$suite" >"$work/Release"
mv "$work/Release" "$work/$suite/Release"
gpg --batch --yes --local-user "$key" --digest-algo SHA512 --clearsign \
  -o "$work/$suite/InRelease" "$work/$suite/Release"
gpg --batch --yes --local-user "$key" --digest-algo SHA512 --armor --detach-sign \
  -o "$work/$suite/Release.gpg" "$work/$suite/Release"
gpg --batch --yes --armor --export "$key" >"$work/tavro-desktop-archive-keyring.asc"

# The indexes first and the signed Release files last. A client that reads
# in the moment between finds indexes its signature does not vouch for and
# refuses them for that one update; it never takes what no signature covers.
mkdir -p "dists/$suite"
while IFS= read -r file; do
  mkdir -p "dists/$suite/$(dirname "$file")"
  mv "$work/$suite/$file" "dists/$suite/$file"
done < <(cd "$work/$suite" && find . -type f ! -name Release ! -name Release.gpg ! -name InRelease | sed 's|^\./||')
for file in Release Release.gpg InRelease; do
  mv "$work/$suite/$file" "dists/$suite/$file"
done
mv "$work/tavro-desktop-archive-keyring.asc" tavro-desktop-archive-keyring.asc
echo "$repo"
