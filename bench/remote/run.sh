#!/usr/bin/env bash
# Load test of remote forwarding: two installations of the built program on loopback ports, the
# first linked to the second and selected by an administrator's browser session. wrk loads
# "GET /api/v1/users" through the first (forwarded with the stored API token) and, in the same
# run, the same GET sent to the second directly with that token. Prints both rates, their ratio,
# the median and 99th percentile latencies and the latency the forwarding adds (median and p99).
#
# Environment: BUILD (build folder, default /tmp/build-bench-remote), JOBS (2), DURATION (10s),
# CONNECTIONS ("16 64": one run per number), THREADS (2), SERVER_CPUS / WRK_CPUS (CPU sets, by
# default the first and the second half of the cores; both installations share SERVER_CPUS).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-/tmp/build-bench-remote}
CONNECTIONS=${CONNECTIONS:-16 64}
. "$ROOT/bench/common/wrk.sh"
need_tools 'command -v wrk >/dev/null'

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j"${JOBS:-2}" tavrinpublish remote_seed >/dev/null
start_tmp
FIRST=$(free_port)
SECOND=$(free_port)

"$BUILD/bench/remote/remote_seed" "$TMP/first" steering >"$TMP/first.seed"
"$BUILD/bench/remote/remote_seed" "$TMP/second" steered >"$TMP/second.seed"
SESSION=$(awk '$1 == "session" {print $2}' "$TMP/first.seed")
TOKEN=$(awk '$1 == "token" {print $2}' "$TMP/second.seed")

start() {  # data port key
  TP_ENCRYPTION_KEY=$3 taskset -c "$SERVER_CPUS" "$BUILD/cmd/tavrinpublish/tavrinpublish" \
    -addr "127.0.0.1:$2" -data "$1" -trusted-proxies 127.0.0.1 2>"$1.log" &
  PIDS+=($!)
}
start "$TMP/first" "$FIRST" "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
start "$TMP/second" "$SECOND" "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
wait_port "$FIRST"
wait_port "$SECOND"

COOKIE="tp_session=$SESSION"
ID=$(curl -sf -X POST -H "X-TP-CSRF: 1" -H "Cookie: $COOKIE" -H "Content-Type: application/json" \
  -d "{\"name\":\"second\",\"url\":\"http://127.0.0.1:$SECOND\",\"token\":\"$TOKEN\"}" \
  "http://127.0.0.1:$FIRST/api/v1/connections" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
curl -sf -o /dev/null -X POST -H "X-TP-CSRF: 1" -H "Cookie: $COOKIE" -H "Content-Type: application/json" \
  -d "{\"id\":$ID}" "http://127.0.0.1:$FIRST/api/v1/connections/select"
COOKIE="$COOKIE; tp_remote=$ID"
# The forwarded answer must be the second's (its administrator "steered" is listed).
curl -sf -H "Cookie: $COOKIE" "http://127.0.0.1:$FIRST/api/v1/users" | grep -q '"steered"' ||
  { echo "the first installation does not forward" >&2; exit 1; }

echo "server CPUs $SERVER_CPUS, wrk CPUs $WRK_CPUS, wrk -t$THREADS -d$DURATION, GET /api/v1/users"
printf '%-6s %14s %10s %10s %14s %10s %10s %7s %12s %12s\n' conns "forwarded r/s" p50 p99 "direct r/s" p50 p99 ratio "added p50" "added p99"
for c in $CONNECTIONS; do
  run_wrk "$c" "http://127.0.0.1:$FIRST/api/v1/users" "Cookie: $COOKIE" >"$TMP/fwd-$c.txt"
  run_wrk "$c" "http://127.0.0.1:$SECOND/api/v1/users" "Authorization: Bearer $TOKEN" >"$TMP/direct-$c.txt"
  for f in "$TMP/fwd-$c.txt" "$TMP/direct-$c.txt"; do
    if grep -q 'Non-2xx\|Socket errors' "$f"; then echo "errors in $(basename "$f"):"; cat "$f"; fi
  done
  a=$(rate "$TMP/fwd-$c.txt"); b=$(rate "$TMP/direct-$c.txt")
  a50=$(us "$(pct "$TMP/fwd-$c.txt" 50%)"); b50=$(us "$(pct "$TMP/direct-$c.txt" 50%)")
  a99=$(us "$(pct "$TMP/fwd-$c.txt" 99%)"); b99=$(us "$(pct "$TMP/direct-$c.txt" 99%)")
  printf '%-6s %14s %8sus %8sus %14s %8sus %8sus %7s %10sus %10sus\n' "$c" "$a" "$a50" "$a99" "$b" "$b50" "$b99" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="$a50" -v b="$b50" 'BEGIN { printf "%.0f", a - b }')" \
    "$(awk -v a="$a99" -v b="$b99" 'BEGIN { printf "%.0f", a - b }')"
done
