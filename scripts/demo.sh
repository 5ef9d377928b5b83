#!/usr/bin/env bash
# Offline demo: prepares the launcher's runtime from Debian's own Python and uvicorn instead of
# downloads, exactly as a finished first launch leaves it, then starts the unchanged launcher, which
# takes its ready branch and opens the stand-in studio.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if ! command -v ffmpeg >/dev/null || ! command -v ffprobe >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends ffmpeg
fi

data="${XDG_DATA_HOME:-$HOME/.local/share}/com.dolten.zarn-transition-studio"
mkdir -p "$data"
if [ ! -x "$data/.venv/bin/python" ]; then
  /usr/bin/python3 -m venv --system-site-packages "$data/.venv"
fi
# What the first launch records after installing the studio's requirements; with an equal cache
# the launcher installs nothing.
cp build/resources/requirements.txt "$data/.installed_reqs.txt"
printf ok > "$data/.runtime_ready_v1"
echo "Runtime prepared in $data"
exec build/zarn-transition-studio
