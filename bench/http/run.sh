#!/usr/bin/env bash
# Load test of the HTTP layer: wrk against "GET /healthz" of a tiny server built on the project's
# Server and Mux, and in the same run against nginx answering a fixed 200 JSON on another loopback
# port. Both servers get the same CPU set; wrk runs on the others. Prints both rates, the ratio and
# the 99th percentile latency.
#
# Environment: SERVER_CPUS (default: first half of the cores), WRK_CPUS (the other half),
# DURATION (10s), CONNECTIONS (64), THREADS (2), IO_THREADS (0: the server's own choice),
# BUILD (build folder, default /tmp/build-bench-http).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-/tmp/build-bench-http}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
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
PIDS+=($!)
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

run_wrk() {
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "http://127.0.0.1:$1/healthz"
}
rate() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }

echo "server CPUs $SERVER_CPUS ($SERVER_NCPU), wrk CPUs $WRK_CPUS, wrk -t$THREADS -c$CONNECTIONS -d$DURATION"
run_wrk "$OURS" >"$TMP/ours.txt"
run_wrk "$NGINX" >"$TMP/nginx.txt"
if grep -q 'Non-2xx' "$TMP/ours.txt"; then echo "server answered errors:"; cat "$TMP/ours.txt"; fi

printf '%-8s %12s %10s\n' "" "req/s" "p99"
printf '%-8s %12s %10s\n' "server" "$(rate "$TMP/ours.txt")" "$(p99 "$TMP/ours.txt")"
printf '%-8s %12s %10s\n' "nginx" "$(rate "$TMP/nginx.txt")" "$(p99 "$TMP/nginx.txt")"
awk -v a="$(rate "$TMP/ours.txt")" -v b="$(rate "$TMP/nginx.txt")" \
  'BEGIN { printf "ratio    %12.2f\n", a / b }'
