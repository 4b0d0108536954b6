#!/usr/bin/env bash
# Layout checks of the source tree (run by .ci/run):
#  - only internal/http/transport.cc (the HTTP server) and internal/notify/mail_smtp.cc (the SMTP
#    client) include Beast or Asio;
#  - nothing outside internal/server, cmd and bench includes the server's headers;
#  - internal/server/server.h stays a registry of at most 650 lines.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0

beast=$(grep -rlE '#include *[<"]boost/(beast|asio)' --include='*.h' --include='*.cc' internal cmd bench |
  grep -vE '^internal/(http/transport|notify/mail_smtp)\.cc$' || true)
if [ -n "$beast" ]; then
  echo "check-layout: only internal/http/transport.cc and internal/notify/mail_smtp.cc may include Beast or Asio:" >&2
  echo "$beast" >&2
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
if [ "$lines" -gt 650 ]; then
  echo "check-layout: internal/server/server.h has $lines lines (at most 650)" >&2
  fail=1
fi

exit "$fail"
