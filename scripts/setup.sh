#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian's packages (Debian 12).
# Safe to run again: apt skips what is already there.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

pkgs=(
  g++ cmake ninja-build ccache mold pkg-config git clang-format
  clang libclang-rt-14-dev  # the sanitizer builds (scripts/sanitize.sh) and the fuzzers
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-program-options1.81-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libcurl4-openssl-dev libssl-dev libargon2-dev argon2
  libcmark-gfm-dev libcmark-gfm-extensions-dev libqrcodegencpp-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  oathtool zbar-tools python3-aiosmtpd python3-jwt python3-cryptography curl
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js and npm build the front end (Debian's own Node.js 18 is enough); a newer Node.js that
# brings its own npm is kept.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
