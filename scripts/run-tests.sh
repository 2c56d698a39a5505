#!/usr/bin/env bash
# Sets everything up, builds both sides and runs every test (native, Windows unit tests and
# end-to-end launchers under Wine) through CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$here/build}
"$here/scripts/setup.sh" "$build"
TORVEX_BUILD_DIR=$build "$here/scripts/build.sh"
cd "$build/native"
ctest --output-on-failure --timeout 900 "$@"
