#!/usr/bin/env bash
# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
# Installs what the benchmarks need (the key-value peer among it), builds
# optimised into build-bench/ (or $VISTREL_BENCH_BUILD_DIR) and runs every
# benchmark there. Benchmarks print figures; none of them fails on speed.
# It exits non-zero when a benchmark does not build or does not run through.
#
#   bench.sh [--short] [cmake options...]
#
# --short runs every benchmark once, briefly (each gets --short): CI does so
# to show that they all still work; figures from a short run are not judged.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_BENCH_BUILD_DIR:-$root/build-bench}

bench_args=()
cmake_args=()
for arg in "$@"; do
  if [[ $arg == --short ]]; then
    bench_args+=(--short)
  else
    cmake_args+=("$arg")
  fi
done

if ! VISTREL_BENCH_DEPS=1 "$root/scripts/deps.sh"; then
  if [[ "${CI:-}" == true ]]; then
    echo "bench.sh: could not install every dependency" >&2
    exit 1
  fi
  echo "bench.sh: could not install every dependency; comparisons may be missing." >&2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVISTREL_BUILD_BENCH=ON -DVISTREL_BUILD_TESTS=OFF "${cmake_args[@]}" >/dev/null || exit 1

status=0
# Keep going past a module that does not build, so the others still run;
# the run fails all the same.
if ! cmake --build "$build" --parallel "$(nproc)" -- -k 0; then
  echo "bench.sh: some targets did not build; running the benchmarks that did." >&2
  status=1
fi

# Every benchmark the build defines, whether or not it was built.
list=$build/bench/benchmarks.txt
mapfile -t benches < <(grep -v '^$' "$list" 2>/dev/null)
if ((${#benches[@]} == 0)); then
  echo "bench.sh: the build defines no benchmark ($list)." >&2
  exit 1
fi
for bench in "${benches[@]}"; do
  name=${bench##*/}
  if [[ ! -x $bench ]]; then
    echo "bench.sh: $name was not built" >&2
    status=1
    continue
  fi
  echo "== ${bench#"$build"/} ${bench_args[*]}"
  "$bench" "${bench_args[@]}" || {
    echo "bench.sh: $name failed (exit code $?)" >&2
    status=1
  }
  echo
done
exit $status
