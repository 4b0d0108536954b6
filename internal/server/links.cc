// Preview links of a package: list, create, revoke and copy through the team's routes under
// "/api/v1/packages/{id}/links".
#include "internal/server/links.h"

#include "internal/auth/auth.h"
#include "internal/auth/text.h"
#include "internal/base/log.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/signin.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

// Times and texts are copied as stored; state and copyable are worked out here, so state holds
// only for the given now.
linkOut linkView(const store::PreviewLink& l, int64_t now) {
  linkOut o;
  o.id = l.ID;
  o.label = l.Label;
  o.allow_comments = l.AllowComments;
  o.created_by_name = l.CreatedByName;
  o.created_at = l.CreatedAt;
  o.expires_at = l.ExpiresAt;
  o.revoked_at = l.RevokedAt;
  o.revoked_by = l.RevokedBy;
  o.revoke_reason = l.RevokeReason;
  o.views = l.Views;
  o.last_view_at = l.LastViewAt;
  // Revocation is tested first, so a revoked link stays "revoked" after its expiry. With an expiry
  // of 5000 a link is "active" at 4999 and "expired" at 5000.
  o.state = l.RevokedAt != 0 ? "revoked" : now < l.ExpiresAt ? "active" : "expired";
  // Says only that a sealed copy exists. copyLink can still refuse, for an inactive link or when
  // the copy no longer opens.
  o.copyable = !l.TokenEnc.empty();
  return o;
}

// The first failing test decides the error: a caller outside the team learns nothing about the
// state of the workspace or package.
Err canManageLinks(const wsCtx& c, const store::Package& p) {
  if (!c.isTeam()) return teamErr();
  if (Err e = writableErr(c.ws)) return e;
  if (!isOpenState(p.State)) return stateErr(p.State);
  return {};
}

namespace {

// The defaults matter, because createLink accepts an empty body: no label, the default validity
// and no comments.
struct createLinkInput {
  std::string label;
  int64_t days = 0;
  bool allow_comments = false;

  static auto JSONFields() {
    return json::List{json::F("label", &createLinkInput::label), json::F("days", &createLinkInput::days),
                      json::F("allow_comments", &createLinkInput::allow_comments)};
  }
};

struct linksReply {
  std::vector<linkOut> links;
  bool can_manage = false;

  static auto JSONFields() {
    return json::List{json::F("links", &linksReply::links), json::F("can_manage", &linksReply::can_manage)};
  }
};

struct urlReply {
  std::string url;
  static auto JSONFields() { return json::List{json::F("url", &urlReply::url)}; }
};

// The link of the path value "link" in the loaded package.
Result<store::PreviewLink> loadLink(const Request& r, store::Store& st, int64_t packageID) {
  // A malformed id returns here as an error and never reaches the store.
  TP_ASSIGN_OR_RETURN(int64_t id, parsePathID(r, "link"));
  return st.GetLink(packageID, id);
}

}  // namespace

// Reading needs only team membership, so links of a closed package or a workspace that refuses
// changes are still listed, with can_manage false.
void Server::listLinks(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  if (!l.ctx->isTeam()) return replyErr(w, teamErr());
  auto links = Store.ListLinks(l.pkg.ID);
  if (!links.ok()) return replyErr(w, links.error());
  linksReply out;
  // One time for the whole list, so all states are judged at the same moment.
  const int64_t t = Unix(now());
  for (const auto& link : *links) out.links.push_back(linkView(link, t));
  // An empty Err means allowed, hence the negation.
  out.can_manage = !canManageLinks(*l.ctx, l.pkg);
  writeJSON(w, 200, out);
}

void Server::createLink(ResponseWriter& w, Request& r) {
  createLinkInput in;
  if (!decodeOpt(w, r, in)) return;
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  if (Err e = canManageLinks(*l.ctx, l.pkg)) return replyErr(w, e);
  int64_t days = in.days == 0 ? kLinkDefaultDays : in.days;
  // Zero has already become 7 here, so -1 and 31 are refused while 1 and 30 pass.
  if (days < kLinkMinDays || days > kLinkMaxDays) {
    return replyErr(w, apierr::New("link.daysInvalid", "the link must expire after 1 to 30 days", "min", kLinkMinDays,
                                   "max", kLinkMaxDays));
  }
  // Cleaned before it is measured, and measured in decoded characters, not bytes.
  std::string label = auth::CleanName(in.label);
  if (int64_t(auth::DecodeUTF8(label).size()) > kLinkMaxLabel) return replyErr(w, errLinkLabelTooLong);

  const std::string token = auth::RandomToken();
  store::PreviewLink link;
  // A failure to seal does not stop the creation: the link is found by its hash and works, but it
  // can never be copied later.
  auto sealed = signin_->totpBox.With(secretbox::labels::PreviewToken).Encrypt(token);
  if (sealed.ok()) {
    link.TokenEnc = std::move(*sealed);
  } else {
    Logf("WARN preview link token not encrypted: {}", sealed.error().Text());
  }
  link.PackageID = l.pkg.ID;
  link.TokenHash = auth::HashToken(token);
  link.Label = label;
  link.AllowComments = in.allow_comments;
  const store::User& by = actingUser(r);
  link.CreatedBy = by.ID;
  link.CreatedByName = by.Label();
  // The default of 7 days adds 604800 seconds.
  link.ExpiresAt = Unix(now()) + days * 86400;
  // Link and protocol entry are saved together or not at all. The link must be created first,
  // because the entry names its id.
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_RETURN_IF_ERROR(tx.CreateLink(link));
    return logEvent(tx, r, l.pkg, "link_created", -1,
                    {{"link", link.ID}, {"label", link.Label}, {"days", days}, {"comments", link.AllowComments}});
  });
  if (err) return replyErr(w, err);
  pkgAudit(r, "package.linkCreated", l.pkg, l.ctx->ws,
           {{"label", link.Label}, {"days", days}, {"comments", link.AllowComments}});
  boost::json::value out = json::ToValue(linkView(link, Unix(now())));
  // linkOut has no field for the token, so the address is added to this reply alone.
  out.as_object()["url"] = "/p/" + token;
  writeJSON(w, 201, out);
}

// Does not use canManageLinks: the package's state is not tested, so a link can still be revoked
// after the package has closed. Team membership and a writable workspace are required.
void Server::deleteLink(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  if (!l.ctx->isTeam()) return replyErr(w, teamErr());
  if (Err e = writableErr(l.ctx->ws)) return replyErr(w, e);
  auto loadedLink = loadLink(r, Store, l.pkg.ID);
  if (!loadedLink.ok()) return replyErr(w, loadedLink.error());
  store::PreviewLink& link = *loadedLink;
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_RETURN_IF_ERROR(tx.RevokeLink(link.ID, actingUser(r).Label(), "manual"));
    return logEvent(tx, r, l.pkg, "link_revoked", -1, {{"link", link.ID}, {"label", link.Label}});
  });
  // The audit entry follows only after the transaction has succeeded, so a failed revocation is
  // not reported as done.
  if (err) return replyErr(w, err);
  pkgAudit(r, "package.linkRevoked", l.pkg, l.ctx->ws, details("label", boost::json::value(link.Label)));
  w.WriteHeader(204);
}

// Recovers the token from its sealed copy, since the hash cannot be turned back into it. Unlike
// listing, this needs the full right to manage links.
void Server::copyLink(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  if (Err e = canManageLinks(*l.ctx, l.pkg)) return replyErr(w, e);
  auto loadedLink = loadLink(r, Store, l.pkg.ID);
  if (!loadedLink.ok()) return replyErr(w, loadedLink.error());
  store::PreviewLink& link = *loadedLink;
  if (!link.Active(Unix(now()))) return replyErr(w, errLinkInactive);
  if (link.TokenEnc.empty()) return replyErr(w, errLinkNotCopyable);
  auto token = signin_->totpBox.With(secretbox::labels::PreviewToken).Decrypt(link.TokenEnc);
  // Opening the copy is not enough: the token must also hash to the stored value, or the address
  // handed out would not find this link.
  if (!token.ok() || auth::HashToken(*token) != link.TokenHash) return replyErr(w, errLinkKeyChanged);
  pkgAudit(r, "package.linkCopied", l.pkg, l.ctx->ws, {{"label", link.Label}, {"link", link.ID}});
  // The reply contains the token, so no cache may keep it.
  w.Headers().Set("Cache-Control", "no-store");
  writeJSON(w, 200, urlReply{"/p/" + *token});
}

}  // namespace tp::server
