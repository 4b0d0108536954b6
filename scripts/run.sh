#!/usr/bin/env bash
# Sets everything up, builds and starts the server on :8090 with the data folder ./data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DTP_BUILD_TESTS=OFF
BUILD_DIR=${BUILD_DIR:-build}
exec "$BUILD_DIR/cmd/tavrinpublish/tavrinpublish" "$@"
