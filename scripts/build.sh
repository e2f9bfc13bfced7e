#!/usr/bin/env bash
# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
# Configures and builds into build/ (or $VISTREL_BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
