#!/usr/bin/env bash
# Builds the front end (admin/) into admin/dist, which the program compiles in. Installs the
# front end's npm packages first when they are missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/admin-deps.sh
cd admin
npm run --silent build
