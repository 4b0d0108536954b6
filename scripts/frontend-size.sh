#!/usr/bin/env bash
# Prints the size of the front end's script bundle and stylesheet, raw and gzipped, with the share of
# each dependency, screen folder and the catalogues; fails past admin/size-budget.json.
# Builds the front end first when admin/dist or its metafile (admin/dist-meta.json) is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d admin/dist/assets ] || [ ! -f admin/dist-meta.json ]; then bash scripts/build-admin.sh; fi
cd admin && node tools/size.mjs
