#!/usr/bin/env bash
# Sets up what is missing, builds only what the demo needs (the launcher kit, torvex and the demo),
# makes the demo application into one launcher with torvex and starts it under Wine. Without a
# display it uses the test Xvfb screen and closes the demo after a few seconds.
# Any arguments are passed on to the demo.
set -euo pipefail
say_as=demo
source "$(dirname "$0")/common.sh"
export TORVEX_BUILD_DIR=$build
started=$SECONDS

say "1/4 scripts/setup.sh: installs the Debian packages that are missing (apt-get, as root or with sudo; on a fresh machine this is the longest step) and builds libzstd for MinGW once"
"$here/scripts/setup.sh" "$build"
say "2/4 scripts/build.sh demo: builds the launcher kit and the demo (MinGW), then torvex, which packs the demo into build/demo/TorvexDemo.exe (a few minutes the first time, seconds later)"
# The compiler's lines go to a log (shown when the build fails); each finished part is said.
log=$build/run-demo-build.log
if ! "$here/scripts/build.sh" demo 2>&1 | tee "$log" |
     sed -u -n 's/^\[ *\([0-9]*\)%\] Built target \(.*\)/demo:     built \2/p' | awk '!seen[$0]++ { print; fflush() }' >&2; then
  tail -n 40 "$log" >&2
  say "the build failed; its whole output is in $log"
  exit 1
fi
# The build makes the demo's launcher with the project's own CMake function, torvex_add_launcher.
launcher="$build/demo/TorvexDemo.exe"
args=("$@")
# Wine is started without address randomisation, as the tests start it (common.sh says why).
if [ -z "${DISPLAY:-}" ]; then
  eval "$("$here/scripts/wine-session" env)"
  say "3/4 starting Wine on the virtual screen $DISPLAY (the first run makes the Wine prefix in $WINEPREFIX, about 20 s)"
  "${no_aslr[@]}" "$here/scripts/wine-session" start
  trap '"$here/scripts/wine-session" stop' EXIT
  [ ${#args[@]} -eq 0 ] && args=(--close-after 5)
  say "no display: the demo runs on the virtual screen $DISPLAY and closes itself after 5 s"
else
  wine_defaults
  say "3/4 using your display $DISPLAY (the first run makes the Wine prefix in $WINEPREFIX, about 20 s)"
fi
say "4/4 starting $launcher ${args[*]:-} ($((SECONDS - started)) s since the start)"
set +e
# As a Linux desktop starts a Windows program: plainly. Wine gives it the full administrator token,
# and the launcher, which knows that elevation separates nothing under Wine, starts as an ordinary
# start and unpacks into the per-user cache.
"${no_aslr[@]}" wine "$launcher" "${args[@]}"
code=$?
set -e
say "the demo ended with exit code $code."
