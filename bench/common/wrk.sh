# The pieces that the wrk load tests share (sourced by bench/http/run.sh and bench/remote/run.sh,
# which run under bash with "set -euo pipefail"):
# - SERVER_CPUS / WRK_CPUS: by default the first and the second half of the cores;
# - need_tools: installs wrk and the given Debian packages when check_tools fails;
# - TMP, a fresh folder, and PIDS, the processes started: both are cleaned up on exit;
# - free_port, wait_port, run_wrk (connections, address, headers...) and the readers of wrk's
#   report: rate, pct (a percentile's latency text) and us (a latency text in microseconds).

NCPU=$(nproc)
HALF=$(( NCPU > 1 ? NCPU / 2 : 1 ))
SERVER_CPUS=${SERVER_CPUS:-0-$(( HALF - 1 ))}
if (( NCPU > 1 )); then WRK_CPUS=${WRK_CPUS:-$HALF-$(( NCPU - 1 ))}; else WRK_CPUS=${WRK_CPUS:-0}; fi
THREADS=${THREADS:-2}
DURATION=${DURATION:-10s}

need_tools() {  # check-command package...
  if eval "$1"; then return 0; fi
  shift
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq wrk "$@" >/dev/null
}

start_tmp() {
  # Every connection holds a descriptor on both sides.
  ulimit -n "$(ulimit -Hn)"
  TMP=$(mktemp -d)
  PIDS=()
  trap cleanup EXIT
}
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

run_wrk() {  # connections url header...
  local c=$1 url=$2; shift 2
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$c" -d"$DURATION" --latency "${args[@]}" "$url"
}
rate() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
pct() { awk -v p="$2" '$1 == p {print $2}' "$1"; }
# wrk's latency text (850.00us, 1.20ms, 2.00s) in microseconds.
us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000; else print n }'; }
