#!/usr/bin/env bash
# Builds the SCIM benchmark in Release and runs it once. Environment: BUILD (build folder,
# default /tmp/build-bench-scim), JOBS (2), USERS (accounts, 10000).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-/tmp/build-bench-scim}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j"${JOBS:-2}" scim_bench >/dev/null
"$BUILD/bench/scim/scim_bench" -users "${USERS:-10000}"
