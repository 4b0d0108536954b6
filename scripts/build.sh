#!/usr/bin/env bash
# Builds the front end into admin/dist, then configures and builds the program (which compiles
# the front end in) into ./build (BUILD_DIR overrides). Extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/timing.sh
BUILD_DIR=${BUILD_DIR:-build}
timed front-end bash scripts/build-admin.sh
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
timed configure cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
timed compile cmake --build "$BUILD_DIR"
