// The file gallery on the CMS's media library: the gallery's view of a file, the versioned file
// address, the usage of a file (the CMS's places and the drafts of open packages), the cleaning of
// uploaded file names and the streaming reader of multipart/form-data request bodies.
//
// The gallery keeps no state of its own: files and folders live in the CMS, rights come from the
// caller's folder scope (workspaces.h), and the folder list from the folder cache (cms.h).
//
// Thread-safety: free functions without shared state; a `multipartReader` and a `filesAccess`
// belong to one request and one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/cms/cms.h"
#include "internal/cms/types.h"
#include "internal/http/http.h"
#include "internal/perm/perm.h"
#include "internal/server/workspaces.h"

namespace tp::server {

class Server;
class cmsState;

// The body limit of uploads and replacements (256 MiB).
inline constexpr size_t kMaxUploadBytes = size_t(256) << 20;
// The listing of the gallery stops after this many files.
inline constexpr size_t kMaxGalleryFiles = 500;

// The CMS client of a file request and the caller's folder scope.
struct filesAccess {
  cms::Client client;
  std::unique_ptr<fileScope> scope;
  std::string actor;  // the signed-in person, named to the CMS with every write
};

// The CMS client and the folder scope of the request's caller (handlers answer a refusal with
// filesFail).
Result<filesAccess> filesClient(Server& s, const cmsState& cm, http::Request& r);
// The file of the path's "id" when the caller may read its folder and, unless need is empty, do
// need there; a private file, or one in a folder the caller may not read, is refused 404 like a
// missing one (errNotFound), a missing right 403 (errFilesDenied).
Result<cms::FileInfo> loadGalleryFile(const http::Request& r, const filesAccess& a, std::string_view need);
// loadGalleryFile's refusal for the file f in the scope sc (none: the caller may).
Err galleryRight(const fileScope& sc, const cms::FileInfo& f, std::string_view need);
// A judge of an upload's body at its end (judgeAtEnd): the right that check asks of the folder
// scope of the caller as then found still holds; else its refusal is answered with filesFail.
http::Request::BodyJudge folderRightAtEnd(Server& s, http::ResponseWriter& w, http::Request& r,
                                          std::function<Err(const fileScope&)> check);

// The address with "?v=<size>-<width>x<height>" added, unless it is empty or has a query already.
std::string versioned(const cms::FileInfo& f, std::string_view address);
// The gallery's view of a file with the caller's actions in its folder.
boost::json::object galleryFile(const cms::FileInfo& f, perm::ActionSet acts);
// The folder of a file (0 for the library root).
inline int64_t folderOf(const cms::FileInfo& f) { return f.FolderID.value_or(0); }

// One open package whose draft holds a file's id.
struct draftUse {
  int64_t packageID = 0;
  std::string package;  // title; empty when the caller may not see the package
  std::string label;    // the first holding item's label; empty likewise
};
// The usage of one file.
struct fileUse {
  bool used = false;
  std::vector<cms::FileRef> refs;
  int more = 0;
  std::vector<draftUse> drafts;

  // {"used", "refs", "more", "drafts"}.
  boost::json::object body() const;
};

// "folder.nameInvalid" unless the trimmed text has 1 to 100 characters and neither "/" nor "\".
Result<std::string> cleanFolderName(std::string_view text);
// A file's name for an upload or a rename: auth::VisibleName, which drops what a file name must
// not hide: control characters, the line and paragraph separators, and the default-ignorable
// characters, among them bidirectional controls (which show a name in another order than it has,
// "gpj.exe" as "exe.jpg"), zero-width spaces, the byte order mark, fillers, what shows as blank
// without being white space (U+2800, U+FFF9 to U+FFFB), and joiners, variation selectors and tags
// where no script or emoji needs them. "file.nameInvalid" unless the name then has 1 to 200
// characters, is more than dots ("." and ".." above all) and holds neither "/" nor "\", and unless
// what was dropped or trimmed left the name an extension alone (U+202E ".txt", U+3000 ".txt") or
// with a stem that shows nothing (U+2800 ".txt", U+FFF9 ".txt").
Result<std::string> cleanFileName(std::string_view text);
// An uploaded file's name as a bare name: everything up to the last "/" or "\" dropped, then
// auth::VisibleName; "" when the sender gave no name (only white space), "file.nameInvalid" when the
// given name had nothing visible before its extension. Never used as a local path; a gallery
// upload or replacement checks it with cleanFileName.
Result<std::string> cleanUploadName(std::string_view name);
// A decimal 64-bit integer as the folder field of an upload sends it: trimmed; a number beyond the
// range counts as the nearest bound, a text that is no number as 0.
int64_t uploadFolderID(std::string_view text);
// The extension of a file's path: from the last "." of its last element on, "" when none.
std::string pathExtension(std::string_view path);

// The body source of a streamed upload: pieces of the request body up to limit bytes, and whether
// the body went past it.
struct uploadBody {
  http::Request& r;
  size_t limit = kMaxUploadBytes;
  bool tooLarge = false;
  Result<std::string> operator()();
};

// Reads a multipart/form-data body part by part as it arrives; only the bytes not yet handed out
// and one delimiter's length are held. The source gives the next bytes of the body, "" at its end.
class multipartReader {
 public:
  using source = std::function<Result<std::string>()>;
  // The boundary from a "multipart/form-data" content type, none for any other type.
  static std::optional<std::string> boundaryOf(std::string_view contentType);

  multipartReader(std::string boundary, source src);

  // Moves to the next part (skipping what is left of the current one): true when a part's headers
  // are read, false after the closing delimiter; an error for a malformed or cut body.
  Result<bool> next();
  // The current part's form name and file name (empty when it has none).
  const std::string& name() const { return name_; }
  const std::string& fileName() const { return fileName_; }
  // Reads the current part's content: the count copied into buf (at most n), 0 at its end.
  Result<size_t> read(char* buf, size_t n);
  // Reads the body to its end, dropping what is left of it.
  Err rest();
  // Runs check once, when the current part's closing delimiter has arrived and before the part's
  // last byte is handed out (at least that byte is held until then); an error from it fails the
  // read that found the end, and every later one.
  void judgePartEnd(std::function<Err()> check) { partEnd_ = std::move(check); }

 private:
  // Pulls more bytes into buf_; false at the end of the body.
  Result<bool> fill();
  Err parseHeaders(std::string_view head);

  std::string delim_;  // "\r\n--" + boundary
  source src_;
  std::string buf_;  // bytes not handed out yet, from pos_ on
  size_t pos_ = 0;
  size_t scanned_ = 0;  // no delimiter begins in buf_ before this
  bool eof_ = false;
  bool inPart_ = false;
  bool done_ = false;
  std::string name_, fileName_;
  std::function<Err()> partEnd_;
  Err partEndErr_;
};

// The bytes of an upload's file part as they go on to the CMS. At the part's end the rest of the
// body is read, so that the read that completes it has judged it (http::Request::JudgeAtBodyEnd)
// before the CMS can keep the file: refused, the read fails (the CMS keeps nothing) and the
// refusal has been answered (Request::BodyRefused).
struct uploadFile {
  multipartReader& mp;
  Result<size_t> operator()(char* buf, size_t n);
};

}  // namespace tp::server
