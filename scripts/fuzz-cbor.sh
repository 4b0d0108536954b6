#!/usr/bin/env bash
# Builds the CBOR reader's libFuzzer target (scripts/fuzz-build.sh) and runs it.
# Usage: scripts/fuzz-cbor.sh [seconds]   (default 60; the corpus is kept in $BUILD_DIR/fuzz-cbor)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
OUT=${BUILD_DIR:-build}/fuzz-cbor
mkdir -p "$OUT/corpus"

bash scripts/fuzz-build.sh cbor

# A few seeds: a COSE key, an attestation object head, nested arrays, a tag.
seed() { printf "$2" >"$OUT/corpus/seed-$1"; }
seed cose '\xa5\x01\x02\x03\x26\x20\x01\x21\x58\x20AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\x22\x58\x20BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB'
seed att '\xa3\x63fmt\x64none\x67attStmt\xa0\x68authData\x45\x01\x02\x03\x04\x05'
seed nested '\x81\x81\x81\x81\x81\x81\x81\x80'
seed tag '\xc1\x1a\x00\x00\x00\x01'

"$OUT/fuzz_cbor" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -max_len=4096 \
  -print_final_stats=1 "$OUT/corpus"
