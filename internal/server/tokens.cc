// API tokens: bearer authentication of scripts and other installations.
#include "internal/auth/text.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {
// API tokens begin with the product's initials and an underscore.
constexpr std::string_view kTokenPrefix = "tp_";
constexpr std::string_view kBearer = "Bearer ";
constexpr int64_t kTokenSessionSeconds = 24 * 3600;
}  // namespace

std::shared_ptr<principal> Server::authenticateToken(Request& r) {
  std::string header = r.Headers.Get("Authorization");
  if (header.size() <= 9 || header.rfind(std::string(kBearer) + std::string(kTokenPrefix), 0) != 0) return nullptr;
  std::string ip = clientIP(r);
  if (tokenLimit_.blocked(ip)) return nullptr;
  std::string token(auth::TrimSpace(std::string_view(header).substr(kBearer.size())));
  auto tok = Store.APITokenByValue(token);
  if (!tok.ok()) {
    tokenLimit_.fail(ip);
    return nullptr;
  }
  auto owner = Store.GetUser(tok->UserID);
  if (!owner.ok() || !owner->IsAdmin() || owner->Disabled()) return nullptr;
  Store.TouchAPIToken(tok->ID, ip);
  auto p = std::make_shared<principal>();
  p->User = *owner;
  p->Actor = *owner;
  p->ViaToken = true;
  store::Session s;
  s.TokenHash = "token:" + std::to_string(tok->ID);
  s.UserID = owner->ID;
  s.CreatedAt = tok->CreatedAt;
  s.ExpiresAt = Unix(now()) + kTokenSessionSeconds;
  p->Session = s;
  return p;
}

}  // namespace tp::server
