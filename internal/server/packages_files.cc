// Comments and private files of a package, and the editor's view of the media library: the files an
// editor may pick for a draft (public files of readable folders and the package's own private
// files) with signed addresses for private ones.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/auth/text.h"
#include "internal/base/log.h"
#include "internal/server/cms.h"
#include "internal/server/files.h"
#include "internal/server/internal.h"
#include "internal/server/packages.h"
#include "internal/server/workspaces.h"
#include "internal/store/store.h"

namespace tp::server {

namespace bj = boost::json;

namespace {

inline constexpr int64_t kMaxComment = 5000;            // characters, after trimming
inline constexpr size_t kMaxAssetRequest = 68'157'440;  // bytes of the whole upload request
inline constexpr auto kAssetUploadTimeout = std::chrono::seconds(300);
inline constexpr int64_t kSignedTTL = 7200;  // seconds
inline constexpr size_t kMaxMediaFiles = 300;

struct commentInput {
  std::string body;
  static auto JSONFields() { return json::List{json::F("body", &commentInput::body)}; }
};

Err assetMissing() { return apierr::New("package.assetMissing", "no file uploaded (field file)"); }

// The editor's view of a media file; own tells whether it is one of the package's private files.
// A private file gets a signed address (none when the CMS refuses one), a public one its
// versioned address.
bj::object fileOut(const Context& ctx, const cms::Client& client, const cms::FileInfo& f, bool own) {
  bj::object o{{"id", f.ID},     {"name", f.Name},       {"mime", f.Mime},
               {"size", f.Size}, {"width", f.Width},     {"height", f.Height},
               {"alt", f.Alt},   {"private", f.Private}, {"created_at", f.CreatedAt},
               {"own", own}};
  const bool image = f.Mime.starts_with("image/");
  if (f.Private) {
    auto signedURL = client.SignedURL(ctx, f.ID, kSignedTTL);
    if (!signedURL.ok()) {
      Logf("file {}: no signed address: {}", f.ID, signedURL.error().Text());
      return o;
    }
    o["url"] = signedURL->URL;
    if (image) o["thumb"] = signedURL->URL + "&w=320";
    return o;
  }
  std::string url = versioned(f, f.URL);
  if (image) o["thumb"] = f.Variants.empty() ? url : versioned(f, "/media/" + f.Variants.front().Path);
  o["url"] = std::move(url);
  return o;
}

// The CMS file ids of the package's private files; a failed read gives none.
std::set<int64_t> ownAssets(store::Store& st, int64_t packageID) {
  std::set<int64_t> out;
  auto assets = st.ListAssets(packageID);
  if (!assets.ok()) return out;
  for (const auto& a : *assets) out.insert(a.FileID);
  return out;
}

}  // namespace

// ---- Comments ----

void Server::postComment(ResponseWriter& w, Request& r) {
  commentInput in;
  if (!decode(w, r, in)) return;
  // Stored as typed (only trimmed); whatever renders it into HTML escapes it there.
  std::string body(auth::TrimSpace(in.body));
  if (body.empty()) return replyErr(w, apierr::New("package.commentRequired", "the comment is empty"));
  if (int64_t(auth::DecodeUTF8(body).size()) > kMaxComment) {
    return replyErr(w, apierr::New("package.commentTooLong", "the comment is too long", "max", kMaxComment));
  }
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  if (l.ctx->ws.Archived) return replyErr(w, writableErr(l.ctx->ws));
  const store::User& by = actingUser(r);
  store::Comment c;
  c.PackageID = l.pkg.ID;
  c.UserID = by.ID;
  c.Username = by.Label();
  c.Body = body;
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_RETURN_IF_ERROR(tx.AddComment(c));
    return logEvent(tx, r, l.pkg, "commented", -1, {{"comment", c.ID}});
  });
  if (err) return replyErr(w, err);
  bj::array recipients;
  for (int64_t id : l.pkg.Authors) recipients.push_back(id);
  if (l.pkg.CreatedBy != 0 &&
      std::find(l.pkg.Authors.begin(), l.pkg.Authors.end(), l.pkg.CreatedBy) == l.pkg.Authors.end()) {
    recipients.push_back(l.pkg.CreatedBy);
  }
  emitPackage(
      "comment.added", l.ctx->ws, l.pkg,
      {{"comment_id", c.ID}, {"by", by.ID}, {"body", body}, {"recipients", std::move(recipients)}, {"actor", by.ID}});
  respondPackage(w, r, l.pkg.ID, 201);
}

// ---- Private files ----

void Server::postAsset(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  if (Err e = checkEditable(*l.ctx, l.pkg)) return replyErr(w, e);
  auto boundary = multipartReader::boundaryOf(r.Headers.Get("Content-Type"));
  if (!boundary) return replyErr(w, assetMissing());
  uploadBody body{r, kMaxAssetRequest};
  multipartReader mp(*boundary, [&body] { return body(); });
  std::string fileName;
  for (;;) {
    auto more = mp.next();
    if (!more.ok() || !*more) return replyErr(w, assetMissing());
    if (mp.name() != "file") continue;
    auto named = cleanUploadName(mp.fileName());
    if (!named.ok()) return replyErr(w, named.error());
    fileName = std::move(*named);
    if (!fileName.empty()) break;
  }
  // The gallery's name rules hold for the package's files too.
  auto checked = cleanFileName(fileName);
  if (!checked.ok()) return replyErr(w, checked.error());
  auto client = cms_->client(cms_->config());
  if (!client.ok()) return replyErr(w, client.error());
  // The package may still be edited by the caller as found at the body's end.
  r.JudgeAtBodyEnd(judgeAtEnd(w, [this, id = l.pkg.ID](const store::User& u) -> Err {
    auto now = packageAs(*this, u, id);
    if (!now.ok()) return now.error();
    if (!now->ctx->canSee()) return errNotFound;
    return checkEditable(*now->ctx, now->pkg);
  }));
  // The file goes to the CMS as it arrives; a form that breaks off or outgrows the limit on the
  // way counts as no file.
  bool formFailed = false;
  uploadFile file{mp};
  auto up = client->WithTimeout(kAssetUploadTimeout).UploadPrivate(cms::Ctx(r.Ctx), fileName, [&](char* buf, size_t n) {
    auto got = file(buf, n);
    if (!got.ok()) formFailed = true;
    return got;
  });
  if (r.BodyRefused()) return;
  if (formFailed || body.tooLarge) return replyErr(w, assetMissing());
  if (!up.ok()) return replyErr(w, up.error());
  const store::User& by = actingUser(r);
  store::PackageAsset a;
  a.PackageID = l.pkg.ID;
  a.FileID = up->ID;
  a.Name = up->Name;
  a.Mime = up->Mime;
  a.Size = up->Size;
  a.UploadedBy = by.Label();
  Err err = Store.WithTx(r.Ctx, [&](store::Store& tx) -> Err {
    TP_RETURN_IF_ERROR(tx.AddAsset(a));
    return logEvent(tx, r, l.pkg, "asset_added", -1, {{"file_id", a.FileID}, {"name", a.Name}});
  });
  if (err) {
    Logf("package {}: private file {} uploaded but not recorded", l.pkg.ID, a.FileID);
    return replyErr(w, err);
  }
  cms::FileInfo f;
  f.ID = up->ID;
  f.Name = up->Name;
  f.Mime = up->Mime;
  f.Size = up->Size;
  f.Private = true;
  f.URL = up->URL;
  bj::object out = fileOut(r.Ctx, *client, f, true);
  out["package_id"] = a.PackageID;
  out["file_id"] = a.FileID;
  out["uploaded_by"] = a.UploadedBy;
  out["created_at"] = a.CreatedAt;
  writeJSON(w, 201, bj::value(std::move(out)));
}

void Server::deleteAsset(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  if (Err e = checkEditable(*l.ctx, l.pkg)) return replyErr(w, e);
  auto fileID = pathID(w, r, "file");
  if (!fileID) return;
  // A failed read is reported as such: answered "not found", the file would look gone while it
  // stays in the media library.
  auto assets = Store.ListAssets(l.pkg.ID);
  if (!assets.ok()) return replyErr(w, assets.error());
  std::vector<store::PackageAsset> hit;
  for (const auto& a : *assets) {
    if (a.FileID == *fileID) hit.push_back(a);
  }
  if (hit.empty()) return replyErr(w, errNotFound);
  cleanupAssets(r.Ctx, l.pkg.ID, hit);
  w.WriteHeader(204);
}

// ---- The editor's media library ----

void Server::getMedia(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  const wsCtx& c = *l.ctx;
  if (!c.isTeam()) return replyErr(w, teamErr());
  auto client = cms_->client(cms_->config());
  if (!client.ok()) return replyErr(w, client.error());
  auto files = client->Files(r.Ctx, r.Query("q"), r.Query("type"));
  if (!files.ok()) return replyErr(w, files.error());
  std::set<int64_t> own = ownAssets(Store, l.pkg.ID);
  auto scope = newFileScope(r.Ctx, c.user);
  if (!scope.ok()) return replyErr(w, scope.error());
  std::vector<std::pair<bool, const cms::FileInfo*>> listed;  // (own, file) in the CMS's order
  for (const auto& f : *files) {
    if (listed.size() >= kMaxMediaFiles) break;
    bool mine = own.count(f.ID) > 0;
    if (f.Private ? mine : (*scope)->can(folderOf(f), "read")) listed.emplace_back(mine, &f);
  }
  std::stable_partition(listed.begin(), listed.end(), [](const auto& e) { return e.first; });
  bj::array out;
  for (const auto& [mine, f] : listed) out.push_back(fileOut(r.Ctx, *client, *f, mine));
  writeJSON(w, 200, bj::value(bj::object{{"files", std::move(out)}}));
}

void Server::getMediaFile(ResponseWriter& w, Request& r) {
  auto loaded = loadPackage(r);
  if (!loaded.ok()) return replyErr(w, loaded.error());
  pkgLoad& l = *loaded;
  auto fileID = pathID(w, r, "file");
  if (!fileID) return;
  auto client = cms_->client(cms_->config());
  if (!client.ok()) return replyErr(w, client.error());
  auto f = client->File(r.Ctx, *fileID);
  if (!f.ok()) return replyErr(w, f.error());
  bool own = ownAssets(Store, l.pkg.ID).count(f->ID) > 0;
  if (f->Private && !own) return replyErr(w, errNotFound);
  writeJSON(w, 200, bj::value(fileOut(r.Ctx, *client, *f, own)));
}

}  // namespace tp::server
