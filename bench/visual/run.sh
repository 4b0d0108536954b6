#!/usr/bin/env bash
# Times one redraw of the visual-editor overlay on a page of 1,000 blocks against bare reads of
# bounding boxes in the same page and run (headless Debian Chromium through npm playwright-core).
# Builds the script and installs the npm package when missing. RUNS sets the frames per figure.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$ROOT"
if [ ! -x /usr/bin/chromium ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends chromium >/dev/null
fi
if [ ! -f admin/visual/dist/preview-editor.js ]; then bash scripts/build-admin.sh >/dev/null; fi
if [ ! -f tests/browser/node_modules/.package-lock.json ] ||
  [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
exec node bench/visual/visual_bench.mjs
