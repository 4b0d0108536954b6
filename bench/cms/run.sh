#!/usr/bin/env bash
# Builds the CMS client benchmark in Release and runs it once. Environment: BUILD (build folder,
# default /tmp/build-bench-cms), JOBS (3), READS (item reads per side, 2000).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-/tmp/build-bench-cms}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j"${JOBS:-3}" cms_bench >/dev/null
"$BUILD/bench/cms/cms_bench" -reads "${READS:-2000}"
