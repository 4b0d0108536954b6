// The route table: every HTTP route of the process, registered once by New.
// Rows keep the order of the published route list; each row names its access level and options.
#include "internal/server/server.h"

namespace tp::server {

void Server::routes() {
  // Sign-in and account.

  // Users, groups and security.

  // System, audit, API tokens, connections, viewing as another user.
  handle("GET /api/v1/audit", accessAdmin, &Server::listAudit);

  // Manuals, health and the front end.
  mux_.Handle("GET /healthz", [this](ResponseWriter& w, Request& r) { healthz(w, r); });
  if (AdminFS) mux_.Handle("GET /", adminHandler());
}

}  // namespace tp::server
