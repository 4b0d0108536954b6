// Header fields, request helpers (body, path values, cookies, query), error replies, response
// cookies and address splitting.
#include <algorithm>
#include <charconv>

#include "internal/http/http.h"
#include "internal/http/internal.h"

namespace tp::http {

namespace internal {

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes in one pass: "a%2Fb+c" becomes "a/b c" with plusAsSpace, "a/b+c" without. A '%' without
// two hex digits after it returns false, and out then holds only what was decoded before it.
bool PercentDecode(std::string_view in, std::string& out, bool plusAsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%41" passes (2 < 3), "%4" fails (2 >= 2).
      if (i + 2 >= in.size()) return false;
      int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Folds ASCII letters only; other bytes must match exactly, whatever the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string_view TargetPath(std::string_view target) {
  if (!target.empty() && target[0] != '/') {
    // Absolute form: skip "scheme://authority".
    size_t s = target.find("://");
    if (s == std::string_view::npos) return {};
    size_t p = target.find_first_of("/?", s + 3);
    if (p == std::string_view::npos || target[p] == '?') return "/";
    target.remove_prefix(p);
  }
  size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace internal

using internal::EqualFold;

// ---- Header ----

std::string Header::Get(std::string_view name) const {
  // The first field of that name wins. A missing field and an empty one both give an empty string;
  // Has tells them apart.
  for (auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  for (auto& f : fields_)
    if (EqualFold(f.first, name)) return true;
  return false;
}

// Leaves exactly one field of that name: the first match keeps its place and the spelling of its
// name and takes the value, and later matches are erased.
void Header::Set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](auto& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    Add(name, std::move(value));
    return;
  }
  it->second = std::move(value);
  // Starts after it, or the field just written would be erased too.
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string value) {
  // A reply carries a dozen fields or so: room for them at once, not by doubling.
  if (fields_.capacity() == 0) fields_.reserve(16);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// ---- Request ----

Result<std::string> Request::ReadBody(size_t limit) {
  // A failed read is final: the error is kept and returned again without asking the reader, whose
  // input may be partly used up.
  if (bodyFailed_) return bodyErr_;
  // Pieces already handed out are not kept, so the whole body can no longer be put together.
  if (inPieces_) return tp::Error("http: request body already read in pieces");
  if (!body_) {
    if (bodyReader_) {
      auto r = bodyReader_(limit);
      if (!r.ok()) {
        bodyFailed_ = true;
        bodyErr_ = r.error();
        return bodyErr_;
      }
      // Kept before the judges run, so a judge that calls ReadBody gets this copy instead of
      // starting a second read.
      body_ = std::move(r).value();
      if (pieceReader_) {
        if (Err e = judgeEnd()) return e;
      }
    } else {
      body_.emplace();
    }
  }
  // The limit is that of each call and this failure is not recorded: with 100 bytes kept,
  // ReadBody(50) fails and a later ReadBody(100) succeeds.
  if (body_->size() > limit) return ErrBodyTooLarge;
  return *body_;
}

// Takes pieces from pieceReader_ while no body is kept, else cuts the kept body into slices of 64
// KiB: 150000 bytes come as 65536, 65536 and 18928, then an empty piece that marks the end.
Result<std::string> Request::ReadBodyPiece(size_t limit) {
  constexpr size_t kPiece = 64 << 10;
  if (bodyFailed_) return bodyErr_;
  if (pieceReader_ && !body_) {
    inPieces_ = true;
    auto r = pieceReader_(limit);
    if (!r.ok()) {
      bodyFailed_ = true;
      bodyErr_ = r.error();
      return r;
    }
    pieceTotal_ += r->size();
    // An empty piece or a reached Content-Length ends the body. Judging at the latter, before the
    // last piece is returned, lets a refusal withhold that piece from the handler.
    if (r->empty() || complete()) {
      if (Err e = judgeEnd()) return e;
    }
    return r;
  }
  // The limit applies to the whole body here, not to one slice.
  auto whole = ReadBody(limit);
  if (!whole.ok()) return whole.error();
  size_t n = std::min(kPiece, body_->size() - pieceOff_);
  std::string piece = body_->substr(pieceOff_, n);
  pieceOff_ += n;
  return piece;
}

void Request::SetBodyPieceReader(std::function<Result<std::string>(size_t limit)> reader) {
  pieceReader_ = std::move(reader);
}

void Request::JudgeAtBodyEnd(BodyJudge judge) { judges_.push_back(std::move(judge)); }

// True when no judge has refused. Without a piece reader, or with the body already kept, it
// reports the recorded outcome; otherwise it runs the judges now.
bool Request::JudgeBodyNow() {
  if (!pieceReader_ || body_) return !refused_;
  return !judgeEnd();
}

// Runs the judges in the order they were added, up to the first refusal, and remembers the outcome
// for later calls. A refusal is also recorded as the body's failure, so later reads return
// ErrRequestRefused.
Err Request::judgeEnd() {
  if (!judged_) {
    // Set before the loop, so a judge that reads the body and comes back here does not start the
    // judges again.
    judged_ = true;
    for (BodyJudge& judge : judges_) {
      if (!judge(*this)) {
        refused_ = true;
        break;
      }
    }
  }
  if (!refused_) return {};
  bodyFailed_ = true;
  bodyErr_ = ErrRequestRefused;
  return bodyErr_;
}

// Whether the declared length has been handed out. With Transfer-Encoding, or a length that is
// missing, overflows or is not purely digits ("10, 10"), the answer is false and only an empty
// piece shows the end.
bool Request::complete() const {
  if (Headers.Has("Transfer-Encoding")) return false;
  std::string length = Headers.Get("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  return !length.empty() && ec == std::errc() && end == length.data() + length.size() && pieceTotal_ >= n;
}

// Forgets a recorded failure and rewinds the slices. A judge's refusal stays in refused_, so
// JudgeBodyNow still answers false.
void Request::SetBody(std::string body) {
  body_ = std::move(body);
  pieceOff_ = 0;
  bodyFailed_ = false;
  bodyErr_ = Err();
}

void Request::SetBodyReader(std::function<Result<std::string>(size_t limit)> reader) {
  bodyReader_ = std::move(reader);
  // A body left here would be returned by ReadBody in place of the new reader's.
  body_.reset();
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  return it == pathValues_.end() ? std::string() : it->second;
}

void Request::SetPathValue(std::string name, std::string value) { pathValues_[std::move(name)] = std::move(value); }

namespace {

// Space and comma pass here; SanitizeCookieValue puts quotes around values that hold them.
bool ValidCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ValidCookieName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!internal::IsTokenChar(c)) return false;
  return true;
}

}  // namespace

// Malformed pairs are skipped one by one and the rest kept, duplicates included, in the order
// sent: a=1; b="x y"; c gives a with 1, b with x y and c with an empty value.
std::vector<RequestCookie> Request::Cookies() const {
  std::vector<RequestCookie> out;
  for (auto& line : Headers.Values("Cookie")) {
    std::string_view rest = TrimBlank(line);
    while (!rest.empty()) {
      std::string_view part;
      size_t semi = rest.find(';');
      if (semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest = rest.substr(semi + 1);
      }
      part = TrimBlank(part);
      if (part.empty()) continue;
      std::string_view name = part, val;
      // Splits at the first '=', so "t=a=b" has the value "a=b".
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        val = part.substr(eq + 1);
      }
      if (!ValidCookieName(name)) continue;
      // The size check keeps a lone quote from counting as both the opening and the closing one;
      // it then fails the byte check below.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (!std::all_of(val.begin(), val.end(),
                       [](char c) { return ValidCookieValueByte(static_cast<unsigned char>(c)); }))
        continue;
      out.push_back(RequestCookie{std::string(name), std::string(val)});
    }
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (auto& c : Cookies())
    if (c.Name == name) return c.Value;
  return std::nullopt;
}

namespace {

// Calls fn(key, value) for each well-formed pair of a raw query, decoded like a form.
template <class Fn>
void EachQueryPair(std::string_view q, Fn&& fn) {
  // Reused for each pair. fn may move v away, because PercentDecode clears its output first.
  std::string k, v;
  while (!q.empty()) {
    std::string_view pair;
    size_t amp = q.find('&');
    if (amp == std::string_view::npos) {
      pair = q;
      q = {};
    } else {
      pair = q.substr(0, amp);
      q = q.substr(amp + 1);
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view rk = pair, rv;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      rk = pair.substr(0, eq);
      rv = pair.substr(eq + 1);
    }
    // Decoding comes after the split, so "q=a%26b" is one pair with the value "a&b".
    if (!internal::PercentDecode(rk, k, true) || !internal::PercentDecode(rv, v, true)) continue;
    // fn returns false to stop the walk, as Query does at its first match.
    if (!fn(k, v)) return;
  }
}

}  // namespace

std::string Request::Query(std::string_view name) const {
  std::string out;
  EachQueryPair(RawQuery, [&](const std::string& k, std::string& v) {
    if (k != name) return true;
    out = std::move(v);
    return false;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  EachQueryPair(RawQuery, [&](const std::string& k, std::string&) {
    found = k == name;
    return !found;
  });
  return found;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  EachQueryPair(RawQuery, [&](const std::string& k, std::string& v) {
    if (k == name) out.push_back(std::move(v));
    return true;
  });
  return out;
}

// ---- Replies ----

void Error(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.Headers();
  // A length set for another body would not fit this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

namespace {

// Drops the bytes a cookie value may not hold, quotes among them, so the pair added here is the
// only one and Cookies can strip it again.
std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (char c : v)
    if (ValidCookieValueByte(static_cast<unsigned char>(c))) out.push_back(c);
  if (out.find_first_of(" ,") != std::string::npos) out = '"' + out + '"';
  return out;
}

std::string SanitizeCookiePath(std::string_view v) {
  std::string out;
  // A ';' would start another attribute, and a line break would end the header field.
  for (unsigned char c : v)
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  return out;
}

// Past the all-digits case, a name needs a letter, parts of 1 to 63 characters and no part with a
// hyphen at either end. One leading dot is ignored: ".example.com" passes, "a..b" and "-a.com"
// fail.
bool ValidCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.find_first_not_of("0123456789.") == std::string_view::npos) return true;  // an IPv4 address
  if (d.front() == '.') d.remove_prefix(1);
  if (d.empty()) return false;
  bool letter = false;
  // Starting as if after a dot makes the first part obey the same rules as later ones.
  char last = '.';
  size_t partLen = 0;
  for (char c : d) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partLen;
    } else if (c == '.') {
      if (last == '.' || last == '-' || partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last part has no dot behind it to trigger the checks in the loop, so they are made here.
  return last != '-' && partLen <= 63 && letter;
}

}  // namespace

// A bad name adds no field at all, and a bad domain only leaves out its attribute; the caller is
// not told of either.
void SetCookie(ResponseWriter& w, const SetCookieSpec& c) {
  if (!ValidCookieName(c.Name)) return;
  std::string s = c.Name + "=" + SanitizeCookieValue(c.Value);
  if (!c.Path.empty()) s += "; Path=" + SanitizeCookiePath(c.Path);
  if (!c.Domain.empty() && ValidCookieDomain(c.Domain))
    s += "; Domain=" + (c.Domain.front() == '.' ? c.Domain.substr(1) : c.Domain);
  // Zero sends no Max-Age; a negative value sends Max-Age=0, which tells the browser to drop the
  // cookie.
  if (c.MaxAge > 0) {
    s += "; Max-Age=" + std::to_string(c.MaxAge);
  } else if (c.MaxAge < 0) {
    s += "; Max-Age=0";
  }
  if (c.HttpOnly) s += "; HttpOnly";
  if (c.Secure) s += "; Secure";
  switch (c.Same) {
    case SetCookieSpec::SameSite::Default:
      break;
    case SetCookieSpec::SameSite::Lax:
      s += "; SameSite=Lax";
      break;
    case SetCookieSpec::SameSite::Strict:
      s += "; SameSite=Strict";
      break;
    case SetCookieSpec::SameSite::None:
      s += "; SameSite=None";
      break;
  }
  // Add, not Set: each cookie needs a field of its own, and Set would remove those added before.
  w.Headers().Add("Set-Cookie", std::move(s));
}

// ---- Addresses ----

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) -> Err {
    return tp::Error("address " + std::string(hp) + ": " + std::string(why));
  };
  // The last colon starts the port: "[::1]:8080" gives "::1" and "8080". The port's text is not
  // checked, and "host:" gives an empty one.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  // hp has at least the colon found above, so its first byte exists.
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The closing bracket must stand right before the last colon: "[::1]:80:90" has too many
    // colons, "[::1]80" has no port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // A bare "::1" is refused, since nothing shows which colon would start the port.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k skip the brackets already matched, so these searches find only stray ones.
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

}  // namespace tp::http
