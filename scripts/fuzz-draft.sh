#!/usr/bin/env bash
# Builds the libFuzzer target of package draft (three-way merge, delta, content hash)
# (scripts/fuzz-build.sh) and runs it.
# Usage: scripts/fuzz-draft.sh [seconds]   (default 60; the corpus is kept in $BUILD_DIR/fuzz-draft)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
OUT=${BUILD_DIR:-build}/fuzz-draft
mkdir -p "$OUT/corpus"

bash scripts/fuzz-build.sh draft

# Seeds long enough for a base, live state and draft that all differ: the merge's interesting
# paths (conflicts, block merges) need a few hundred bytes of choices.
if [ -z "$(ls -A "$OUT/corpus")" ]; then
  for i in 1 2 3 4 5 6 7 8; do head -c 600 /dev/urandom >"$OUT/corpus/seed-$i"; done
fi

"$OUT/fuzz_draft" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -max_len=2048 \
  -print_final_stats=1 "$OUT/corpus"
