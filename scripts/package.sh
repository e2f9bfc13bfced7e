#!/usr/bin/env bash
# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
# Builds the Debian packages: a Release build in build-package/ (or
# $VISTREL_PACKAGE_BUILD_DIR) without tests or benchmarks, then cpack. Prints
# the path of every .deb it made, one a line, on stdout; everything else goes
# to stderr. Extra arguments go to cmake; VISTREL_JOBS caps the build's jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_PACKAGE_BUILD_DIR:-$root/build-package}

"$root/scripts/deps.sh" >&2
# The prefix the packages install to, so that GNUInstallDirs picks the
# Debian library folder (lib/<multiarch>).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVISTREL_BUILD_TESTS=OFF -DVISTREL_BUILD_BENCH=OFF -DVISTREL_BUILD_FUZZ=OFF "$@" >&2
cmake --build "$build" --parallel "${VISTREL_JOBS:-$(nproc)}" >&2

# Packages of an earlier version must not be taken for this build's.
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB -B "$build") >&2
rm -rf "$build/_CPack_Packages"

shopt -s nullglob
debs=("$build"/*.deb)
if ((${#debs[@]} == 0)); then
  echo "package.sh: cpack made no .deb in $build" >&2
  exit 1
fi
printf '%s\n' "${debs[@]}"
