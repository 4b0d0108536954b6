// Single sign-on logout in both directions: the provider's back-channel logout ends the matching
// single-sign-on sessions and their live streams; the sign-out here may hand the browser on to the
// provider's logout page.
#include <map>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/internal.h"
#include "internal/server/sso.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

constexpr size_t kMaxLogoutBody = 65'536;
constexpr auto kVerifyLimit = std::chrono::seconds(15);
constexpr auto kLogoutURLLimit = std::chrono::seconds(5);

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form component ("+" is a blank); nullopt for a malformed escape.
std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      int hi = i + 1 < s.size() ? unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of key in an URL-encoded form; "" when absent or the form is malformed.
std::string formValue(std::string_view body, std::string_view key) {
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    size_t eq = pair.find('=');
    auto k = formUnescape(pair.substr(0, eq));
    auto v = formUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) return "";
    if (*k == key) return *v;
  }
  return "";
}

bool isForm(const Request& r) {
  std::string ct = r.Headers.Get("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  return LowerASCII(ct) == "application/x-www-form-urlencoded";
}

// The refusal of a logout token (400).
Err invalidToken(std::string_view code = sso::CodeLogoutTokenInvalid) {
  return apierr::New(std::string(code), "invalid logout token");
}

}  // namespace

void Server::ssoBackchannel(ResponseWriter& w, Request& r) {
  w.Headers().Set("X-TP-Build", build_);
  w.Headers().Set("Cache-Control", "no-store");
  auto s = sso_->settings();
  if (s->Issuer.empty() || s->ClientID.empty()) {
    return replyErr(w, apierr::New("sso.notEnabled", "single sign-on is not configured"));
  }
  if (!sso_->bcRate.allow(clientAddr(r))) {
    w.Headers().Set("Retry-After", "60");
    return replyErr(w, errBackchannelRateLimited);
  }
  std::string token;
  if (auto body = r.ReadBody(kMaxLogoutBody); body.ok() && isForm(r)) token = formValue(*body, "logout_token");
  std::string secret = sso_->secret(*s).value_or("");
  auto cl = sso_->client();
  if (!cl.ok() || token.empty()) return replyErr(w, invalidToken());

  Context ctx = r.Ctx.WithTimeout(kVerifyLimit);
  auto ev = (*cl)->VerifyLogoutToken(ctx, token, sso_->provider(ctx, *s, std::move(secret)));
  if (!ev.ok()) {
    // A flood of refusals writes at most two lines a minute.
    sso_->bcRejects.log(fmt::format("sso: back-channel logout rejected: {}", ev.error().Text()));
    bool discovery = sso::ErrorCode(ev.error()) == sso::CodeDiscoveryFailed;
    return replyErr(w, invalidToken(discovery ? sso::CodeDiscoveryFailed : sso::CodeLogoutTokenInvalid));
  }
  if (ev->Provider != kSSOProviderID || normalizeIssuer(ev->Issuer) != s->Issuer) return replyErr(w, invalidToken());
  // The client remembers accepted tokens only while the process runs; the store keeps them until
  // their window ends, so a replay after a restart is refused as well.
  auto fresh = Store.RememberLogoutToken(s->Issuer, ev->TokenID, Unix(ev->Until));
  if (!fresh.ok()) return replyErr(w, fresh.error());
  if (!*fresh) {
    sso_->bcRejects.log("sso: back-channel logout rejected: invalid logout token: replayed");
    return replyErr(w, invalidToken());
  }

  auto ended = Store.EndSSOSessions(s->Issuer, ev->Subject, ev->SessionID);
  if (!ended.ok()) return replyErr(w, ended.error());
  std::map<int64_t, int64_t> perUser;
  for (const store::EndedSession& e : *ended) {
    closeSessionStreams(e.TokenHash);
    ++perUser[e.UserID];
  }
  for (const auto& [userID, n] : perUser) {
    auto u = Store.GetUser(userID);
    if (!u.ok()) continue;
    auditAs(&r, &*u, "sso.backchannelLogout", "user", std::to_string(u->ID), u->Username, details("sessions", n));
  }
  w.WriteHeader(200);
}

std::string ssoState::logoutURL(Server& srv, Request& r, std::string_view tokenHash) {
  auto s = settings();
  if (!s->active() || !s->LogoutAtProvider) return "";
  auto login = srv.Store.SessionSSO(tokenHash);
  if (!login.ok() || login->Issuer != s->Issuer) return "";
  auto cl = client();
  if (!cl.ok()) return "";
  std::string hint = idtBox.Decrypt(login->IDTokenEnc).value_or("");
  Context ctx = r.Ctx.WithTimeout(kLogoutURLLimit);
  return (*cl)->LogoutURL(ctx, hint, srv.publicBase(r) + "/", provider(ctx, *s, ""));
}

}  // namespace tp::server
