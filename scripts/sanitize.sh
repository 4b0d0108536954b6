#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers, each in a build folder of its own:
#   build-asan: every test with AddressSanitizer and UndefinedBehaviorSanitizer;
#   build-tsan: the tests of the http, store, server and markdown packages with ThreadSanitizer.
# Any report fails the run. ASAN_DIR and TSAN_DIR override the folders; SANITIZE_ONLY=asan or
# tsan runs one of the two; SANITIZE_PHASE=build only configures and compiles (CI compiles both
# that way while the other tests run), SANITIZE_PHASE=test compiles what is left and runs the
# tests. Both are built with clang (SANITIZE_CC=gcc builds them with GCC, about half again the
# compile time; a fresh folder, or CMake starts the folder over), each package's test files
# compiled in batches (TP_UNITY_TESTS), its sources too when TP_UNITY_SOURCES=ON (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/timing.sh
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
ASAN_DIR=${ASAN_DIR:-build-asan}
TSAN_DIR=${TSAN_DIR:-build-tsan}
ONLY=${SANITIZE_ONLY:-}
PHASE=${SANITIZE_PHASE:-}
JOBS=${JOBS:-$(nproc)}

# Unoptimised code with line tables only keeps the builds quick and the reports readable: at -O1
# the optimiser and the code generator took three quarters of an instrumented batch's compile
# time; at -O0 both builds take about 60% of the CPU time (AddressSanitizer 737 against 448 CPU-s,
# ThreadSanitizer 403 against 289) and their tests about a quarter more (163 against 207, 163
# against 200), and the sanitizers see every access the source makes. The Debug type keeps the
# assertions; its own flags (-g, full debug information, which would come after -g1 and win) are
# emptied: full debug information of the instrumented code costs about 40% more compile time.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG= -DCMAKE_C_FLAGS_DEBUG=
        -DTP_BUILD_TESTS=ON -DTP_BUILD_BENCH=OFF -DTP_UNITY_TESTS=ON
        -DTP_UNITY_SOURCES="${TP_UNITY_SOURCES:-OFF}")
base="-O0 -g1 -fno-omit-frame-pointer"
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

# run_tests <build dir> <executable>[:<shards>]...: runs the test executables, three processes per
# core at a time, each in its own folder (as CTest does) with a log of its own; an executable with
# shards runs as that many processes (gtest's own sharding); 30 minutes at most each. One process per executable, not per
# test: a sanitizer's start and exit cost about half a CPU-second per process, more than most tests.
# Prints the log of every process that failed or reported; fails if any did.
run_tests() {
  local dir run exe n i
  dir=$(cd "$1" && pwd)
  shift
  for run in "$@"; do
    exe=$dir/${run%%:*}
    n=1
    if [[ $run == *:* ]]; then n=${run#*:}; fi
    for ((i = 0; i < n; i++)); do echo "$exe $i $n"; done
  done | xargs -P "$((JOBS * 3))" -L 1 bash -c '
    log="$0.$1.log"
    cd "$(dirname "$0")" &&
      GTEST_TOTAL_SHARDS=$2 GTEST_SHARD_INDEX=$1 timeout 1800 "$0" --gtest_brief=1 >"$log" 2>&1 ||
      { echo "---- $(basename "$log" .log) ----"; cat "$log"; exit 1; }
    if grep -q "ERROR: AddressSanitizer\|runtime error\|WARNING: ThreadSanitizer\|ERROR: ThreadSanitizer" "$log"; then
      echo "---- $(basename "$log" .log) ----"; cat "$log"; exit 1
    fi'
}

if [[ -z $ONLY || $ONLY == asan ]]; then
  flags="$base -fsanitize=address,undefined -fno-sanitize-recover=undefined ${ubsan_extra:-}"
  timed asan-configure cmake -S . -B "$ASAN_DIR" "${common[@]}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  timed asan-compile cmake --build "$ASAN_DIR" -j "$JOBS"
fi
if [[ (-z $ONLY || $ONLY == asan) && $PHASE != build ]]; then
  # Every test executable of the build (the store's and the server's in shards).
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  mapfile -t tests < <(cd "$ASAN_DIR" && find . -name '*_test' -type f -executable | sort)
  runs=()
  for t in "${tests[@]}"; do
    case $t in
      */server_test) runs+=("$t:$((JOBS * 3))") ;;
      */store_test) runs+=("$t:$JOBS") ;;
      *) runs+=("$t") ;;
    esac
  done
  timed asan-tests run_tests "$ASAN_DIR" "${runs[@]}" || { echo "sanitize: an AddressSanitizer test run failed" >&2; exit 1; }
fi

if [[ -z $ONLY || $ONLY == tsan ]]; then
  flags="$base -fsanitize=thread"
  timed tsan-configure cmake -S . -B "$TSAN_DIR" "${common[@]}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
  timed tsan-compile cmake --build "$TSAN_DIR" -j "$JOBS" --target http_test store_test server_test markdown_test
fi
if [[ (-z $ONLY || $ONLY == tsan) && $PHASE != build ]]; then
  # The four packages' tests side by side, the store's and the server's in shards.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  timed tsan-tests run_tests "$TSAN_DIR" internal/http/http_test internal/markdown/markdown_test "internal/store/store_test:$JOBS" \
    "internal/server/server_test:$((JOBS * 3))" ||
    { echo "sanitize: a ThreadSanitizer test run failed" >&2; exit 1; }
fi
