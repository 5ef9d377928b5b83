#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the Linux suites (the GUI ones start their own Xvfb
# screens), then the Windows build's suites under Wine in its private prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
status=0
(cd build && ctest --output-on-failure --timeout 600 "$@") || status=$?

# The prefix is booted and a persistent server started before CTest captures anything.
scripts/win-prefix.sh build-win
trap 'scripts/win-prefix.sh build-win stop' EXIT
(cd build-win && ctest --output-on-failure --timeout 600) || status=$?
exit $status
