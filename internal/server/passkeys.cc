// Passkeys: registration, listing, renaming and removal by the signed-in user, and sign-in with a
// discoverable credential without naming an account. The verification itself is package
// webauthn; the pending ceremonies live in the sign-in state (`signinState::passkeys`).
//
// The relying-party id and the origin come from each request's host: passkeys work through a
// domain name over HTTPS, or through "localhost".
#include <cctype>

#include "internal/auth/auth.h"
#include "internal/auth/encoding.h"
#include "internal/auth/text.h"
#include "internal/base/log.h"
#include "internal/netguard/ip.h"
#include "internal/server/internal.h"
#include "internal/server/security.h"
#include "internal/server/signin.h"
#include "internal/server/sso.h"
#include "internal/store/store.h"
#include "internal/webauthn/webauthn.h"

namespace tp::server {

namespace {

// Runs the two passkey ceremonies, each in two requests: an options call hands out a random
// challenge with an id, and the finishing call must return that id together with the browser's
// signed answer. `pkChallenges` joins the two halves; `take` removes a challenge on its first use,
// so every retry starts with new options. `passkeyRP` derives origin and relying-party id afresh
// in both halves, so a ceremony must finish under the host it began on. Registration needs a
// signed-in local account and its password, while sign-in learns the account from the credential
// itself and counts failed attempts against the caller's address.
constexpr int kMaxPasskeys = 10;
constexpr size_t kMaxPasskeyName = 60;      // characters, after trimming
constexpr size_t kMaxCeremonyBody = 16384;  // bytes of a registration or sign-in body
// The server's limit for finishing either ceremony, enforced by `take`. It exceeds the 60 seconds
// given to the browser, which leaves time for the user to name the new passkey.
constexpr auto kPasskeyChallengeLife = std::chrono::seconds(300);
constexpr size_t kPasskeyChallengesPerAddress = 20;
// Counts pending ceremonies of both kinds from all addresses together and so bounds the memory
// they use.
constexpr size_t kMaxPasskeyChallenges = 5000;
constexpr int64_t kBrowserTimeoutMs = 60000;
constexpr std::string_view kRPName = "TavrinPublish";
constexpr std::string_view kRegister = "register";
constexpr std::string_view kLogin = "login";

// The browser's credential response; every field is base64url text.
struct pkResponse {
  // Sent in both ceremonies. `AttestationObject` is read at registration only, the other three at
  // sign-in only, so some fields are empty in every valid body.
  std::string ClientDataJSON;
  std::string AttestationObject;
  std::string AuthenticatorData;
  std::string Signature;
  std::string UserHandle;

  static auto JSONFields() {
    return json::List{json::F("clientDataJSON", &pkResponse::ClientDataJSON),
                      json::F("attestationObject", &pkResponse::AttestationObject),
                      json::F("authenticatorData", &pkResponse::AuthenticatorData),
                      json::F("signature", &pkResponse::Signature), json::F("userHandle", &pkResponse::UserHandle)};
  }
};

struct pkCredential {
  // Read at sign-in only, to find the stored passkey. Registration takes the id from the verified
  // attestation instead.
  std::string ID;  // credential id, base64url
  pkResponse Response;

  static auto JSONFields() {
    return json::List{json::F("id", &pkCredential::ID), json::F("response", &pkCredential::Response)};
  }
};

// Registration and sign-in bodies (sign-in leaves Name empty).
struct pkCeremonyBody {
  std::string ID;  // the challenge id
  std::string Name;
  pkCredential Credential;

  static auto JSONFields() {
    return json::List{json::F("id", &pkCeremonyBody::ID), json::F("name", &pkCeremonyBody::Name),
                      json::F("credential", &pkCeremonyBody::Credential)};
  }
};

struct pkPasswordBody {
  std::string Password;
  static auto JSONFields() { return json::List{json::F("password", &pkPasswordBody::Password)}; }
};

struct pkNameBody {
  std::string Name;
  static auto JSONFields() { return json::List{json::F("name", &pkNameBody::Name)}; }
};

// The list reply (keys in alphabetical order).
struct pkList {
  // False for accounts that do not sign in locally; their list is still sent, so passkeys they
  // already have can be shown and removed.
  bool Allowed = false;
  int Max = kMaxPasskeys;
  std::vector<store::Passkey> Passkeys;
  // `getPasskeys` fills exactly one of `RPID` and `Unavailable`, and the empty one is left out of
  // the JSON.
  std::string RPID;
  std::string Unavailable;

  static auto JSONFields() {
    return json::List{json::F("allowed", &pkList::Allowed), json::F("max", &pkList::Max),
                      json::F("passkeys", &pkList::Passkeys), json::OmitEmpty("rp_id", &pkList::RPID),
                      json::OmitEmpty("unavailable", &pkList::Unavailable)};
  }
};

// The origin and relying-party id of a request.
struct relyingParty {
  std::string origin;
  std::string id;
};

static_assert(kMaxPasskeys == 10, "errPasskeyLimit names the limit");
static_assert(kMaxPasskeyName == 60, "errPasskeyNameTooLong names the limit");

// Characters a host name of a URL may hold (besides bytes of UTF-8 sequences).
bool hostChar(unsigned char c) {
  // The parameter is unsigned because `isalnum` is undefined for negative values, which bytes from
  // 0x80 up would be as a signed `char`.
  return std::isalnum(c) || c >= 0x80 ||
         std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// The host name of a Host header value: without port and IPv6 brackets; nullopt when the value
// is not a valid URL host (a port must be digits, brackets must close before the port).
std::optional<std::string> hostName(std::string_view host) {
  std::string_view name;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Inside brackets only hex digits, colons and dots may stand. What follows the bracket goes to
    // `rest`, colon included, for the port check shared by both forms.
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
    for (char c : name) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    // Splits at the last colon: "localhost:8080" gives "localhost" and ":8080". With a second
    // colon, as in "a:b:80", the name "a:b" still holds one and fails the character check, so an
    // IPv6 address without brackets is refused.
    size_t colon = host.rfind(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    for (char c : name) {
      if (!hostChar(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  if (!rest.empty()) {
    // A colon with no digits after it passes, as the loop below then has nothing to check.
    if (rest.front() != ':') return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return std::string(name);
}

// The relying party of a request; the coded error is answered with 400.
Result<relyingParty> passkeyRP(const Request& r, bool secure) {
  std::string scheme = (secure || isHTTPS(r)) ? "https" : "http";
  auto name = hostName(r.Host);
  // An empty Host header is a valid result of `hostName`, so it has to be caught here.
  if (!name || name->empty()) return errPasskeyNeedsDomain;
  // The test comes before the scheme is looked at, so an IP address is refused even over HTTPS.
  // WebAuthn requires a domain as the relying-party id.
  if (netguard::IP::Parse(*name)) return errPasskeyNeedsDomain;
  if (scheme == "https" || *name == "localhost") return relyingParty{scheme + "://" + r.Host, *name};
  return errPasskeyNeedsHTTPS;
}

// A trimmed name of at most 60 characters; nullopt when longer.
std::optional<std::string> passkeyName(std::string_view raw) {
  std::string name = auth::CleanName(raw);
  // Measures decoded characters and not bytes, so a name of 60 accented letters fits although it
  // takes 120 bytes in UTF-8.
  if (auth::DecodeUTF8(name).size() > kMaxPasskeyName) return std::nullopt;
  return name;
}

// Registration tests this in both halves, and sign-in tests it again on the passkey's owner. A
// passkey therefore stops working once its account is no longer local, without being deleted.
bool local(const store::User& u) { return u.AuthSource == "local"; }

std::string b64url(std::string_view bytes) { return auth::Base64Encode(bytes, auth::B64::URLRaw); }

}  // namespace

// ---- Pending ceremonies ----

std::optional<std::pair<std::string, std::string>> pkChallenges::create(Time now, const std::string& ip,
                                                                        std::string_view kind, int64_t userID) {
  // One pass under the lock drops expired entries, counts those of this address and finds the one
  // that expires first. As all entries live equally long, that is normally the oldest.
  std::lock_guard lk(mu_);
  size_t mine = 0;
  auto oldest = m_.end();
  for (auto it = m_.begin(); it != m_.end();) {
    if (it->second.exp < now) {
      it = m_.erase(it);
      continue;
    }
    if (it->second.ip == ip) {
      ++mine;
      if (oldest == m_.end() || it->second.exp < oldest->second.exp) oldest = it;
    }
    ++it;
  }
  // Makes room instead of refusing: with 20 pending for the address, the oldest goes and the new
  // one brings the count back to 20. `oldest` is valid here because a count of 20 means that at
  // least one entry was seen. It runs before the total check, so the freed place counts there too.
  if (mine >= kPasskeyChallengesPerAddress) m_.erase(oldest);
  // Here the call does refuse, since removing an entry would cancel the ceremony of another
  // address. Callers answer with `errTooManyAttempts`.
  if (m_.size() >= kMaxPasskeyChallenges) return std::nullopt;
  std::string id = auth::RandomToken();
  std::string value = auth::RandomToken();
  m_[id] = pkChallenge{ip, value, userID, std::string(kind), now + kPasskeyChallengeLife};
  return std::pair{std::move(id), std::move(value)};
}

// Hands out a challenge at most once. It is erased before kind and expiry are checked, so
// presenting it to the wrong ceremony, or too late, uses it up as well.
std::optional<pkChallenge> pkChallenges::take(Time now, const std::string& id, std::string_view kind) {
  std::lock_guard lk(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  pkChallenge c = std::move(it->second);
  m_.erase(it);
  if (c.kind != kind || now > c.exp) return std::nullopt;
  return c;
}

// May include expired entries, since only `create` sweeps them out.
size_t pkChallenges::size() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

// ---- Own passkeys ----

void Server::getPasskeys(ResponseWriter& w, Request& r) {
  const store::User& u = *principalFrom(r)->User;
  auto list = Store.ListPasskeys(u.ID);
  if (!list.ok()) return replyErr(w, list.error());
  pkList out;
  out.Allowed = local(u);
  out.Passkeys = std::move(list).value();
  if (auto rp = passkeyRP(r, Secure); rp.ok()) {
    out.RPID = rp->id;
  } else {
    // An unsuitable host does not fail the request; its code tells the page why no passkey can be
    // added here. This relies on `passkeyRP` returning coded errors only.
    out.Unavailable = apierr::As(rp.error())->Code;
  }
  writeJSON(w, 200, out);
}

void Server::postPasskeyOptions(ResponseWriter& w, Request& r) {
  pkPasswordBody body;
  if (!decode(w, r, body)) return;
  const store::User& u = *principalFrom(r)->User;
  if (!local(u)) return replyErr(w, errPasskeyNotLocal);
  // The password is asked for again, so an open session alone is not enough to add a lasting way
  // to sign in.
  if (Err e = signin_->checkOwnPassword(r, u, body.Password)) return replyErr(w, e);
  auto rp = passkeyRP(r, Secure);
  if (!rp.ok()) return replyErr(w, rp.error());
  auto existing = Store.ListPasskeys(u.ID);
  if (!existing.ok()) return replyErr(w, existing.error());
  // An early refusal that spares the user a pointless browser dialog. The binding check is the one
  // inside the transaction of `postPasskey`.
  if (existing->size() >= kMaxPasskeys) return replyErr(w, errPasskeyLimit);
  auto handle = Store.PasskeyHandle(u.ID);
  if (!handle.ok()) return replyErr(w, handle.error());
  // Created after all other checks, so a refused request takes up no place among the pending ones.
  // Binding it to the user lets `postPasskey` reject a challenge issued to someone else.
  auto ch = signin_->passkeys.create(now(), clientAddr(r), kRegister, u.ID);
  if (!ch) return replyErr(w, errTooManyAttempts);

  // With this list an authenticator that already holds a passkey for the account declines to make
  // a second one.
  boost::json::array exclude;
  for (const store::Passkey& p : *existing) {
    exclude.push_back(boost::json::object{{"type", "public-key"}, {"id", b64url(p.CredentialID)}});
  }
  boost::json::array params;
  // The browser treats this list as an order of preference, so the sequence matters as well as the
  // content.
  for (int alg : {-7, -8, -257}) params.push_back(boost::json::object{{"type", "public-key"}, {"alg", alg}});
  // The resident key is required because sign-in sends no credential ids: a key that the
  // authenticator could not find by itself would be useless there. The display name falls back to
  // the user name.
  boost::json::object options{
      {"challenge", ch->second},
      {"rp", boost::json::object{{"id", rp->id}, {"name", kRPName}}},
      {"user", boost::json::object{{"id", b64url(*handle)},
                                   {"name", u.Username},
                                   {"displayName", u.DisplayName.empty() ? u.Username : u.DisplayName}}},
      {"pubKeyCredParams", std::move(params)},
      {"timeout", kBrowserTimeoutMs},
      {"attestation", "none"},
      {"excludeCredentials", std::move(exclude)},
      {"authenticatorSelection", boost::json::object{{"residentKey", "required"},
                                                     {"requireResidentKey", true},
                                                     {"userVerification", "required"}}},
  };
  writeJSON(w, 200, boost::json::object{{"id", ch->first}, {"options", std::move(options)}});
}

void Server::postPasskey(ResponseWriter& w, Request& r) {
  pkCeremonyBody body;
  if (!decode(w, r, body, kMaxCeremonyBody)) return;
  principal& p = *principalFrom(r);
  const store::User& u = *p.User;
  if (!local(u)) return replyErr(w, errPasskeyNotLocal);
  // From here on the challenge is spent, so any later refusal, even for a name that is too long,
  // means starting again with new options.
  auto ch = signin_->passkeys.take(now(), body.ID, kRegister);
  if (!ch || ch->userID != u.ID) return replyErr(w, errPasskeyChallengeExpired);
  auto rp = passkeyRP(r, Secure);
  if (!rp.ok()) return replyErr(w, rp.error());
  auto name = passkeyName(body.Name);
  if (!name) return replyErr(w, errPasskeyNameTooLong);
  const pkResponse& resp = body.Credential.Response;
  auto cred = webauthn::VerifyRegistration(webauthn::FromB64(resp.ClientDataJSON),
                                           webauthn::FromB64(resp.AttestationObject), ch->value, rp->origin, rp->id);
  if (!cred.ok()) {
    // The precise cause goes to the log only; the browser gets one general error.
    Logf("passkey: registration of {} rejected: {}", u.Username, cred.error().Text());
    return replyErr(w, errPasskeyInvalid);
  }

  store::Passkey pk;
  pk.UserID = u.ID;
  pk.Name = name->empty() ? "Passkey" : *name;
  // Id, key, algorithm and counter all come from the verified result, not from the request body.
  // Sign-in later builds its check from these stored values.
  pk.CredentialID = cred->ID;
  pk.PublicKey = cred->COSE;
  pk.Alg = static_cast<int>(cred->Alg);
  pk.SignCount = cred->SignCount;
  // Counting and adding share one transaction, so two registrations at 9 cannot both land.
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    auto count = tx.ListPasskeys(u.ID);
    if (count.ok() && count->size() >= kMaxPasskeys) return errPasskeyLimit;
    return tx.AddPasskey(pk);
  });
  if (Is(err, errPasskeyLimit)) return replyErr(w, errPasskeyLimit);
  if (err) return replyErr(w, errPasskeyExists);
  // Applies to browser sessions and not to requests made with a token. The result is ignored,
  // because the passkey is already stored at this point.
  if (p.Session && !p.ViaToken) (void)Store.MarkSessionPasskey(p.Session->TokenHash);
  audit(r, "passkey.added", "user", std::to_string(u.ID), u.Username, {{"name", pk.Name}});
  writeJSON(w, 201, pk);
}

void Server::putPasskey(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  pkNameBody body;
  if (!decode(w, r, body)) return;
  auto name = passkeyName(body.Name);
  if (!name || name->empty()) return replyErr(w, errPasskeyNameTooLong);
  const store::User& u = *principalFrom(r)->User;
  // Nothing here compares the passkey's owner with the caller. The caller's id is passed along
  // with the id from the path and must not be dropped.
  if (Err err = Store.RenamePasskey(u.ID, *id, *name)) return replyErr(w, err);
  writeJSON(w, 200, okReply{});
}

// Needs neither a password nor a suitable host, so a passkey can be removed even where none could
// be used. The audit entry is written only after the deletion succeeded.
void Server::deletePasskey(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  const store::User& u = *principalFrom(r)->User;
  if (Err err = Store.DeletePasskey(u.ID, *id)) return replyErr(w, err);
  audit(r, "passkey.removed", "user", std::to_string(u.ID), u.Username, {{"id", *id}});
  w.WriteHeader(204);
}

// ---- Sign-in ----

void Server::postPasskeyLoginOptions(ResponseWriter& w, Request& r) {
  std::string ip = clientAddr(r);
  if (signin_->limiter.blocked(ip)) return replyErr(w, errTooManyAttempts);
  auto rp = passkeyRP(r, Secure);
  if (!rp.ok()) return replyErr(w, rp.error());
  // No account is known yet, hence user id 0; the passkey presented later decides who signs in.
  auto ch = signin_->passkeys.create(now(), ip, kLogin, 0);
  if (!ch) return replyErr(w, errTooManyAttempts);
  // The empty credential list makes the browser offer the passkeys it finds for this relying
  // party, which is what allows a sign-in without a user name.
  boost::json::object options{{"challenge", ch->second},
                              {"rpId", rp->id},
                              {"timeout", kBrowserTimeoutMs},
                              {"userVerification", "required"},
                              {"allowCredentials", boost::json::array()}};
  writeJSON(w, 200, boost::json::object{{"id", ch->first}, {"options", std::move(options)}});
}

// The common end of a failed passkey sign-in (user may be null, err empty): the refusal.
static Err passkeyLoginFailed(Server& s, signinState& sn, Request& r, const store::User* user, std::string_view reason,
                              const Err& err) {
  // Each failure sent through here counts against the address, and `blocked` then stops both
  // sign-in calls. The reason goes to the audit entry, while the caller gets the same error in
  // every case.
  sn.limiter.fail(clientAddr(r));
  if (err) Logf("passkey: sign-in rejected ({}): {}", reason, err.Text());
  s.auditAs(&r, user, "auth.loginFailed", "user", "", user ? user->Username : "",
            {{"reason", reason}, {"method", "passkey"}});
  return errPasskeyFailed;
}

void Server::postPasskeyLogin(ResponseWriter& w, Request& r) {
  pkCeremonyBody body;
  if (!decode(w, r, body, kMaxCeremonyBody)) return;
  if (signin_->limiter.blocked(clientAddr(r))) return replyErr(w, errTooManyAttempts);
  // An expired or unknown challenge is answered directly and does not count as a failed sign-in,
  // so a user who waited too long is not pushed towards the block.
  auto ch = signin_->passkeys.take(now(), body.ID, kLogin);
  if (!ch) return replyErr(w, errPasskeyChallengeExpired);
  auto rp = passkeyRP(r, Secure);
  if (!rp.ok()) return replyErr(w, rp.error());

  auto pk = Store.PasskeyByCredential(webauthn::FromB64(body.Credential.ID));
  if (!pk.ok()) return replyErr(w, passkeyLoginFailed(*this, *signin_, r, nullptr, "unknown_passkey", Err()));
  auto owner = Store.GetUser(pk->UserID);
  if (!owner.ok()) {
    return replyErr(w, passkeyLoginFailed(*this, *signin_, r, nullptr, "unknown_passkey", owner.error()));
  }
  // Answered just like an unknown passkey, so the reply does not reveal that the credential
  // belongs to an account that signs in elsewhere.
  if (!local(*owner)) return replyErr(w, passkeyLoginFailed(*this, *signin_, r, nullptr, "unknown_passkey", Err()));
  store::User& u = *owner;

  const pkResponse& resp = body.Credential.Response;
  // The handle is optional, but if the browser sends one it must be that of the passkey's owner.
  // Padding is cut off the received text because `b64url` writes none.
  if (!resp.UserHandle.empty()) {
    auto handle = Store.PasskeyHandle(u.ID);
    if (!handle.ok()) return replyErr(w, passkeyLoginFailed(*this, *signin_, r, &u, "handle", handle.error()));
    std::string_view given = resp.UserHandle;
    while (!given.empty() && given.back() == '=') given.remove_suffix(1);
    if (b64url(*handle) != given) return replyErr(w, passkeyLoginFailed(*this, *signin_, r, &u, "handle", Err()));
  }

  // The key and the last counter come from the store; the request supplies only the signed data.
  // On success the call yields the new counter, which `TouchPasskey` saves for the next
  // comparison.
  webauthn::Credential cred{pk->CredentialID, pk->PublicKey, pk->Alg, pk->SignCount};
  auto count =
      webauthn::VerifyAssertion(cred, webauthn::FromB64(resp.ClientDataJSON), webauthn::FromB64(resp.AuthenticatorData),
                                ch->value, webauthn::FromB64(resp.Signature), rp->origin, rp->id);
  if (!count.ok()) {
    // A counter that does not fit gets its own audit reason, as it can point to a copied key. The
    // caller sees no difference.
    bool counter = Is(count.error(), webauthn::ErrSignCounter);
    std::string_view reason = counter ? "passkey_counter" : "passkey";
    return replyErr(w, passkeyLoginFailed(*this, *signin_, r, &u, reason, count.error()));
  }

  // Account state and the single sign-on rule are checked after the signature, so only someone who
  // holds the passkey learns that the account is disabled or must use another way in. Neither
  // refusal goes through `passkeyLoginFailed`, so they add nothing to the address's failures here.
  if (Err e = accountEnabled(r, u)) return replyErr(w, e);
  if (sso_->enforced(u)) {
    auditAs(&r, &u, "auth.loginBlocked", "user", std::to_string(u.ID), u.Username, {{"reason", "sso_required"}});
    return replyErr(w, errSSORequired);
  }
  (void)Store.TouchPasskey(pk->ID, *count);
  (void)Store.PurgeSessions();
  auditAs(&r, &u, "auth.login", "user", std::to_string(u.ID), u.Username,
          {{"method", "passkey"}, {"passkey", pk->Name}});
  if (Err e = startSession(*this, w, r, u, true)) return replyErr(w, e);
  writeJSON(w, 200, signedInStatus(*this, r, u, true));
}

}  // namespace tp::server
