#!/usr/bin/env bash
# Installs what the benchmarks need (the key-value peer among it), builds
# optimised into build-bench/ (or $VISTREL_BENCH_BUILD_DIR) and runs every
# benchmark there. Benchmarks print figures; none of them fails on speed.
# Extra arguments go to cmake.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_BENCH_BUILD_DIR:-$root/build-bench}

if ! VISTREL_BENCH_DEPS=1 "$root/scripts/deps.sh"; then
  echo "bench.sh: could not install every dependency; comparisons may be missing." >&2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVISTREL_BUILD_BENCH=ON -DVISTREL_BUILD_TESTS=OFF "$@" >/dev/null || exit 1
# Keep going past a module that does not build, so the others still run.
if ! cmake --build "$build" --parallel "$(nproc)" -- -k 0; then
  echo "bench.sh: some targets did not build; running the benchmarks that did." >&2
fi

status=0
mapfile -t benches < <(find "$build/bench" -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
if ((${#benches[@]} == 0)); then
  echo "bench.sh: no benchmark was built." >&2
  exit 1
fi
for bench in "${benches[@]}"; do
  echo "== ${bench#"$build"/}"
  "$bench" || { echo "bench.sh: ${bench##*/} failed" >&2; status=1; }
  echo
done
exit $status
