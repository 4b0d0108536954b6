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
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64 1000}
THREADS=${THREADS:-2}
IO_THREADS=${IO_THREADS:-0}
NCPU=$(nproc)
HALF=$(( NCPU > 1 ? NCPU / 2 : 1 ))
SERVER_CPUS=${SERVER_CPUS:-0-$(( HALF - 1 ))}
if (( NCPU > 1 )); then WRK_CPUS=${WRK_CPUS:-$HALF-$(( NCPU - 1 ))}; else WRK_CPUS=${WRK_CPUS:-0}; fi
# The number of CPUs in SERVER_CPUS, for nginx's worker count.
SERVER_NCPU=$(taskset -c "$SERVER_CPUS" nproc)

if ! command -v wrk >/dev/null || [ ! -x /usr/sbin/nginx ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq wrk nginx-light >/dev/null
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
  -DTP_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j"${JOBS:-3}" http_bench >/dev/null

# Every connection holds a descriptor on both sides.
ulimit -n "$(ulimit -Hn)"

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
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

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}
wait_port "$OURS"
wait_port "$NGINX"

run_wrk() {  # port connections
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$2" -d"$DURATION" --latency "http://127.0.0.1:$1/healthz"
}
rate() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$OURS_PID/status"; }
secs=${DURATION%s}

echo "server CPUs $SERVER_CPUS ($SERVER_NCPU), wrk CPUs $WRK_CPUS, wrk -t$THREADS -d$DURATION"
printf '%-6s %12s %10s %12s %10s %7s %8s %8s\n' "conns" "server req/s" "p99" "nginx req/s" "p99" "ratio" "threads" "after"
for c in $CONNECTIONS; do
  run_wrk "$OURS" "$c" >"$TMP/ours-$c.txt" &
  wrk_pid=$!
  sleep "$(( secs / 2 ))"
  during=$(threads)
  wait "$wrk_pid"
  after=$(threads)
  run_wrk "$NGINX" "$c" >"$TMP/nginx-$c.txt"
  if grep -q 'Non-2xx\|Socket errors' "$TMP/ours-$c.txt"; then echo "server errors at $c connections:"; cat "$TMP/ours-$c.txt"; fi
  a=$(rate "$TMP/ours-$c.txt")
  b=$(rate "$TMP/nginx-$c.txt")
  printf '%-6s %12s %10s %12s %10s %7s %8s %8s\n' "$c" "$a" "$(p99 "$TMP/ours-$c.txt")" "$b" \
    "$(p99 "$TMP/nginx-$c.txt")" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')" "$during" "$after"
done
