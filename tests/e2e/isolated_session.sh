#!/bin/sh
# Runs a command on its own session bus and X screen, with a runtime folder of its own: the
# accessibility bus keeps its socket there, and runs that shared one would tear it down under
# each other. -noreset: an X server whose last client has left resets itself and refuses
# connections meanwhile, and between two tests there may be no client at all.
set -e
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$@"
