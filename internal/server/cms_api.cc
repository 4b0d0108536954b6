// The administrators' API of the CMS connection: read, connect or change, test, disconnect; and
// the connection view that every CMS route answers with.
#include "internal/apierr/apierr.h"
#include "internal/base/log.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// The body of both connect and test. A blank token asks for the stored one; the test ignores
// public_url.
struct cmsInput {
  std::string url, token, public_url;
  static auto JSONFields() {
    return json::List{json::F("url", &cmsInput::url), json::F("token", &cmsInput::token),
                      json::F("public_url", &cmsInput::public_url)};
  }
};

// The outcome of a connection test. The test route returns it whole, while a connect keeps only
// version and dev.
struct cmsCheck {
  std::string url, version;
  bool dev = false;
  std::string schema_version;
  // These stay 0 when the CMS answers without a schema body.
  int64_t sites = 0, collections = 0, block_types = 0;
  static auto JSONFields() {
    return json::List{json::F("url", &cmsCheck::url),
                      json::F("version", &cmsCheck::version),
                      json::F("dev", &cmsCheck::dev),
                      json::F("schema_version", &cmsCheck::schema_version),
                      json::F("sites", &cmsCheck::sites),
                      json::F("collections", &cmsCheck::collections),
                      json::F("block_types", &cmsCheck::block_types)};
  }
};

// Cuts blanks from both ends: "  ab " gives a = 2 and b = 3, so two characters from index 2. Text
// of blanks only has no first character and yields an empty string.
std::string trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string_view::npos ? std::string() : std::string(s.substr(a, b - a + 1));
}

// The connection test: health, version, schema, and the right to manage webhooks.
Result<cmsCheck> checkCMS(const Context& ctx, const cms::Client& c) {
  TP_ASSIGN_OR_RETURN(cms::Health h, c.Health(ctx));
  // An unsuitable version ends the check here, before the schema is asked for.
  TP_ASSIGN_OR_RETURN(bool dev, cms::CheckVersion(h.Version));
  auto schema = c.GetSchema(ctx, "");
  if (!schema.ok()) {
    // The version passed, yet the schema address does not exist, so this too is reported as a CMS
    // that is too old. Other schema errors go back unchanged.
    if (apierr::HasCode(schema.error(), "cms.notFound")) {
      return apierr::New("cms.versionTooOld",
                         "TavrinCMS " + h.Version + " is too old – TavrinPublish needs at least " + kMinCMSVersion,
                         "version", h.Version, "min", kMinCMSVersion);
    }
    return schema.error();
  }
  // The list itself is dropped; only whether the token may read it matters. A refusal here stops a
  // connect before anything is stored.
  TP_RETURN_IF_ERROR(ErrOf(c.Webhooks(ctx)));
  cmsCheck out;
  out.url = c.Base();
  out.version = h.Version;
  out.dev = dev;
  if (schema->schema) {
    out.schema_version = schema->schema->Version;
    out.sites = static_cast<int64_t>(schema->schema->Sites.size());
    out.collections = static_cast<int64_t>(schema->schema->Collections.size());
    out.block_types = static_cast<int64_t>(schema->schema->BlockTypes.size());
  }
  return out;
}

// The token is in plain form here; putCMS encrypts it before it enters the settings.
struct resolved {
  std::string url, token;
};

// The address and token a connect or test uses: a given token, or the stored one for the same
// normalised address.
Result<resolved> resolveInput(const cmsState& cms, std::string_view address, std::string_view token) {
  // Normalised first, because the stored address was saved in that form and is compared as text
  // below.
  TP_ASSIGN_OR_RETURN(std::string url, cms::NormalizeURL(address));
  std::string t = trimmed(token);
  // A given token wins even for the stored address, which is how a token gets replaced.
  if (!t.empty()) return resolved{url, t};
  cmsConfig cfg = cms.config();
  // The stored token is reused only for its own address, so naming another host in the request
  // cannot send it there.
  if (cfg.connected() && cfg.url == url) {
    auto stored = cms.tokenBox().Decrypt(cfg.token_enc);
    if (!stored.ok()) {
      return apierr::New("cms.tokenUndecryptable", "the stored CMS token cannot be decrypted – enter the token again");
    }
    return resolved{url, *stored};
  }
  return apierr::New("cms.tokenRequired", "please enter the API token of the CMS");
}

}  // namespace

boost::json::object cmsConnection::payload(Request& r) {
  cmsConfig cfg = cm.config();
  cmsStatus st = cm.statusCopy();
  // An unreadable count shows as 0 rather than failing the whole view.
  int64_t open = s.Store.OpenInboxCount().value_or(0);
  boost::json::object hook;
  hook["id"] = cfg.webhook_id;
  hook["url"] = cfg.webhook_url;
  // A connection whose webhook was never set up has an empty state, which the view reports as
  // "none".
  hook["state"] = cfg.webhook_state.empty() ? "none" : cfg.webhook_state;
  hook["error"] = cfg.webhook_error ? json::ToValue(*cfg.webhook_error) : boost::json::value(nullptr);
  hook["checked_at"] = cfg.webhook_checked_at;
  hook["last_received_at"] = st.last_webhook_at;
  hook["last_event"] = st.last_webhook_event;
  hook["target"] = cfg.public_url.empty() ? "" : webhookTarget(cfg.public_url);
  boost::json::object out;
  out["connected"] = cfg.connected();
  out["url"] = cfg.url;
  out["insecure_url"] = insecureCMSURL(cfg.url);
  // Only the presence of the token is told; neither it nor the webhook secret is part of the
  // answer.
  out["token_set"] = !cfg.token_enc.empty();
  out["public_url"] = cfg.public_url;
  out["public_url_suggestion"] = publicURLSuggestion(r);
  out["connected_at"] = cfg.connected_at;
  out["connected_by"] = cfg.connected_by;
  out["webhook"] = std::move(hook);
  out["status"] = json::ToValue(st);
  out["inbox_open"] = open;
  out["min_version"] = kMinCMSVersion;
  return out;
}

void Server::getCMS(ResponseWriter& w, Request& r) { writeJSON(w, 200, cmsConnection(*this, *cms_).payload(r)); }

void Server::putCMS(ResponseWriter& w, Request& r) {
  cmsInput in;
  if (!decode(w, r, in)) return;
  auto res = resolveInput(*cms_, in.url, in.token);
  if (!res.ok()) return replyErr(w, res.error());
  std::string publicURL;
  // A blank public address is allowed and stored empty; the view then shows no webhook target.
  if (!trimmed(in.public_url).empty()) {
    auto p = cms::NormalizeURL(in.public_url);
    if (!p.ok()) {
      return replyErr(w,
                      apierr::New("cms.publicURLInvalid", "the public address of TavrinPublish must be an http(s) URL",
                                  "url", in.public_url));
    }
    publicURL = *p;
  }
  cms::Client client = cms::New(res->url, res->token);
  // Tested before any write, so a wrong address or token leaves the working connection as it was.
  auto check = checkCMS(r.Ctx, client);
  if (!check.ok()) return replyErr(w, check.error());

  // Encrypted ahead of the settings change, so a failure here has nothing to undo.
  auto sealed = cms_->tokenBox().Encrypt(res->token);
  if (!sealed.ok()) {
    Logf("cms token: {}", sealed.error().Text());
    return replyErr(w,
                    apierr::New("cms.encryptFailed", "the token cannot be stored encrypted: " + sealed.error().Text()));
  }
  // The new settings are made from the stored ones under the settings writer lock, so a webhook
  // registration or ping that saves meanwhile is neither lost nor reverted.
  std::string author = actingUser(r).Username;
  bool isNew = false;
  cmsConfig old;
  Err e = cms_->changeConfig([&](cmsConfig& c) {
    // Kept for the webhook cleanup below, which needs the old address and token after the swap.
    old = c;
    // Judged on the settings under the lock, not on the earlier copy, which may be outdated by
    // now. The same address with a new token is an update; with no connection stored, it is new.
    isNew = !(c.connected() && c.url == res->url);
    if (isNew) {
      // A different CMS starts from empty settings, so the old webhook's id and secret do not
      // carry over. An update keeps them, along with connected_at and connected_by.
      c = cmsConfig{};
      c.connected_at = Unix(now());
      c.connected_by = author;
    }
    c.url = res->url;
    c.public_url = publicURL;
    c.token_enc = *sealed;
    return Err{};
  });
  if (e) return replyErr(w, e);
  if (isNew) {
    // Caches of the old address must not serve the new one.
    cms_->invalidatePageTree();
    cms_->invalidateFolders();
    if (old.connected() && !old.webhook_id.empty()) {
      if (auto oc = cms_->client(old); oc.ok()) {
        // A failure is only logged: the new connection is already saved and does not depend on the
        // old CMS being reachable.
        if (Err de = oc->DeleteWebhook(r.Ctx, old.webhook_id)) Logf("cms: delete old webhook: {}", de.Text());
      }
    }
  }
  cms_->updateStatus([&](cmsStatus& s) {
    s.cms_version = check->version;
    s.cms_dev = check->dev;
    if (isNew) {
      // The schema version and webhook history belong to the previous CMS and would mislead for
      // the new one.
      s.schema_version.clear();
      s.last_webhook_at = 0;
      s.last_webhook_event.clear();
    }
  });
  boost::json::object d;
  d["url"] = res->url;
  d["version"] = check->version;
  d["public_url"] = publicURL;
  // The audit notes that the token changed, never its value; for a new connection this goes
  // without saying.
  if (!trimmed(in.token).empty() && !isNew) d["token"] = "changed";
  audit(r, isNew ? "cms.connected" : "cms.updated", "cms", "", res->url, std::move(d));
  // Both steps work from the settings saved above, and the view is built last so that it shows
  // their outcome.
  cmsConnection(*this, *cms_).setupWebhook(r);
  cmsConnection(*this, *cms_).syncAfterConnect(r);
  writeJSON(w, 200, cmsConnection(*this, *cms_).payload(r));
}

void Server::deleteCMS(ResponseWriter& w, Request& r) {
  cmsConfig cfg = cms_->config();
  // Disconnecting twice is harmless: the second call answers 204 without a write or an audit
  // entry.
  if (!cfg.connected()) {
    w.WriteHeader(204);
    return;
  }
  boost::json::object d;
  d["url"] = cfg.url;
  if (!cfg.webhook_id.empty()) {
    if (auto c = cms_->client(cfg); c.ok()) {
      // An unreachable CMS may delay the disconnect by ten seconds at most.
      Context ctx = r.Ctx.WithTimeout(std::chrono::seconds(10));
      if (Err e = c->DeleteWebhook(ctx, cfg.webhook_id)) {
        const auto* coded = apierr::As(e);
        // The audit gets only the error's code, empty for an error without one; the full text goes
        // to the log.
        d["webhook_error"] = coded ? coded->Code : "";
        Logf("cms: delete webhook: {}", e.Text());
      } else {
        d["webhook_deleted"] = true;
      }
    }
  }
  // Reached even when the webhook could not be deleted. If this write fails, the connection stays
  // and neither status nor audit is touched.
  if (Err e = cms_->saveConfig(cmsConfig{})) return replyErr(w, e);
  cms_->updateStatus([](cmsStatus& s) {
    cmsStatus fresh;
    // The areas and fields themselves are not removed here, so their counts survive while the rest
    // of the status is reset.
    fresh.areas = s.areas;
    fresh.fields = s.fields;
    s = std::move(fresh);
  });
  audit(r, "cms.disconnected", "cms", "", cfg.url, std::move(d));
  w.WriteHeader(204);
}

void Server::postCMSTest(ResponseWriter& w, Request& r) {
  cmsInput in;
  if (!decode(w, r, in)) return;
  // Resolved as in putCMS, so an administrator can test the stored connection without typing the
  // token again. Nothing is saved.
  auto res = resolveInput(*cms_, in.url, in.token);
  if (!res.ok()) return replyErr(w, res.error());
  auto check = checkCMS(r.Ctx, cms::New(res->url, res->token));
  if (!check.ok()) return replyErr(w, check.error());
  writeJSON(w, 200, *check);
}

}  // namespace tp::server
