#!/usr/bin/env bash
# Builds libFuzzer targets with clang, outside the CMake build: `scripts/fuzz-build.sh NAME...`
# (cbor, perm, draft, jose, markdown) makes $BUILD_DIR/fuzz-NAME/<harness> for each NAME. The
# fuzzers share their objects ($BUILD_DIR/fuzz-obj, one per source file, all compiled with the
# same flags), which a small Ninja file written here compiles side by side, again only when a
# source or one of its headers changed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
OUT=$BUILD_DIR/fuzz-obj
mkdir -p "$OUT"
# One build at a time in the folder.
exec 9>"$OUT/.lock"
flock 9

source scripts/fuzz-setup.sh

# Per fuzzer: its harness, the sources it needs besides, the libraries it links, and the program's
# name where it is not the harness's.
declare -A harness sources libs program
harness[cbor]=internal/webauthn/fuzz_cbor.cc
sources[cbor]="internal/webauthn/cbor.cc internal/base/errors.cc"
libs[cbor]="-lboost_json"
harness[perm]=internal/perm/fuzz_merge.cc
sources[perm]="internal/perm/perm.cc internal/perm/filter.cc internal/perm/folders.cc
  internal/json/json.cc internal/json/unicode.cc internal/auth/text.cc internal/auth/ignorable.cc
  internal/apierr/apierr.cc internal/base/errors.cc"
libs[perm]="-lboost_json"
harness[draft]=internal/draft/fuzz_merge.cc
sources[draft]="internal/draft/draft.cc internal/draft/diff.cc internal/draft/hash.cc
  internal/draft/merge.cc internal/perm/perm.cc internal/perm/filter.cc internal/perm/folders.cc
  internal/json/json.cc internal/json/unicode.cc internal/auth/text.cc internal/auth/ignorable.cc
  internal/apierr/apierr.cc internal/base/errors.cc"
libs[draft]="-lboost_json -lcrypto"
program[draft]=fuzz_draft
harness[jose]=loginbridge/fuzz_jose.cc
sources[jose]="loginbridge/jose.cc loginbridge/provider.cc loginbridge/errors.cc
  internal/apierr/apierr.cc internal/pubkey/pubkey.cc internal/auth/encoding.cc
  internal/auth/text.cc internal/auth/ignorable.cc internal/json/json.cc internal/json/unicode.cc
  internal/base/errors.cc internal/base/text.cc internal/secretbox/secretbox.cc
  internal/netguard/ip.cc"
libs[jose]="-lboost_json -lboost_url -lcrypto"
harness[markdown]=internal/markdown/fuzz_markdown.cc
sources[markdown]="internal/markdown/markdown.cc internal/auth/text.cc internal/auth/ignorable.cc
  internal/base/errors.cc"
libs[markdown]="-lcmark-gfm -lcmark-gfm-extensions -lboost_json"

# Every object with the coverage instrumentation libFuzzer steers by (the harness the same; only
# the link adds libFuzzer's main), AddressSanitizer and UndefinedBehaviorSanitizer.
{
  echo "flags = -std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -I$ROOT"
  echo 'rule cc'
  echo '  command = clang++ $flags -MMD -MF $out.d -c $in -o $out'
  echo '  depfile = $out.d'
  echo '  deps = gcc'
  echo '  description = fuzz: $in'
  echo 'rule link'
  echo '  command = clang++ -fsanitize=fuzzer,address,undefined $in $libs -o $out'
  echo '  description = fuzz: $out'
  declare -A seen
  targets=()
  for name in "$@"; do
    [[ -n ${harness[$name]:-} ]] || { echo "fuzz-build: no fuzzer named $name" >&2; exit 2; }
    objs=()
    for src in ${harness[$name]} ${sources[$name]}; do
      obj=obj/${src%.cc}.o
      objs+=("$obj")
      if [[ -z ${seen[$src]:-} ]]; then
        echo "build $obj: cc $ROOT/$src"
        seen[$src]=1
      fi
    done
    bin=$BUILD_DIR/fuzz-$name/${program[$name]:-$(basename "${harness[$name]}" .cc)}
    echo "build $bin: link ${objs[*]}"
    echo "  libs = ${libs[$name]}"
    targets+=("$bin")
  done
  echo "default ${targets[*]}"
} >"$OUT/build.ninja.new"
mv "$OUT/build.ninja.new" "$OUT/build.ninja"
# JOBS: the compile jobs at a time (default: Ninja's, the number of cores and two).
ninja -C "$OUT" --quiet ${JOBS:+-j "$JOBS"}
