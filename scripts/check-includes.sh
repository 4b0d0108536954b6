#!/usr/bin/env bash
# Compiles every source of the package libraries of a batched build (TP_UNITY_SOURCES=ON) on its
# own, syntax only, with its batch's command: a file that compiles in its batch only because an
# earlier file of the batch brings a header it lacks fails here. Usage, after the build (it uses
# the build's precompiled headers): scripts/check-includes.sh BUILD_DIR. JOBS sets the files
# checked at a time (default: Ninja's). Prints the errors of each file that does not compile alone.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(cd "${1:?usage: scripts/check-includes.sh BUILD_DIR}" && pwd)
[ -f "$dir/compile_commands.json" ] || { echo "check-includes: no $dir/compile_commands.json" >&2; exit 2; }
mkdir -p "$dir/check-includes"
# A Ninja file with one step per source (test batches left out): the batch's command with the batch
# file, its output and its dependency file replaced by the source and -fsyntax-only (no output: a
# second run checks every file again).
python3 - "$dir" <<'PY' >"$dir/check-includes/build.ninja"
import json, re, shlex, sys
d = sys.argv[1]
print("rule check\n  command = cd $dir && $cmd\n  description = check-includes: $src")
n = 0
for e in json.load(open(d + "/compile_commands.json")):
    batch = e["file"]
    if "/Unity/" not in batch or "_test.dir/" in batch:
        continue
    args, skip = [], False
    for a in shlex.split(e["command"]):
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT"):
            skip = True
        elif a not in ("-c", "-MD", batch) and not a.endswith("/ccache"):
            args.append(a)
    first = True
    for line in open(batch):
        m = re.match(r'#include "(.*)"', line)
        if m:
            # The batch's first file saw nothing before it but the precompiled header, as alone.
            if first:
                first = False
                continue
            n += 1
            src = m.group(1)
            print(f"build ok{n}: check\n  dir = {e['directory']}\n  src = {src}")
            print("  cmd = " + shlex.join(args + ["-fsyntax-only", src]).replace("$", "$$"))
if n == 0:
    sys.exit("check-includes: no batched package sources in " + d + " (built with TP_UNITY_SOURCES=ON?)")
PY
ninja -C "$dir/check-includes" -k 0 --quiet ${JOBS:+-j "$JOBS"} ||
  { echo "check-includes: a source above does not compile on its own (an #include missing?)" >&2; exit 1; }
