#!/usr/bin/env bash
# Builds the draft merge's libFuzzer target with clang (outside the CMake build) and runs it.
# Usage: scripts/fuzz-perm.sh [seconds]   (default 60; the corpus is kept in $BUILD_DIR/fuzz-perm)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
OUT=${BUILD_DIR:-build}/fuzz-perm
mkdir -p "$OUT/corpus"

source scripts/fuzz-setup.sh

fuzz_build fuzz_merge internal/perm/fuzz_merge.cc internal/perm/perm.cc internal/perm/filter.cc \
  internal/perm/folders.cc internal/json/json.cc internal/json/unicode.cc internal/auth/text.cc \
  internal/apierr/apierr.cc internal/base/errors.cc

"$OUT/fuzz_merge" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -max_len=2048 \
  -print_final_stats=1 "$OUT/corpus"
