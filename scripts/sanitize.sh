#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, each in a build folder of its own:
#   build-asan: every test with AddressSanitizer and UndefinedBehaviorSanitizer;
#   build-tsan: the tests of the http, store and server packages with ThreadSanitizer.
# Any report fails the run. ASAN_DIR and TSAN_DIR override the folders; SANITIZE_ONLY=asan or
# tsan runs one of the two; SANITIZE_CC=clang builds both with clang instead of GCC (in samples
# about a third less compile time; a fresh folder, or CMake starts the folder over).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
ASAN_DIR=${ASAN_DIR:-build-asan}
TSAN_DIR=${TSAN_DIR:-build-tsan}
ONLY=${SANITIZE_ONLY:-}
JOBS=${JOBS:-$(nproc)}

# -O1 and line tables only keep the builds quick and the reports readable; -pthread everywhere
# lets every target use the precompiled header. The compiler's may-be-uninitialized analysis sees
# false cases in the instrumented standard library. The Debug type keeps the assertions; its own
# flags (-g, full debug information, which would come after -g1 and win) are emptied: full debug
# information of the instrumented code costs about 40% more compile time.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG= -DCMAKE_C_FLAGS_DEBUG=
        -DTP_BUILD_TESTS=ON -DTP_BUILD_BENCH=OFF)
base="-O1 -g1 -pthread -fno-omit-frame-pointer -Wno-maybe-uninitialized"
if [[ ${SANITIZE_CC:-gcc} == clang ]]; then
  common+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  base="-O1 -g1 -pthread -fno-omit-frame-pointer"
fi

if [[ -z $ONLY || $ONLY == asan ]]; then
  flags="$base -fsanitize=address,undefined -fno-sanitize-recover=undefined"
  cmake -S . -B "$ASAN_DIR" "${common[@]}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$ASAN_DIR" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$JOBS"
fi

if [[ -z $ONLY || $ONLY == tsan ]]; then
  flags="$base -fsanitize=thread"
  cmake -S . -B "$TSAN_DIR" "${common[@]}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
  cmake --build "$TSAN_DIR" -j "$JOBS" --target http_test store_test server_test
  # The three binaries run side by side; each is one package's tests.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  pids=()
  for t in internal/http/http_test internal/store/store_test internal/server/server_test; do
    ("$TSAN_DIR/$t" --gtest_brief=1 >"$TSAN_DIR/$(basename "$t").log" 2>&1) &
    pids+=($!)
  done
  failed=0
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then failed=1; fi
  done
  for t in http_test store_test server_test; do
    if grep -q "FAILED\|ThreadSanitizer" "$TSAN_DIR/$t.log"; then
      echo "---- $t (ThreadSanitizer build) ----"
      cat "$TSAN_DIR/$t.log"
    fi
  done
  [[ $failed == 0 ]] || { echo "sanitize: a ThreadSanitizer test run failed" >&2; exit 1; }
fi
