#!/usr/bin/env bash
# Builds the libFuzzer target of package draft (three-way merge, delta, content hash) with clang
# (outside the CMake build) and runs it.
# Usage: scripts/fuzz-draft.sh [seconds]   (default 60; the corpus is kept in $BUILD_DIR/fuzz-draft)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
OUT=${BUILD_DIR:-build}/fuzz-draft
mkdir -p "$OUT/corpus"

source scripts/fuzz-setup.sh

# One object per source, compiled side by side (the sanitizers make each of them slow).
FLAGS=(-std=c++20 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -I.)
SOURCES=(internal/draft/draft.cc internal/draft/diff.cc internal/draft/hash.cc internal/draft/merge.cc
  internal/perm/perm.cc internal/perm/filter.cc internal/perm/folders.cc internal/json/json.cc
  internal/json/unicode.cc internal/auth/text.cc internal/apierr/apierr.cc internal/base/errors.cc)
mkdir -p "$OUT/obj"
pids=()
for src in "${SOURCES[@]}"; do
  clang++ "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$OUT/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cc).o" &
  pids+=($!)
done
clang++ "${FLAGS[@]}" -fsanitize=fuzzer -c internal/draft/fuzz_merge.cc -o "$OUT/obj/fuzz_merge.o" &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done
clang++ -fsanitize=fuzzer,address,undefined "$OUT"/obj/*.o -lboost_json -lcrypto -o "$OUT/fuzz_draft"

# Seeds long enough for a base, live state and draft that all differ: the merge's interesting
# paths (conflicts, block merges) need a few hundred bytes of choices.
if [ -z "$(ls -A "$OUT/corpus")" ]; then
  for i in 1 2 3 4 5 6 7 8; do head -c 600 /dev/urandom >"$OUT/corpus/seed-$i"; done
fi

"$OUT/fuzz_draft" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -max_len=2048 \
  -print_final_stats=1 "$OUT/corpus"
