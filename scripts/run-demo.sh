#!/usr/bin/env bash
# Sets everything up, builds the demo application into one launcher with torvex and starts it under
# Wine. Without a display it uses the test Xvfb screen and closes the demo after a few seconds.
# Any arguments are passed on to the demo.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-$here/build}
"$here/scripts/setup.sh" "$build"
"$here/scripts/build.sh" >/dev/null
# The build makes the demo's launcher with the project's own CMake function, torvex_add_launcher.
launcher="$build/demo/TorvexDemo.exe"
args=("$@")
if [ -z "${DISPLAY:-}" ]; then
  eval "$("$here/scripts/wine-session" env)"
  "$here/scripts/wine-session" start
  trap '"$here/scripts/wine-session" stop' EXIT
  [ ${#args[@]} -eq 0 ] && args=(--close-after 5)
  echo "No display: running on the virtual screen $DISPLAY; the demo closes itself after 5 s."
else
  export WINEPREFIX=${TORVEX_WINEPREFIX:-$build/wineprefix} WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
fi
echo "Starting $launcher ${args[*]:-}"
set +e
# Wine gives a program started from Linux the full administrator token ("Run as administrator"), and
# shows every folder of its prefix as the user's, which an elevated launcher refuses to run from. The
# project's harness starts the demo as Explorer starts a program a user double-clicks: with the
# limited token.
wine "$build/win/harness.exe" --as-user "Z:${launcher//\//\\}" "${args[@]}"
code=$?
set -e
echo "The demo ended with exit code $code."
