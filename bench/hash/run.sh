#!/bin/sh
# Builds the content-hash benchmark (release build, own build folder) and runs it once.
# Usage: bench/hash/run.sh [build-dir]
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-/tmp/build-bench-hash}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j3 hash_bench >/dev/null
exec "$build/bench/hash/hash_bench"
