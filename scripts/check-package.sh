#!/usr/bin/env bash
# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
# Builds the Debian packages (scripts/package.sh), installs them on this
# machine with apt-get, and checks the installed programs from their installed
# paths: --version of each, the files a desktop reads, and the end-to-end test
# against the installed vistrel and voskdict. The packages this script
# installed are removed again at the end, whatever the outcome. Run as root.
#   VISTREL_BUILD_DIR  the test build that holds test_e2e (default build/;
#                      built if missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_BUILD_DIR:-$root/build}

fail() {
  echo "check-package.sh: $*" >&2
  exit 1
}

mapfile -t debs < <("$root/scripts/package.sh")
((${#debs[@]})) || fail "package.sh made no package"

# Only what was not installed before is removed afterwards.
installed_here=()
cleanup() {
  if ((${#installed_here[@]})); then
    echo "== removing ${installed_here[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "${installed_here[@]}" >/dev/null ||
      echo "check-package.sh: could not remove ${installed_here[*]}" >&2
  fi
}
trap cleanup EXIT

version=
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" ||
    installed_here+=("$name")
done
echo "== installing ${debs[*]##*/}"
# apt-get takes a local file only with a path, hence the ./ for relative names.
apt_args=()
for deb in "${debs[@]}"; do
  [[ $deb == /* ]] || deb=./$deb
  apt_args+=("$deb")
done
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${apt_args[@]}"

echo "== installed programs"
upstream=${version%-*}
for program in vistrel voskdictd voskdict; do
  path=/usr/bin/$program
  [[ -x $path ]] || fail "$path is not installed"
  [[ $(command -v "$program") == "$path" ]] ||
    fail "$program on PATH is $(command -v "$program" || echo nothing), not $path"
  # No window opens for --version; offscreen keeps a missing display out of it.
  out=$(QT_QPA_PLATFORM=offscreen timeout 30 "$path" --version 2>&1) ||
    fail "$path --version failed: $out"
  grep -qF "$upstream" <<<"$out" || fail "$path --version does not name version $upstream: $out"
  echo "$path --version: $out"
done

echo "== installed data"
for file in /usr/share/vistrel/tobrin.jpg /usr/share/icons/hicolor/scalable/apps/org.vistrel.Vistrel.svg \
  /usr/share/icons/hicolor/48x48/apps/org.vistrel.Vistrel.png; do
  [[ -s $file ]] || fail "$file is missing"
done
desktop-file-validate /usr/share/applications/org.vistrel.Vistrel.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.vistrel.Vistrel.metainfo.xml
for page in voskdictd voskdict; do
  [[ $(man -w "$page") == /usr/share/man/man1/$page.1.gz ]] || fail "man $page finds no installed page"
done

echo "== end-to-end test against the installed programs"
if [[ ! -x $build/tests/e2e/test_e2e ]]; then
  "$root/scripts/build.sh" >/dev/null
fi
# The test uses the dictionary's default port; a network namespace of its
# own keeps it apart from anything else on this machine.
VISTREL_PROGRAM=/usr/bin/vistrel VOSKDICT_PROGRAM=/usr/bin/voskdict \
  unshare -n sh -c 'ip link set lo up && exec ctest --test-dir "$1" --output-on-failure -R "^test_e2e\$"' \
  sh "$build"
echo "check-package.sh: the packages install and their programs work"
