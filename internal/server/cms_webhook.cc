// The CMS's webhook: registering this installation in the CMS, the administrators' check, and the
// receiver of signed deliveries (outside the request wrapper: the signature alone authenticates).
#include <openssl/sha.h>

#include "internal/apierr/apierr.h"
#include "internal/auth/encoding.h"
#include "internal/base/log.h"
#include "internal/server/cms.h"
#include "internal/server/internal.h"
#include "internal/server/security.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

// 2 MiB, that is 2 * 1024 * 1024 = 2097152 bytes. When ReadBody fails, the delivery is answered
// with errWebhookTooLarge.
constexpr size_t kMaxWebhookBody = 2 * 1024 * 1024;

std::string sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  return auth::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

}  // namespace

// Tries the stored webhook id first, then a webhook the CMS already has for the same address, and
// creates a new one last. Nothing is returned: the outcome goes into the stored configuration,
// where postCMSWebhookCheck reads it back through payload.
void cmsConnection::setupWebhook(Request& r) {
  principal* p = principalFrom(r);
  const store::User* actor = p && p->Actor ? &*p->Actor : nullptr;
  cmsConfig cfg = cm.config();
  auto client = cm.client(cfg);
  if (!client.ok()) return;

  auto record = [&](std::string_view state, const Err& e) {
    (void)cm.changeConfig([&](cmsConfig& c) {
      // Edits the configuration that changeConfig hands in, not the cfg read at the start, so
      // changes saved in between by others are not overwritten with old values.
      c.webhook_state = state;
      c.webhook_error = toErrInfo(e);
      c.webhook_checked_at = Unix(s.now());
      return Err{};
    });
    // Failures are audited; the state "none" for a missing public address is recorded without an
    // audit entry.
    if (state == "failed") {
      const auto* coded = apierr::As(e);
      cmsConfig cur = cm.config();
      s.auditAs(&r, actor, "cms.webhookFailed", "cms", cur.webhook_id, cur.url,
                details("code", boost::json::string(coded ? coded->Code : "")));
    }
  };

  if (cfg.public_url.empty()) {
    return record("none", apierr::New("cms.publicURLMissing",
                                      "no public address of TavrinPublish is set – the CMS cannot send webhooks"));
  }
  std::string target = webhookTarget(cfg.public_url);
  cms::WebhookInput in;
  in.Name = "TavrinPublish";
  in.URL = target;
  in.Events = std::vector<std::string>{"schema.changed", "content.changed", "batch.applied"};
  in.Enabled = true;
  // A stored secret that can no longer be opened counts as none: the CMS makes a new one.
  bool haveSecret = !cfg.webhook_secret_enc.empty() && cm.secretBox().Decrypt(cfg.webhook_secret_enc).ok();

  std::optional<cms::Webhook> hook;
  std::string action;
  if (!cfg.webhook_id.empty()) {
    // A new secret is asked for just when the stored one is missing or cannot be opened; otherwise
    // the CMS keeps signing with the secret already held here.
    in.RegenerateSecret = !haveSecret;
    auto up = client->UpdateWebhook(r.Ctx, cfg.webhook_id, in);
    if (up.ok()) {
      hook = std::move(up).value();
      // A webhook the CMS no longer knows (cms.notFound) leaves hook empty and falls through to
      // the search by address; another error ends the setup as failed.
      action = "cms.webhookUpdated";
    } else if (!apierr::HasCode(up.error(), "cms.notFound")) {
      return record("failed", up.error());
    }
  }
  if (!hook) {
    bool regenerate = !cfg.webhook_id.empty() ? !haveSecret : false;
    auto list = client->Webhooks(r.Ctx);
    if (!list.ok()) return record("failed", list.error());
    const cms::Webhook* match = nullptr;
    for (const auto& h : *list) {
      if (h.URL == target) {
        match = &h;
        break;
      }
    }
    // A webhook found by its address was not reached through the stored id, so the stored secret
    // cannot be assumed to be its own. A new one is requested even if haveSecret is true.
    in.RegenerateSecret = match ? true : regenerate;
    action = match ? "cms.webhookUpdated" : "cms.webhookCreated";
    Result<cms::Webhook> made = match ? client->UpdateWebhook(r.Ctx, match->ID, in) : client->CreateWebhook(r.Ctx, in);
    if (!made.ok()) return record("failed", made.error());
    hook = std::move(made).value();
  }

  // Stays empty when the CMS sent no secret back; the save below then leaves the stored secret as
  // it is.
  std::optional<std::string> sealed;
  if (!hook->Secret.empty()) {
    auto s = cm.secretBox().Encrypt(hook->Secret);
    if (!s.ok()) return record("failed", s.error());
    sealed = std::move(s).value();
  }
  // Must be saved before TestWebhook: cmsWebhook checks the ping against the stored secret and
  // would refuse it without this one. The state starts as "unreachable" until a ping or the test's
  // result proves otherwise.
  Err saved = cm.changeConfig([&](cmsConfig& c) {
    c.webhook_id = hook->ID;
    c.webhook_url = target;
    if (sealed) c.webhook_secret_enc = *sealed;
    c.webhook_state = "unreachable";
    c.webhook_error.reset();
    return Err{};
  });
  if (saved) {
    Logf("cms webhook: {}", saved.Text());
    return;
  }
  s.auditAs(&r, actor, action, "cms", hook->ID, target, details("url", boost::json::string(target)));

  // The CMS's test "ping" may arrive while this waits; each side re-reads before it saves.
  auto delivery = client->TestWebhook(r.Ctx, hook->ID);
  (void)cm.changeConfig([&](cmsConfig& c) {
    c.webhook_checked_at = Unix(s.now());
    if (!delivery.ok()) {
      c.webhook_state = "unreachable";
      c.webhook_error = toErrInfo(delivery.error());
    } else if (delivery->State == "ok" || delivery->State == "delivered") {
      c.webhook_state = "ok";
      c.webhook_error.reset();
    } else {
      c.webhook_state = "unreachable";
      c.webhook_error = toErrInfo(
          apierr::New("cms.webhookUnreachable", "the CMS cannot reach TavrinPublish at " + target, "url", target,
                      "status", delivery->Status, "cms_code", delivery->ErrorCode, "error", delivery->Error));
    }
    return Err{};
  });
}

void Server::postCMSWebhookCheck(ResponseWriter& w, Request& r) {
  if (!cms_->config().connected()) return replyErr(w, errCMSNotConnected);
  cmsConnection(*this, *cms_).setupWebhook(r);
  writeJSON(w, 200, cmsConnection(*this, *cms_).payload(r));
}

void Server::cmsWebhook(ResponseWriter& w, Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  int64_t now = Unix(this->now());
  // Comes before the body is read and the secret opened, so a client over its limit costs little
  // work.
  if (!cms_->allowWebhook(clientIP(r), now)) {
    w.Headers().Set("Retry-After", "60");
    return replyErr(w, errWebhookRateLimited);
  }
  cmsConfig cfg = cms_->config();
  if (!cfg.connected() || cfg.webhook_secret_enc.empty()) return replyErr(w, errWebhookNotConfigured);
  auto body = r.ReadBody(kMaxWebhookBody);
  if (!body.ok()) return replyErr(w, errWebhookTooLarge);
  auto secret = cms_->secretBox().Decrypt(cfg.webhook_secret_enc);
  if (!secret.ok()) {
    Logf("cms webhook: secret cannot be decrypted: {}", secret.error().Text());
    return replyErr(w, errWebhookSecretUnavailable);
  }
  // Verified over the raw bytes as received and before they are parsed, so unsigned JSON never
  // reaches the decoder.
  if (!cms::VerifySignature(*body, r.Headers.Get("X-TC-Signature"), *secret)) {
    return replyErr(w, errWebhookSignatureInvalid);
  }
  cms::WebhookEvent ev;
  if (json::Decode(*body, ev) || ev.Event.empty()) return replyErr(w, errWebhookBodyInvalid);
  // Exactly 120 seconds either way still passes: with now = 1000, events stamped 880 to 1120 are
  // accepted, 879 and 1121 are refused.
  if (now - ev.At < -120 || now - ev.At > 120) {
    return replyErr(w, apierr::New("cms.webhookStale", "webhook is too old or from the future (check the clocks)", "at",
                                   ev.At));
  }
  // The digest of the whole body identifies a delivery. A repeat is answered with 200 and has no
  // further effect. Refused deliveries returned earlier and are therefore never marked as seen.
  std::string digest = sha256Hex(*body);
  if (cms_->seenDelivery(digest, now)) {
    boost::json::object dup;
    dup["duplicate"] = true;
    return writeJSON(w, 200, dup);
  }
  cms_->markDelivery(digest, now);
  cms_->updateStatus([&](cmsStatus& s) {
    s.last_webhook_at = now;
    s.last_webhook_event = ev.Event;
  });
  if (ev.Event == "ping") {
    // Spares a write of the configuration when the state was already "ok" as this request began.
    if (cfg.webhook_state != "ok") {
      (void)cms_->changeConfig([&](cmsConfig& c) {
        c.webhook_state = "ok";
        c.webhook_error.reset();
        c.webhook_checked_at = now;
        return Err{};
      });
    }
  } else if (ev.Event == "schema.changed") {
    // The watcher is left asleep when the event names the schema version already known; an event
    // without a version wakes it to be sure.
    if (ev.SchemaVersion.empty() || ev.SchemaVersion != cms_->statusCopy().schema_version) wake(kCMSWatcher);
  } else if (ev.Event == "content.changed" || ev.Event == "batch.applied") {
    cms_->invalidatePageTree();
  }
  // Events of other names get here too: they count as received in the status and change nothing
  // else.
  w.WriteHeader(204);
}

}  // namespace tp::server
