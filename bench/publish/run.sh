#!/bin/sh
# Builds the publish benchmark (release build, own build folder) and runs it once.
# Usage: bench/publish/run.sh [build-dir] [-items n -runs n]
exec "$(dirname "$0")/../common/run_one.sh" publish /tmp/build-bench-publish "$@"
