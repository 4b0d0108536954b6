// The file gallery: folders and files of the CMS's media library within the caller's folder
// rights, the gallery's view of a file and the usage check that guards deletions. Uploads and
// replacements are in files_upload.cc.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "internal/auth/text.h"
#include "internal/server/drafts.h"
#include "internal/server/files.h"
#include "internal/server/internal.h"
#include "internal/server/publish.h"
#include "internal/store/store.h"

namespace tp::server {

// ---- Views and helpers ----

std::string versioned(const cms::FileInfo& f, std::string_view address) {
  // An address that is empty or already carries a query comes back unchanged, since a second "?"
  // would break it.
  if (address.empty() || address.find('?') != std::string_view::npos) return std::string(address);
  // A file of 5120 bytes and 800 by 600 pixels gets "?v=5120-800x600", so the address changes as
  // soon as its size or one of its dimensions does, and a browser cache keyed by address fetches
  // the new content.
  return std::string(address) + "?v=" + std::to_string(f.Size) + "-" + std::to_string(f.Width) + "x" +
         std::to_string(f.Height);
}

// The view checks no right itself: `acts` are the caller's actions in the file's folder, and
// callers establish the right to read before they build it.
boost::json::object galleryFile(const cms::FileInfo& f, perm::ActionSet acts) {
  boost::json::object o{{"id", f.ID},
                        {"name", f.Name},
                        {"mime", f.Mime},
                        {"size", f.Size},
                        {"width", f.Width},
                        {"height", f.Height},
                        {"alt", f.Alt},
                        {"created_at", f.CreatedAt},
                        {"folder_id", folderOf(f)},
                        {"url", versioned(f, f.URL)},
                        {"actions", boost::json::value_from(perm::Strings(acts))}};
  // Only images get a "thumb". It is the first variant under /media/, or the file's own address
  // where there are no variants. The version suffix is built from the original's size and
  // dimensions in both cases.
  if (f.Mime.starts_with("image/")) {
    o["thumb"] = f.Variants.empty() ? versioned(f, f.URL) : versioned(f, "/media/" + f.Variants.front().Path);
  }
  return o;
}

// The usage check answers with this object as it is, while replyInUse copies "refs", "more" and
// "drafts" out of it by key, so renaming a key here affects both answers.
boost::json::object fileUse::body() const {
  boost::json::array ds;
  for (const auto& d : drafts) {
    ds.push_back(boost::json::object{{"package_id", d.packageID}, {"package", d.package}, {"label", d.label}});
  }
  return boost::json::object{{"used", used}, {"refs", json::ToValue(refs)}, {"more", more}, {"drafts", std::move(ds)}};
}

namespace {

// Whether cleaning took away all that stood before the extension, or the whole name: a name that
// was more than white space and is now empty, or that now begins with "." where it did not (so
// white space before the dot counts as a stem taken away). A stem that shows nothing (U+2800,
// U+FFF9) counts as none.
bool lostItsStem(std::string_view raw, std::string_view cleaned) {
  // A raw name of nothing but white space has no stem to lose. cleanFileName refuses an empty
  // result by its own test for dots.
  if (auth::TrimSpace(raw).empty()) return false;
  // `raw.front()` needs a non-empty text, which the line above guarantees. " .png" cleaned to
  // ".png" counts as a lost stem because the raw text began with a space, while ".env" began with
  // its dot and passes.
  if (cleaned.empty() || (cleaned.front() == '.' && raw.front() != '.')) return true;
  // The stem ends at the first dot, so "a.tar.gz" is judged by "a". Without a dot, find returns
  // npos and the whole name is judged.
  return cleaned.front() != '.' && auth::LooksBlank(cleaned.substr(0, cleaned.find('.')));
}

Err errFileName() {
  return apierr::New("file.nameInvalid", "enter a file name (up to 200 characters, without / or \\)", "max", 200);
}

}  // namespace

Result<std::string> cleanFileName(std::string_view text) {
  std::string name = auth::VisibleName(text);
  // Looking for a character other than "." refuses the empty name, "." and ".." in one test. The
  // length is taken after decoding, so 200 two-byte letters pass although they take 400 bytes.
  if (name.find_first_not_of('.') == std::string::npos || auth::DecodeUTF8(name).size() > 200 ||
      name.find_first_of("/\\") != std::string::npos || lostItsStem(text, name)) {
    return errFileName();
  }
  return name;
}

// Unlike cleanFileName, which refuses separators, this one drops the path before the name:
// "C:\pics\a.png" becomes "a.png". The cut comes before the cleaning so that lostItsStem compares
// the same part of the name before and after. No length is checked here.
Result<std::string> cleanUploadName(std::string_view name) {
  if (size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string cleaned = auth::VisibleName(name);
  if (lostItsStem(name, cleaned)) return errFileName();
  return cleaned;
}

// The limit of 100 counts decoded characters, and the name is measured after cleaning, so what
// CleanName removes does not count towards it.
Result<std::string> cleanFolderName(std::string_view text) {
  std::string name = auth::CleanName(text);
  if (name.empty() || auth::DecodeUTF8(name).size() > 100 || name.find_first_of("/\\") != std::string::npos) {
    return apierr::New("folder.nameInvalid", "enter a folder name (up to 100 characters, without / or \\)", "max", 100);
  }
  return name;
}

// The file has to be loaded before the right can be judged, because only the file tells its
// folder. An empty `need` asks for no more than the right to read.
Result<cms::FileInfo> loadGalleryFile(const Request& r, const filesAccess& a, std::string_view need) {
  TP_ASSIGN_OR_RETURN(int64_t id, parsePathID(r, "id"));
  TP_ASSIGN_OR_RETURN(cms::FileInfo f, a.client.File(r.Ctx, id));
  TP_RETURN_IF_ERROR(galleryRight(*a.scope, f, need));
  return f;
}

Err galleryRight(const fileScope& sc, const cms::FileInfo& f, std::string_view need) {
  // A private file and one in an unreadable folder answer exactly like a missing file, so the
  // caller cannot find out that it exists. Only someone who may read the folder gets the plain
  // refusal below.
  if (f.Private || !sc.can(folderOf(f), "read")) return errNotFound;
  if (!need.empty() && !sc.can(folderOf(f), need)) return errFilesDenied;
  return {};
}

// The folder scope is built inside the judge, from the user handed to it, and not when the judge
// is made, so rights changed in between count. The judge holds `s` and `r` by reference, so both
// must outlive it. A scope that cannot be built refuses the request.
http::Request::BodyJudge folderRightAtEnd(Server& s, ResponseWriter& w, Request& r,
                                          std::function<Err(const fileScope&)> check) {
  return judgeAtEnd(
      w,
      [&s, &r, check = std::move(check)](const store::User& u) -> Err {
        auto sc = s.newFileScope(r.Ctx, u);
        return sc.ok() ? check(**sc) : sc.error();
      },
      filesFail);
}

// Every gallery handler starts here. The folder rights are those of the request's user, while the
// label used for writes in the CMS comes from actingUser. The result owns the scope, so a
// handler's reference to it lasts only as long as the result.
Result<filesAccess> filesClient(Server& s, const cmsState& cm, Request& r) {
  principal* p = principalFrom(r);
  if (p == nullptr || !p->User) return errAuthRequired;
  TP_ASSIGN_OR_RETURN(cms::Client c, cm.client(cm.config()));
  TP_ASSIGN_OR_RETURN(std::unique_ptr<fileScope> sc, s.newFileScope(r.Ctx, *p->User));
  return filesAccess{std::move(c), std::move(sc), actingUser(*p).Label()};
}

// Usage comes from two sources: the CMS knows its own content, and the store knows the open
// drafts. If either cannot be asked, the whole check fails rather than reporting half an answer,
// and deleteGalleryFile then deletes nothing.
static Result<fileUse> fileInUse(Server& s, const Context& ctx, const store::User& viewer, const cms::Client& c,
                                 int64_t fileID) {
  auto uses = c.FileUsage(ctx, {fileID});
  if (!uses.ok()) {
    // These two codes are taken to mean that the CMS does not know the usage request, and become
    // "files.cmsOutdated". Any other error is passed on as it came.
    if (apierr::HasCode(uses.error(), "cms.notFound") || apierr::HasCode(uses.error(), "cms.rejected")) {
      boost::json::value cmsCode;
      if (const apierr::Error* e = apierr::As(uses.error())) {
        const auto* v = e->Params.if_contains("cms_code");
        if (v && !(v->is_string() && v->as_string().empty())) cmsCode = *v;  // none: null
      }
      return apierr::New("files.cmsOutdated",
                         "the connected TavrinCMS does not support file usage yet – update the CMS", "cms_code",
                         cmsCode);
    }
    return uses.error();
  }
  fileUse out;
  if (auto it = uses->find(fileID); it != uses->end()) {
    out.used = it->second.Used;
    out.refs = it->second.Refs;
    out.more = it->second.More;
  }
  TP_ASSIGN_OR_RETURN(std::vector<store::OpenDraftItem> drafts, s.Store.ListOpenDrafts());
  // Packages the viewer may not see keep their place without title and label; in the others an
  // item is named as he may read it.
  std::map<int64_t, std::unique_ptr<wsCtx>> visible;  // package id → his access, null: not visible
  // try_emplace stores a null entry before anything is looked up, so a package that cannot be
  // loaded or seen stays null and is not asked for again. The map keeps ownership, so the returned
  // pointer is valid until fileInUse ends.
  auto accessTo = [&](const store::OpenDraftItem& d) -> const wsCtx* {
    auto [it, fresh] = visible.try_emplace(d.PackageID);
    if (!fresh) return it->second.get();
    auto pkg = s.Store.GetPackage(d.PackageID);
    auto ws = s.Store.GetWorkspace(d.WorkspaceID);
    if (pkg.ok() && ws.ok()) {
      auto wc = s.wsContext(viewer, *ws, &*pkg);
      if (wc.ok() && (*wc)->canSee()) it->second = std::move(*wc);
    }
    return it->second.get();
  };
  std::map<int64_t, std::vector<store::CMSField>> fieldsOf;  // collection id → its fields
  auto labelFor = [&](const wsCtx& c, const store::OpenDraftItem& d) {
    store::PackageItem item;
    item.Kind = d.Kind;
    item.CollectionID = d.CollectionID;
    item.Op = d.Op;
    item.Area = d.Area;
    item.Label = d.Label;
    item.Path = d.Path;
    if (d.Draft) item.Draft = *d.Draft;
    // Only items belong to a collection whose fields matter for the label; other kinds are
    // labelled with an empty field list. The fields are read once per collection.
    if (d.Kind != "item") return shownLabel(*c.rules, c.sub, item, {});
    auto known = fieldsOf.find(d.CollectionID);
    if (known == fieldsOf.end())
      known = fieldsOf.emplace(d.CollectionID, collectionFields(s.Store, d.CollectionID)).first;
    return shownLabel(*c.rules, c.sub, item, known->second);
  };
  std::set<int64_t> listed;
  for (const auto& d : drafts) {
    // A package is listed once, under the label of its first draft that holds the file. Entries
    // without a draft have no content to search.
    if (!d.Draft || listed.contains(d.PackageID)) continue;
    std::set<int64_t> nums;
    collectNumbers(boost::json::value(*d.Draft), nums);
    // The match is by number alone: for file 42, any 42 among the collected numbers counts,
    // whatever field it stood in.
    if (!nums.contains(fileID)) continue;
    listed.insert(d.PackageID);
    // Set before the visibility is looked at, so a draft the viewer may not see still blocks the
    // deletion; he only gets its package id with empty texts.
    out.used = true;
    if (const wsCtx* c = accessTo(d)) {
      out.drafts.push_back({d.PackageID, d.PackageTitle, labelFor(*c, d)});
    } else {
      out.drafts.push_back({d.PackageID, "", ""});
    }
  }
  return out;
}

// ---- Folders ----

void Server::getFileFolders(ResponseWriter& w, Request& r) {
  auto a = filesClient(*this, *cms_, r);
  if (!a.ok()) return filesFail(w, a.error());
  const fileScope& sc = *a->scope;
  // Holds the readable folders and the folders above them, so the tree has no gaps. If folder 7
  // below folder 3 is readable and 3 is not, both are sent, and 3 has "navigable" false. The root,
  // id 0, is left out because it is answered separately.
  std::set<int64_t> visible;
  for (const auto& f : sc.list) {
    if (!sc.can(f.ID, "read")) continue;
    for (int64_t id : sc.tree.Chain(f.ID)) {
      if (id != 0) visible.insert(id);
    }
  }
  std::vector<std::pair<std::string, boost::json::object>> rows;
  for (const auto& f : sc.list) {
    if (!visible.erase(f.ID)) continue;  // each folder once
    perm::ActionSet acts = sc.acts(f.ID);
    rows.emplace_back(auth::ToLower(f.Name),
                      boost::json::object{{"id", f.ID},
                                          {"parent_id", f.ParentID.value_or(0)},
                                          {"name", f.Name},
                                          {"actions", boost::json::value_from(perm::Strings(acts))},
                                          {"navigable", perm::Has(acts, "read")}});
  }
  // Sorting by the lower-case name puts "archive" before "Books"; folders whose names differ only
  // in case keep the order of the list.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  boost::json::array out;
  for (auto& [k, row] : rows) out.push_back(std::move(row));
  perm::ActionSet root = sc.acts(0);
  writeJSON(w, 200,
            boost::json::value(boost::json::object{
                {"folders", std::move(out)},
                {"root", boost::json::object{{"actions", boost::json::value_from(perm::Strings(root))},
                                             {"navigable", perm::Has(root, "read")}}}}));
}

namespace {

// A parent of 0 is the root, and also what applies when the body names no parent.
struct folderInput {
  std::string Name;
  int64_t ParentID = 0;
  static auto JSONFields() {
    return json::List{json::F("name", &folderInput::Name), json::F("parent_id", &folderInput::ParentID)};
  }
};

// Zero is a valid target, the root, so it cannot stand for "no move"; `Move` decides whether
// `ParentID` counts at all. A missing name leaves the name as it is.
struct folderChange {
  std::optional<std::string> Name;
  bool Move = false;
  int64_t ParentID = 0;
  static auto JSONFields() {
    return json::List{json::F("name", &folderChange::Name), json::F("move", &folderChange::Move),
                      json::F("parent_id", &folderChange::ParentID)};
  }
};

// The same scheme as folderChange. An absent `Alt` leaves the text alone, while an empty one
// clears it.
struct fileEdit {
  std::optional<std::string> Name;
  std::optional<std::string> Alt;
  bool Move = false;
  int64_t FolderID = 0;
  static auto JSONFields() {
    return json::List{json::F("name", &fileEdit::Name), json::F("alt", &fileEdit::Alt),
                      json::F("move", &fileEdit::Move), json::F("folder_id", &fileEdit::FolderID)};
  }
};

// The result points into `list` and is valid only while that list lives unchanged; null means no
// such folder.
const cms::Folder* findFolder(const std::vector<cms::Folder>& list, int64_t id) {
  for (const auto& f : list) {
    if (f.ID == id) return &f;
  }
  return nullptr;
}

std::optional<int64_t> orRoot(int64_t id) { return id == 0 ? std::nullopt : std::optional<int64_t>(id); }

}  // namespace

void Server::createFileFolder(ResponseWriter& w, Request& r) {
  folderInput in;
  if (!decode(w, r, in)) return;
  auto a = filesClient(*this, *cms_, r);
  if (!a.ok()) return filesFail(w, a.error());
  auto name = cleanFolderName(in.Name);
  if (!name.ok()) return filesFail(w, name.error());
  const fileScope& sc = *a->scope;
  // A new folder has no rights of its own yet, so the right to create is asked of its parent.
  if (!sc.can(in.ParentID, "create")) return filesFail(w, errFilesDenied);
  auto f = a->client.CreateFolder(cms::WithOnBehalf(cms::Ctx(r.Ctx), a->actor), *name, in.ParentID);
  if (!f.ok()) return filesFail(w, f.error());
  // Dropped as soon as the CMS has taken the folder, so that the next request does not work with a
  // list that lacks it.
  cms_->invalidateFolders();
  audit(r, "file.folderCreated", "folder", std::to_string(f->ID), f->Name,
        details("parent", boost::json::value(folderPath(sc.list, in.ParentID))));
  writeJSON(w, 201, *f);
}

void Server::renameFileFolder(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  folderChange in;
  if (!decode(w, r, in)) return;
  auto a = filesClient(*this, *cms_, r);
  if (!a.ok()) return filesFail(w, a.error());
  if (!in.Name && !in.Move) {
    return filesFail(w, apierr::New("folder.nameInvalid", "enter a folder name", "max", 100));
  }
  const fileScope& sc = *a->scope;
  // The root has no entry and cannot be renamed or moved, so id 0 is answered like an unknown
  // folder.
  const cms::Folder* cur = *id == 0 ? nullptr : findFolder(sc.list, *id);
  if (cur == nullptr) return replyErr(w, errNotFound);
  if (!sc.can(*id, "edit")) return filesFail(w, errFilesDenied);
  std::string before = folderPath(sc.list, *id);
  cms::Ctx onBehalf = cms::WithOnBehalf(cms::Ctx(r.Ctx), a->actor);
  // Once the CMS took a write, the folder cache goes, however the rest of the request ends.
  bool wrote = false;
  struct dropOnWrite {
    bool& wrote;
    cmsState& cms;
    ~dropOnWrite() {
      if (wrote) cms.invalidateFolders();
    }
  } drop{wrote, *cms_};
  // Rename and move are separate CMS calls, and nothing takes the first back. If the rename
  // succeeds and the move is then refused, the new name stays and is already audited; `drop`
  // clears the cache on that early return too.
  if (in.Name) {
    auto name = cleanFolderName(*in.Name);
    if (!name.ok()) return filesFail(w, name.error());
    if (*name != cur->Name) {
      if (Err e = a->client.RenameFolder(onBehalf, *id, *name)) return filesFail(w, e);
      wrote = true;
      audit(r, "file.folderRenamed", "folder", std::to_string(*id), *name,
            details("name", fromTo(boost::json::value(before), boost::json::value(*name))));
    }
  }
  int64_t parent = cur->ParentID.value_or(0);
  if (in.Move && in.ParentID != parent) {
    // The root is a valid target but is not in the list, so it is exempt from the lookup.
    if (in.ParentID != 0 && findFolder(sc.list, in.ParentID) == nullptr) return replyErr(w, errNotFound);
    // With folder 7 below folder 3, moving 3 into 7 would cut both off from the root, so it is
    // refused before the CMS is asked.
    if (sc.tree.Within(in.ParentID, *id)) {
      return filesFail(w, apierr::New("folder.cycle", "a folder cannot be moved into itself or one of its subfolders"));
    }
    if (!sc.can(in.ParentID, "create")) return filesFail(w, errFilesDenied);
    if (Err e = a->client.MoveFolder(onBehalf, *id, in.ParentID)) return filesFail(w, e);
    wrote = true;
    // These paths come from the list loaded at the start, so they show the tree before the
    // request, even when the same request has just renamed the folder.
    audit(r, "file.folderMoved", "folder", std::to_string(*id), before,
          details("parent", fromTo(boost::json::value(folderPath(sc.list, parent)),
                                   boost::json::value(folderPath(sc.list, in.ParentID)))));
  }
  cms_->invalidateFolders();
  w.WriteHeader(204);
}

void Server::deleteFileFolder(ResponseWriter& w, Request& r) {
  auto id = pathID(w, r, "id");
  if (!id) return;
  auto a = filesClient(*this, *cms_, r);
  if (!a.ok()) return filesFail(w, a.error());
  const fileScope& sc = *a->scope;
  if (*id == 0 || findFolder(sc.list, *id) == nullptr) return replyErr(w, errNotFound);
  if (!sc.can(*id, "delete")) return filesFail(w, errFilesDenied);
  auto notEmpty = [] {
    return apierr::New("folder.notEmpty", "the folder is not empty – move or delete its contents first");
  };
  for (const auto& f : sc.list) {
    if (f.ParentID.value_or(0) == *id) return filesFail(w, notEmpty());
  }
  // Asked without search text or type, so no filter hides a file. Private files are not skipped
  // here as they are in listGalleryFiles, so one of them also keeps the folder from being deleted.
  auto files = a->client.FilesIn(r.Ctx, *id, "", "");
  if (!files.ok()) return filesFail(w, files.error());
  if (!files->empty()) return filesFail(w, notEmpty());
  auto all = Store.ListWorkspaces();
  if (!all.ok()) return replyErr(w, all.error());
  // The mounts of all workspaces are checked, not just those the caller can see, because deleting
  // the folder would leave a mount pointing at nothing. The refusal names the first workspace
  // found.
  for (const auto& ws : *all) {
    for (const auto& m : ws.Mounts) {
      if (m.Kind == "folder" && m.Ref == *id) {
        return filesFail(w, apierr::New("folder.isMount",
                                        "the folder is the file mount of a workspace – remove the mount first",
                                        "workspace", ws.Name));
      }
    }
  }
  // Taken for the audit entry before the folder is deleted.
  std::string path = folderPath(sc.list, *id);
  if (Err e = a->client.DeleteFolder(cms::WithOnBehalf(cms::Ctx(r.Ctx), a->actor), *id)) return filesFail(w, e);
  cms_->invalidateFolders();
  audit(r, "file.folderDeleted", "folder", std::to_string(*id), path);
  w.WriteHeader(204);
}

// ---- Files ----

void Server::listGalleryFiles(ResponseWriter& w, Request& r) {
  auto a = filesClient(*this, *cms_, r);
  if (!a.ok()) return filesFail(w, a.error());
  const fileScope& sc = *a->scope;
  std::string folderText = r.Query("folder"), q = r.Query("q"), type = r.Query("type");
  Result<std::vector<cms::FileInfo>> list = std::vector<cms::FileInfo>{};
  if (!folderText.empty()) {
    int64_t folder = -1;
    auto [end, ec] = std::from_chars(folderText.data(), folderText.data() + folderText.size(), folder);
    // The whole text must be a number: "12x", "-1" and a value too large for 64 bits are refused,
    // while "0" is the root.
    if (ec != std::errc() || end != folderText.data() + folderText.size() || folder < 0) {
      return replyErr(w, apierr::New("common.invalidID", "invalid folder"));
    }
    if (!sc.can(folder, "read")) return filesFail(w, errFilesDenied);
    list = a->client.FilesIn(r.Ctx, folder, q, type);
  } else {
    // Without a folder the whole library is searched, and the loop below keeps only files in
    // folders the caller may read.
    list = a->client.Files(r.Ctx, q, type);
  }
  if (!list.ok()) return filesFail(w, list.error());
  boost::json::array out;
  bool truncated = false;
  std::map<int64_t, perm::ActionSet> acts;  // by folder, computed once each
  for (const auto& f : *list) {
    if (f.Private) continue;
    int64_t folder = folderOf(f);
    auto it = acts.find(folder);
    if (it == acts.end()) it = acts.emplace(folder, sc.acts(folder)).first;
    if (!perm::Has(it->second, "read")) continue;
    // The cap is tested only once another readable file turns up, so a list of exactly
    // kMaxGalleryFiles is not reported as truncated.
    if (out.size() == kMaxGalleryFiles) {
      truncated = true;
      break;
    }
    out.push_back(galleryFile(f, it->second));
  }
  writeJSON(w, 200, boost::json::value(boost::json::object{{"files", std::move(out)}, {"truncated", truncated}}));
}

void Server::updateGalleryFile(ResponseWriter& w, Request& r) {
  fileEdit in;
  if (!decode(w, r, in)) return;
  auto a = filesClient(*this, *cms_, r);
  if (!a.ok()) return filesFail(w, a.error());
  auto cur = loadGalleryFile(r, *a, "edit");
  if (!cur.ok()) return filesFail(w, cur.error());
  const fileScope& sc = *a->scope;
  int64_t folder = folderOf(*cur);
  // Collects the old and new values for the audit entry and also decides whether there is anything
  // to write.
  boost::json::object change;
  std::optional<std::string> name, alt;
  if (in.Name) {
    auto cleaned = cleanFileName(*in.Name);
    if (!cleaned.ok()) return filesFail(w, cleaned.error());
    std::string n = std::move(cleaned).value();
    if (n != cur->Name) {
      change["name"] = fromTo(boost::json::value(cur->Name), boost::json::value(n));
      name = std::move(n);
    }
  }
  if (in.Alt && *in.Alt != cur->Alt) {
    change["alt"] = fromTo(boost::json::value(cur->Alt), boost::json::value(*in.Alt));
    alt = in.Alt;
  }
  // Naming the current folder is no move. A real move needs "create" in the target as well as the
  // "edit" already checked for the file's present folder.
  bool move = in.Move && in.FolderID != folder;
  if (move) {
    if (!sc.can(in.FolderID, "create")) return filesFail(w, errFilesDenied);
    change["folder"] =
        fromTo(boost::json::value(folderPath(sc.list, folder)), boost::json::value(folderPath(sc.list, in.FolderID)));
  }
  // When nothing differs, neither the CMS nor the audit log is written to, and the file is
  // answered as it stands.
  if (change.empty()) return writeJSON(w, 200, boost::json::value(galleryFile(*cur, sc.acts(folder))));
  auto f =
      a->client.UpdateFile(cms::WithOnBehalf(cms::Ctx(r.Ctx), a->actor), cur->ID, name, alt, move, orRoot(in.FolderID));
  if (!f.ok()) return filesFail(w, f.error());
  // A move alone is audited as "file.moved"; a move with a new name has two entries in `change`
  // and becomes "file.updated".
  bool onlyMove = change.size() == 1 && change.contains("folder");
  audit(r, onlyMove ? "file.moved" : "file.updated", "file", std::to_string(cur->ID), cur->Name, std::move(change));
  // The actions are worked out again for the folder the CMS reports, since the caller's rights
  // there may differ from those in the old one.
  writeJSON(w, 200, boost::json::value(galleryFile(*f, sc.acts(folderOf(*f)))));
}

void Server::getGalleryUsage(ResponseWriter& w, Request& r) {
  auto a = filesClient(*this, *cms_, r);
  if (!a.ok()) return filesFail(w, a.error());
  auto cur = loadGalleryFile(r, *a, "");
  if (!cur.ok()) return filesFail(w, cur.error());
  // The principal and its user can be dereferenced here because filesClient has already refused a
  // request without them.
  auto use = fileInUse(*this, r.Ctx, *principalFrom(r)->User, a->client, cur->ID);
  if (!use.ok()) return filesFail(w, use.error());
  writeJSON(w, 200, boost::json::value(use->body()));
}

namespace {

// 409 "file.inUse" with the places of the usage.
void replyInUse(ResponseWriter& w, const fileUse& use) {
  // The places of use stand beside the error's own fields at the top level of the body; "used" is
  // left out, as the code already says it.
  boost::json::object body = apierr::Body(apierr::New("file.inUse", "the file is still in use and cannot be deleted"));
  boost::json::object u = use.body();
  body["refs"] = u["refs"];
  body["more"] = u["more"];
  body["drafts"] = u["drafts"];
  writeJSON(w, 409, boost::json::value(std::move(body)));
}

}  // namespace

void Server::deleteGalleryFile(ResponseWriter& w, Request& r) {
  auto a = filesClient(*this, *cms_, r);
  if (!a.ok()) return filesFail(w, a.error());
  auto cur = loadGalleryFile(r, *a, "delete");
  if (!cur.ok()) return filesFail(w, cur.error());
  const store::User& viewer = *principalFrom(r)->User;
  auto use = fileInUse(*this, r.Ctx, viewer, a->client, cur->ID);
  if (!use.ok()) return filesFail(w, use.error());
  if (use->used) return replyInUse(w, *use);
  // The CMS checks the usage once more as it deletes, because the file may have been put to use
  // since fileInUse looked.
  if (Err e = a->client.DeleteFileIfUnused(cms::WithOnBehalf(cms::Ctx(r.Ctx), a->actor), cur->ID)) {
    const apierr::Error* c = apierr::As(e);
    const boost::json::value* code = c ? c->Params.if_contains("cms_code") : nullptr;
    if (c && c->Code == "cms.conflict" && code && code->is_string() && code->as_string() == "file.inUse") {
      // The first result showed no use, so the places are collected anew for the answer. If that
      // fails, the CMS's own conflict is reported instead.
      auto again = fileInUse(*this, r.Ctx, viewer, a->client, cur->ID);
      if (again.ok()) return replyInUse(w, *again);
    }
    return filesFail(w, e);
  }
  // The file is gone by now, so name, size and folder come from the copy loaded before the
  // deletion.
  audit(r, "file.deleted", "file", std::to_string(cur->ID), cur->Name,
        boost::json::object{{"folder", folderPath(a->scope->list, folderOf(*cur))}, {"size", cur->Size}});
  w.WriteHeader(204);
}

}  // namespace tp::server
