#!/usr/bin/env bash
# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build, the program and the tests need.
# Idempotent, and quick when everything is there already. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # translations: qt_add_translations, lupdate and lrelease
  qt6-tools-dev qt6-l10n-tools qt6-tools-dev-tools
  qt6-qpa-plugins fonts-dejavu-core
  # headless GUI tests and the end-to-end test
  xvfb xauth xdotool libx11-dev
  # network namespaces of their own for what uses the default port; ELF tools for the install check
  iproute2 util-linux binutils
  # fuzzing and the sanitizer run
  clang libclang-rt-dev
  # checking the launcher, the AppStream file and the manual pages
  desktop-file-utils appstream man-db
  # building the Debian packages (dpkg-shlibdeps finds their dependencies)
  dpkg-dev file
  # TLS for the service (Qt's OpenSSL backend) and the test certificates
  libssl3 openssl
)
if [[ "${VISTREL_BENCH_DEPS:-0}" == 1 ]]; then
  packages+=(redis-server redis-tools libhiredis-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this script as root (or with sudo) to install them." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
