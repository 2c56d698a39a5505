#!/usr/bin/env bash
# Draws the default launcher icon and the demo's icon and splash with ImageMagick. The results are
# committed; run this only to change them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
convert -size 256x256 xc:none -fill '#1f5fa8' -draw 'roundrectangle 12,12 244,244 48,48' \
  -fill white -draw 'rectangle 60,56 196,92' -draw 'rectangle 110,56 146,204' \
  -define icon:auto-resize=256,48,32,16 "$here/resources/default.ico"
convert -size 256x256 xc:none -fill '#2f8f5b' -draw 'circle 128,128 128,16' \
  -fill white -draw 'polygon 96,72 96,184 188,128' \
  -define icon:auto-resize=256,48,32,16 "$here/demo/demo.ico"
# 420x220 with a fully transparent margin, a translucent band and an opaque card.
convert -size 420x220 xc:none \
  -fill 'rgba(31,95,168,0.5)' -draw 'roundrectangle 0,0 419,219 30,30' \
  -fill '#1f5fa8' -draw 'roundrectangle 20,20 399,199 24,24' \
  -fill white -draw 'rectangle 60,70 360,90' -draw 'rectangle 60,110 300,130' -draw 'rectangle 60,150 220,160' \
  "PNG32:$here/demo/splash.png"
