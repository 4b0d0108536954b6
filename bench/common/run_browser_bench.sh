#!/usr/bin/env bash
# Runs one browser benchmark script (its path relative to the repository's root) against the
# built program and fake CMS program of BUILD_DIR (default build), after the prerequisites.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$ROOT"
BUILD_DIR=${BUILD_DIR:-build}
. bench/common/browser_prereqs.sh
TP_BIN="$BUILD_DIR/cmd/tavrinpublish/tavrinpublish" TP_FAKECMS="$BUILD_DIR/internal/cms/fakecms" exec node "$1"
