#!/usr/bin/env bash
# Layout checks of the source tree (run by .ci/run):
#  - only internal/http/transport.cc (the HTTP server) and internal/notify/mail_smtp.cc (the SMTP
#    client) include Beast or Asio, and internal/http/wire.cc Beast's table of reason phrases alone;
#  - nothing outside internal/server, cmd and bench includes the server's headers;
#  - internal/server/server.h stays a registry of at most 560 lines;
#  - in internal/server, only the helpers listed in scripts/check-layout.writers take a
#    ResponseWriter besides the handlers (a loader returns Err or Result<T>, its handler answers).
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0

beast=$(grep -rlE '#include *[<"]boost/(beast|asio)' --include='*.h' --include='*.cc' internal cmd bench |
  grep -vE '^internal/(http/transport|http/wire|notify/mail_smtp)\.cc$' || true)
if [ -n "$beast" ]; then
  echo "check-layout: only internal/http/transport.cc and internal/notify/mail_smtp.cc may include Beast or Asio:" >&2
  echo "$beast" >&2
  fail=1
fi
wire=$(grep -E '#include *[<"]boost/(beast|asio)' internal/http/wire.cc | grep -vE '^#include <boost/beast/http/status\.hpp>$' || true)
if [ -n "$wire" ]; then
  echo "check-layout: internal/http/wire.cc may include only <boost/beast/http/status.hpp> of Beast and Asio:" >&2
  echo "$wire" >&2
  fail=1
fi

server=$(grep -rlE '#include *"internal/server/' --include='*.h' --include='*.cc' internal cmd bench |
  grep -vE '^(internal/server|cmd|bench)/' || true)
if [ -n "$server" ]; then
  echo "check-layout: only internal/server, cmd and bench may include the server's headers:" >&2
  echo "$server" >&2
  fail=1
fi

lines=$(wc -l <internal/server/server.h)
if [ "$lines" -gt 560 ]; then
  echo "check-layout: internal/server/server.h has $lines lines (at most 560)" >&2
  fail=1
fi

# Functions whose parameter list holds a ResponseWriter, other than the handler shape
# (ResponseWriter& w, Request& r); lambdas and tests are not looked at.
writers=$(for f in internal/server/*.cc internal/server/*.h; do
  case "$f" in *_test.cc | *testing.h) continue ;; esac
  tr '\n' ' ' <"$f" |
    grep -oE '[A-Za-z_][A-Za-z0-9_:]*[[:space:]]*\([^()]*ResponseWriter[[:space:]]*&[^()]*\)' |
    grep -vE '\([[:space:]]*(http::)?ResponseWriter[[:space:]]*&[[:space:]]*w?[[:space:]]*,[[:space:]]*(http::)?Request[[:space:]]*&[[:space:]]*r?[[:space:]]*\)$' |
    sed -E 's/[[:space:]]*\(.*//; s/^.*:://' || true
done | grep -vE '^(void|bool|return|if|while|for|switch)$' | sort -u)
allowed=$(grep -vE '^[[:space:]]*(#|$)' scripts/check-layout.writers | sort -u)
extra=$(comm -23 <(echo "$writers") <(echo "$allowed"))
if [ -n "$extra" ]; then
  echo "check-layout: these helpers of internal/server take a ResponseWriter; return Err or Result<T> and" >&2
  echo "let the handler answer, or list a reply helper, cookie setter or view renderer in" >&2
  echo "scripts/check-layout.writers:" >&2
  echo "$extra" >&2
  fail=1
fi

exit "$fail"
