#!/usr/bin/env bash
# Sets everything up, builds and runs every test: the unit and HTTP-level tests (CTest), the front
# end's own checks (text catalogues, types), short runs of the CBOR, draft-merge, three-way-merge,
# signed-token and Markdown fuzzers, and the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/timing.sh
timed setup bash scripts/setup.sh
# TP_WERROR=ON (set by .ci/run) turns every compiler warning into an error; TP_LINE_TABLES=ON
# (also CI) keeps only line tables as debug information, about a quarter less compile time;
# TP_UNITY_TESTS=ON and TP_UNITY_SOURCES=ON (also CI) compile each package's test files and
# sources in batches; without them every file compiles on its own (quick rebuilds of one file).
timed build bash scripts/build.sh -DTP_BUILD_TESTS=ON -DTP_WERROR="${TP_WERROR:-OFF}" \
  -DTP_LINE_TABLES="${TP_LINE_TABLES:-OFF}" -DTP_UNITY_TESTS="${TP_UNITY_TESTS:-OFF}" \
  -DTP_UNITY_SOURCES="${TP_UNITY_SOURCES:-OFF}"
export BUILD_DIR=${BUILD_DIR:-build}
# Three tests per core: most of them wait on sockets, timers and child processes (on 2 cores
# about half the wall time of one per core).
timed ctest ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(($(nproc) * 3))"
timed npm-test bash -c 'cd admin && npm test'
timed frontend-size bash scripts/frontend-size.sh
timed fuzz-cbor bash scripts/fuzz-cbor.sh "${FUZZ_SECONDS:-15}"
timed fuzz-perm bash scripts/fuzz-perm.sh "${PERM_FUZZ_SECONDS:-10}"
timed fuzz-draft bash scripts/fuzz-draft.sh "${DRAFT_FUZZ_SECONDS:-10}"
timed fuzz-jose bash scripts/fuzz-jose.sh "${FUZZ_SECONDS:-15}"
timed fuzz-markdown bash scripts/fuzz-markdown.sh "${FUZZ_SECONDS:-15}"
timed browser bash scripts/browser-test.sh
