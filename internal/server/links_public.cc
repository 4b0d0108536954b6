// The public side of preview links: the three routes under "/api/v1/public/p/{token}" that an
// outsider's page calls (link data, item previews, comments) and the page "/p/{token}" itself.
// Every refusal from the token check on is the same 404, so an outsider cannot tell an unknown
// token from an expired or revoked link or a closed package.
#include <map>
#include <string>
#include <string_view>

#include "internal/apierr/apierr.h"
#include "internal/auth/auth.h"
#include "internal/auth/text.h"
#include "internal/server/drafts.h"
#include "internal/server/internal.h"
#include "internal/server/links.h"
#include "internal/server/notify.h"
#include "internal/server/packages.h"
#include "internal/server/preview.h"
#include "internal/server/ratelimit.h"
#include "internal/store/store.h"

namespace tp::server {
namespace {

// The link of a public request, its package and its creator's access to it.
struct publicLoad {
  store::PreviewLink link;
  store::Package pkg;
  std::unique_ptr<wsCtx> creator;
};

void publicHeaders(ResponseWriter& w) {
  w.Headers().Set("Referrer-Policy", "no-referrer");
  w.Headers().Set("X-Robots-Tag", "noindex, nofollow");
}

// The common first step of the public API after its headers: the per-address budget, then the
// token's link and package.
Result<publicLoad> publicLink(Request& r, store::Store& st, rateLimiter& limiter, int64_t now) {
  if (!limiter.allow(clientAddr(r))) return errLinkRateLimited;
  const std::string token = r.PathValue("token");
  if (token.size() < kTokenMinLen || token.size() > kTokenMaxLen) return errLinkInvalid;
  auto link = st.LinkByHash(auth::HashToken(token));
  if (!link.ok()) return errLinkInvalid;
  auto pkg = st.GetPackage(link->PackageID);
  if (!pkg.ok()) return errLinkInvalid;
  if (!link->Active(now) || !isOpenState(pkg->State)) return errLinkInvalid;
  return publicLoad{std::move(*link), std::move(*pkg), nullptr};
}

// The link creator's access to the package, which the data and the previews of the link show:
// what he may see now. A creator who is gone, disabled or no longer sees the package takes the
// link with him (errLinkInvalid).
Err takeCreator(Server& s, publicLoad& pl) {
  auto u = s.Store.GetUser(pl.link.CreatedBy);
  if (!u.ok() || u->Disabled()) return errLinkInvalid;
  auto ws = s.Store.GetWorkspace(pl.pkg.WorkspaceID);
  if (!ws.ok()) return errLinkInvalid;
  auto c = s.wsContext(*u, *ws, &pl.pkg);
  if (!c.ok() || !(*c)->canSee()) return errLinkInvalid;
  pl.creator = std::move(c).value();
  return {};
}

// The protocol author of an outsider: base, then " (label)" when the link has a label.
std::string outsiderAuthor(std::string base, std::string_view label) {
  if (!label.empty()) base += " (" + std::string(label) + ")";
  return base;
}

// Counts one read of the link's data. The count, the 24-hour test and the "link_viewed" entry
// are one transaction, so two first views at the same moment write one entry. Failures are
// dropped: counting never fails the request.
void countView(const Context& ctx, store::Store& st, const store::PreviewLink& link, const store::Package& pkg,
               int64_t now) {
  (void)st.WithTx(ctx, [&](store::Store& tx) -> Err {
    TP_ASSIGN_OR_RETURN(store::PreviewLink l, tx.CountLinkView(link.ID));
    if (l.LoggedViews > 0 && now - l.LoggedAt < kViewLogEvery) return Err();
    store::PackageEvent e;
    e.PackageID = pkg.ID;
    e.Username = outsiderAuthor("extern", l.Label);
    e.Type = "link_viewed";
    e.Stage = -1;
    e.ContentHash = pkg.ContentHash;
    e.Details = {{"link", l.ID}, {"label", l.Label}, {"views", l.Views - l.LoggedViews}, {"total", l.Views}};
    TP_RETURN_IF_ERROR(tx.AddEvent(e));
    return tx.MarkLinkLogged(l.ID, l.Views);
  });
}

struct publicItem {
  int64_t id = 0;
  std::string kind, op, label, path;
  static auto JSONFields() {
    return json::List{json::F("id", &publicItem::id), json::F("kind", &publicItem::kind),
                      json::F("op", &publicItem::op), json::F("label", &publicItem::label),
                      json::F("path", &publicItem::path)};
  }
};

struct publicPackage {
  std::string title;
  int64_t updated_at = 0;
  static auto JSONFields() {
    return json::List{json::F("title", &publicPackage::title), json::F("updated_at", &publicPackage::updated_at)};
  }
};

struct publicLinkReply {
  publicPackage package;
  std::vector<publicItem> items;
  std::string label;
  bool allow_comments = false;
  int64_t expires_at = 0;
  static auto JSONFields() {
    return json::List{json::F("package", &publicLinkReply::package), json::F("items", &publicLinkReply::items),
                      json::F("label", &publicLinkReply::label),
                      json::F("allow_comments", &publicLinkReply::allow_comments),
                      json::F("expires_at", &publicLinkReply::expires_at)};
  }
};

// A page named in a public preview: id and title only, and the title its draft gives it.
struct publicPage {
  int64_t id = 0;
  std::string title;
  std::optional<std::string> draft_title;
  static auto JSONFields() {
    return json::List{json::F("id", &publicPage::id), json::F("title", &publicPage::title),
                      json::OmitEmpty("draft_title", &publicPage::draft_title)};
  }
};

struct publicPreviewBody {
  int64_t target = 0;  // read and ignored: a public preview renders the stored state only
  static auto JSONFields() { return json::List{json::F("target", &publicPreviewBody::target)}; }
};

struct publicPreviewReply {
  std::string url;
  int status = 0;
  std::optional<publicPage> target;
  std::vector<publicPage> candidates;
  std::string note;
  static auto JSONFields() {
    return json::List{json::F("url", &publicPreviewReply::url), json::F("status", &publicPreviewReply::status),
                      json::F("target", &publicPreviewReply::target),
                      json::F("candidates", &publicPreviewReply::candidates),
                      json::F("note", &publicPreviewReply::note)};
  }
};

struct publicCommentBody {
  std::string name;
  std::string body;
  static auto JSONFields() {
    return json::List{json::F("name", &publicCommentBody::name), json::F("body", &publicCommentBody::body)};
  }
};

int64_t chars(std::string_view s) { return int64_t(auth::DecodeUTF8(s).size()); }

}  // namespace

void Server::getPublicLink(ResponseWriter& w, Request& r) {
  publicHeaders(w);
  auto pl = publicLink(r, Store, limits_->publicLimiter, Unix(now()));
  if (!pl.ok()) return replyErr(w, pl.error());
  if (Err e = takeCreator(*this, *pl)) return replyErr(w, e);
  auto items = Store.ListItems(pl->pkg.ID);
  if (!items.ok()) return replyErr(w, items.error());
  countView(r.Ctx, Store, pl->link, pl->pkg, Unix(now()));
  publicLinkReply out;
  out.package = {pl->pkg.Title, pl->pkg.UpdatedAt};
  // Labels as the creator may see them.
  const wsCtx& creator = *pl->creator;
  const std::vector<store::CMSField> none;
  std::map<int64_t, std::vector<store::CMSField>> fields;  // by collection, read once each
  for (const auto& it : *items) {
    const std::vector<store::CMSField>* f = &none;
    if (it.Kind == "item") {
      auto [pos, added] = fields.try_emplace(it.CollectionID);
      if (added) pos->second = collectionFields(Store, it.CollectionID);
      f = &pos->second;
    }
    out.items.push_back({it.ID, it.Kind, it.Op, shownLabel(*creator.rules, creator.sub, it, *f), it.Path});
  }
  std::sort(out.items.begin(), out.items.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  out.label = pl->link.Label;
  out.allow_comments = pl->link.AllowComments;
  out.expires_at = pl->link.ExpiresAt;
  writeJSON(w, 200, out);
}

void Server::postPublicPreview(ResponseWriter& w, Request& r) {
  publicPreviewBody body;
  if (!decodeOpt(w, r, body)) return;
  publicHeaders(w);
  auto pl = publicLink(r, Store, limits_->publicLimiter, Unix(now()));
  if (!pl.ok()) return replyErr(w, pl.error());
  if (Err e = takeCreator(*this, *pl)) return replyErr(w, e);
  if (!limits_->linkRender.allow(std::to_string(pl->link.ID))) return replyErr(w, errLinkRateLimited);
  auto itemID = pathID(w, r, "item");
  if (!itemID) return;
  auto items = Store.ListItems(pl->pkg.ID);
  if (!items.ok()) return replyErr(w, items.error());
  auto it = std::find_if(items->begin(), items->end(), [&](const auto& i) { return i.ID == *itemID; });
  if (it == items->end()) return replyErr(w, errNotFound);
  // The drafts with what is hidden from the creator as the website shows it.
  const wsCtx* creator = pl->creator.get();
  for (store::PackageItem& i : *items) i.Draft = viewDraft(*creator->rules, creator->sub, i, i.Draft);
  auto res = renderPreview(*this, *cms_, r.Ctx, &*items, *it, it->Draft, true, {}, 0, std::nullopt);
  if (!res.ok()) {
    const apierr::Error* e = apierr::As(res.error());
    if (e != nullptr && e->Code.starts_with("cms.")) return replyErr(w, errLinkPreviewUnavailable);
    return replyErr(w, res.error());
  }
  // The CMS's own error page never reaches an outsider.
  if (res->Status == 422) res->HTML = std::string(kPreviewUnavailablePage);
  publicPreviewReply out;
  out.url = docs_->publish(*res, now());
  out.status = res->Status;
  if (res->Target) out.target = publicPage{res->Target->id, res->Target->title, res->Target->draft_title};
  for (const auto& c : res->Candidates) out.candidates.push_back({c.id, c.title, std::nullopt});
  out.note = res->Note;
  writeJSON(w, 200, out);
}

void Server::postPublicComment(ResponseWriter& w, Request& r) {
  publicCommentBody in;
  if (!decode(w, r, in)) return;
  publicHeaders(w);
  auto pl = publicLink(r, Store, limits_->publicLimiter, Unix(now()));
  if (!pl.ok()) return replyErr(w, pl.error());
  // A link whose creator no longer stands behind it takes no comments either.
  if (Err e = takeCreator(*this, *pl)) return replyErr(w, e);
  const store::PreviewLink& link = pl->link;
  if (!link.AllowComments) return replyErr(w, errLinkCommentsDisabled);
  // Every attempt from here on is charged, refused ones too.
  if (!limits_->commentLimiter.allow(clientAddr(r))) return replyErr(w, errLinkRateLimited);
  std::string name = auth::CleanName(in.name);
  std::string text(auth::TrimSpace(in.body));
  if (name.empty()) return replyErr(w, errLinkNameRequired);
  if (chars(name) > kExternalMaxName) return replyErr(w, errLinkNameTooLong);
  if (text.empty()) return replyErr(w, apierr::New("package.commentRequired", "the comment is empty"));
  if (chars(text) > kExternalMaxBody) {
    return replyErr(w, apierr::New("package.commentTooLong", "the comment is too long", "max", kExternalMaxBody));
  }
  store::Comment c;
  c.PackageID = pl->pkg.ID;
  c.Username = name;
  c.Kind = "comment";
  c.Body = text;
  c.External = true;
  c.LinkLabel = link.Label;
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_RETURN_IF_ERROR(tx.AddComment(c));
    store::PackageEvent e;
    e.PackageID = pl->pkg.ID;
    e.Username = outsiderAuthor("extern: " + name, link.Label);
    e.Type = "commented_external";
    e.Stage = -1;
    e.ContentHash = pl->pkg.ContentHash;
    e.Details = {{"comment", c.ID}, {"link", link.ID}, {"label", link.Label}};
    return tx.AddEvent(e);
  });
  if (err) return replyErr(w, err);
  if (auto ws = Store.GetWorkspace(pl->pkg.WorkspaceID); ws.ok()) {
    boost::json::array recipients;
    for (int64_t id : authorIDs(pl->pkg)) recipients.push_back(id);
    emitPackage("comment.external", *ws, pl->pkg,
                {{"comment_id", c.ID},
                 {"name", name},
                 {"link_id", link.ID},
                 {"link_label", link.Label},
                 {"body", text},
                 {"recipients", std::move(recipients)}});
  }
  writeJSON(w, 201, okReply{});
}

void Server::servePublicPage(ResponseWriter& w, Request& r) {
  publicHeaders(w);
  if (!AdminFS) return http::Error(w, "404 page not found", 404);
  // The front end's index page as "/" serves it, never with the sign-in page (the public page
  // needs none); the token is checked by the link data route that the page calls.
  serveIndex(w, r, false);
}

}  // namespace tp::server
