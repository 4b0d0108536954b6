#!/bin/sh
# Builds the package benchmark (release build, own build folder) and runs it once.
# Usage: bench/packages/run.sh [build-dir] [-packages n -items n]
exec "$(dirname "$0")/../common/run_one.sh" packages /tmp/build-bench-packages "$@"
