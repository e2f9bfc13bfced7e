#!/usr/bin/env bash
# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and runs the whole test suite with CTest.
# Extra arguments go to cmake; VISTREL_CTEST_ARGS go to ctest.
#
# Under CI (CI=true) the run must be the whole suite: VISTREL_CTEST_ARGS may
# not select tests, and every test must have run and passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$@"
build=${VISTREL_BUILD_DIR:-$root/build}
cd "$build"

read -r -a ctest_args <<<"${VISTREL_CTEST_ARGS:-}"
ci=false
[[ "${CI:-}" == true ]] && ci=true

if $ci; then
  for arg in "${ctest_args[@]}"; do
    case $arg in
      -R* | -E* | -L* | -I* | -U | -N | -F* | --tests-regex* | --exclude-regex* | \
        --label-regex* | --label-exclude* | --tests-information* | --union | --show-only* | \
        --rerun-failed | --fixture-exclude* | --tests-from-file* | --exclude-from-file*)
        echo "test.sh: under CI the whole suite runs; VISTREL_CTEST_ARGS may not select tests ($arg)" >&2
        exit 1
        ;;
    esac
  done
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
ctest --output-on-failure --no-tests=error --parallel "$(nproc)" "${ctest_args[@]}" 2>&1 \
  | tee "$log" || status=$?
((status == 0)) || exit "$status"

if $ci; then
  # A skipped test passes for CTest; under CI it is a test that did not run.
  if grep -q "The following tests did not run" "$log"; then
    echo "test.sh: under CI every test must run; some were skipped (see above)" >&2
    exit 1
  fi
  total=$(ctest -N | sed -n 's/^Total Tests: \([0-9]*\)$/\1/p')
  if ! grep -q "^100% tests passed, 0 tests failed out of ${total}\$" "$log"; then
    echo "test.sh: under CI all ${total:-?} tests must run and pass" >&2
    exit 1
  fi
fi
