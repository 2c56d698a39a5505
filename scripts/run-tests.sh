#!/usr/bin/env bash
# Sets everything up, builds both sides and runs every test (native, Windows unit tests and
# end-to-end launchers under Wine) through CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
"$here/scripts/build.sh"
cd "$here/build/native"
ctest --output-on-failure --timeout 900 "$@"
