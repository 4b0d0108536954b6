#!/usr/bin/env bash
# Cold load of "/" to an interactive sign-in form (Chromium, 360 px, CPU slowed 4×) next to a page
# that only loads and parses a script of the same size, same run (frontend_load_bench.mjs). Starts
# the built program on a free port with a fresh data folder and its first administrator; builds the
# front end and the program, and installs Chromium and the npm packages of tests/browser, when
# missing. RUNS sets the loads of each (default 9). OLD_BIN names a second program (an earlier
# build) whose front end is loaded in the same run, alternating with this one's.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
cd "$ROOT"
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
BIN="$BUILD_DIR/cmd/tavrinpublish/tavrinpublish"
. bench/common/browser_prereqs.sh
if [ ! -x "$BIN" ]; then
  bash scripts/build-admin.sh >/dev/null
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  cmake --build "$BUILD_DIR" --target tavrinpublish
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
# A port below the ephemeral range that nothing holds (a port handed out by the kernel could go to
# another connection before the program binds it).
free_port() {
  python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
low = low if low > 11000 else 32768
while True:
    p = random.randrange(10000, low)
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", p)); s.close(); print(p); break
    except OSError:
        s.close()
'
}
# Starts program $1 with a fresh data folder and its first administrator; prints its base address.
start() {
  local bin=$1 name=$2 port
  port=$(free_port)
  env -u TP_SETUP_TOKEN -u TP_ENCRYPTION_KEY -u TP_SECURE_COOKIES -u TP_TRUSTED_PROXIES \
    "$bin" -addr "127.0.0.1:$port" -data "$WORK/$name" >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 300); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz" 2>/dev/null && break
    kill -0 "${PIDS[-1]}" 2>/dev/null || { cat "$WORK/$name.log" >&2; exit 1; }
    sleep 0.2
  done
  curl -fsS -o /dev/null -H 'X-TP-CSRF: 1' -H 'Content-Type: application/json' \
    -d '{"username":"admin","password":"bench password 123","require_2fa":false}' \
    "http://127.0.0.1:$port/api/v1/auth/setup"
  echo "http://localhost:$port"
}
start "$BIN" new >"$WORK/new.url"
if [ -n "${OLD_BIN:-}" ]; then start "$OLD_BIN" old >"$WORK/old.url"; fi
node bench/frontend-load/frontend_load_bench.mjs "$(cat "$WORK/new.url")" ${OLD_BIN:+"$(cat "$WORK/old.url")"}
