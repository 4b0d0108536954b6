#!/usr/bin/env bash
# Browser tests: runs every test file tests/browser/*.mjs against its own server, started on a free
# localhost port with a fresh data folder, and drives it with headless Chromium (Debian's
# `chromium`, through npm `playwright-core`). Screenshots go to $BUILD_DIR/screenshots.
# Installs Chromium, Node.js (Debian's 18 is enough) and the npm package when they are missing.
# Builds the front end and the server when $BUILD_DIR/cmd/tavrinpublish/tavrinpublish (BUILD_DIR
# defaults to ./build) does not exist. Prints each test's lines and a closing line "N passed, N
# failed" over all files; exits non-zero on any failure. Each test also fails on a console error or
# a content-security-policy violation in its page (tests/browser/lib/harness.mjs). visual.mjs drives
# the visual-editor script in a sandboxed preview frame, its screenshots named visual-*.png. Tests
# that need a CMS start the fake CMS program themselves (TP_FAKECMS, built when missing); tests that
# need a second installation or the fake OpenID provider start them themselves (TP_BIN).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
BIN="$BUILD_DIR/cmd/tavrinpublish/tavrinpublish"
FAKECMS="$BUILD_DIR/internal/cms/fakecms"  # the fake CMS program, for tests that need a CMS

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
apt_install() {
  sudo_if_needed apt-get update -qq
  DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq --no-install-recommends "$@"
}

if [ ! -x /usr/bin/chromium ]; then apt_install chromium; fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then apt_install nodejs npm; fi
# The npm package from its lock file, again when the lock file changed since the last install.
if [ ! -f tests/browser/node_modules/.package-lock.json ] ||
  [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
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

SHOTS="$BUILD_DIR/screenshots"
mkdir -p "$SHOTS"
WORK=$(mktemp -d)
SERVER_PID=""
stop_server() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT

total_passed=0
total_failed=0

# One test file against a fresh server: no setup token, so the test makes the first administrator.
run_test() {
  local file=$1 name data log out port ready status
  name=$(basename "$file" .mjs)
  data="$WORK/$name"
  log="$WORK/$name.log"
  out="$WORK/$name.out"
  mkdir -p "$data"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
  env -u TP_SETUP_TOKEN -u TP_ENCRYPTION_KEY -u TP_SECURE_COOKIES -u TP_TRUSTED_PROXIES \
    "$BIN" -addr "127.0.0.1:$port" -data "$data/data" >"$log" 2>&1 &
  SERVER_PID=$!
  ready=""
  for _ in $(seq 1 150); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz" 2>/dev/null; then
      ready=1
      break
    fi
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then break; fi
    sleep 0.2
  done
  echo "# $name"
  if [ -z "$ready" ]; then
    echo "not ok - the server did not start:"
    cat "$log"
    total_failed=$((total_failed + 1))
    stop_server
    return
  fi
  status=0
  TP_URL="http://localhost:$port" TP_SHOTS="$SHOTS" TP_FAKECMS="$FAKECMS" TP_BIN="$BIN" timeout 300 node "$file" >"$out" 2>&1 || status=$?
  grep -v -E '^[0-9]+ passed, [0-9]+ failed$' "$out" || true
  local line p f
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out" | tail -1 || true)
  p=$(echo "$line" | sed -n 's/^\([0-9]*\) passed.*/\1/p')
  f=$(echo "$line" | sed -n 's/.* \([0-9]*\) failed$/\1/p')
  total_passed=$((total_passed + ${p:-0}))
  total_failed=$((total_failed + ${f:-0}))
  if [ "$status" -ne 0 ]; then
    if [ "${f:-0}" -eq 0 ]; then total_failed=$((total_failed + 1)); fi
    echo "--- server log ($name) ---"
    cat "$log"
  fi
  stop_server
}

for file in tests/browser/*.mjs; do
  run_test "$file"
done
echo "screenshots: $SHOTS"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ] && [ "$total_passed" -gt 0 ]
