#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the
# demo need. This is the only place packages are listed. Safe to run again:
# it asks apt only for what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang-format ccache
  clang libclang-rt-14-dev
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev glib-networking
  # what the .deb brings beside the engine for the pages: MP4 (H.264, AAC)
  # through the media framework's libav plug-in, and the pt-BR dictionary
  gstreamer1.0-libav hunspell-pt-br
  # the engine's sandbox for web content (the engine's package brings both;
  # named here since the shell refuses to start without them)
  bubblewrap xdg-dbus-proxy
  libcurl4-openssl-dev libsodium-dev nlohmann-json3-dev libzip-dev
  libbrotli-dev libpng-dev libjpeg62-turbo-dev libssl-dev
  libgtest-dev libgmock-dev
  # update signatures made by the real tool in the tests
  minisign
  # end-to-end tests: a display, window inspection, screenshots, a TLS
  # service in a private network namespace
  xvfb xauth xdotool x11-utils imagemagick openssl ca-certificates
  iproute2 util-linux nftables python3 procps dbus-x11 openbox wmctrl
  # two monitors for the placement test: Xorg's dummy driver has the RandR
  # outputs that Xvfb lacks, and xrandr lays them out
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  # the media test makes its files with GStreamer's encoders (x264enc for
  # H.264 is in the ugly set)
  gstreamer1.0-tools gstreamer1.0-plugins-ugly
  # the boot page's words read as a screen reader reads them
  dbus at-spi2-core python3-gi gir1.2-atspi-2.0
  # benchmarks
  chromium hyperfine
  # the benchmark report's charts (bench/run)
  python3-matplotlib
  # the .deb: dpkg-shlibdeps reads its dependencies, lintian and
  # desktop-file-validate check it (scripts/package-deb.sh, test-deb.sh)
  dpkg-dev lintian desktop-file-utils
  # the software-centre metadata is validated as the centres read it
  appstream
  # the apt repository: apt-ftparchive makes its indexes, gpg signs them,
  # apt checks them with gpgv (scripts/publish-apt.sh, test-deb.sh)
  apt-utils gnupg gpgv
  # the demo hands external links to the user's browser outside its sandbox
  xdg-utils
)

# The Windows cross build and its tests under Wine (scripts/test-windows.sh)
# need these too; they come only when asked for, as they are large.
if [ "${1:-}" = "--windows" ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64
            libz-mingw-w64-dev autoconf automake libtool
            # the Windows packages: makensis makes the NSIS installer, wixl
            # (package wixl) the Windows Installer package, msiinfo (msitools)
            # reads it back, zip makes the ZIP form
            # (scripts/package-windows.sh)
            nsis wixl msitools zip)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: every package is installed"
else
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Packages that are unpacked, never installed: the boot page's font test
# draws the page on this machine as it is and again with Roboto laid into
# the test home's own fonts folder, so the machine itself must stay without
# it. They are kept beside the Windows libraries, outside the clone.
unpacked=(fonts-roboto-unhinted)
store="${TAVRO_BUILD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavro-desktop-build}"
for p in "${unpacked[@]}"; do
  folder="$store/unpacked/$p"
  [ -f "$folder/.done" ] && continue
  download="$(mktemp -d)"
  if ! (cd "$download" && apt-get download -qq "$p" 2>/dev/null); then
    $sudo apt-get update -qq
    (cd "$download" && apt-get download -qq "$p")
  fi
  rm -rf "$folder" && mkdir -p "$folder"
  dpkg-deb -x "$download"/"$p"_*.deb "$folder"
  touch "$folder/.done"
  rm -rf "$download"
  echo "setup: $p unpacked into $folder"
done
