#!/usr/bin/env bash
# Makes the Windows packages of the shell from the Windows build: the NSIS
# installer (makensis), the Windows Installer package (wixl) and the ZIP that
# holds the NSIS installer, each signed for the update service when a key is
# given, and the manifest's Windows entries naming them.
#
#   scripts/package-windows.sh [--program FILE] [--version X.Y.Z] [--out DIR]
#                              [--key SECRET_KEY] [--url BASE_URL]
#
#   --program  the program packed as tavro-desktop.exe (by default the
#              build's own; the Windows build has none until its window
#              layer exists, so today it must be named)
#   --version  the version the packed program reports and the packages
#              carry (by default the build's); the program's version field
#              and its version resource are rewritten in the packed copy,
#              the build stays as it is
#   --out      where the packages go (by default build-windows/packages)
#   --key      minisign secret key: each package gets its .minisig with the
#              release comment "tavro-desktop version=V target=KEY"
#   --url      with --key: writes latest.json there, whose entries
#              windows-x86_64-nsis and windows-x86_64-msi name the packages
#              under BASE_URL
#
# The build folder is TAVRO_WINDOWS_BUILD_DIR (build-windows), configured
# with `cmake --preset windows`; its package-windows.env names the
# identifier, the publisher and the files packed beside the program
# (TAVRO_WINDOWS_EXTRA_FILES, the CMake cache variable, or the environment
# variable of that name instead; ;-separated; those not present are left
# out). The kind in
# each packed program is set to its package's ("nsis", "msi"), so one build
# serves both. Prints the paths of what it made.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TAVRO_WINDOWS_BUILD_DIR:-$root/build-windows}"

program="" version="" out="" key="" url=""
while [ $# -gt 0 ]; do
  case "$1" in
    --program) program="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --url) url="$2"; shift 2 ;;
    *) echo "package-windows: unknown argument $1" >&2; exit 2 ;;
  esac
done

settings="$build/package-windows.env"
if [ ! -f "$settings" ]; then
  echo "package-windows: $settings is missing; configure the build first" \
       "(scripts/build-windows-deps.sh && cmake --preset windows)" >&2
  exit 1
fi
setting() { sed -n "s/^$1=//p" "$settings"; }
identifier="$(setting identifier)"
publisher="$(setting publisher)"
[ -n "$program" ] || program="$(setting program)"
[ -n "$version" ] || version="$(setting version)"
[ -n "$out" ] || out="$build/packages"
if [ ! -f "$program" ]; then
  echo "package-windows: no program at $program (the Windows build makes no" \
       "tavro-desktop.exe until its window layer exists; name one with --program)" >&2
  exit 1
fi
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package-windows: the version must look like 1.2.3, not \"$version\"" >&2
  exit 2
fi
if [ -n "$url" ] && [ -z "$key" ]; then
  echo "package-windows: --url needs --key (a manifest names signed packages only)" >&2
  exit 2
fi
tools=(makensis wixl zip)
if [ -n "$key" ]; then tools+=(minisign); fi
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "package-windows: $tool is missing" \
    "(scripts/setup-debian.sh --windows)" >&2; exit 1; }
done

mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The program for one kind of package: its version and kind fields, and its
# version resource when it has one, rewritten (scripts/windows-version.py).
packed() {
  python3 "$root/scripts/windows-version.py" set "$program" "$1" --version "$version" --kind "$2"
}

# The files beside the program, each only if it is there; wixl takes them
# from a folder beside its descriptor.
extras=()
mkdir "$work/beside"
IFS=';' read -r -a listed <<<"${TAVRO_WINDOWS_EXTRA_FILES-$(setting extra)}"
for file in "${listed[@]}"; do
  if [ -n "$file" ] && [ -f "$file" ]; then
    if [ -e "$work/beside/$(basename "$file")" ]; then
      echo "package-windows: two files beside the program are named $(basename "$file")" >&2
      exit 2
    fi
    cp "$file" "$work/beside/"
    extras+=("$file")
  fi
done

# NSIS: one File line per extra file, and its removal.
{
  echo '!macro TAVRO_EXTRA_FILES'
  for file in "${extras[@]}"; do echo "  File \"$file\""; done
  echo '!macroend'
  echo '!macro TAVRO_REMOVE_EXTRA_FILES'
  for file in "${extras[@]}"; do echo "  Delete \"\$INSTDIR\\$(basename "$file")\""; done
  echo '!macroend'
} >"$work/extra-files.nsh"
# WiX: one component per extra file, and the feature's references to them.
{
  echo '<Include>'
  n=0
  for file in "${extras[@]}"; do
    n=$((n + 1))
    echo "  <Component Id=\"Extra$n\" Guid=\"*\">"
    echo "    <RegistryValue Root=\"HKCU\" Key=\"Software\\Tavro\\$identifier\" Name=\"Extra$n\" Type=\"string\" Value=\"$(basename "$file")\" KeyPath=\"yes\" />"
    echo "    <File Id=\"ExtraFile$n\" Name=\"$(basename "$file")\" Source=\"beside/$(basename "$file")\" />"
    echo "  </Component>"
  done
  echo '</Include>'
} >"$work/extra-files.wxi"
{
  echo '<Include>'
  n=0
  for file in "${extras[@]}"; do n=$((n + 1)); echo "  <ComponentRef Id=\"Extra$n\" />"; done
  echo '</Include>'
} >"$work/extra-refs.wxi"

nsis="$out/Tavro-$version-x86_64-setup.exe"
msi="$out/Tavro-$version-x86_64.msi"
zip="$out/Tavro-$version-x86_64-setup.zip"
rm -f "$nsis" "$msi" "$zip" "$nsis.minisig" "$msi.minisig" "$zip.minisig"

packed "$work/nsis.exe" nsis
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DPROGRAM="$work/nsis.exe" \
  -DICON="$root/icons/icon.ico" -DIDENTIFIER="$identifier" -DPUBLISHER="$publisher" \
  -DEXTRA="$work/extra-files.nsh" -DOUTFILE="$nsis" "$root/packaging/windows/tavro.nsi" >&2

# wixl finds every file relative to the descriptor's folder.
packed "$work/msi.exe" msi
cp "$root/packaging/windows/tavro.wxs" "$root/icons/icon.ico" "$work/"
(cd "$work" && wixl -a x64 -D Version="$version" -D Program=msi.exe -D Icon=icon.ico \
  -D Publisher="$publisher" -D Identifier="$identifier" -D Extra=extra-files.wxi \
  -D ExtraRefs=extra-refs.wxi -o "$msi" tavro.wxs)

# The ZIP holds the NSIS installer alone, at its top level; no times or
# owners of this machine go into it.
(cd "$out" && zip -q -X -j "$zip" "$nsis")

sign() {
  minisign -S -s "$key" -m "$1" -x "$1.minisig" \
    -t "tavro-desktop version=$version target=$2" >/dev/null
}
if [ -n "$key" ]; then
  sign "$nsis" windows-x86_64-nsis
  sign "$zip" windows-x86_64-nsis
  sign "$msi" windows-x86_64-msi
fi
if [ -n "$url" ]; then
  python3 - "$out/latest.json" "$version" "${url%/}" "$nsis" "$msi" <<'EOF'
import base64, json, sys
from pathlib import Path
target, version, url, nsis, msi = sys.argv[1:]
def entry(path):
    path = Path(path)
    return {"url": f"{url}/{path.name}",
            "signature": base64.b64encode(Path(f"{path}.minisig").read_bytes()).decode()}
Path(target).write_text(json.dumps({
    "version": version,
    "platforms": {"windows-x86_64-nsis": entry(nsis), "windows-x86_64-msi": entry(msi)},
}, indent=2) + "\n")
EOF
fi

ls "$nsis" "$msi" "$zip"
if [ -n "$key" ]; then ls "$nsis.minisig" "$msi.minisig" "$zip.minisig"; fi
if [ -n "$url" ]; then ls "$out/latest.json"; fi
