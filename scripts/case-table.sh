#!/usr/bin/env bash
# Regenerates format/upper_case_table.h from the system's own upper-case function, run under Wine in
# the project's Wine session. Needs the cross compiler (scripts/setup.sh) and a built tree's prefix.
# Usage: scripts/case-table.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$here/build}
mkdir -p "$build/case-table"
x86_64-w64-mingw32-g++-posix -O2 -Wall -Wextra -Werror -static -o "$build/case-table/case-table.exe" "$here/scripts/case-table.cpp"
"$here/scripts/wine-session" start
"$here/scripts/wine-session" run "$build/case-table/case-table.exe" | tr -d '\r' >"$build/case-table/upper_case_table.h"
mv "$build/case-table/upper_case_table.h" "$here/format/upper_case_table.h"
echo "case-table: wrote format/upper_case_table.h"
