#!/usr/bin/env bash
# Release archives of the kit, each laid out as an install (bin/, lib/torvex/, lib/cmake/Torvex/,
# share/torvex/, share/doc/torvex/) under one top folder:
#   build/dist/torvex-<version>-linux-x86_64.tar.gz   the Linux tool and its kit
#   build/dist/torvex-<version>-windows-x86_64.zip    torvex.exe and its kit
# Works from any copy of the source tree. Runs scripts/setup.sh and scripts/build.sh first, and says so.
# Usage: scripts/package.sh [OUTPUT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$here/build}
say() { echo "package: $*" >&2; }

say "1/3 scripts/setup.sh: installs the Debian packages that are missing (apt-get, as root or with sudo) and builds libzstd for MinGW once"
"$here/scripts/setup.sh" "$build" >/dev/null
say "2/3 scripts/build.sh: builds both sides into $build (a few minutes the first time; a build folder copied or moved with the tree is configured afresh)"
TORVEX_BUILD_DIR=$build "$here/scripts/build.sh" >/dev/null
stage=$build/stage
out=$(mkdir -p "${1:-$build/dist}" && cd "${1:-$build/dist}" && pwd)
version=$("$stage/bin/torvex" --version | awk '{print $NF}')
say "3/3 writing the archives of torvex $version into $out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

linux=torvex-$version-linux-x86_64
mkdir -p "$work/$linux"
cp -r "$stage/bin" "$stage/lib" "$stage/share" "$work/$linux/"
tar -C "$work" -czf "$out/$linux.tar.gz.partial" "$linux"
mv "$out/$linux.tar.gz.partial" "$out/$linux.tar.gz"

windows=torvex-$version-windows-x86_64
mkdir -p "$work/$windows"
cp -r "$stage/windows/bin" "$stage/windows/lib" "$stage/windows/share" "$work/$windows/"
(cd "$work" && python3 -m zipfile -c "$out/$windows.zip.partial" "$windows")
mv "$out/$windows.zip.partial" "$out/$windows.zip"
echo "$out/$linux.tar.gz"
echo "$out/$windows.zip"
