#!/usr/bin/env bash
# Builds both sides into build/: the MinGW side (launcher library, test programs, demo) and the
# native side (torvex and the test suite), and the fuzz target of torvex's readers (clang, in
# build/fuzz). Run scripts/setup.sh first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$here/build}
jobs=$(nproc)
# A build folder that came with a copied or moved tree keeps CMake caches naming the old place, which
# CMake refuses; they are only caches, so they are dropped and that side is configured here afresh.
for side in win native; do
  cache=$build/$side/CMakeCache.txt
  [ -f "$cache" ] || continue
  made_in=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
  if [ "$made_in" != "$(cd "$build/$side" && pwd)" ]; then
    echo "build: $build/$side was configured in $made_in; configuring it afresh here" >&2
    rm -rf "$cache" "$build/$side/CMakeFiles"
  fi
done
common=(-DTORVEX_BUILD_DIR="$build" -DTORVEX_STAGE="$build/stage" -DTORVEX_THIRD_PARTY="$build/third_party"
        -DCMAKE_BUILD_TYPE=Release)
cmake -S "$here" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" "${common[@]}" >/dev/null
cmake --build "$build/win" -j "$jobs"
cmake -S "$here" -B "$build/native" -DTORVEX_WIN_BUILD="$build/win" "${common[@]}" >/dev/null
cmake --build "$build/native" -j "$jobs"
cmake -S "$here" -B "$build/fuzz" -DTORVEX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${common[@]}" \
  >/dev/null
cmake --build "$build/fuzz" -j "$jobs"
