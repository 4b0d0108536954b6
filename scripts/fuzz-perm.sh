#!/usr/bin/env bash
# Builds the draft merge's libFuzzer target with clang (outside the CMake build) and runs it.
# Usage: scripts/fuzz-perm.sh [seconds]   (default 60; the corpus is kept in $BUILD_DIR/fuzz-perm)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
OUT=${BUILD_DIR:-build}/fuzz-perm
mkdir -p "$OUT/corpus"

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# clang and its libFuzzer runtime (Debian: clang and libclang-rt-<major>-dev).
if ! command -v clang++ >/dev/null; then
  sudo_if_needed apt-get update -qq
  sudo_if_needed apt-get install -y -qq clang
fi
probe="$OUT/probe.cc"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe"
if ! clang++ -fsanitize=fuzzer "$probe" -o "$OUT/probe" 2>/dev/null; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  sudo_if_needed apt-get update -qq
  sudo_if_needed apt-get install -y -qq "libclang-rt-${major}-dev"
fi

# One object per source, compiled side by side (the sanitizers make each of them slow).
FLAGS=(-std=c++20 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -I.)
SOURCES=(internal/perm/perm.cc internal/perm/filter.cc internal/perm/folders.cc
  internal/json/json.cc internal/json/unicode.cc internal/auth/text.cc internal/apierr/apierr.cc
  internal/base/errors.cc)
mkdir -p "$OUT/obj"
pids=()
for src in "${SOURCES[@]}"; do
  clang++ "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$OUT/obj/$(basename "$src" .cc).o" &
  pids+=($!)
done
clang++ "${FLAGS[@]}" -fsanitize=fuzzer -c internal/perm/fuzz_merge.cc -o "$OUT/obj/fuzz_merge.o" &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done
clang++ -fsanitize=fuzzer,address,undefined "$OUT"/obj/*.o -lboost_json -o "$OUT/fuzz_merge"

"$OUT/fuzz_merge" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -max_len=2048 \
  -print_final_stats=1 "$OUT/corpus"
