#!/usr/bin/env bash
# Builds the sign-in benchmark in Release and runs it once. Environment: BUILD (build folder,
# default /tmp/build-bench-signin), JOBS (3), ROUNDS (sign-ins per client, 40).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-/tmp/build-bench-signin}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j"${JOBS:-3}" signin_bench >/dev/null
"$BUILD/bench/signin/signin_bench" -rounds "${ROUNDS:-40}"
