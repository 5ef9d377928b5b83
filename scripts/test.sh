#!/usr/bin/env bash
# Sets up, builds and runs every test suite; the GUI suites start their own Xvfb screens.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cd build
ctest --output-on-failure --timeout 600 "$@"
