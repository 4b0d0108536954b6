#!/usr/bin/env bash
# Load test of HTTP serving: wrk against the built program and, in the same run, against nginx on
# another loopback port. Both servers get the same CPU set; wrk runs on the others. Each round and
# number of connections loads, each on our side and then on nginx's:
#   healthz   the program's "GET /healthz" (with its database check)  vs nginx's `return 200`
#   bare      "GET /healthz" of a tiny server on the project's Server and Mux, no database
#             (the transport alone)                                    vs nginx's `return 200`
#   script    the largest hashed file of the front end, compiled in    vs nginx serving the same file
#   script-gz the same with "Accept-Encoding: gzip"                    vs nginx with gzip_static on
# and prints both rates, the ratio, the 99th percentile latencies, the CPU time our server spent per
# request (user and system time over the requests wrk counted: on a busy machine a steadier figure
# than the rate) and its threads (in the middle of its run and once it is over). At the end: the program's resident memory when freshly
# started, right after the load and AFTER_WAIT seconds later, and its threads then.
#
# Environment: SERVER_CPUS (default: first half of the cores), WRK_CPUS (the other half),
# DURATION (10s), CONNECTIONS ("64 1000"), ROUNDS (1), TARGETS ("healthz bare script script-gz"),
# THREADS (wrk's threads; one per CPU of WRK_CPUS), AFTER_WAIT (60), BUILD (build folder, default
# /tmp/build-bench-http: a release build; an existing folder keeps its build type), JOBS (3),
# NO_BUILD (1: use the built programs as they are), REFERENCE (the path of another build of the program,
# e.g. of an older commit: its "GET /healthz" is loaded in the same rounds, next to ours and
# nginx's, on the same CPUs; the order of ours and the reference's swaps every round, so a drift
# of the machine's load does not favour either).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-/tmp/build-bench-http}
CONNECTIONS=${CONNECTIONS:-64 1000}
ROUNDS=${ROUNDS:-1}
TARGETS=${TARGETS:-healthz bare script script-gz}
AFTER_WAIT=${AFTER_WAIT:-60}
THREADS=${THREADS:-all}
. "$ROOT/bench/common/wrk.sh"
# wrk gets a thread for each of its CPUs. With two threads on four CPUs wrk was the limit itself
# (both its threads at full load): both servers' rates were capped at the same figure, and the
# latencies at 1,000 connections were mostly the turns of wrk's own event loops.
if [ "$THREADS" = all ]; then THREADS=$(taskset -c "$WRK_CPUS" nproc); fi
# The number of CPUs in SERVER_CPUS, for nginx's worker count.
SERVER_NCPU=$(taskset -c "$SERVER_CPUS" nproc)

need_tools 'command -v wrk >/dev/null && [ -x /usr/sbin/nginx ]' nginx-light

# The program compiles the front end in when it is built: build it first if needed.
[ -f "$ROOT/admin/dist/index.html" ] || bash "$ROOT/scripts/build-admin.sh"
# A build folder that exists keeps its build type (and tests); a new one is a release build.
# NO_BUILD=1 takes the programs as they are.
if [ -n "${NO_BUILD:-}" ]; then
  :
elif [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DTP_BUILD_BENCH=ON >/dev/null
else
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
    -DTP_BUILD_TESTS=OFF >/dev/null
fi
[ -n "${NO_BUILD:-}" ] || ninja -C "$BUILD" -j"${JOBS:-3}" tavrinpublish http_bench >/dev/null
BUILD_TYPE=$(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$BUILD/CMakeCache.txt")

# The "script" rounds ask for the largest of the front end's hashed files (a text catalogue since the
# scripts come in chunks): the path of a large compiled-in file sent from the program's own file.
SCRIPT=$(cd "$ROOT/admin/dist" && ls -S assets/* | head -1)

start_tmp
OURS=$(free_port)
BARE=$(free_port)
NGINX=$(free_port)

# nginx serves a copy of the built files, with the compressed script beside it for gzip_static.
mkdir -p "$TMP/www"
cp -r "$ROOT/admin/dist/assets" "$TMP/www/"
gzip -9 -n -k "$TMP/www/$SCRIPT"
chmod -R a+rX "$TMP"  # nginx's workers run as another user
cat >"$TMP/nginx.conf" <<CONF
worker_processes $SERVER_NCPU;
daemon off;
pid $TMP/nginx.pid;
error_log $TMP/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  types { text/javascript js; text/css css; }
  server {
    listen 127.0.0.1:$NGINX;
    root $TMP/www;
    location = /healthz {
      default_type "application/json; charset=utf-8";
      return 200 '{"status":"ok"}\n';
    }
    location /assets/ {
      gzip_static on;
      add_header Cache-Control "public, max-age=31536000, immutable";
    }
  }
}
CONF

mkdir -p "$TMP/data"
TP_ENCRYPTION_KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n') taskset -c "$SERVER_CPUS" \
  "$BUILD/cmd/tavrinpublish/tavrinpublish" -addr "127.0.0.1:$OURS" -data "$TMP/data" 2>"$TMP/program.log" &
OURS_PID=$!
PIDS+=($OURS_PID)
taskset -c "$SERVER_CPUS" "$BUILD/bench/http/http_bench" -addr "127.0.0.1:$BARE" &
BARE_PID=$!
PIDS+=($BARE_PID)
taskset -c "$SERVER_CPUS" /usr/sbin/nginx -c "$TMP/nginx.conf" -p "$TMP" &
PIDS+=($!)

if [ -n "${REFERENCE:-}" ]; then
  REF=$(free_port)
  mkdir -p "$TMP/refdata"
  TP_ENCRYPTION_KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n') taskset -c "$SERVER_CPUS" \
    "$REFERENCE" -addr "127.0.0.1:$REF" -data "$TMP/refdata" 2>"$TMP/reference.log" &
  REF_PID=$!
  PIDS+=($REF_PID)
  wait_port "$REF"
fi
wait_port "$OURS"
wait_port "$BARE"
wait_port "$NGINX"
sleep 1

threads() { awk '/^Threads:/ {print $2}' "/proc/${1:-$OURS_PID}/status"; }
# A process's CPU time so far (user and system) in clock ticks, and the microseconds of it per
# request of a wrk report: cpu_per_req ticks-before ticks-after report.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
CLK_TCK=$(getconf CLK_TCK)
cpu_per_req() {
  awk -v t="$(( $2 - $1 ))" -v hz="$CLK_TCK" '$2 == "requests" && $3 == "in" {n = $1}
    END { if (n > 0) printf "%.1f", t * 1000000 / hz / n; else print "-" }' "$3"
}
rss() { awk '/^VmRSS:/ {printf "%.1f MB", $2 / 1024}' "/proc/$OURS_PID/status"; }
FRESH_RSS=$(rss)
FRESH_THREADS=$(threads)
secs=${DURATION%s}

# The address and headers of a target on our side and on nginx's.
ours_url() {
  case $1 in
    healthz) echo "http://127.0.0.1:$OURS/healthz" ;;
    bare) echo "http://127.0.0.1:$BARE/healthz" ;;
    script*) echo "http://127.0.0.1:$OURS/$SCRIPT" ;;
  esac
}
nginx_url() {
  case $1 in
    healthz | bare) echo "http://127.0.0.1:$NGINX/healthz" ;;
    script*) echo "http://127.0.0.1:$NGINX/$SCRIPT" ;;
  esac
}
headers() { [ "$1" = script-gz ] && echo "Accept-Encoding: gzip" || echo "X-Bench: 1"; }

echo "server CPUs $SERVER_CPUS ($SERVER_NCPU), wrk CPUs $WRK_CPUS, wrk -t$THREADS -d$DURATION, script $SCRIPT," \
  "$BUILD_TYPE build${REFERENCE:+, reference $REFERENCE}"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# With a reference, its rate and p99 stand beside ours for "healthz" (ratio: each against nginx,
# "vs ref": ours against the reference).
ref_cols=()
[ -n "${REFERENCE:-}" ] && ref_cols=("ref req/s" "p99")
printf '%-5s %-9s %-5s %12s %10s %7s' "round" "target" "conns" "ours req/s" "p99" "us/req"
[ -n "${REFERENCE:-}" ] && printf ' %12s %10s %7s' "${ref_cols[@]}" "us/req"
printf ' %12s %10s %7s' "nginx req/s" "p99" "ratio"
[ -n "${REFERENCE:-}" ] && printf ' %7s %7s' "ref" "vs ref"
printf ' %8s %8s\n' "threads" "after"
# Loads ours (the program or the bare server) into $TMP/ours.txt and notes its threads in the
# middle of the run and after it, and its CPU time per request (ours_cpu).
load_ours() {  # target connections
  local pid=$OURS_PID
  [ "$1" = bare ] && pid=$BARE_PID
  local before
  before=$(cpu_ticks "$pid")
  run_wrk "$2" "$(ours_url "$1")" "$(headers "$1")" >"$TMP/ours.txt" &
  local wrk_pid=$!
  sleep "$(( secs / 2 ))"
  during=$(threads "$pid")
  wait "$wrk_pid"
  after=$(threads "$pid")
  ours_cpu=$(cpu_per_req "$before" "$(cpu_ticks "$pid")" "$TMP/ours.txt")
}
# Loads the reference's "GET /healthz" into $TMP/ref.txt, its CPU time per request in ref_cpu.
load_ref() {  # connections
  local before
  before=$(cpu_ticks "$REF_PID")
  run_wrk "$1" "http://127.0.0.1:$REF/healthz" "X-Bench: 1" >"$TMP/ref.txt"
  ref_cpu=$(cpu_per_req "$before" "$(cpu_ticks "$REF_PID")" "$TMP/ref.txt")
}
for round in $(seq "$ROUNDS"); do
  for t in $TARGETS; do
    for c in $CONNECTIONS; do
      sides=(ours nginx)
      with_ref=""
      [ -n "${REFERENCE:-}" ] && [ "$t" = healthz ] && with_ref=1
      if [ -n "$with_ref" ]; then
        if (( round % 2 )); then
          load_ours "$t" "$c"
          load_ref "$c"
        else
          load_ref "$c"
          load_ours "$t" "$c"
        fi
        sides+=(ref)
      else
        load_ours "$t" "$c"
      fi
      run_wrk "$c" "$(nginx_url "$t")" "$(headers "$t")" >"$TMP/nginx.txt"
      for side in "${sides[@]}"; do
        if grep -q 'Non-2xx\|Socket errors' "$TMP/$side.txt"; then echo "$side: errors at $c connections:"; cat "$TMP/$side.txt"; fi
      done
      a=$(rate "$TMP/ours.txt")
      b=$(rate "$TMP/nginx.txt")
      printf '%-5s %-9s %-5s %12s %10s %7s' "$round" "$t" "$c" "$a" "$(pct "$TMP/ours.txt" 99%)" "$ours_cpu"
      if [ -n "${REFERENCE:-}" ]; then
        if [ -n "$with_ref" ]; then
          r=$(rate "$TMP/ref.txt")
          printf ' %12s %10s %7s' "$r" "$(pct "$TMP/ref.txt" 99%)" "$ref_cpu"
        else
          printf ' %12s %10s %7s' - - -
        fi
      fi
      printf ' %12s %10s %7s' "$b" "$(pct "$TMP/nginx.txt" 99%)" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
      if [ -n "${REFERENCE:-}" ]; then
        if [ -n "$with_ref" ]; then
          printf ' %7s %7s' "$(awk -v a="$r" -v b="$b" 'BEGIN { printf "%.2f", a / b }')" \
            "$(awk -v a="$a" -v b="$r" 'BEGIN { printf "%.2f", a / b }')"
        else
          printf ' %7s %7s' - -
        fi
      fi
      printf ' %8s %8s\n' "$during" "$after"
    done
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
LOADED_RSS=$(rss)
sleep "$AFTER_WAIT"
echo "program memory: fresh $FRESH_RSS ($FRESH_THREADS threads), right after the load $LOADED_RSS," \
  "${AFTER_WAIT}s later $(rss) ($(threads) threads)"
