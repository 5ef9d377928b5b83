#!/usr/bin/env bash
# Sets up, builds and starts the launcher in the current desktop session.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/zarn-transition-studio
