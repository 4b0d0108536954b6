#!/usr/bin/env bash
# Builds the draft merge's libFuzzer target (scripts/fuzz-build.sh) and runs it.
# Usage: scripts/fuzz-perm.sh [seconds]   (default 60; the corpus is kept in $BUILD_DIR/fuzz-perm)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
OUT=${BUILD_DIR:-build}/fuzz-perm
mkdir -p "$OUT/corpus"

bash scripts/fuzz-build.sh perm

"$OUT/fuzz_merge" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -max_len=2048 \
  -print_final_stats=1 "$OUT/corpus"
