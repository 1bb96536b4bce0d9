#!/usr/bin/env bash
# Fetches Microsoft's WebView2 SDK, the NuGet package Microsoft.Web.WebView2
# at the version packaging/windows/webview2-sdk.csproj pins, with the dotnet
# client into $TAVRO_BUILD_CACHE (default ~/.cache/tavro-desktop-build), and
# checks the package's SHA-512 against the one pinned here before anything
# of it is used. .deps/webview2, where the Windows build looks, then links to
# the unpacked package. A machine without dotnet says so and leaves
# .deps/webview2 out: the Windows build is then made without its window
# layer. Nothing of the SDK is ever committed.
#
#   scripts/fetch-webview2-sdk.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
project="$root/packaging/windows/webview2-sdk.csproj"
package=microsoft.web.webview2
version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\[\([0-9.]*\)\]".*/\1/p' "$project")
# The SHA-512 of microsoft.web.webview2.$version.nupkg, base64 as NuGet writes it.
pinned_sha512="Cpq7EGgijiCN0lg1RlTZuZcRkzyo/USU9cEJMSPh6FG4PLjmTEpJ5NKuJqQ06ONnVVARCcTLf31IjjhFJUrApw=="
if [ "$version" != "1.0.3719.77" ]; then
  echo "fetch-webview2-sdk: the project pins $version, the hash here is for 1.0.3719.77" >&2
  exit 1
fi

# The client; TAVRO_DOTNET names another (or none, to build without).
dotnet="${TAVRO_DOTNET:-dotnet}"
if ! command -v "$dotnet" >/dev/null 2>&1; then
  echo "fetch-webview2-sdk: no dotnet client here; the Windows build is made without its window layer (WebView2)"
  rm -f "$root/.deps/webview2"
  exit 0
fi

store="${TAVRO_BUILD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavro-desktop-build}"
packages="$store/nuget"
unpacked="$packages/$package/$version"
nupkg="$unpacked/$package.$version.nupkg"

if [ ! -f "$unpacked/.checked" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # Restored from a copy, so that the client's own files stay out of the clone.
  cp "$project" "$work/"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    "$dotnet" restore "$work/$(basename "$project")" --packages "$packages" >"$work/restore.log" 2>&1 || {
    cat "$work/restore.log" >&2
    echo "fetch-webview2-sdk: dotnet restore of Microsoft.Web.WebView2 $version failed" >&2
    exit 1
  }
fi
# Checked on every run, not only after a restore: the cache is shared with
# whatever else runs on this machine.
actual=$(openssl dgst -sha512 -binary "$nupkg" | base64 -w0)
if [ "$actual" != "$pinned_sha512" ]; then
  rm -rf "$unpacked"
  rm -f "$root/.deps/webview2"
  echo "fetch-webview2-sdk: $package.$version.nupkg has SHA-512 $actual, expected $pinned_sha512; removed" >&2
  exit 1
fi
for needed in build/native/include/WebView2.h build/native/x64/WebView2Loader.dll LICENSE.txt; do
  if [ ! -f "$unpacked/$needed" ]; then
    echo "fetch-webview2-sdk: the package lacks $needed" >&2
    exit 1
  fi
done
touch "$unpacked/.checked"
mkdir -p "$root/.deps"
ln -sfn "$unpacked" "$root/.deps/webview2"
echo "fetch-webview2-sdk: Microsoft.Web.WebView2 $version in $unpacked"
