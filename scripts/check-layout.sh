#!/usr/bin/env bash
# Layout checks of the source tree (run by .ci/run):
#  - only internal/http/transport.cc, conn.cc, body.cc, conn.h, connmemory.h, core.h, core.cc and writer.cc
#    (the HTTP server, its connections) and
#    internal/notify/mail_smtp.cc (the SMTP client) include Beast or Asio, and internal/http/wire.cc Beast's table of reason phrases alone;
#  - nothing outside internal/server, cmd and bench includes the server's headers;
#  - internal/server/server.h stays a registry of at most 570 lines;
#  - in internal/server, only the helpers listed in scripts/check-layout.writers take a
#    ResponseWriter besides the handlers (a loader returns Err or Result<T>, its handler answers);
#  - in internal/server, only the functions listed in scripts/check-layout.refusals call
#    writeError or writeCode (or the former storeErr) themselves: handlers refuse through replyErr.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0

# complain LIST LINE...: when LIST is not empty, prints the lines and then LIST, and fails the check.
complain() {
  local list=$1
  shift
  [ -n "$list" ] || return 0
  printf '%s\n' "$@" "$list" >&2
  fail=1
}

# The sources of internal/server that are not tests or test helpers.
serverSources() {
  for f in internal/server/*.cc internal/server/*.h; do
    case "$f" in *_test.cc | *testing.h) continue ;; esac
    echo "$f"
  done
}

beast=$(grep -rlE '#include *[<"]boost/(beast|asio)' --include='*.h' --include='*.cc' internal cmd bench |
  grep -vE '^internal/(http/(transport\.cc|conn\.cc|body\.cc|conn\.h|connmemory\.h|core\.(h|cc)|writer\.cc|wire\.cc)|notify/mail_smtp\.cc)$' || true)
complain "$beast" "check-layout: only internal/http/transport.cc, conn.cc, body.cc, conn.h, connmemory.h, core.h, core.cc and writer.cc and internal/notify/mail_smtp.cc may include Beast or Asio:"
wire=$(grep -E '#include *[<"]boost/(beast|asio)' internal/http/wire.cc | grep -vE '^#include <boost/beast/http/status\.hpp>$' || true)
complain "$wire" "check-layout: internal/http/wire.cc may include only <boost/beast/http/status.hpp> of Beast and Asio:"

server=$(grep -rlE '#include *"internal/server/' --include='*.h' --include='*.cc' internal cmd bench |
  grep -vE '^(internal/server|cmd|bench)/' || true)
complain "$server" "check-layout: only internal/server, cmd and bench may include the server's headers:"

lines=$(wc -l <internal/server/server.h)
if [ "$lines" -gt 570 ]; then
  echo "check-layout: internal/server/server.h has $lines lines (at most 570)" >&2
  fail=1
fi

# Functions whose parameter list holds a ResponseWriter, other than the handler shape
# (ResponseWriter& w, Request& r); lambdas and tests are not looked at.
writers=$(for f in $(serverSources); do
  tr '\n' ' ' <"$f" |
    grep -oE '[A-Za-z_][A-Za-z0-9_:]*[[:space:]]*\([^()]*ResponseWriter[[:space:]]*&[^()]*\)' |
    grep -vE '\([[:space:]]*(http::)?ResponseWriter[[:space:]]*&[[:space:]]*w?[[:space:]]*,[[:space:]]*(http::)?Request[[:space:]]*&[[:space:]]*r?[[:space:]]*\)$' |
    sed -E 's/[[:space:]]*\(.*//; s/^.*:://' || true
done | grep -vE '^(void|bool|return|if|while|for|switch)$' | sort -u)
allowed=$(grep -vE '^[[:space:]]*(#|$)' scripts/check-layout.writers | sort -u)
extra=$(comm -23 <(echo "$writers") <(echo "$allowed"))
complain "$extra" \
  "check-layout: these helpers of internal/server take a ResponseWriter; return Err or Result<T> and" \
  "let the handler answer, or list a reply helper, cookie setter or view renderer in" \
  "scripts/check-layout.writers:"

# Callers of the raw error writers, by the top-level function around the call (a definition
# starts in the first column; lambdas count as their function). Comments are not looked at.
refusers=$(for f in $(serverSources); do
  sed -E 's://.*$::' "$f" | awk -v file="$f" '
    /^[A-Za-z]/ && /\(/ && !/^(namespace|using|template|struct|class|enum|static_assert)/ {
      head = $0; sub(/\(.*/, "", head); n = split(head, parts, /[^A-Za-z0-9_:~]+/); fn = parts[n]; sub(/.*::/, "", fn)
    }
    /(^|[^A-Za-z0-9_])(storeErr|writeCode|writeCodeParams|writeError)\(/ { print fn "\t" file ":" NR }'
done)
allowedRefusers=$(grep -vE '^[[:space:]]*(#|$)' scripts/check-layout.refusals | sort -u)
strays=$(echo "$refusers" | awk -F'\t' 'NR == FNR { ok[$1] = 1; next } $1 != "" && !($1 in ok)' \
  <(echo "$allowedRefusers") - || true)
complain "$strays" \
  "check-layout: these functions of internal/server write an error themselves; hand the error to" \
  "replyErr (a fixed refusal in errors.h, or a code in the table of reply.cc), or list the function" \
  "with its reason in scripts/check-layout.refusals:"

exit "$fail"
