#!/usr/bin/env bash
# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and starts the program from build/run,
# the folder that holds its default picture tobrin.jpg.
#   ./scripts/run.sh          on the current display ($DISPLAY or $WAYLAND_DISPLAY)
#   ./scripts/run.sh --xvfb   on a virtual X display (nothing is shown; for checks)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_BUILD_DIR:-$root/build}

xvfb=0
for arg in "$@"; do
  case "$arg" in
    --xvfb) xvfb=1 ;;
    *) echo "usage: $0 [--xvfb]" >&2; exit 2 ;;
  esac
done

"$root/scripts/deps.sh"
"$root/scripts/build.sh"

cd "$build/run"
if ((xvfb)); then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bin/vistrel"
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "vistrel needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  echo "Start it from a desktop session, or use: $0 --xvfb" >&2
  exit 1
fi
exec "$build/bin/vistrel"
