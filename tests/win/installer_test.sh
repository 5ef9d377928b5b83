#!/usr/bin/env bash
# Installs the built installer silently into the test prefix's user, checks what it wrote, then
# uninstalls silently and checks that only the user's data folder is left.
set -euo pipefail
build=$1
installer=$2
run="$build/wine-run.sh"
user_dir="$build/wine-prefix/drive_c/users/Zoë Tëst"
app="$user_dir/AppData/Local/Programs/Brevix Studio"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Brevix Studio.lnk"
data="$user_dir/AppData/Roaming/com.dolten.zarn-transition-studio"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.dolten.zarn-transition-studio'
fail() { echo "installer test: $*" >&2; exit 1; }

rm -rf "$app" "$data"
"$run" "$installer" /S
[ -f "$app/zarn-transition-studio.exe" ] || fail "no program in $app"
[ -f "$app/resources/backend/server.py" ] && [ -f "$app/resources/frontend/index.html" ] || fail "no resources/ beside the program"
[ -f "$app/uninstall.exe" ] || fail "no uninstaller"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
"$run" reg query "$key" /v DisplayName | grep -q 'Brevix Studio' || fail "uninstaller not registered"
"$run" reg query "$key" /v UninstallString | grep -q 'uninstall.exe' || fail "no uninstall command registered"

mkdir -p "$data/runtime"
echo keep > "$data/runtime/marker"
"$run" "$app/uninstall.exe" /S
# The uninstaller copies itself aside and returns at once; its copy, started with "_?=" and the
# install folder, does the removing: the folder first, then the shortcut and the registry key. So
# the checks wait for that copy to end, not just for the folder to go.
prefix=$(sed -n "s/^export WINEPREFIX='\(.*\)'\$/\1/p" "$run")
uninstaller_running() {
  local cmdline
  # grep -z ends the names it lists with NUL; the bracket keeps grep from finding its own
  # command line.
  while IFS= read -r -d '' cmdline; do
    # Only this build's prefix: other builds on the machine run the same uninstaller.
    grep -qzxF "WINEPREFIX=$prefix" "${cmdline%/cmdline}/environ" 2>/dev/null && return 0
  done < <(grep -lzE '_[?]=' /proc/[0-9]*/cmdline 2>/dev/null)
  return 1
}
for _ in $(seq 150); do
  { [ -e "$app" ] || uninstaller_running; } || break
  sleep 0.2
done
uninstaller_running && fail "the uninstaller did not end"
[ ! -e "$app" ] || fail "install folder left: $(ls -A "$app")"
[ ! -e "$shortcut" ] || fail "shortcut left"
if "$run" reg query "$key" >/dev/null 2>&1; then fail "uninstall key left"; fi
[ -f "$data/runtime/marker" ] || fail "a silent uninstall removed the data folder"
rm -rf "$data"
echo "installer: installed, registered and removed; data folder kept"
