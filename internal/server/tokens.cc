// API tokens: bearer authentication of scripts and other installations, the token routes of
// administrators and the system endpoint.
#include "internal/auth/auth.h"
#include "internal/auth/text.h"
#include "internal/server/admin.h"
#include "internal/server/internal.h"
#include "internal/server/remote.h"
#include "internal/server/security.h"
#include "internal/server/signin.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {
// API tokens begin with the product's initials and an underscore.
constexpr std::string_view kTokenPrefix = "tp_";
constexpr std::string_view kBearer = "Bearer ";
constexpr int64_t kTokenSessionSeconds = 24 * 3600;
constexpr size_t kStoredPrefix = 10;     // characters of the token text kept for recognition
constexpr int64_t kMaxTokenName = 80;    // characters
constexpr int64_t kMaxTokenDays = 3650;  // validity; 0 = no expiry
// The marks of a request whose bad token was counted, and whose token's last use was stamped (a
// request is judged before and after its body: each once).
constexpr const char* kTokenFailedKey = "tp.tokenFailed";
constexpr const char* kTokenUsedKey = "tp.tokenUsed";

// The body of a token creation.
struct tokenRequest {
  std::string Name;
  int64_t ExpiresDays = 0;
  std::string Password;
  std::string Code;
  static auto JSONFields() {
    return json::List{json::F("name", &tokenRequest::Name), json::F("expires_days", &tokenRequest::ExpiresDays),
                      json::F("password", &tokenRequest::Password), json::F("code", &tokenRequest::Code)};
  }
};

// The token list reply.
struct tokenList {
  std::vector<tokenOut> Tokens;
  static auto JSONFields() { return json::List{json::F("tokens", &tokenList::Tokens)}; }
};
}  // namespace

std::shared_ptr<principal> Server::authenticateToken(Request& r) {
  std::string header = r.Headers.Get("Authorization");
  if (header.size() <= 9 || header.rfind(std::string(kBearer) + std::string(kTokenPrefix), 0) != 0) return nullptr;
  std::string ip = clientAddr(r);
  if (signin_->tokenLimit.blocked(ip)) return nullptr;
  std::string token(auth::TrimSpace(std::string_view(header).substr(kBearer.size())));
  auto tok = Store.APITokenByValue(token);
  if (!tok.ok()) {
    if (r.Values.emplace(kTokenFailedKey, true).second) signin_->tokenLimit.fail(ip);
    return nullptr;
  }
  auto owner = Store.GetUser(tok->UserID);
  if (!owner.ok() || !owner->IsAdmin() || owner->Disabled()) return nullptr;
  if (r.Values.emplace(kTokenUsedKey, true).second) Store.TouchAPIToken(tok->ID, ip);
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

static tokenOut tokenView(const Server& s, const store::APIToken& t) {
  tokenOut out;
  static_cast<store::APIToken&>(out) = t;
  out.Expired = t.ExpiresAt && Unix(s.now()) >= *t.ExpiresAt;
  out.Active = t.RevokedAt == 0 && !out.Expired;
  return out;
}

void Server::revokeUserTokens(int64_t userID) { (void)Store.RevokeUserAPITokens(userID); }

void Server::listAPITokens(ResponseWriter& w, Request&) {
  auto tokens = Store.ListAPITokens();
  if (!tokens.ok()) return replyErr(w, tokens.error());
  tokenList out;
  out.Tokens.reserve(tokens->size());
  for (const auto& t : *tokens) out.Tokens.push_back(tokenView(*this, t));
  writeJSON(w, 200, out);
}

void Server::createAPIToken(ResponseWriter& w, Request& r) {
  tokenRequest body;
  if (!decode(w, r, body)) return;
  if (Err e = stepUp(r, body.Password, body.Code)) return replyErr(w, e);
  std::string name = auth::CleanName(body.Name);
  if (name.empty() || static_cast<int64_t>(auth::DecodeUTF8(name).size()) > kMaxTokenName) {
    return replyErr(w, errTokenNameInvalid);
  }
  if (body.ExpiresDays < 0 || body.ExpiresDays > kMaxTokenDays) return replyErr(w, errTokenExpiryInvalid);
  std::optional<int64_t> expires;
  if (body.ExpiresDays > 0) expires = Unix(now()) + body.ExpiresDays * kDay;
  std::string token = std::string(kTokenPrefix) + auth::RandomToken();
  std::string prefix = token.substr(0, kStoredPrefix);
  const principal* p = principalFrom(r);
  auto created = Store.CreateAPIToken(p->Actor->ID, name, token, prefix, expires);
  if (!created.ok()) return replyErr(w, created.error());
  boost::json::object details;
  details["expires_days"] = body.ExpiresDays;
  details["prefix"] = prefix;
  audit(r, "token.created", "token", std::to_string(created->ID), name, std::move(details));
  tokenOut out = tokenView(*this, *created);
  out.Token = std::move(token);
  writeJSON(w, 201, out);
}

void Server::deleteAPIToken(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto tok = Store.GetAPIToken(*id);
  if (!tok.ok()) return replyErr(w, tok.error());
  std::string action;
  if (r.Query("remove") == "1") {
    if (Err e = Store.DeleteAPIToken(*id)) return replyErr(w, e);
    action = "token.removed";
  } else {
    Err e = Store.RevokeAPIToken(*id);
    if (e && tok->RevokedAt == 0) return replyErr(w, e);
    action = "token.revoked";
  }
  audit(r, action, "token", std::to_string(*id), tok->Name);
  w.WriteHeader(204);
}

namespace {

// The answer of "GET /api/v1/system": the facts another installation reads of it, what the
// request memory of this process holds now (every byte its connections hold) and has refused since
// start, and the connections open and the most it keeps open.
struct systemOut : remoteSystem {
  int64_t RequestMemoryInUse = 0;
  int64_t RequestMemoryRefused = 0;
  int64_t ConnectionsOpen = 0;
  int64_t ConnectionsMax = 0;
  static auto JSONFields() {
    return json::List{remoteSystem::JSONFields(), json::F("request_memory_in_use", &systemOut::RequestMemoryInUse),
                      json::F("request_memory_refused", &systemOut::RequestMemoryRefused),
                      json::F("connections_open", &systemOut::ConnectionsOpen),
                      json::F("connections_max", &systemOut::ConnectionsMax)};
  }
};

}  // namespace

void Server::getSystem(ResponseWriter& w, Request& r) {
  systemOut out;
  static_cast<remoteSystem&>(out) = {Version, BuildDate, commit_, store::SchemaVersion(), actingUser(r).Username};
  out.RequestMemoryInUse = static_cast<int64_t>(requestMemory_->InUse.load());
  out.RequestMemoryRefused = static_cast<int64_t>(requestMemory_->Refused.load());
  out.ConnectionsOpen = static_cast<int64_t>(requestMemory_->Connections.load());
  out.ConnectionsMax = static_cast<int64_t>(requestMemory_->MaxConnections.load());
  writeJSON(w, 200, out);
}

}  // namespace tp::server
