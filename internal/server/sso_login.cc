// Single sign-on sign-in: the start route, the callback with account resolution (linked identity,
// SCIM account, linking by e-mail, new account), the provider's group memberships, the session or
// the hand-off to the TOTP step; and the rules the accounts subsystem asks of single sign-on.
#include <re2/re2.h>

#include "internal/auth/text.h"
#include "internal/base/log.h"
#include "internal/server/internal.h"
#include "internal/server/security.h"
#include "internal/server/signin.h"
#include "internal/server/sso.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// These limits bound the work done through `ctx`, the exchange with the provider. The store calls
// that follow in the callback use `r.Ctx` or no context, so time spent waiting for the provider is
// not taken from them.
constexpr auto kLoginLimit = std::chrono::seconds(15);
constexpr auto kCallbackLimit = std::chrono::seconds(20);
constexpr size_t kProposalChars = 60;
constexpr size_t kMaxDisplayChars = 100;
constexpr int kSSOTOTPMaxAge = 300;

// Counts code points, not bytes, so a cut cannot split a multi-byte character: "äöüß" cut to 3
// gives "äöü", which is 6 bytes. Text within the limit is returned as it came, without being
// re-encoded.
std::string cutChars(std::string_view s, size_t n) {
  std::u32string runes = auth::DecodeUTF8(s);
  if (runes.size() <= n) return std::string(s);
  runes.resize(n);
  return auth::EncodeUTF8(runes);
}

// Percent-escapes everything but the unreserved characters.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: as a negative `char`, a byte from 0x80 up would index outside
  // `hex`. "ü" is C3 BC and becomes "%C3%BC".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void redirect(ResponseWriter& w, std::string_view location) {
  w.Headers().Set("Location", std::string(location));
  w.WriteHeader(302);
}

// Ends a sign-in in the front end with an error code.
void ssoFail(ResponseWriter& w, std::string_view code) { redirect(w, "/?sso_error=" + queryEscape(code)); }

// The audit "reason" of a failed callback.
std::string_view failReason(std::string_view code) {
  // Coarser than the code, which the callback records next to it. A code not listed here, the
  // empty one included, ends as "error".
  if (code == sso::CodeCancelled || code == sso::CodeProviderError) return "provider_error";
  if (code == sso::CodeFlowMissing || code == sso::CodeFlowExpired || code == sso::CodeStateMismatch) return "state";
  if (code == sso::CodeEmailMissing || code == sso::CodeEmailUnverified || code == sso::CodeDomainNotAllowed) {
    return "email";
  }
  if (code == sso::CodeTokenInvalid) return "id_token";
  if (code == sso::CodeExchangeFailed) return "exchange";
  if (code == sso::CodeDiscoveryFailed) return "discovery";
  return "error";
}

// Compares exactly, so letter case counts. Domain checks therefore pass the lower-cased result of
// `emailDomain`, while group values are compared as the provider sent them.
bool inList(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// What both sign-in routes need first: the settings in force, the client and the secret in clear.
struct flowStart {
  // Holding the pointer keeps this snapshot alive and unchanged for the whole request, even when
  // `setSettings` installs a new one meanwhile.
  std::shared_ptr<const ssoSettings> settings;
  sso::Client* client = nullptr;
  std::string secret;
};

// Fills f; on a refusal the "sso_error" code (logged where the operator must know).
std::optional<std::string> startFlow(ssoState& st, loginLimiter& limiter, const std::string& ip, flowStart& f) {
  // Loaded once; the routes go on with `f.settings` instead of asking again, so the checks here
  // and the later steps see the same document.
  f.settings = st.settings();
  if (!f.settings->active()) return "sso.notEnabled";
  // Stands before decryption and the making of the client, so a blocked address causes neither.
  if (limiter.blocked(ip)) return "auth.tooManyAttempts";
  auto secret = st.secret(*f.settings);
  if (!secret.ok()) {
    Logf("sso: client secret cannot be decrypted: {}", secret.error().Text());
    return "sso.secretUnreadable";
  }
  auto cl = st.client();
  if (!cl.ok()) {
    Logf("sso: {}", cl.error().Text());
    return "sso.accountFailed";
  }
  // Client and secret are set only on success; after a refusal the caller must not use them.
  f.client = *cl;
  f.secret = std::move(*secret);
  return std::nullopt;
}

}  // namespace

// ---- Pure rules ----

std::string claimText(const boost::json::object& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  if (!v || !v->is_string()) return "";
  return std::string(auth::TrimSpace(v->get_string()));
}

std::vector<std::string> claimStrings(const boost::json::object& claims, std::string_view name) {
  std::vector<std::string> out;
  const auto* v = claims.if_contains(name);
  if (!v) return out;
  auto text = [](const boost::json::value& e) -> std::string {
    if (e.is_string()) return std::string(auth::TrimSpace(e.get_string()));
    if (e.is_bool()) return e.get_bool() ? "true" : "false";
    if (e.is_int64()) return std::to_string(e.get_int64());
    if (e.is_uint64()) return std::to_string(e.get_uint64());
    if (e.is_double()) return json::FormatFloat(e.get_double());
    return "";
  };
  // Numbers and booleans count only inside a list: [" dev ", 7, true, null, ""] gives "dev", "7",
  // "true", whereas a bare 7 as the whole claim gives nothing.
  if (v->is_array()) {
    for (const auto& e : v->get_array()) {
      if (std::string t = text(e); !t.empty()) out.push_back(std::move(t));
    }
  } else if (v->is_string()) {
    if (std::string t = text(*v); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string ssoUsername(const ssoSettings& s, const boost::json::object& claims) {
  // Compiled once and shared by all requests, which RE2 permits for a const object. A whole run of
  // characters outside the set becomes a single "-".
  static const RE2 others(R"([^\p{L}\p{N}._@-]+)");
  std::vector<std::string> candidates;
  for (std::string_view name : {std::string_view(s.UsernameClaim), std::string_view(s.EmailClaim),
                                std::string_view("preferred_username"), std::string_view("email")}) {
    // A missing claim or one that is no text adds an empty candidate, which the loop below passes
    // over. The configured claims come first, so they win over the standard names.
    const auto* v = claims.if_contains(name);
    candidates.push_back(v && v->is_string() ? std::string(v->get_string()) : "");
  }
  candidates.push_back("sso-" + claimText(claims, "sub"));
  for (std::string& c : candidates) {
    std::string t(auth::TrimSpace(c));
    RE2::GlobalReplace(&t, others, "-");
    // Example: " Ana Müller (ext) " becomes "Ana-Müller-ext-" after the replacement and
    // "Ana-Müller-ext" once the ends are stripped. The stripped characters are ASCII, so the byte
    // offsets never fall inside a multi-byte character.
    size_t b = t.find_first_not_of("-._");
    if (b == std::string::npos) continue;
    size_t e = t.find_last_not_of("-._");
    t = cutChars(t.substr(b, e - b + 1), kProposalChars);
    // Tests only the form of the name. Whether it is still free is settled later, when
    // `ssoResolveUser` hands the proposal to `FreeUsername`.
    if (validUsername(t)) return t;
  }
  return "sso-user";
}

std::vector<int64_t> ssoGroups(const ssoSettings& s, const std::vector<std::string>& values,
                               const std::function<bool(int64_t)>& exists) {
  std::vector<int64_t> out;
  // Walks the mappings, not the values, so the order of the result comes from the settings and not
  // from the token. With dev→3, ops→3, qa→5 and the values "ops" and "dev" the result is just 3.
  for (const ssoMapping& m : s.Mappings) {
    if (!inList(values, m.Value)) continue;
    if (std::find(out.begin(), out.end(), m.GroupID) != out.end()) continue;
    if (!exists(m.GroupID)) {
      Logf("sso: group mapping {} points to deleted group {} – skipped", json::Quote(m.Value), m.GroupID);
      continue;
    }
    out.push_back(m.GroupID);
  }
  return out;
}

// Narrows the module's codes to those the front end receives. An error without a module code
// becomes "sso.accountFailed"; codes not named here, such as those about the e-mail address, pass
// through unchanged.
std::string ssoErrorCode(const Err& err) {
  std::string code = sso::ErrorCode(err);
  if (code.empty()) return "sso.accountFailed";
  if (code == sso::CodeCancelled || code == sso::CodeProviderError) return "sso.providerDenied";
  if (code == sso::CodeFlowMissing || code == sso::CodeFlowExpired || code == sso::CodeStateMismatch) {
    return "sso.stateInvalid";
  }
  if (code == sso::CodeDiscoveryFailed) return "sso.providerUnreachable";
  return code;
}

Result<std::optional<store::User>> scimAccountFor(store::Store& st, std::string_view externalID, std::string_view email,
                                                  bool allowEmail) {
  if (!externalID.empty()) {
    // Also an account SCIM deleted: it stays disabled, and is not replaced by a new one.
    TP_ASSIGN_OR_RETURN(auto found, st.UsersBySCIMID(externalID, 2));
    // The limit of 2 is enough to tell a unique match from an ambiguous one. An ambiguous match or
    // an administrator is not an error: the search goes on with the e-mail address.
    if (found.size() == 1 && !found[0].IsAdmin()) return std::optional<store::User>(found[0]);
  }
  if (!email.empty() && allowEmail) {
    TP_ASSIGN_OR_RETURN(auto page, st.ListSCIMUsers("email", email, 0, 2));
    // An account that already has an identity is left out, so a second subject cannot attach
    // itself to it through a shared address.
    if (page.Items.size() == 1 && !page.Items[0].IsAdmin() && !st.HasIdentity(page.Items[0].ID)) {
      return std::optional<store::User>(page.Items[0]);
    }
  }
  return std::optional<store::User>();
}

// ---- What the accounts subsystem asks ----

std::optional<ssoBrief> ssoState::active() const {
  auto s = settings();
  if (!s->active()) return std::nullopt;
  return ssoBrief{s->Name.empty() ? "SSO" : s->Name, s->Issuer};
}

bool ssoState::enforced(const store::User& u) const {
  auto s = settings();
  if (!s->active() || u.IsAdmin()) return false;
  std::string domain = emailDomain(u.Email);
  return !domain.empty() && inList(s->EnforceDomains, domain);
}

bool ssoState::emailManaged(std::string_view oldEmail, std::string_view newEmail) const {
  auto s = settings();
  if (!s->active()) return false;
  // With linking on, the address decides which account a new identity is attached to, so it counts
  // as managed whatever its domain.
  if (s->LinkByEmail) return true;
  // Both addresses are tested, so a change into an enforced domain is caught as well as one out of
  // it.
  for (std::string_view a : {oldEmail, newEmail}) {
    std::string domain = emailDomain(a);
    if (!domain.empty() && inList(s->EnforceDomains, domain)) return true;
  }
  return false;
}

// ---- Sign-in ----

void Server::ssoLogin(ResponseWriter& w, Request& r) {
  flowStart f;
  if (auto code = startFlow(*sso_, signin_->limiter, clientAddr(r), f)) return ssoFail(w, *code);
  Context ctx = r.Ctx.WithTimeout(kLoginLimit);
  // `Begin` is given `w`, so it has to run before `redirect` writes the status. The secret is
  // moved out here, and `f.secret` must not be used afterwards.
  auto url = f.client->Begin(ctx, w, publicBase(r) + "/api/v1/auth/sso/callback", "",
                             sso_->provider(ctx, *f.settings, std::move(f.secret)));
  if (!url.ok()) {
    Logf("sso: {}", url.error().Text());
    return ssoFail(w, ssoErrorCode(url.error()));
  }
  redirect(w, *url);
}

namespace {

// The account of a provider identity, whether this sign-in created it, and the code of the reason
// why the e-mail claim was not taken over ("" when it was, or when there was none).
struct ssoAccount {
  store::User user;
  bool created = false;
  std::string emailRefused;
};

}  // namespace

// The account of a provider identity (linked, SCIM, linked by e-mail or new); a coded error ends
// the sign-in with its code.
static Result<ssoAccount> ssoResolveUser(Server& srv, Request& r, const ssoSettings& s,
                                         const boost::json::object& claims);

// The order matters: `Finish` first proves the identity, then the account is resolved and tested,
// then groups are synchronised, and only then does a session or a TOTP challenge come into being.
// Each failure on the way returns through `ssoFail` without a session.
void Server::ssoCallback(ResponseWriter& w, Request& r) {
  const std::string ip = clientAddr(r);
  flowStart f;
  if (auto code = startFlow(*sso_, signin_->limiter, ip, f)) return ssoFail(w, *code);
  const std::shared_ptr<const ssoSettings>& s = f.settings;
  Context ctx = r.Ctx.WithTimeout(kCallbackLimit);
  auto fin = f.client->Finish(ctx, w, r, sso_->provider(ctx, *s, std::move(f.secret)));
  if (!fin.ok()) {
    std::string code = sso::ErrorCode(fin.error());
    boost::json::object d{{"reason", failReason(code)}, {"code", code}};
    // Refusals by the provider, e-mail rules and failed discovery do not count against the client
    // address. All other failures, such as a state mismatch or an invalid token, do, and enough of
    // them make `startFlow` refuse.
    if (code == sso::CodeCancelled || code == sso::CodeProviderError) {
      boost::json::object params = sso::ErrorParams(fin.error());
      if (const auto* e = params.if_contains("error")) d["error"] = *e;
    } else if (code == sso::CodeEmailMissing || code == sso::CodeEmailUnverified || code == sso::CodeDomainNotAllowed ||
               code == sso::CodeDiscoveryFailed) {
      Logf("sso: {}", fin.error().Text());
    } else {
      Logf("sso: {}", fin.error().Text());
      signin_->limiter.fail(ip);
    }
    auditAs(&r, nullptr, "sso.loginFailed", "sso", "", "", std::move(d));
    return ssoFail(w, ssoErrorCode(fin.error()));
  }
  const sso::Identity& id = fin->identity;
  boost::json::object claims = id.Claims;
  // Works on a copy so that "sub" is the subject `Finish` returned. `ssoResolveUser` and
  // `ssoUsername` read it from the claims and depend on this.
  claims["sub"] = id.Subject;
  std::vector<std::string> groupValues = claimStrings(claims, s->GroupsClaim);

  auto resolved = ssoResolveUser(*this, r, *s, claims);
  if (!resolved.ok()) {
    std::string code;
    // A coded error, such as "sso.emailInUse", is meant for the user and reaches the front end as
    // it is. Other errors go to the log, and the browser sees only the general code.
    if (const apierr::Error* e = apierr::As(resolved.error()); e && !e->Code.empty()) {
      code = e->Code;
    } else {
      Logf("sso: {}", resolved.error().Text());
      code = "sso.accountFailed";
    }
    auditAs(&r, nullptr, "sso.loginFailed", "sso", "", claimText(claims, s->EmailClaim),
            details("reason", boost::json::string(code)));
    return ssoFail(w, code);
  }
  auto [u, created, emailRefused] = std::move(*resolved);
  const std::string uid = std::to_string(u.ID);
  if (accountEnabled(r, u)) return ssoFail(w, "auth.accountDisabled");

  boost::json::object d{{"method", "sso"}, {"created", created}};
  if (!emailRefused.empty()) d["email_refused"] = emailRefused;
  if (groupValues.empty()) {
    // "_claim_names" is how OpenID Connect marks claims that were left out of the token and are
    // held elsewhere. This is only noted in the audit details; `wanted` is still worked out from
    // the empty list.
    if (const auto* names = claims.if_contains("_claim_names")) {
      auto text = json::Marshal(*names);
      if (text.ok() && text->find("\"groups\"") != std::string::npos) d["groups_overage"] = true;
    }
  }
  std::vector<int64_t> wanted = ssoGroups(*s, groupValues, [this](int64_t g) { return Store.GetGroup(g).ok(); });
  auto sync = Store.SyncIdpMembers(r.Ctx, u.ID, wanted);
  // A failed sync ends the sign-in here, so no session starts with memberships that were not
  // brought up to date.
  if (!sync.ok()) {
    Logf("sso: group sync: {}", sync.error().Text());
    return ssoFail(w, "sso.accountFailed");
  }
  if (!sync->Added.empty() || !sync->Removed.empty()) {
    d["groups_added"] = idList(sync->Added);
    d["groups_removed"] = idList(sync->Removed);
    invalidatePerms();
  }
  (void)Store.TouchIdentity(s->Issuer, id.Subject);
  (void)Store.PurgeSessions();

  const Duration hours = std::chrono::hours(requestSettings(*this, r).SessionHours);
  Duration lifetime = std::chrono::minutes(s->SessionMinutes);
  // The single sign-on lifetime can only shorten the general one. With 12 session hours, 60
  // minutes stay 60 minutes, while 0 or 900 minutes (15 hours) become 12 hours.
  if (lifetime <= Duration::zero() || lifetime >= hours) lifetime = hours;
  store::SSOLogin login{s->Issuer, id.Subject, id.SessionID, ""};
  if (s->LogoutAtProvider && !id.IDToken.empty()) {
    // If sealing fails, `IDTokenEnc` stays empty and the sign-in goes on; the token is never
    // stored in clear.
    if (auto sealed = sso_->idtBox.Encrypt(id.IDToken); sealed.ok()) login.IDTokenEnc = std::move(*sealed);
  }

  if (u.TOTPEnabled) {
    auditAs(&r, &u, "sso.totpRequired", "user", uid, u.Username, std::move(d));
    http::SetCookieSpec c;
    c.Name = std::string(kSSOTOTPCookie);
    // The identity and the lifetime are kept with the challenge, because the session is not opened
    // in this request. The cookie receives only what `createWith` returns.
    c.Value = signin_->challenges.createWith(u.ID, ssoPending{login, lifetime});
    c.Path = "/api/v1/auth/";
    c.MaxAge = kSSOTOTPMaxAge;
    c.HttpOnly = true;
    c.Secure = Secure;
    // Strict is enough, as the cookie is needed only by requests that the application's own page
    // sends after the redirect, not by the provider's redirect.
    c.Same = http::SetCookieSpec::SameSite::Strict;
    http::SetCookie(w, c);
    return redirect(w, "/?sso_totp=1");
  }
  auditAs(&r, &u, "auth.login", "user", uid, u.Username, std::move(d));
  // Reached only without TOTP: a sign-in still waiting for its code leaves the browser's present
  // session alone.
  endBrowserSession(r);
  if (Err e = openSessionFull(w, r, u, lifetime, false, login)) {
    Logf("sso: {}", e.Text());
    return ssoFail(w, "sso.accountFailed");
  }
  redirect(w, "/");
}

// Tries from the strongest tie to the weakest: the linked pair of issuer and subject, a SCIM
// account, an account with the same address, and last a new account. The first three return early,
// so creation is reached only when none of them applies.
static Result<ssoAccount> ssoResolveUser(Server& srv, Request& r, const ssoSettings& s,
                                         const boost::json::object& claims) {
  const std::string sub = claimText(claims, "sub");
  // A claim that is no address by the rule of every other way in is passed over: the account is
  // created or refreshed without it, and the sign-in goes on.
  std::string email = claimText(claims, s.EmailClaim);
  std::string emailRefused;
  if (!email.empty() && !validEmail(email)) {
    email.clear();
    emailRefused = "user.emailInvalid";
  }
  const std::string name = auth::VisibleName(claimText(claims, s.NameClaim));
  bool verified = false;
  // "email_verified" speaks only about the standard "email" claim. With another claim configured,
  // `verified` stays false, and neither linking by address nor taking over the address of a linked
  // account happens. Some providers send the flag as text, hence "true" in any letter case.
  if (s.EmailClaim == "email") {
    if (const auto* v = claims.if_contains("email_verified")) {
      verified = (v->is_bool() && v->get_bool()) || (v->is_string() && auth::ToLower(v->get_string()) == "true");
    }
  }

  auto linked = srv.Store.UserByIdentity(s.Issuer, sub);
  if (linked.ok()) {
    TP_RETURN_IF_ERROR(srv.Store.UpdateSSOProfile(linked->ID, verified ? email : "", name));
    // Read again so that the caller works with the refreshed profile and not with the record from
    // before the update.
    TP_ASSIGN_OR_RETURN(store::User u, srv.Store.GetUser(linked->ID));
    return ssoAccount{std::move(u), false, emailRefused};
  }
  // Only "not found" may lead on. Any other store error has to stop here, or a passing failure
  // could give a known identity a second account.
  if (!Is(linked.error(), store::ErrNotFound)) return linked.error();

  // Links the identity to an existing account, refreshes its display name and reads it again.
  auto link = [&](const store::User& u, std::string_view by) -> Result<ssoAccount> {
    TP_RETURN_IF_ERROR(srv.Store.LinkIdentity(u.ID, s.Issuer, sub));
    srv.auditAs(&r, &u, "sso.identityLinked", "user", std::to_string(u.ID), u.Username,
                details("by", boost::json::string(by)));
    // The address is passed as empty, so linking hands over only the name. From the next sign-in
    // on, the identity is found above, and a verified address is passed along.
    TP_RETURN_IF_ERROR(srv.Store.UpdateSSOProfile(u.ID, "", name));
    TP_ASSIGN_OR_RETURN(store::User again, srv.Store.GetUser(u.ID));
    return ssoAccount{std::move(again), false, emailRefused};
  };

  TP_ASSIGN_OR_RETURN(std::optional<store::User> scim,
                      scimAccountFor(srv.Store, sub, email, verified && s.LinkByEmail));
  if (scim) return link(*scim, "scim");

  if (!email.empty()) {
    if (auto found = srv.Store.UserByLogin(email); found.ok()) {
      // The lookup is by login, so the account's own address is compared too and a match on
      // anything else does not count. If one condition fails, the sign-in is refused instead of
      // creating a second account beside the existing one.
      bool may = s.LinkByEmail && verified && !found->IsAdmin() && auth::ToLower(found->Email) == auth::ToLower(email);
      if (!may) {
        return apierr::New("sso.emailInUse",
                           "an account with this e-mail address already exists – ask your administrator");
      }
      return link(*found, "email");
    }
  }

  TP_ASSIGN_OR_RETURN(std::string username, srv.Store.FreeUsername(ssoUsername(s, claims)));
  store::User u;
  u.Username = std::move(username);
  u.Email = email;
  u.DisplayName = cutChars(name, kMaxDisplayChars);
  Err err = srv.Store.CreateSSOUser(u);
  // A taken address does not end the sign-in: the account is created without it, and the reason
  // goes into the audit record. Any other error, or a failure of this second attempt, is returned.
  if (err && Is(err, store::ErrEmailTaken)) {
    u.Email.clear();
    emailRefused = "user.emailTaken";
    err = srv.Store.CreateSSOUser(u);
  }
  if (err) return err;
  TP_RETURN_IF_ERROR(srv.Store.LinkIdentity(u.ID, s.Issuer, sub));
  boost::json::object created{{"email", u.Email}};
  if (!emailRefused.empty()) created["email_refused"] = emailRefused;
  srv.auditAs(&r, &u, "sso.userCreated", "user", std::to_string(u.ID), u.Username, std::move(created));
  return ssoAccount{std::move(u), true, emailRefused};
}

}  // namespace tp::server
