#!/usr/bin/env bash
# Builds the front end (admin/) into admin/dist, which the program compiles in. Installs the
# front end's npm packages from its lock file when they are missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/timing.sh
cd admin
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  timed admin-npm-ci npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build
