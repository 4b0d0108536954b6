#!/usr/bin/env bash
# Browser tests: starts the server on a free localhost port with a fresh data folder and drives it
# with headless Chromium (Debian's `chromium`, through npm `playwright-core`).
# Installs Chromium, Node.js and the npm package when they are missing. Builds the server when
# $BUILD_DIR/cmd/tavrinpublish/tavrinpublish (BUILD_DIR defaults to ./build) does not exist.
# Prints the test's lines and its closing line "N passed, N failed"; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
BIN="$BUILD_DIR/cmd/tavrinpublish/tavrinpublish"

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
apt_install() {
  sudo_if_needed apt-get update -qq
  DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq --no-install-recommends "$@"
}

if [ ! -x /usr/bin/chromium ]; then apt_install chromium; fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then apt_install nodejs npm; fi
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

if [ ! -x "$BIN" ]; then
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  cmake --build "$BUILD_DIR" --target tavrinpublish
fi

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
DATA=$(mktemp -d)
LOG="$DATA/server.log"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$DATA"
}
trap cleanup EXIT

# A fresh server: no setup token, so the test makes the first administrator itself.
env -u TP_SETUP_TOKEN -u TP_ENCRYPTION_KEY -u TP_SECURE_COOKIES -u TP_TRUSTED_PROXIES \
  "$BIN" -addr "127.0.0.1:$PORT" -data "$DATA/data" >"$LOG" 2>&1 &
SERVER_PID=$!

ready=""
for _ in $(seq 1 150); do
  if curl -fsS -o /dev/null "http://127.0.0.1:$PORT/healthz" 2>/dev/null; then
    ready=1
    break
  fi
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then break; fi
  sleep 0.2
done
if [ -z "$ready" ]; then
  echo "the server did not start:"
  cat "$LOG"
  echo "0 passed, 1 failed"
  exit 1
fi

status=0
TP_URL="http://localhost:$PORT" timeout 300 node tests/browser/passkey.mjs || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- server log ---"
  cat "$LOG"
fi
exit "$status"
