#!/usr/bin/env bash
# Browser tests: npm @playwright/test (tests/browser/playwright.config.mjs) drives Debian's headless
# Chromium against the built program and the fake CMS program. Each worker starts both on free
# localhost ports with a fresh data folder and seeds them through the API
# (tests/browser/lib/fixtures.mjs, described in tests/browser/README.md); the test files
# tests/browser/**/*.test.mjs run in parallel workers (TP_BROWSER_WORKERS, default 2 on two
# cores, else 3) in two projects, desktop (1280 px) and phone (360 px). Every test also fails on a
# console error or a content-security-policy violation in its pages; axe-core checks the screens.
# Screenshots go to $BUILD_DIR/screenshots; a failure keeps its trace, screenshot and the program's
# log under $BUILD_DIR/browser-results (open a trace with `npx playwright show-trace`).
# Installs Chromium, Node.js (Debian's 18 is enough) and the npm packages when they are missing.
# Builds the front end, the program and the fake CMS when missing from $BUILD_DIR (default ./build).
# Extra arguments go to `playwright test` (a file, `-g TITLE`, `--project desktop`). Prints each
# test and a closing line "N passed, N failed"; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/timing.sh
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
export BUILD_DIR
BIN="$BUILD_DIR/cmd/tavrinpublish/tavrinpublish"
FAKECMS="$BUILD_DIR/internal/cms/fakecms"

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
apt_install() {
  sudo_if_needed apt-get update -qq
  DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq --no-install-recommends "$@"
}

if [ ! -x /usr/bin/chromium ]; then apt_install chromium; fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then apt_install nodejs npm; fi
# The npm packages from their lock file, again when the lock file changed since the last install.
# Playwright's own browser download is never used: the tests run Debian's Chromium.
if [ ! -f tests/browser/node_modules/.package-lock.json ] ||
  [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  timed browser-npm-ci bash -c 'cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error'
fi

# The visual-editor test loads the built script itself (admin/visual/dist, built with the front end).
if [ ! -f admin/visual/dist/preview-editor.js ]; then bash scripts/build-admin.sh; fi
if [ ! -x "$BIN" ]; then
  bash scripts/build-admin.sh
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  cmake --build "$BUILD_DIR" --target tavrinpublish
fi
if [ ! -x "$FAKECMS" ]; then cmake --build "$BUILD_DIR" --target fakecms; fi

mkdir -p "$BUILD_DIR/screenshots"
status=0
timed playwright bash -c 'cd tests/browser && npx --no-install playwright test "$@"' playwright "$@" || status=$?
# The closing line from the run's JSON report.
node -e '
  const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const s = r.stats || {};
  console.log(`screenshots: ${process.argv[2]}`);
  console.log(`${(s.expected || 0) + (s.flaky || 0)} passed, ${(s.unexpected || 0)} failed` + (s.skipped ? `, ${s.skipped} skipped` : ""));
' "$BUILD_DIR/browser-results.json" "$BUILD_DIR/screenshots" || status=1
exit "$status"
