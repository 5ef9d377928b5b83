#!/usr/bin/env bash
# Prepares the Windows build's private Wine prefix for a test run and leaves a persistent
# wineserver running for it; `scripts/win-prefix.sh BUILD_DIR stop` ends that server.
# Both steps discard their output: Wine's services inherit the streams of whoever starts them,
# and a test whose output is captured would otherwise never see the end of it.
set -euo pipefail
build=$(realpath "${1:-build-win}")
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export USER='Zoë Tëst'
export WINEDLLOVERRIDES='mscoree,mshtml='
unset DISPLAY WAYLAND_DISPLAY

if [ "${2:-start}" = stop ]; then
  wineserver -k >/dev/null 2>&1 || true
  exit 0
fi

mkdir -p "$WINEPREFIX"
# Nothing may be left of an earlier server: -p only takes effect when none runs.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
{
  # A new prefix finishes its set-up in the background after wineboot returns, and that set-up
  # writes the default crash debugger: wait until it has all ended before changing settings.
  wineboot -i
  wineserver -w
  # A crashing test program would otherwise start Wine's debugger, which writes into the
  # program's stdout and keeps its stderr open behind a dialog.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f
  wine winecfg -v win10
  wineserver -w
  wineserver -p
  wineboot
} </dev/null >/dev/null 2>&1
