#!/usr/bin/env bash
# Builds the media pass-through benchmark in Release and runs it once. Environment: BUILD (build
# folder, default /tmp/build-bench-media), JOBS (2), MIB (file size in MiB, 100).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-/tmp/build-bench-media}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j"${JOBS:-2}" media_bench >/dev/null
"$BUILD/bench/media/media_bench" -mib "${MIB:-100}"
