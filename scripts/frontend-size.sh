#!/usr/bin/env bash
# Prints what the front end transfers (the sign-in page's first load, each area's first visit, the
# catalogues), raw and gzipped, with the share of each dependency and screen folder; fails past
# admin/size-budget.json.
# Builds the front end first when admin/dist or its metafile (admin/dist-meta.json) is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d admin/dist/assets ] || [ ! -f admin/dist-meta.json ]; then bash scripts/build-admin.sh; fi
cd admin && node tools/size.mjs
