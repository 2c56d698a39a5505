#!/usr/bin/env bash
# The npm packages of torvex, made from the built kits (build/stage and build/stage/windows), as
# native command-line tools ship on npm: one package per platform carrying that platform's kit, with
# "os" and "cpu" fields so that npm installs only the one that fits, and the package "torvex" with a
# small JavaScript command that runs it, naming them as optional dependencies. Nothing is downloaded
# at install time.
#   build/npm/torvex-<version>.tgz             npm install --save-dev torvex; npx torvex build ...
#   build/npm/torvex-linux-x64-<version>.tgz   @torvex/linux-x64: bin/torvex and its kit
#   build/npm/torvex-win32-x64-<version>.tgz   @torvex/win32-x64: bin/torvex.exe and its kit
# Usage: scripts/npm-packages.sh [OUTPUT_DIR]   (run scripts/build.sh first; needs npm)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$here/build}
stage=$build/stage
say() { echo "npm-packages: $*" >&2; }
command -v npm >/dev/null || { say "npm is missing (scripts/setup.sh installs Debian's nodejs and npm)"; exit 1; }
for needed in "$stage/bin/torvex" "$stage/windows/bin/torvex.exe" "$stage/lib/torvex/launcher.exe"; do
  [ -f "$needed" ] || { say "$needed is missing: run scripts/build.sh first"; exit 1; }
done
version=$("$stage/bin/torvex" --version | awk '{print $NF}')
out=$(mkdir -p "${1:-$build/npm}" && cd "${1:-$build/npm}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One platform's package: the kit laid out as installed, so torvex finds lib/ and share/ beside bin/.
platform_package() {  # name os cpu kit-folder
  local dir=$work/$2-$3
  mkdir -p "$dir"
  cp -r "$4/bin" "$4/lib" "$4/share" "$dir/"
  cat > "$dir/package.json" <<JSON
{
  "name": "$1",
  "version": "$version",
  "description": "torvex $version for $2-$3: the tool and its launcher kit (installed by the package torvex)",
  "os": ["$2"],
  "cpu": ["$3"],
  "preferUnplugged": true
}
JSON
  echo "$dir"
}
linux=$(platform_package @torvex/linux-x64 linux x64 "$stage")
windows=$(platform_package @torvex/win32-x64 win32 x64 "$stage/windows")

main=$work/torvex
mkdir -p "$main/bin"
cp "$here/npm/torvex.js" "$main/bin/torvex.js"
chmod 755 "$main/bin/torvex.js"
cat > "$main/package.json" <<JSON
{
  "name": "torvex",
  "version": "$version",
  "description": "Packs a Windows application directory into one self-unpacking launcher .exe",
  "bin": { "torvex": "bin/torvex.js" },
  "files": ["bin/torvex.js"],
  "engines": { "node": ">=14" },
  "optionalDependencies": {
    "@torvex/linux-x64": "$version",
    "@torvex/win32-x64": "$version"
  }
}
JSON
cat > "$main/README.md" <<TEXT
# torvex $version

\`npm install --save-dev torvex\`, then \`npx torvex build --app-dir dist --main MyApp.exe -o MyApp.exe\`.
npm installs the torvex of your system (Linux or Windows, x64) from its optional dependencies
@torvex/linux-x64 and @torvex/win32-x64; nothing is downloaded at install time. The guide is in the
platform package, share/doc/torvex/README.md.
TEXT

for dir in "$main" "$linux" "$windows"; do
  say "packing $(sed -n 's/^  "name": "\(.*\)",$/\1/p' "$dir/package.json") $version"
  (cd "$dir" && npm pack --silent --pack-destination "$out" >/dev/null)
done
ls "$out"/torvex-"$version".tgz "$out"/torvex-linux-x64-"$version".tgz "$out"/torvex-win32-x64-"$version".tgz
