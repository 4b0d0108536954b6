// Uploads into the file gallery and replacements of a file's content: the multipart reader and
// the two handlers, which hand the file part to the CMS as it arrives (never held whole).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/auth/text.h"
#include "internal/server/files.h"
#include "internal/server/internal.h"

namespace tp::server {

namespace {

// Tested only while the end of the header block is still not buffered, so it bounds how much
// next() collects while waiting for the empty line.
constexpr size_t kMaxPartHeader = 16 << 10;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && auth::ToLower(a) == auth::ToLower(b);
}

// The parameters of a header value like `form-data; name="a"; filename="b"` (names in lower case).
std::map<std::string, std::string> headerParams(std::string_view v) {
  std::map<std::string, std::string> out;
  // The main value before the first semicolon is skipped. When no further semicolon is found, i
  // becomes npos and the loop ends.
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    i++;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = auth::ToLower(auth::TrimSpace(v.substr(i, eq - i)));
    i = eq + 1;
    std::string val;
    if (i < v.size() && v[i] == '"') {
      for (i++; i < v.size() && v[i] != '"'; i++) {
        // A backslash makes the next byte literal, so "a\"b" yields a"b instead of ending at the
        // inner quote.
        if (v[i] == '\\' && i + 1 < v.size()) i++;
        val += v[i];
      }
      i = v.find(';', i);
    } else {
      size_t end = v.find(';', i);
      val = std::string(auth::TrimSpace(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    // emplace keeps an existing entry, so the first of two parameters with the same name wins.
    out.emplace(std::move(key), std::move(val));
  }
  return out;
}

const Err& errCutBody() {
  static const Err e = Error("multipart: the body ended inside a part");
  return e;
}

}  // namespace

// ---- Names and numbers of an upload ----

int64_t uploadFolderID(std::string_view text) {
  text = auth::TrimSpace(text);
  std::string_view digits = text;
  // from_chars does not accept a leading plus sign, so one is removed here; a second one makes the
  // text invalid.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be a number: "12x" stops at the x and gives 0. A number out of range still
  // passes this test, because from_chars then points past all its digits, and it is clamped below:
  // "99999999999999999999" becomes the int64 maximum.
  if (end != digits.data() + digits.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    return digits[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ec == std::errc() ? v : 0;
}

// The extension keeps its dot and is taken from the last path segment only: "a/b.tar.gz" gives
// ".gz", "dir.d/file" gives an empty string.
std::string pathExtension(std::string_view path) {
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(path.substr(dot));
}

// ---- multipartReader ----

std::optional<std::string> multipartReader::boundaryOf(std::string_view contentType) {
  std::string_view type = auth::TrimSpace(contentType.substr(0, contentType.find(';')));
  if (!equalFold(type, "multipart/form-data")) return std::nullopt;
  auto params = headerParams(contentType);
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > 200) return std::nullopt;
  return it->second;
}

// The body is read as if it began with CRLF, so that the first delimiter looks like every other
// one; whatever comes before it (the preamble) is skipped like the rest of a part.
multipartReader::multipartReader(std::string boundary, source src)
    : delim_("\r\n--" + boundary), src_(std::move(src)), buf_("\r\n"), inPart_(true) {}

// Reads the source to its end and drops everything, holding about one piece at a time because each
// fill() erases the bytes before pos_. No further part can be read afterwards.
Err multipartReader::rest() {
  while (!eof_) {
    pos_ = buf_.size();  // nothing of it is handed out any more
    auto more = fill();
    if (!more.ok()) return more.error();
  }
  return {};
}

// Appends one piece from the source. It may first erase the consumed front of buf_, so offsets
// taken before the call are stale and callers must search again.
Result<bool> multipartReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    // scanned_ moves with the erased bytes: pos_ 10 and scanned_ 25 become 0 and 15. The min stops
    // the unsigned value from wrapping when scanned_ lies behind pos_, as it can after rest().
    scanned_ -= std::min(scanned_, pos_);
    pos_ = 0;
  }
  TP_ASSIGN_OR_RETURN(std::string more, src_());
  // An empty piece means the end of the body, and eof_ keeps the source from being called again. A
  // source must therefore not return an empty piece earlier.
  if (more.empty()) {
    eof_ = true;
    return false;
  }
  buf_ += more;
  return true;
}

// Hands out between 1 and n bytes of the current part. It returns 0 once the part is used up, but
// also for n == 0 or when no part is open. A short count does not mean the end, so callers loop.
Result<size_t> multipartReader::read(char* out, size_t n) {
  if (!inPart_ || n == 0) return size_t(0);
  for (;;) {
    // No delimiter starts before scanned_: the search goes on from there.
    size_t from = std::max(pos_, scanned_);
    size_t at = buf_.find(delim_, from);
    size_t avail;
    if (at != std::string::npos) {
      scanned_ = at;
      if (partEnd_) {
        // The hook runs as soon as the delimiter is found, while the content before it is still
        // unread. exchange clears it first, so it runs once; its error is kept and returned by
        // later reads that get here, so the remaining bytes are not released.
        partEndErr_ = std::exchange(partEnd_, nullptr)();
      }
      if (partEndErr_) return partEndErr_;
      // All content is out: step over the delimiter and leave the part. pos_ now stands right
      // behind the boundary, where next() expects it.
      if (at == pos_) {
        pos_ = at + delim_.size();
        scanned_ = pos_;
        inPart_ = false;
        return size_t(0);
      }
      avail = at - pos_;
    } else {
      // A delimiter may begin in the last bytes; the byte before them is held too, so that the
      // part's last byte is handed out only once its end is known.
      size_t keep = delim_.size();
      // With boundary "X" the delimiter has 5 bytes. If 100 bytes are buffered and pos_ is 0,
      // scanned_ becomes 95 and 95 bytes may go out. A delimiter could start in the last 4; the
      // fifth is the held content byte. The size test and the max keep the unsigned subtractions
      // from wrapping.
      scanned_ = buf_.size() > keep ? std::max(pos_, buf_.size() - keep) : pos_;
      avail = scanned_ - pos_;
    }
    if (avail > 0) {
      size_t k = std::min(n, avail);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    TP_ASSIGN_OR_RETURN(bool more, fill());
    if (!more) return errCutBody();
  }
}

// Moves to the next part and parses its headers; false means the closing delimiter was seen.
// Unread content of the current part is discarded first, so callers may leave a part at any point.
// The first call skips the preamble this way, since the constructor sets inPart_.
Result<bool> multipartReader::next() {
  if (done_) return false;
  char sink[16 << 10];
  while (inPart_) {
    TP_ASSIGN_OR_RETURN(size_t n, read(sink, sizeof sink));
    (void)n;
  }
  // After a delimiter: "--" closes the body, else optional blanks and CRLF begin a part.
  while (buf_.size() - pos_ < 2) {
    TP_ASSIGN_OR_RETURN(bool more, fill());
    if (!more) return errCutBody();
  }
  if (buf_.compare(pos_, 2, "--") == 0) {
    done_ = true;
    return false;
  }
  for (;;) {
    size_t crlf = buf_.find("\r\n", pos_);
    if (crlf != std::string::npos) {
      // Only blanks may stand between the boundary and its CRLF. This also rejects a line whose
      // text merely begins with the boundary, such as a longer one.
      if (buf_.find_first_not_of(" \t", pos_) != crlf) return Error("multipart: malformed delimiter line");
      pos_ = crlf + 2;
      break;
    }
    if (buf_.size() - pos_ > 256) return Error("multipart: malformed delimiter line");
    TP_ASSIGN_OR_RETURN(bool more, fill());
    if (!more) return errCutBody();
  }
  // The part's header block ends with an empty line (which is all of it when there are none).
  for (;;) {
    // The delimiter line's CRLF is already consumed, so a part without headers starts directly
    // with CRLF. Searching only for the double CRLF would run on into its content.
    size_t end = buf_.compare(pos_, 2, "\r\n") == 0 ? pos_ : buf_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      std::string head = buf_.substr(pos_, end - pos_);
      // The content begins after the empty line; an empty part begins with its closing delimiter.
      pos_ = end == pos_ ? pos_ + 2 : end + 4;
      scanned_ = pos_;
      inPart_ = true;
      TP_RETURN_IF_ERROR(parseHeaders(head));
      return true;
    }
    if (buf_.size() - pos_ > kMaxPartHeader) return Error("multipart: part header too large");
    TP_ASSIGN_OR_RETURN(bool more, fill());
    if (!more) return errCutBody();
  }
}

Err multipartReader::parseHeaders(std::string_view head) {
  // Cleared for each part, so that one without a Content-Disposition header does not inherit the
  // previous part's names.
  name_.clear();
  fileName_.clear();
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error("multipart: malformed part header");
    if (!equalFold(auth::TrimSpace(line.substr(0, colon)), "content-disposition")) continue;
    auto params = headerParams(line.substr(colon + 1));
    if (auto it = params.find("name"); it != params.end()) name_ = it->second;
    if (auto it = params.find("filename"); it != params.end()) fileName_ = it->second;
  }
  return {};
}

// ---- Handlers ----

Result<std::string> uploadBody::operator()() {
  auto piece = r.ReadBodyPiece(limit);
  // The flag outlives the error: the failure reaches the handlers through the reader or the CMS
  // call, and they test tooLarge to choose the answer.
  if (!piece.ok() && Is(piece.error(), http::ErrBodyTooLarge)) tooLarge = true;
  return piece;
}

Result<size_t> uploadFile::operator()(char* buf, size_t n) {
  TP_ASSIGN_OR_RETURN(size_t got, mp.read(buf, n));
  // The end of the file is reported only after the rest of the body has been read. A failure
  // there, such as a body over the limit, thus fails the transfer instead of passing for a normal
  // end.
  if (got == 0) TP_RETURN_IF_ERROR(mp.rest());
  return got;
}

void Server::uploadGalleryFile(ResponseWriter& w, Request& r) {
  auto a = filesClient(*this, *cms_, r);
  if (!a.ok()) return filesFail(w, a.error());
  auto boundary = multipartReader::boundaryOf(r.Headers.Get("Content-Type"));
  if (!boundary) return replyErr(w, apierr::New("file.uploadInvalid", "send the file as multipart/form-data"));
  uploadBody body{r, kMaxUploadBytes};
  multipartReader mp(*boundary, [&body] { return body(); });
  // Stays 0 when no folder_id part comes before the file. The loop below stops at the file part,
  // so a folder_id sent after it is not seen.
  int64_t folder = 0;
  std::string fileName;
  for (;;) {
    auto more = mp.next();
    if (!more.ok()) {
      if (body.tooLarge) return replyErr(w, errFileTooLarge);
      return replyErr(w, apierr::New("file.uploadInvalid", "the upload could not be read"));
    }
    if (!*more) return replyErr(w, apierr::New("file.missing", "no file in the request"));
    if (mp.name() == "folder_id") {
      // Enough for any int64, which needs at most 20 characters with its sign. Longer text is cut
      // at 32 bytes and next() discards the remainder.
      char text[32];
      size_t got = 0;
      while (got < sizeof text) {
        auto n = mp.read(text + got, sizeof text - got);
        if (!n.ok()) {
          if (body.tooLarge) return replyErr(w, errFileTooLarge);
          return replyErr(w, apierr::New("file.uploadInvalid", "the upload could not be read"));
        }
        if (*n == 0) break;
        got += *n;
      }
      folder = uploadFolderID(std::string_view(text, got));
      continue;
    }
    if (mp.name() == "file") {
      auto named = cleanUploadName(mp.fileName());
      if (!named.ok()) return filesFail(w, named.error());
      fileName = std::move(*named);
      // Browsers send a file field with an empty name when nothing was chosen. Such a part is
      // passed over, and the request ends as "no file" unless another one follows.
      if (!fileName.empty()) break;
    }
  }
  const fileScope& sc = *a->scope;
  // The scope is a parameter, so the same rule serves the check made now and the one handed to
  // folderRightAtEnd for the end of the body.
  auto mayCreate = [folder](const fileScope& sc) { return sc.can(folder, "create") ? Err() : Err(errFilesDenied); };
  if (Err e = mayCreate(sc)) return filesFail(w, e);
  auto checked = cleanFileName(fileName);
  if (!checked.ok()) return filesFail(w, checked.error());
  // Only the file part is read, never the rest of the body. Where it ends, before the CMS has its
  // last byte, the caller is judged as at the body's end; a refusal is answered there and the
  // connection closes (what follows the part stays unread).
  r.JudgeAtBodyEnd(folderRightAtEnd(*this, w, r, mayCreate));
  mp.judgePartEnd([&w, &r]() -> Err {
    // Set before judging, because a refusal is answered inside JudgeBodyNow and its headers must
    // already be in place. It is removed again when the request may go on.
    w.Headers().Set("Connection", "close");
    if (!r.JudgeBodyNow()) return http::ErrRequestRefused;
    w.Headers().Del("Connection");
    return {};
  });
  cms::Client slow = a->client.WithTimeout(std::chrono::seconds(300));
  auto f = slow.UploadPublic(cms::WithOnBehalf(cms::Ctx(r.Ctx), a->actor), folder, fileName,
                             [&mp](char* buf, size_t n) { return mp.read(buf, n); });
  // A refusal has already been answered, so nothing more may be written. tooLarge comes before the
  // CMS error, since an aborted read also makes the upload fail.
  if (r.BodyRefused()) return;
  if (body.tooLarge) return replyErr(w, errFileTooLarge);
  if (!f.ok()) return filesFail(w, f.error());
  audit(r, "file.uploaded", "file", std::to_string(f->ID), f->Name,
        boost::json::object{{"folder", folderPath(sc.list, folder)}, {"size", f->Size}});
  writeJSON(w, 201, boost::json::value(galleryFile(*f, sc.acts(folder))));
}

void Server::replaceGalleryFile(ResponseWriter& w, Request& r) {
  auto a = filesClient(*this, *cms_, r);
  if (!a.ok()) return filesFail(w, a.error());
  auto cur = loadGalleryFile(r, *a, "edit");
  if (!cur.ok()) return filesFail(w, cur.error());
  auto boundary = multipartReader::boundaryOf(r.Headers.Get("Content-Type"));
  if (!boundary) return replyErr(w, apierr::New("file.uploadInvalid", "send the file as multipart/form-data"));
  uploadBody body{r, kMaxUploadBytes};
  multipartReader mp(*boundary, [&body] { return body(); });
  std::string fileName;
  for (;;) {
    auto more = mp.next();
    // An unreadable body and one without a file get the same answer here, apart from one that is
    // too large.
    if (!more.ok() || !*more) {
      if (body.tooLarge) return replyErr(w, errFileTooLarge);
      return replyErr(w, apierr::New("file.missing", "no file in the request"));
    }
    if (mp.name() != "file") continue;
    auto named = cleanUploadName(mp.fileName());
    if (!named.ok()) return filesFail(w, named.error());
    fileName = std::move(*named);
    if (!fileName.empty()) break;
  }
  auto checked = cleanFileName(fileName);
  if (!checked.ok()) return filesFail(w, checked.error());
  // The right is tested on the file being replaced, not on a folder from the form. The lambda
  // holds cur by reference, so cur must live until the body has been judged.
  r.JudgeAtBodyEnd(
      folderRightAtEnd(*this, w, r, [&cur](const fileScope& sc) { return galleryRight(sc, *cur, "edit"); }));
  cms::Client slow = a->client.WithTimeout(std::chrono::seconds(300));
  // Unlike the upload above, this reads the body to its end before the CMS sees the end of the
  // file, so no part-end hook is set.
  uploadFile file{mp};
  auto f = slow.ReplaceFile(cms::WithOnBehalf(cms::Ctx(r.Ctx), a->actor), cur->ID, fileName,
                            [&file](char* buf, size_t n) { return file(buf, n); });
  if (r.BodyRefused()) return;
  if (!f.ok()) {
    const apierr::Error* c = apierr::As(f.error());
    if (c != nullptr) {
      const auto* code = c->Params.if_contains("cms_code");
      if (code && code->is_string() && code->as_string() == "file.replaceTypeMismatch") {
        // The CMS reports the mismatch only as a code; the answer adds the extension of the
        // current file, so the caller learns which one is expected.
        return replyErr(w, apierr::New("file.replaceTypeMismatch", "the new file must have the same file extension",
                                       "ext", pathExtension(cur->Path)));
      }
    }
    if (body.tooLarge) return replyErr(w, errFileTooLarge);
    return filesFail(w, f.error());
  }
  const fileScope& sc = *a->scope;
  // Name, folder and old size come from cur, loaded before the replacement, so the entry records
  // the change from the old size to the new.
  audit(r, "file.replaced", "file", std::to_string(cur->ID), cur->Name,
        boost::json::object{{"folder", folderPath(sc.list, folderOf(*cur))},
                            {"size", boost::json::object{{"from", cur->Size}, {"to", f->Size}}}});
  writeJSON(w, 200, boost::json::value(galleryFile(*f, sc.acts(folderOf(*f)))));
}

}  // namespace tp::server
