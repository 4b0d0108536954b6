#!/usr/bin/env bash
# Installs the front end's npm packages (admin/node_modules) from its lock file when they are
# missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")/../admin"
source ../scripts/timing.sh
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  timed admin-npm-ci npm ci --no-audit --no-fund --loglevel=error
fi
