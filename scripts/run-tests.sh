#!/usr/bin/env bash
# Sets everything up, builds both sides and runs every test (native, Windows unit tests and
# end-to-end launchers under Wine) through CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$here/build}
"$here/scripts/setup.sh" "$build"
TORVEX_BUILD_DIR=$build "$here/scripts/build.sh"
cd "$build/native"
# Every Wine process of the run starts without address randomisation. Debian's Wine has no preloader,
# so nothing reserves Wine's fixed addresses before wine64's own heap exists; about once in 7,700
# starts the kernel puts that heap on the page Wine must map at 0x7ffe0000, and the program ends with
# exit code 1 before its first instruction. Without randomisation the heap starts far below that page.
# The personality is inherited by every process CTest starts, the wineserver and Xvfb included.
exec setarch "$(uname -m)" -R ctest --output-on-failure --timeout 900 "$@"
