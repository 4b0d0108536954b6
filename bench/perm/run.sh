#!/bin/sh
# Builds the permission benchmark (release build, own build folder) and runs it once.
# Usage: bench/perm/run.sh [build-dir]
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-/tmp/build-bench-perm}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j3 perm_bench >/dev/null
exec "$build/bench/perm/perm_bench"
