#!/usr/bin/env bash
# Builds the request-memory benchmark in Release and runs it once: the server's resident memory
# while N anonymous connections hold unfinished 1 MiB bodies to the public sign-in route (N = 100,
# 800 and 3,000 by default), next to its idle memory measured in the same run, with the answer
# times of other clients (a sign-in, /healthz, a signed-in person's read and write) beside the same
# times without the flood. Environment: BUILD (build folder, default /tmp/build-bench-memory),
# COUNTS ("100 800 3000"), MEMORY (the server's -request-memory in MiB, default 32), ONE_ADDRESS
# (1: every flooding connection from 127.0.0.1 alone; default: each with an address of its own in
# X-Forwarded-For, as many clients behind a proxy), ADDRESSES (K: the flood from K addresses), MIX
# (1: the flood of header-only 64 KiB sign-ins, fillers and 1 MiB bodies, with saves of 200 KiB
# among the other clients and the peak resident memory).
#
# "bash bench/memory/run.sh table" prints the operator's table instead (table.cc): the built
# program's resident memory per connection held in each state at 1,000, 3,000 and 10,000
# connections, from one address and from one claimed address each, the memory 30 s after the
# flood, and the answers at an open-file limit of 1,024. Environment: BUILD, RUNS (3), COUNTS
# ("1000 3000 10000"), AFTER (30 s), FD_LIMIT (1024), STATES (all: "idle nothing header-1k
# header-15k announced body-60k big"), PROGRAM (a program built elsewhere, e.g. of another tree;
# default: the one built in BUILD).
#
# "bash bench/memory/run.sh room" prints the availability table instead (room.cc): another
# client's share of answers within 1 s while the built program is attacked in each way, from one
# address and from one claimed address each, with an honest paused save, an upload, the peak
# memory and the request memory counted. The program runs on SERVER_CPUS (default: the first
# half of the cores), the bench on BENCH_CPUS (the others). Environment: BUILD, PROGRAM, RUNS (3),
# SECONDS_EACH (each attack's window, 20), ATTACKS (all: "body-4000 body-18000 header-6000
# trickle streams order pipelined"), MODES ("one claimed").
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ulimit -n "$(ulimit -Hn)"
if [ "${1:-}" = table ]; then
  build=${BUILD:-/tmp/build-bench-memory}
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON -DTP_BUILD_TESTS=OFF >/dev/null
  targets=(memory_table)
  if [ -z "${PROGRAM:-}" ]; then targets+=(tavrinpublish); fi
  ninja -C "$build" -j2 "${targets[@]}" >/dev/null
  args=(-runs "${RUNS:-3}" -counts "${COUNTS:-1000 3000 10000}" -after "${AFTER:-30}" -fd-limit "${FD_LIMIT:-1024}")
  if [ -n "${STATES:-}" ]; then args+=(-states "$STATES"); fi
  exec "$build/bench/memory/memory_table" "${PROGRAM:-$build/cmd/tavrinpublish/tavrinpublish}" "${args[@]}"
fi
if [ "${1:-}" = room ]; then
  build=${BUILD:-/tmp/build-bench-memory}
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON -DTP_BUILD_TESTS=OFF >/dev/null
  targets=(room_table fakecms)
  if [ -z "${PROGRAM:-}" ]; then targets+=(tavrinpublish); fi
  ninja -C "$build" -j2 "${targets[@]}" >/dev/null
  ncpu=$(nproc)
  half=$(( ncpu > 1 ? ncpu / 2 : 1 ))
  server_cpus=${SERVER_CPUS:-0-$(( half - 1 ))}
  bench_cpus=${BENCH_CPUS:-$(( ncpu > 1 ? half : 0 ))-$(( ncpu - 1 ))}
  args=(-fakecms "$build/internal/cms/fakecms" -runs "${RUNS:-3}" -seconds "${SECONDS_EACH:-20}" -cpus "$server_cpus")
  if [ -n "${ATTACKS:-}" ]; then args+=(-attacks "$ATTACKS"); fi
  if [ -n "${MODES:-}" ]; then args+=(-modes "$MODES"); fi
  exec taskset -c "$bench_cpus" "$build/bench/memory/room_table" "${PROGRAM:-$build/cmd/tavrinpublish/tavrinpublish}" "${args[@]}"
fi
args=(-memory "${MEMORY:-32}")
if [ "${ONE_ADDRESS:-0}" = 1 ]; then args+=(-one-address); fi
if [ -n "${ADDRESSES:-}" ]; then args+=(-addresses "$ADDRESSES"); fi
if [ "${MIX:-0}" = 1 ]; then args+=(-mix); fi
# shellcheck disable=SC2086
exec "$ROOT/bench/common/run_one.sh" memory /tmp/build-bench-memory "${BUILD:-/tmp/build-bench-memory}" \
  "${args[@]}" ${COUNTS:-100 800 3000}
