#!/usr/bin/env bash
# The item editor in the browser: opening a page item with 2,000 blocks and the update after one
# keystroke, next to a static page that parses the same JSON and draws it as a plain list, in the
# same run (headless Debian Chromium through npm playwright-core). Starts the built program and the
# fake CMS program on free ports with a fresh data folder; builds them when missing. RUNS sets the
# runs per figure (default 5).
exec bash "$(dirname "$0")/../common/run_browser_bench.sh" bench/frontend-editor/frontend_editor_bench.mjs
