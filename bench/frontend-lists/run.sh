#!/usr/bin/env bash
# Long lists in the browser: the workspace page with 10,000 packages and the object picker with
# 10,000 items of the fake CMS, next to a static page with the same rows as plain list items, in the
# same run (headless Debian Chromium through npm playwright-core). Starts the built program and the
# fake CMS program on free ports with a fresh data folder; builds them when missing. RUNS sets the
# runs per figure (default 5).
exec bash "$(dirname "$0")/../common/run_browser_bench.sh" bench/frontend-lists/frontend_lists_bench.mjs
