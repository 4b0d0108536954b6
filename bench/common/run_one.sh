#!/bin/sh
# Builds one benchmark (release build, its own build folder) and runs it once: the program
# bench/NAME/NAME_bench, built in the folder given or in DEFAULT_BUILD, gets the remaining arguments.
# Usage: bench/common/run_one.sh NAME DEFAULT_BUILD [build-dir] [arguments...]
set -eu
name=$1
build=$2
shift 2
src=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -gt 0 ]; then
  build=$1
  shift
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 "${name}_bench" >/dev/null
exec "$build/bench/$name/${name}_bench" "$@"
