#!/usr/bin/env bash
# Builds the live stream benchmark in Release and runs it once: resident memory per idle event
# stream next to the same server's memory per idle keep-alive connection, with "GET /healthz"
# timed while the streams are open. Environment: BUILD (build folder, default
# /tmp/build-bench-stream), JOBS (2), STREAMS (10000; connections and streams are open at once, so
# the file limit is raised to twice that where allowed, else to its hard maximum).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-/tmp/build-bench-stream}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j"${JOBS:-2}" stream_bench >/dev/null
ulimit -n "$(ulimit -Hn)"
"$BUILD/bench/stream/stream_bench" -n "${STREAMS:-10000}"
