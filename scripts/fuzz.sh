#!/usr/bin/env bash
# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
# Builds the frame-decoder fuzz target with clang into build-fuzz/ and runs it
# for the given number of seconds (default 60). The corpus it grows is kept
# in build-fuzz/corpus/ for the next run.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_FUZZ_BUILD_DIR:-$root/build-fuzz}

export CC=clang CXX=clang++
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DVISTREL_BUILD_FUZZ=ON -DVISTREL_BUILD_TESTS=OFF -DVISTREL_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_frame_decoder

corpus=$build/corpus/frame_decoder
mkdir -p "$corpus"
# Qt's own allocations at exit are not ours to chase here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# New finds go to the first directory; the seeds are valid frames to start from.
"$build/fuzz/fuzz_frame_decoder" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus" "$root/fuzz/seeds"
