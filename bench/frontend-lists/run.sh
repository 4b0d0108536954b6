#!/usr/bin/env bash
# Long lists in the browser: the workspace page with 10,000 packages and the object picker with
# 10,000 items of the fake CMS, next to a static page with the same rows as plain list items, in the
# same run (headless Debian Chromium through npm playwright-core). Starts the built program and the
# fake CMS program on free ports with a fresh data folder; builds them when missing. RUNS sets the
# runs per figure (default 5).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$ROOT"
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -x /usr/bin/chromium ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends chromium >/dev/null
fi
if [ ! -f tests/browser/node_modules/.package-lock.json ] ||
  [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ ! -x "$BUILD_DIR/cmd/tavrinpublish/tavrinpublish" ] || [ ! -x "$BUILD_DIR/internal/cms/fakecms" ]; then
  bash scripts/build-admin.sh >/dev/null
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  cmake --build "$BUILD_DIR" --target tavrinpublish fakecms
fi
TP_BIN="$BUILD_DIR/cmd/tavrinpublish/tavrinpublish" TP_FAKECMS="$BUILD_DIR/internal/cms/fakecms" \
  exec node bench/frontend-lists/frontend_lists_bench.mjs
