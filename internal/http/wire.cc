// The HTTP/1.1 wire format of the transport: reply heads and the checks of a request header. Only
// Beast's table of reason phrases is taken from Beast here (a small header of its own).
#include "internal/http/wire.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iterator>

#include <boost/beast/http/status.hpp>

#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/http/internal.h"

namespace tp::http::wire {

namespace {

namespace bh = boost::beast::http;

}  // namespace

// ---- Reply heads ----

const std::string& HTTPDate() {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // No clock reading of a normal system is -1, so the first call on a thread finds a difference
  // and fills the text.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char b[40];
    std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = b;
    last = now;
  }
  // The reference stays valid for the life of the thread, but a call in a later second rewrites
  // the text behind it. A caller that compares or keeps dates has to copy.
  return text;
}

std::string_view ReasonPhrase(int status) {
  auto reason = bh::obsolete_reason(static_cast<bh::status>(status));
  // Beast answers an unlisted status with this placeholder text. Turning it into an empty view
  // lets AppendStatusLine pick its own wording.
  if (reason == "<unknown-status>") return {};
  return {reason.data(), reason.size()};
}

void AppendStatusLine(std::string& out, bool http10, int status) {
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  // Eleven characters hold any 32-bit int with its sign. to_chars writes no terminator, so end
  // marks the length for both uses below.
  char digits[12];
  auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out.append(digits, end);
  out += ' ';
  std::string_view reason = ReasonPhrase(status);
  if (reason.empty()) {
    out += "status code ";
    out.append(digits, end);
  } else {
    out.append(reason);
  }
  out += "\r\n";
}

std::string StatusLine(bool http10, int status) {
  std::string line;
  AppendStatusLine(line, http10, status);
  return line;
}

HeadFields AppendHead(std::string& out, bool http10, int status, const Header& h) {
  HeadFields seen;
  AppendStatusLine(out, http10, status);
  bool hasDate = false;
  for (auto& [k, v] : h.Fields()) {
    // all_of is true for an empty range, hence the separate test for an empty name. "X:Y" fails on
    // its colon, which a client would take as the end of the name "X".
    if (k.empty() ||
        !std::all_of(k.begin(), k.end(), [](char ch) { return internal::IsTokenChar(static_cast<unsigned char>(ch)); }))
      continue;
    if (internal::EqualFold(k, "Content-Length")) {
      // At most 18 digits get through, so stoull can neither throw nor overflow. A value that
      // fails the test leaves an earlier good one standing: "1" followed by "5x" still yields 1.
      if (!v.empty() && v.size() < 19 && v.find_first_not_of("0123456789") == std::string::npos)
        seen.contentLength = std::stoull(v);
      continue;
    }
    if (internal::EqualFold(k, "Transfer-Encoding")) continue;
    if (internal::EqualFold(k, "Connection")) {
      if (LowerASCII(v).find("close") != std::string::npos) seen.close = true;
      continue;
    }
    if (internal::EqualFold(k, "Date")) hasDate = true;
    out += k;
    out += ": ";
    // Marks where the value starts, so the replacement below cannot touch the line ends already
    // written to out.
    size_t at = out.size();
    out += v;
    // A line break in a value would start a field of its own.
    if (v.find('\r') != std::string::npos || v.find('\n') != std::string::npos) {
      for (size_t i = at; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += HTTPDate();
    out += "\r\n";
  }
  // The head is still open here: no blank line has been written, so the caller can add its framing
  // fields before closing it.
  return seen;
}

void AppendContentLength(std::string& out, uint64_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out += "Content-Length: ";
  out.append(digits, end);
  out += "\r\n";
}

void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  // A 64-bit size takes at most 16 hex digits; with the line end and the terminator that makes 19
  // bytes.
  char hex[20];
  int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
  out.append(hex, n);
  out.append(data);
  out.append("\r\n");
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// ---- Request header checks ----

bool ValidTarget(std::string_view t) {
  if (t == "*") return true;
  // Has to come before t[0], which may not be read on an empty view.
  if (t.empty()) return false;
  if (t[0] != '/' && t.find("://") == std::string_view::npos) return false;
  std::string scratch;
  // Only the verdict of the decoding counts here; the decoded text in scratch is thrown away. Just
  // the path is decoded, so "/a%zz" fails while "/a%20b?q=%zz" passes.
  return internal::PercentDecode(internal::TargetPath(t), scratch, false);
}

const char* Malformed(std::string_view target, size_t hostFields, unsigned version) {
  if (!ValidTarget(target)) return "malformed request target";
  if (hostFields > 1) return "too many Host headers";
  if (hostFields == 0 && version >= 11) return "missing required Host header";
  return nullptr;
}

bool Folded(std::string_view head) {
  // Looks at the byte after each line feed. The head has to stop at its blank line, since a body
  // starting with a blank would count as a fold.
  for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size(); at = head.find('\n', at + 1))
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  return false;
}

std::optional<RequestLine> RequestLineOf(std::string_view bytes) {
  // Without a line end, find gives npos and substr returns everything, which the size comparison
  // below recognises.
  std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  if (line.size() == bytes.size()) return std::nullopt;  // not whole yet
  size_t sp = line.find(' ');
  // A missing first blank is passed on as npos, so the one test of sp2 covers both blanks. In "GET
  // /a b HTTP/1.1" the rest after sp2 is "b HTTP/1.1", which is refused.
  size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
  if (sp == 0 || sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/")) return std::nullopt;
  RequestLine out;
  out.method = line.substr(0, sp);
  out.target = line.substr(sp + 1, sp2 - sp - 1);
  if (!std::all_of(out.method.begin(), out.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) ||
      !ValidTarget(out.target))
    return std::nullopt;
  // "*" names no path, so path stays empty for it; "/a%20b?x=1" gives "/a b".
  if (out.target == "*" || !internal::PercentDecode(internal::TargetPath(out.target), out.path, false))
    out.path.clear();
  return out;
}

int FramingRefusal(const Framing& f, const char*& why) {
  if (f.transferEncodings > 0) {
    if (f.version < 11) {
      why = "Transfer-Encoding in HTTP/1.0";
      return 400;
    }
    if (f.transferEncodings > 1 || !internal::EqualFold(f.transferEncoding, "chunked")) {
      why = "unsupported transfer encoding";
      return 501;
    }
    if (f.contentLengths > 0) {
      why = "Content-Length with Transfer-Encoding";
      return 400;
    }
  }
  // One field can still list several values, so "2, 2" is refused like two fields, even though the
  // values agree.
  if (f.contentLengths > 1 || (f.contentLengths == 1 && f.contentLength.find(',') != std::string_view::npos)) {
    why = "repeated Content-Length";
    return 400;
  }
  // why is left untouched on this path, so it means something only beside a nonzero status.
  return 0;
}

}  // namespace tp::http::wire
