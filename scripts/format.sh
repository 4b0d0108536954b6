#!/usr/bin/env bash
# The whole tree in its committed format: clang-format (.clang-format) on every tracked C++ file,
# Prettier (admin/.prettierrc.json) on the front end's tracked files.
#   bash scripts/format.sh           formats in place
#   bash scripts/format.sh --check   changes nothing; fails on a file that is not formatted (CI)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:---write}
case "$mode" in
  --write) clang=(-i) ;;
  --check) clang=(--dry-run -Werror) ;;
  *) echo "usage: bash scripts/format.sh [--write|--check]" >&2; exit 2 ;;
esac
bash scripts/admin-deps.sh
status=0
git ls-files -z -- '*.cc' '*.h' | xargs -0 -n 40 -P "$(nproc)" clang-format "${clang[@]}" || status=1
(cd admin && node tools/format.mjs "$mode" --all) || status=1
if [ "$status" != 0 ] && [ "$mode" = --check ]; then
  echo "format: files above are not formatted; bash scripts/format.sh formats them" >&2
fi
exit "$status"
