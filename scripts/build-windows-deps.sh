#!/usr/bin/env bash
# Builds the libraries that the Windows build needs and Debian ships no
# MinGW build of (the Brotli decoder, libsodium, libzip, libcurl) from Debian's own
# source packages into one static prefix. The sources come through a private
# sources list and package lists kept under the cache folder, so the system's
# apt settings are never changed. A library whose install finished (a stamp
# file in the prefix says so) is not built again; remove the prefix to start
# over.
#
#   scripts/build-windows-deps.sh [prefix]
#
# Without a prefix, the libraries are kept outside the work tree, in
# $TAVRO_BUILD_CACHE (default ~/.cache/tavro-desktop-build), in a folder
# named by a hash of what builds them (this script, the cross toolchain file,
# the cross compiler and the MinGW packages): every clone on the machine, CI's
# fresh one included, reuses them, and a change of any of those builds them
# anew beside the old. .deps/windows, where the Windows preset looks, then
# links to that folder. A .deps/windows that is a folder of its own is used
# as it is.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
host=x86_64-w64-mingw32
jobs="${TAVRO_JOBS:-2}"
if [ $# -ge 1 ]; then
  prefix="$1"
  cache="$root/.deps/cache"
elif [ -d "$root/.deps/windows" ] && [ ! -L "$root/.deps/windows" ]; then
  prefix="$root/.deps/windows"
  cache="$root/.deps/cache"
else
  store="${TAVRO_BUILD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavro-desktop-build}"
  key=$({
    cat "$root/scripts/build-windows-deps.sh" "$root/cmake/mingw-w64.cmake"
    $host-gcc-posix --version
    dpkg-query -W gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
      mingw-w64-x86-64-dev libz-mingw-w64-dev
    . /etc/os-release && echo "$VERSION_CODENAME"
  } | sha256sum | cut -c1-16)
  prefix="$store/windows-$key"
  cache="$store/sources"
  mkdir -p "$prefix" "$root/.deps"
  ln -sfn "$prefix" "$root/.deps/windows"
fi
mkdir -p "$prefix" "$cache"
prefix="$(cd "$prefix" && pwd)"

# The JSON library is header-only; it gets a folder of its own because the
# host's /usr/include must never be on the Windows include path.
if [ ! -f "$prefix/include/nlohmann/json.hpp" ]; then
  mkdir -p "$prefix/include"
  cp -r /usr/include/nlohmann "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
fi

apt_dir="$cache/apt"
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
)

fetched=0
fetch_source() {
  local package="$1"
  local found
  found=$(find "$cache/src" -maxdepth 1 -type d -name "$package-*" 2>/dev/null | head -n1)
  if [ -n "$found" ]; then
    echo "$found"
    return
  fi
  if [ "$fetched" -eq 0 ]; then
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    cat >"$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename main
LIST
    apt-get "${apt_options[@]}" update -qq >&2
    fetched=1
  fi
  mkdir -p "$cache/src"
  (cd "$cache/src" && apt-get "${apt_options[@]}" source -qq "$package" >&2)
  find "$cache/src" -maxdepth 1 -type d -name "$package-*" | head -n1
}

cmake_cross=(
  -G Ninja
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_PREFIX_PATH="$prefix"
  -DBUILD_SHARED_LIBS=OFF
)

if [ ! -f "$prefix/.built-brotli" ]; then
  src=$(fetch_source brotli)
  # Only the decoder is wanted, and it is a handful of plain C files: they are
  # compiled directly, which works the same across the upstream build files'
  # changes between versions.
  out="$cache/build/brotli"
  rm -rf "$out" && mkdir -p "$out" "$prefix/lib" "$prefix/include"
  objects=()
  for file in "$src"/c/common/*.c "$src"/c/dec/*.c; do
    object="$out/$(basename "$(dirname "$file")")_$(basename "$file" .c).o"
    nice -n 19 $host-gcc-posix -O2 -I"$src/c/include" -c "$file" -o "$object"
    objects+=("$object")
  done
  rm -f "$prefix/lib/libbrotlidec.a"
  $host-ar rcs "$prefix/lib/libbrotlidec.a" "${objects[@]}"
  cp -r "$src/c/include/brotli" "$prefix/include/"
  touch "$prefix/.built-brotli"
fi

if [ ! -f "$prefix/.built-libsodium" ]; then
  src=$(fetch_source libsodium)
  out="$cache/build/libsodium"
  rm -rf "$out" && mkdir -p "$out"
  # Debian's source carries no generated configure script.
  [ -x "$src/configure" ] || (cd "$src" && nice -n 19 autoreconf -fi >/dev/null 2>&1)
  # Only signature checks and hashing are used, which the minimal build
  # keeps; it also halves the build time.
  (cd "$out" && nice -n 19 "$src/configure" --host=$host --prefix="$prefix" \
     --disable-shared --enable-static --enable-minimal --disable-dependency-tracking \
     CC=$host-gcc-posix >/dev/null &&
     nice -n 19 make -j"$jobs" >/dev/null && make install >/dev/null)
  touch "$prefix/.built-libsodium"
fi

# libzip needs zlib, which Debian ships for MinGW (libz-mingw-w64-dev). Only
# reading archives is used: no encryption and no other compressions.
if [ ! -f "$prefix/.built-libzip" ]; then
  src=$(fetch_source libzip)
  rm -rf "$cache/build/libzip"
  nice -n 19 cmake -S "$src" -B "$cache/build/libzip" "${cmake_cross[@]}" \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF \
    -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >/dev/null
  nice -n 19 cmake --build "$cache/build/libzip" -j"$jobs" >/dev/null
  cmake --install "$cache/build/libzip" >/dev/null
  touch "$prefix/.built-libzip"
fi

# The update service's HTTP client is the same libcurl code as on Linux,
# built on Schannel: Windows' own TLS with the system's trust store. Only
# HTTP(S) is wanted; no compression, IDN, HTTP/2 or other protocols.
if [ ! -f "$prefix/.built-curl" ]; then
  src=$(fetch_source curl)
  rm -rf "$cache/build/curl"
  nice -n 19 cmake -S "$src" -B "$cache/build/curl" "${cmake_cross[@]}" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none \
    -DCURL_CA_PATH=none -DENABLE_THREADED_RESOLVER=ON >/dev/null
  nice -n 19 cmake --build "$cache/build/curl" -j"$jobs" >/dev/null
  cmake --install "$cache/build/curl" >/dev/null
  touch "$prefix/.built-curl"
fi

echo "windows deps: ready in $prefix"
