#!/usr/bin/env bash
# Installs into a staging folder as a package build would, checks that a desktop finds the launcher
# ("Brevix Studio" in the applications menu, its icons, a binary with its studio beside it), then
# uninstalls and checks that nothing of it is left.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=/usr/local
export DESTDIR=$stage

cmake --install "$build" --prefix "$prefix" >/dev/null
app=$stage$prefix/lib/zarn-transition-studio
entry=$stage$prefix/share/applications/zarn-transition-studio.desktop
fail() { echo "FAIL: $*"; exit 1; }

[ -x "$app/zarn-transition-studio" ] || fail "no executable in $app"
[ -f "$app/resources/backend/server.py" ] && [ -f "$app/resources/frontend/index.html" ] ||
  fail "the stand-in studio is not beside the executable"
[ "$(readlink "$stage$prefix/bin/zarn-transition-studio")" = "$prefix/lib/zarn-transition-studio/zarn-transition-studio" ] ||
  fail "bin/ link does not point at the installed executable"
grep -qx "Name=Brevix Studio" "$entry" || fail "desktop entry lacks the menu name"
grep -qx "Exec=$prefix/bin/zarn-transition-studio" "$entry" || fail "desktop entry does not start the launcher"
grep -qx "Icon=zarn-transition-studio" "$entry" || fail "desktop entry names no icon"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
for size in 32x32 128x128 256x256; do
  icon=$stage$prefix/share/icons/hicolor/$size/apps/zarn-transition-studio.png
  [ -f "$icon" ] || fail "no $size icon"
  [ "$(identify -format '%wx%h' "$icon")" = "$size" ] || fail "$size icon has the wrong size"
done

cmake --build "$build" --target uninstall >/dev/null
left=$(find "$stage" \( -type f -o -type l \) | head -5)
[ -z "$left" ] || fail "uninstall left: $left"
[ ! -e "$app" ] || fail "uninstall left $app"
echo "1 passed, 0 failed"
