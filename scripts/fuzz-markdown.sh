#!/usr/bin/env bash
# Builds the libFuzzer target of the Markdown renderer (scripts/fuzz-build.sh) and runs it.
# Usage: scripts/fuzz-markdown.sh [seconds]   (default 60; the corpus is kept in $BUILD_DIR/fuzz-markdown)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
OUT=${BUILD_DIR:-build}/fuzz-markdown
mkdir -p "$OUT/corpus"

bash scripts/fuzz-build.sh markdown

# Seeds: headings of every form, the extensions and the typographic replacements.
printf '# Titel {#titel}\n\n## Titel ##\n\nZweiter {#zwei}\n===\n\n<<Wort>> "x" -- y --- z...\n' >"$OUT/corpus/seed-headings"
printf '| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n- [x] ja\n- [ ] nein\n\nwww.example.com <b>x</b>\n' >"$OUT/corpus/seed-gfm"
printf '> ## Zitat {#z}\n>\n> - ### Liste\n\n```\n# kein Titel {#k}\n```\n' >"$OUT/corpus/seed-nested"

"$OUT/fuzz_markdown" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -max_len=8192 \
  -print_final_stats=1 "$OUT/corpus"
