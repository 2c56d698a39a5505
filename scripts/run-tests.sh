#!/usr/bin/env bash
# Sets everything up, builds both sides and runs every test (native, Windows unit tests and
# end-to-end launchers under Wine) through CTest.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$here/scripts/setup.sh" "$build"
TORVEX_BUILD_DIR=$build "$here/scripts/build.sh"
cd "$build/native"
# Every Wine process of the run starts without address randomisation (common.sh says why).
exec "${no_aslr[@]}" ctest --output-on-failure --timeout 900 "$@"
