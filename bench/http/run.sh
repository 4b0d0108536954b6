#!/usr/bin/env bash
# Load test of the HTTP layer: wrk against "GET /healthz" of a tiny server built on the project's
# Server and Mux, and in the same run against nginx answering a fixed 200 JSON on another loopback
# port. Both servers get the same CPU set; wrk runs on the others. For each number of connections
# prints both rates, the ratio, the 99th percentile latencies and the server's threads (in the middle
# of the run and once the run is over).
#
# Environment: SERVER_CPUS (default: first half of the cores), WRK_CPUS (the other half),
# DURATION (10s), CONNECTIONS ("64 1000": one run per number), THREADS (2), IO_THREADS (0: the
# server's own choice), BUILD (build folder, default /tmp/build-bench-http).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-/tmp/build-bench-http}
CONNECTIONS=${CONNECTIONS:-64 1000}
IO_THREADS=${IO_THREADS:-0}
. "$ROOT/bench/common/wrk.sh"
# The number of CPUs in SERVER_CPUS, for nginx's worker count.
SERVER_NCPU=$(taskset -c "$SERVER_CPUS" nproc)

need_tools 'command -v wrk >/dev/null && [ -x /usr/sbin/nginx ]' nginx-light

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j"${JOBS:-3}" http_bench >/dev/null

start_tmp
OURS=$(free_port)
NGINX=$(free_port)

cat >"$TMP/nginx.conf" <<CONF
worker_processes $SERVER_NCPU;
daemon off;
pid $TMP/nginx.pid;
error_log $TMP/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  server {
    listen 127.0.0.1:$NGINX;
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '{"status":"ok"}\n';
    }
  }
}
CONF

taskset -c "$SERVER_CPUS" "$BUILD/bench/http/http_bench" -addr "127.0.0.1:$OURS" -io "$IO_THREADS" &
OURS_PID=$!
PIDS+=($OURS_PID)
taskset -c "$SERVER_CPUS" /usr/sbin/nginx -c "$TMP/nginx.conf" -p "$TMP" &
PIDS+=($!)

wait_port "$OURS"
wait_port "$NGINX"

threads() { awk '/^Threads:/ {print $2}' "/proc/$OURS_PID/status"; }
secs=${DURATION%s}

echo "server CPUs $SERVER_CPUS ($SERVER_NCPU), wrk CPUs $WRK_CPUS, wrk -t$THREADS -d$DURATION"
printf '%-6s %12s %10s %12s %10s %7s %8s %8s\n' "conns" "server req/s" "p99" "nginx req/s" "p99" "ratio" "threads" "after"
for c in $CONNECTIONS; do
  run_wrk "$c" "http://127.0.0.1:$OURS/healthz" >"$TMP/ours-$c.txt" &
  wrk_pid=$!
  sleep "$(( secs / 2 ))"
  during=$(threads)
  wait "$wrk_pid"
  after=$(threads)
  run_wrk "$c" "http://127.0.0.1:$NGINX/healthz" >"$TMP/nginx-$c.txt"
  if grep -q 'Non-2xx\|Socket errors' "$TMP/ours-$c.txt"; then echo "server errors at $c connections:"; cat "$TMP/ours-$c.txt"; fi
  a=$(rate "$TMP/ours-$c.txt")
  b=$(rate "$TMP/nginx-$c.txt")
  printf '%-6s %12s %10s %12s %10s %7s %8s %8s\n' "$c" "$a" "$(pct "$TMP/ours-$c.txt" 99%)" "$b" \
    "$(pct "$TMP/nginx-$c.txt" 99%)" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')" "$during" "$after"
done
