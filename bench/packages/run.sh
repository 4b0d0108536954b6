#!/bin/sh
# Builds the package benchmark (release build, own build folder) and runs it once.
# Usage: bench/packages/run.sh [build-dir] [-packages n -items n]
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-/tmp/build-bench-packages}
[ $# -gt 0 ] && shift
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 packages_bench >/dev/null
exec "$build/bench/packages/packages_bench" "$@"
