// The media library: files, uploads streamed as multipart forms, usage and folders.
#include <charconv>
#include <cstring>

#include "internal/apierr/apierr.h"
#include "internal/cms/cms.h"

namespace tp::cms {

namespace {

// Turns media library operations into requests to the CMS API and decodes the answers. Reads go
// through getJSON, writes with a JSON body through sendJSON and deletions through do_, while new
// and replacement files go through upload, which streams a MultipartBody into doRaw. The form
// takes bytes from the caller's Reader only as the request pulls them, so a large file is not
// collected here. Folder id 0 means the root: it becomes "root" in a listing query, null in a JSON
// body and a missing field in an upload form.
std::string filesQuery(std::string first, std::string_view search, std::string_view type) {
  std::string q = "/files?" + first;
  if (!search.empty()) q += "&q=" + EscapeQuery(search);
  if (!type.empty()) q += "&type=" + EscapeQuery(type);
  return q;
}

boost::json::value idOrNull(std::optional<int64_t> id) {
  if (!id || *id == 0) return nullptr;
  return *id;
}

// The multipart form of an upload, produced piece by piece as the request pulls it: the plain
// fields and the file part's header, the content, then the closing boundary. Holds no more than
// those small texts and the caller's buffer.
class MultipartBody {
 public:
  // Field names and values are written as given, so callers pass fixed names and numbers; only the
  // file name is cleaned. The random boundary makes a clash with the file's own bytes very
  // unlikely.
  MultipartBody(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view fileName,
                Reader content)
      : boundary_(RandomHex(16)), content_(std::move(content)) {
    // Plain fields go ahead of the file part, so a server that reads the form in order knows them
    // before the content starts.
    for (const auto& [name, value] : fields) {
      head_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    head_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
             MultipartFileName(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    // The leading line break belongs to the delimiter and not to the file, so the content arrives
    // without an added newline.
    tail_ = "\r\n--" + boundary_ + "--\r\n";
  }

  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

  // Serves one stage at a time: 0 is the head, 1 the content, 2 the tail. Short reads are normal.
  // n must be above 0, because a copy of 0 bytes is taken as the end of a stage.
  Result<size_t> Read(char* buf, size_t n) {
    if (stage_ == 0) {
      if (size_t k = copy(head_, buf, n)) return k;
      stage_ = 1;
      // The head and the tail share pos_, so it restarts for the tail.
      pos_ = 0;
    }
    if (stage_ == 1) {
      auto k = content_(buf, n);
      // A failed read does not move on to the tail, so a truncated file is not followed by a
      // closing boundary.
      if (!k.ok()) return k.error();
      // At the end of the content the tail follows in the same call; returning 0 here would end
      // the body without its closing boundary.
      if (*k > 0) return *k;
      stage_ = 2;
    }
    return copy(tail_, buf, n);
  }

 private:
  // Copies what fits and returns 0 once s is used up: a 200-byte text read with n = 128 gives 128,
  // 72, then 0.
  size_t copy(const std::string& s, char* buf, size_t n) {
    size_t k = std::min(n, s.size() - pos_);
    std::memcpy(buf, s.data() + pos_, k);
    pos_ += k;
    return k;
  }

  std::string boundary_;
  Reader content_;
  std::string head_, tail_;
  int stage_ = 0;
  size_t pos_ = 0;
};

}  // namespace

// Backslashes and quotes are escaped and control characters dropped, so the name stays inside its
// quoted header value. Only '/' separates directories, and a name that ends in '/' gives an empty
// string.
std::string MultipartFileName(std::string_view name) {
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  // Unsigned matters: as negative chars, the bytes of UTF-8 letters would be below 32 and dropped.
  for (unsigned char c : name) {
    if (c < 32 || c == 127) continue;
    if (c == '\\' || c == '"') out += '\\';
    out += char(c);
  }
  return out;
}

namespace {

// The list flag tells the shape of the answer: an array for a new upload, of which the first
// element is returned, or a single object for a replacement.
template <class T>
Result<T> upload(const Client& c, const Ctx& ctx, std::string path,
                 const std::vector<std::pair<std::string, std::string>>& fields, std::string_view fileName,
                 Reader content, bool list) {
  MultipartBody form(fields, fileName, std::move(content));
  http::Header h;
  h.Set("Content-Type", form.ContentType());
  // The lambda refers to form in this frame, so it must not be called after doRaw returns.
  Reply r = c.doRaw(
      ctx, "POST", path, [&form](char* buf, size_t n) { return form.Read(buf, n); }, std::move(h));
  if (r.err) return r.err;
  if (!list) {
    T one;
    if (Err e = decodeInto(r.answer->Body, one); e) return e;
    return one;
  }
  std::vector<T> all;
  if (Err e = decodeInto(r.answer->Body, all); e) return e;
  // An empty array decodes without error, but front() needs an element.
  if (all.empty()) return apierr::New("cms.badResponse", "the CMS did not return the uploaded file");
  return std::move(all.front());
}

}  // namespace

Result<std::vector<FileInfo>> Client::Files(const Ctx& ctx, std::string_view search, std::string_view type) const {
  std::vector<FileInfo> out;
  if (Err e = getJSON(ctx, filesQuery("all=1", search, type), out); e) return e;
  return out;
}

Result<std::vector<FileInfo>> Client::FilesIn(const Ctx& ctx, int64_t folder, std::string_view search,
                                              std::string_view type) const {
  std::vector<FileInfo> out;
  std::string f = folder == 0 ? "root" : std::to_string(folder);
  if (Err e = getJSON(ctx, filesQuery("folder=" + f, search, type), out); e) return e;
  return out;
}

Result<FileInfo> Client::File(const Ctx& ctx, int64_t id) const {
  FileInfo out;
  if (Err e = getJSON(ctx, "/files/" + std::to_string(id), out); e) return e;
  return out;
}

Result<cms::SignedURL> Client::SignedURL(const Ctx& ctx, int64_t id, int64_t ttlSeconds) const {
  cms::SignedURL out;
  boost::json::object body{{"ttl", ttlSeconds}};
  if (Err e = sendJSON(ctx, "POST", "/files/" + std::to_string(id) + "/signed-url", body, &out); e) return e;
  return out;
}

Result<cms::File> Client::UploadPrivate(const Ctx& ctx, std::string_view fileName, Reader content) const {
  return upload<cms::File>(*this, ctx, "/files", {{"private", "1"}}, fileName, std::move(content), true);
}

Result<FileInfo> Client::UploadPublic(const Ctx& ctx, int64_t folder, std::string_view fileName, Reader content) const {
  std::vector<std::pair<std::string, std::string>> fields;
  if (folder != 0) fields.emplace_back("folder_id", std::to_string(folder));
  return upload<FileInfo>(*this, ctx, "/files", fields, fileName, std::move(content), true);
}

Result<FileInfo> Client::ReplaceFile(const Ctx& ctx, int64_t id, std::string_view fileName, Reader content) const {
  return upload<FileInfo>(*this, ctx, "/files/" + std::to_string(id) + "/replace", {}, fileName, std::move(content),
                          false);
}

// An unset name or alt is left out of the body, while an empty string is sent. The folder counts
// only when move is true; then nullopt and 0 both send null, the root.
Result<FileInfo> Client::UpdateFile(const Ctx& ctx, int64_t id, const std::optional<std::string>& name,
                                    const std::optional<std::string>& alt, bool move,
                                    std::optional<int64_t> folder) const {
  boost::json::object body;
  if (name) body["name"] = *name;
  if (alt) body["alt"] = *alt;
  if (move) {
    body["move"] = true;
    body["folder_id"] = idOrNull(folder);
  }
  FileInfo out;
  if (Err e = sendJSON(ctx, "PUT", "/files/" + std::to_string(id), body, &out); e) return e;
  return out;
}

Err Client::DeleteFile(const Ctx& ctx, int64_t id) const {
  return do_(ctx, "DELETE", "/files/" + std::to_string(id), std::nullopt).err;
}

// The check travels with the deletion in one request, which leaves no gap between asking for the
// usage and deleting.
Err Client::DeleteFileIfUnused(const Ctx& ctx, int64_t id) const {
  return do_(ctx, "DELETE", "/files/" + std::to_string(id) + "?if_unused=1", std::nullopt).err;
}

Result<std::map<int64_t, FileUse>> Client::FileUsage(const Ctx& ctx, const std::vector<int64_t>& ids) const {
  struct Body {
    std::vector<int64_t> IDs;
    static auto JSONFields() { return json::List{F("ids", &Body::IDs)}; }
  };
  struct Answer {
    std::map<std::string, FileUse> Usage;
    static auto JSONFields() { return json::List{F("usage", &Answer::Usage)}; }
  };
  Answer a;
  if (Err e = sendJSON(ctx, "POST", "/files/usage", Body{ids}, &a); e) return e;
  std::map<int64_t, FileUse> out;
  for (auto& [key, use] : a.Usage) {
    int64_t id = 0;
    auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // JSON object keys are text, so the whole key has to parse: "12" becomes 12, while "12a" and
    // "x" are skipped without an error.
    if (ec == std::errc() && p == key.data() + key.size()) out[id] = std::move(use);
  }
  return out;
}

Result<std::vector<cms::Folder>> Client::Folders(const Ctx& ctx) const {
  std::vector<cms::Folder> out;
  if (Err e = getJSON(ctx, "/folders", out); e) return e;
  return out;
}

Result<cms::Folder> Client::CreateFolder(const Ctx& ctx, std::string_view name, int64_t parent) const {
  boost::json::object body{{"name", name}, {"parent_id", idOrNull(parent)}};
  cms::Folder out;
  if (Err e = sendJSON(ctx, "POST", "/folders", body, &out); e) return e;
  return out;
}

Err Client::RenameFolder(const Ctx& ctx, int64_t id, std::string_view name) const {
  boost::json::object body{{"name", name}};
  // Only the error is of interest, so no output object is given; the cast gives the null pointer a
  // concrete type.
  return sendJSON(ctx, "PUT", "/folders/" + std::to_string(id), body, static_cast<int*>(nullptr));
}

Err Client::MoveFolder(const Ctx& ctx, int64_t id, int64_t parent) const {
  // The root is a valid target and is sent as null, so the move flag marks the change as intended.
  boost::json::object body{{"move", true}, {"parent_id", idOrNull(parent)}};
  return sendJSON(ctx, "PUT", "/folders/" + std::to_string(id), body, static_cast<int*>(nullptr));
}

Err Client::DeleteFolder(const Ctx& ctx, int64_t id) const {
  return do_(ctx, "DELETE", "/folders/" + std::to_string(id), std::nullopt).err;
}

}  // namespace tp::cms
