#!/usr/bin/env bash
# Builds the launcher and prints every benchmark figure as "name: value unit".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
cmake --build build --target bench_relay >/dev/null
build/bench/bench_relay
