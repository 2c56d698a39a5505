#!/usr/bin/env bash
# Takes the README's screenshots: the demo's splash while the demo starts, then the demo's window.
# Runs on the virtual screen of the test session. Run scripts/build.sh first.
set -euo pipefail
source "$(dirname "$0")/common.sh"
out="$here/docs"
mkdir -p "$out"
launcher="$build/demo/TorvexDemo.exe"
mkdir -p "$(dirname "$launcher")"
"$build/stage/bin/torvex" build --quiet --app-dir "$build/win/demo-app" --main demo.exe -o "$launcher" \
  --product "Torvex Demo" --company "Torvex" --version 1.0.0 --splash "$here/demo/splash.png" --icon "$here/demo/demo.ico"
eval "$("$here/scripts/wine-session" env)"
"$here/scripts/wine-session" start
trap '"$here/scripts/wine-session" stop' EXIT
wine "$launcher" --ready-after 3 --close-after 3 >/dev/null &
shot() { xwd -root -silent | convert xwd:- -crop "$1" +repage "$2"; }
sleep 1.5
shot 640x400+640+340 "$out/splash.png"
sleep 3.5
shot 640x420+0+0 "$out/demo-window.png"
wait
echo "wrote $out/splash.png and $out/demo-window.png"
