#!/bin/sh
# Builds the publish benchmark (release build, own build folder) and runs it once.
# Usage: bench/publish/run.sh [build-dir] [-items n -runs n]
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-/tmp/build-bench-publish}
[ $# -gt 0 ] && shift
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 publish_bench >/dev/null
exec "$build/bench/publish/publish_bench" "$@"
