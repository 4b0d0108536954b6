#!/usr/bin/env bash
# Prints the size of the front end's script bundle and stylesheet, raw and gzipped.
# Builds the front end first when admin/dist does not exist.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d admin/dist/assets ]; then bash scripts/build-admin.sh; fi
cd admin && node tools/size.mjs
