#!/usr/bin/env bash
# Builds the launcher and prints every benchmark figure as "name: value unit". The window
# benchmarks get their own X screen and accessibility bus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
cmake --build build --target bench_relay bench_page bench_app bench_restart bench_flood >/dev/null
# -noreset: between two starts the screen may have no client, and a server that resets then
# refuses the next one for a moment.
xscreen=(xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset")
build/bench/bench_relay
build/bench/bench_restart
"${xscreen[@]}" build/bench/bench_page
dbus-run-session -- "${xscreen[@]}" build/bench/bench_flood 2>&1 | grep -v -e 'dbus-daemon'
# The private bus and the accessibility registry announce themselves; only figures are wanted.
dbus-run-session -- "${xscreen[@]}" build/bench/bench_app 2>&1 | grep -v -e 'dbus-daemon' -e 'SpiRegistry'
# The Windows runner under Wine, in the Windows build's prefix.
cmake --build build-win --target win_bench_relay >/dev/null
scripts/win-prefix.sh build-win
trap 'scripts/win-prefix.sh build-win stop' EXIT
build-win/wine-run.sh build-win/tests/win/win_bench_relay.exe
