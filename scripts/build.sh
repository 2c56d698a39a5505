#!/usr/bin/env bash
# Builds both sides into build/: the MinGW side (launcher library, test programs, demo) and the
# native side (torvex and the test suite), and the fuzz target of torvex's readers (clang, in
# build/fuzz). Run scripts/setup.sh first.
# Usage: scripts/build.sh [all|demo]
#   all   (the default) everything the tests need
#   demo  only what the demo needs: the launcher kit, torvex, the demo's launcher and the harness that starts
#         it as a user's double-click does (no other test
#         programs, no googletest, no fuzz target)
set -euo pipefail
say_as=build
source "$(dirname "$0")/common.sh"
what=${1:-all}
case "$what" in
  all) sides=(win native fuzz) ;;
  demo) sides=(win native) ;;
  *) say "unknown build '$what' (all or demo)"; exit 2 ;;
esac
jobs=$(nproc)
# A build folder that came with a copied or moved tree keeps CMake caches naming the old place, which
# CMake refuses; they are only caches, so they are dropped and that side is configured here afresh.
for side in win native fuzz; do
  cache=$build/$side/CMakeCache.txt
  [ -f "$cache" ] || continue
  made_in=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
  if [ "$made_in" != "$(cd "$build/$side" && pwd)" ]; then
    say "$build/$side was configured in $made_in; configuring it afresh here"
    rm -rf "$cache" "$build/$side/CMakeFiles"
  fi
done
common=(-DTORVEX_BUILD_DIR="$build" -DTORVEX_STAGE="$build/stage" -DTORVEX_THIRD_PARTY="$build/third_party"
        -DCMAKE_BUILD_TYPE=Release)
win_targets=() native_targets=()
if [ "$what" = demo ]; then
  win_targets=(--target kit_launcher kit_launcher_console demo harness)
  native_targets=(--target TorvexDemo)
fi
cmake -S "$here" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" "${common[@]}" >/dev/null
cmake --build "$build/win" -j "$jobs" "${win_targets[@]}"
cmake -S "$here" -B "$build/native" -DTORVEX_WIN_BUILD="$build/win" "${common[@]}" >/dev/null
cmake --build "$build/native" -j "$jobs" "${native_targets[@]}"
[ "$what" = all ] || exit 0
cmake -S "$here" -B "$build/fuzz" -DTORVEX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${common[@]}" \
  >/dev/null
cmake --build "$build/fuzz" -j "$jobs"
