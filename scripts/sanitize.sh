#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, each in a build folder of its own:
#   build-asan: every test with AddressSanitizer and UndefinedBehaviorSanitizer;
#   build-tsan: the tests of the http, store and server packages with ThreadSanitizer.
# Any report fails the run. ASAN_DIR and TSAN_DIR override the folders; SANITIZE_ONLY=asan or
# tsan runs one of the two. Both are built with clang (SANITIZE_CC=gcc builds them with GCC, about
# half again the compile time; a fresh folder, or CMake starts the folder over), each package's
# test files compiled in batches (TP_UNITY_TESTS).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
ASAN_DIR=${ASAN_DIR:-build-asan}
TSAN_DIR=${TSAN_DIR:-build-tsan}
ONLY=${SANITIZE_ONLY:-}
JOBS=${JOBS:-$(nproc)}

# -O1 and line tables only keep the builds quick and the reports readable. The Debug type keeps
# the assertions; its own flags (-g, full debug information, which would come after -g1 and win)
# are emptied: full debug information of the instrumented code costs about 40% more compile time.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG= -DCMAKE_C_FLAGS_DEBUG=
        -DTP_BUILD_TESTS=ON -DTP_BUILD_BENCH=OFF -DTP_UNITY_TESTS=ON)
base="-O1 -g1 -fno-omit-frame-pointer"
if [[ ${SANITIZE_CC:-clang} == gcc ]]; then
  # GCC's may-be-uninitialized analysis sees false cases in the instrumented standard library.
  common+=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
  base="$base -Wno-maybe-uninitialized"
else
  common+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  # clang's function-type check (not in GCC's set) fails to assemble the HTTP transport with
  # clang 14 ("Cannot represent a difference across sections").
  ubsan_extra="-fno-sanitize=function"
fi

if [[ -z $ONLY || $ONLY == asan ]]; then
  flags="$base -fsanitize=address,undefined -fno-sanitize-recover=undefined ${ubsan_extra:-}"
  cmake -S . -B "$ASAN_DIR" "${common[@]}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$ASAN_DIR" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$((JOBS * 3))"  # tests mostly wait
fi

if [[ -z $ONLY || $ONLY == tsan ]]; then
  flags="$base -fsanitize=thread"
  cmake -S . -B "$TSAN_DIR" "${common[@]}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
  cmake --build "$TSAN_DIR" -j "$JOBS" --target http_test store_test server_test
  # The three packages' tests run side by side, the store's and the server's split into shards
  # (gtest's own sharding, one process each): most server tests wait on sockets and timers, so
  # three of its processes per core finish sooner. Each process writes a log of its own.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  pids=() logs=()
  start() {  # start <package> <shard index> <shards>
    local log="$TSAN_DIR/$1_test.$2.log"
    (GTEST_TOTAL_SHARDS=$3 GTEST_SHARD_INDEX=$2 \
      "$TSAN_DIR/internal/$1/$1_test" --gtest_brief=1 >"$log" 2>&1) &
    pids+=($!)
    logs+=("$log")
  }
  start http 0 1
  for ((i = 0; i < JOBS; i++)); do start store "$i" "$JOBS"; done
  for ((i = 0; i < JOBS * 3; i++)); do start server "$i" $((JOBS * 3)); done
  failed=0
  for pid in "${pids[@]}"; do
    if ! wait "$pid"; then failed=1; fi
  done
  for log in "${logs[@]}"; do
    if grep -q "FAILED\|ThreadSanitizer" "$log"; then
      echo "---- $(basename "$log" .log) (ThreadSanitizer build) ----"
      cat "$log"
    fi
  done
  [[ $failed == 0 ]] || { echo "sanitize: a ThreadSanitizer test run failed" >&2; exit 1; }
fi
