#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages alone, and builds the
# MinGW static libzstd from Debian's own source package. Safe to run again: it only does what is missing.
# Usage: scripts/setup.sh [BUILD_DIR]   (default: $TORVEX_BUILD_DIR, or build beside this script's parent)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${TORVEX_BUILD_DIR:-$here/build}}
mkdir -p "$build"
# apt reads relative paths in its options against /etc/apt: every path below must be absolute.
build=$(cd "$build" && pwd)

packages=(
  g++-mingw-w64-x86-64 libz-mingw-w64-dev binutils-mingw-w64-x86-64
  wine wine64 xvfb xauth x11-apps x11-utils imagemagick
  cmake make g++ libzstd-dev zlib1g-dev zstd googletest python3 xz-utils ca-certificates
  openssl osslsigncode
  clang libclang-rt-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm, for the npm package and its test: Debian's, unless a Node.js with its npm is there
# already (another distribution of it, which conflicts with Debian's npm, is left alone).
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# libzstd for MinGW: Debian ships no binary, so build it from Debian's source package. The build is
# stamped with the version of the machine's libzstd-dev it was made for: when Debian updates that
# package, the Windows side (torvex.exe, the launcher) is rebuilt from the same release, so both builds
# of torvex keep giving the same bytes.
third="$build/third_party"
zstd_src_dir="$third/zstd-src"
zstd_stamp="$third/zstd-debian-version"
wanted_zstd=$(dpkg-query -W -f='${Version}' libzstd-dev)
if [ "$(cat "$zstd_stamp" 2>/dev/null || true)" != "$wanted_zstd" ]; then
  [ -f "$zstd_stamp" ] && echo "setup: libzstd-dev is now $wanted_zstd: rebuilding libzstd from its source"
  rm -rf "$zstd_src_dir" "$third/zstd-mingw-decoder" "$third/zstd-mingw-full" "$third/zstd-native" "$zstd_stamp"
fi
if [ ! -f "$zstd_src_dir/lib/zstd.h" ]; then
  work="$third/apt-source"
  rm -rf "$work"; mkdir -p "$work/parts" "$work/lists/partial"
  # Derive a deb-src entry from the machine's own Debian entries; no mirror is written down here.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*$/Types: deb-src/' "$f" > "$work/parts/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > "$work/parts/from-list.list" || true
  fi
  opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts" -o "Dir::State::Lists=$work/lists")
  apt-get "${opts[@]}" update -q >/dev/null
  # The installed version first; a mirror may lack some revisions' files, so fall back to every
  # version the source index knows. Any revision of the same upstream release carries the same tarball.
  versions=$(dpkg-query -W -f='${Version}\n' libzstd-dev 2>/dev/null || true)
  versions="$versions $(apt-cache "${opts[@]}" showsrc libzstd 2>/dev/null | sed -n 's/^Version: //p')"
  orig=""
  for v in $versions; do
    ( cd "$work" && apt-get "${opts[@]}" source --download-only "libzstd=$v" >/dev/null 2>&1 ) || true
    orig=$(ls "$work"/libzstd_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1 || true)
    [ -n "$orig" ] && break
  done
  [ -n "$orig" ] || { echo "setup: could not download Debian's libzstd source package" >&2; exit 1; }
  rm -rf "$zstd_src_dir" "$third/unpack"; mkdir -p "$third/unpack"
  tar -xf "$orig" -C "$third/unpack"
  mv "$third/unpack"/*/ "$zstd_src_dir"
  rm -rf "$third/unpack" "$work"
fi

build_zstd() {  # name, extra make variables (later ones win)...
  local name=$1; shift
  local out="$third/$name"
  [ -f "$out/libzstd.a" ] && return 0
  rm -rf "$third/build-$name"; cp -r "$zstd_src_dir" "$third/build-$name"
  make -s -C "$third/build-$name/lib" libzstd.a -j"$(nproc)" \
    CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar ZSTD_LEGACY_SUPPORT=0 "$@" >/dev/null
  mkdir -p "$out"
  cp "$third/build-$name/lib/libzstd.a" "$third/build-$name/lib/zstd.h" "$third/build-$name/lib/zstd_errors.h" \
     "$third/build-$name/lib/zdict.h" "$out/"
  rm -rf "$third/build-$name"
}
# The launcher only ever decodes.
build_zstd zstd-mingw-decoder ZSTD_LIB_COMPRESSION=0 ZSTD_LIB_DICTBUILDER=0
# The Windows build of the packer needs the encoder too, multithreaded.
build_zstd zstd-mingw-full ZSTD_LIB_DICTBUILDER=0 'MOREFLAGS=-DZSTD_MULTITHREAD -pthread'
# torvex on Linux, and its fuzz target, decode by the launcher's rules: the same source built the same
# way, without the formats before v0.8 that Debian's libzstd also reads (a block in such a frame would
# pass torvex and fail the launcher). With the encoder and threads, for packing.
build_zstd zstd-native CC=cc AR=ar ZSTD_LIB_DICTBUILDER=0 'MOREFLAGS=-DZSTD_MULTITHREAD -pthread'
echo "$wanted_zstd" > "$zstd_stamp"
echo "setup: ready ($build)"
