// Mail content and format: the bundle and test mails in the recipient's language as text and
// HTML, and the MIME message around them (RFC 5322 headers, RFC 2047 encoded words,
// quoted-printable parts).
#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/auth/encoding.h"
#include "internal/auth/text.h"
#include "internal/http/http.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"

namespace tp::notify {

namespace {

using http::HTMLEscape;

// Stands in for the sender name wherever nameOr() gets an empty one, in the subject prefix and in
// the page header alike.
constexpr std::string_view kProduct = "TavrinPublish";

// The style strings go unescaped into double-quoted style attributes, so they may hold single
// quotes, as around Segoe UI, but a double quote would end the attribute early.
constexpr std::string_view kBodyStyle =
    "margin:0;padding:0;background:#f3f4f6;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',"
    "Roboto,Helvetica,Arial,sans-serif";
constexpr std::string_view kOuterStyle = "background:#f3f4f6;padding:24px 12px";
constexpr std::string_view kInnerStyle =
    "max-width:600px;background:#ffffff;border:1px solid #e5e7eb;border-radius:10px";
constexpr std::string_view kHeaderStyle = "padding:18px 24px 10px;font-size:13px;color:#57606a";
constexpr std::string_view kFooterStyle =
    "padding:14px 24px 18px;border-top:1px solid #e5e7eb;font-size:12px;line-height:1.5;"
    "color:#6b7280";
constexpr std::string_view kTitleStyle = "padding:16px 24px 4px;font-size:16px;font-weight:600;color:#1f2328";
constexpr std::string_view kItemStyle = "padding:16px 24px;border-top:1px solid #e5e7eb";
constexpr std::string_view kLineStyle = "margin:0 0 8px;font-size:15px;line-height:1.5;color:#1f2328";
// pre-wrap matters here: Render() puts the detail into the blockquote with its raw line feeds,
// which HTML would otherwise collapse into blanks.
constexpr std::string_view kQuoteStyle =
    "margin:0 0 10px;padding:8px 12px;border-left:3px solid #c9ced6;background:#f6f7f9;"
    "color:#3d434b;font-size:14px;line-height:1.5;white-space:pre-wrap";
constexpr std::string_view kButtonStyle =
    "display:inline-block;padding:8px 14px;border-radius:6px;background:#1f5fbf;color:#ffffff;"
    "text-decoration:none;font-size:14px";
constexpr std::string_view kSettingsLinkStyle = "color:#1f5fbf";
constexpr std::string_view kTestStyle =
    "padding:16px 24px;border-top:1px solid #e5e7eb;font-size:15px;line-height:1.5;color:#1f2328";

// A text parameter, or "".
std::string textParam(const boost::json::object& params, std::string_view key) {
  // A value of another JSON type, such as a number, is treated like a missing key, so callers need
  // only test for an empty string.
  const auto* v = params.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Neither argument is escaped: content is ready HTML, and the caller must have passed user text
// through HTMLEscape first.
std::string cell(std::string_view style, std::string_view content) {
  std::string s = "<tr><td style=\"";
  s += style;
  s += "\">";
  s += content;
  s += "</td></tr>";
  return s;
}

std::string nameOr(std::string_view fromName) {
  return fromName.empty() ? std::string(kProduct) : std::string(fromName);
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// ---- RFC 2047 ----

constexpr size_t kMaxLine = 76;         // a header line holding encoded words (§2)
constexpr size_t kMaxEncodedWord = 75;  // one encoded word (§2)
// The frame takes 12 characters and a four-byte character becomes four "=XX" groups, another 12,
// which makes 24.
constexpr size_t kMinEncodedWord = 24;  // room for one four-byte character, Q-encoded
constexpr std::string_view kQOpen = "=?utf-8?q?";
constexpr size_t kWordFrame = kQOpen.size() + 2;  // the charset frame and the closing "?="

// Where Q-encoded text stands: in unstructured text such as a subject (§5(1)) or in a phrase
// such as a display name (§5(3)), which allows fewer characters as themselves.
enum class qIn { text, phrase };

// Whether b stands as itself in a Q-encoded word (the blank becomes "_" and is not asked about).
bool qLiteral(unsigned char b, qIn where) {
  // Quotes, commas, dots, brackets and the like have a meaning of their own in an address header,
  // so within a phrase they are written as "=XX".
  if (where == qIn::phrase) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '!' || b == '*' ||
           b == '+' || b == '-' || b == '/';
  }
  return b > ' ' && b <= '~' && b != '=' && b != '?' && b != '_';
}

// The length of the UTF-8 sequence at s[i] (1 for an invalid byte).
size_t runeLen(std::string_view s, size_t i) {
  // The lead byte only suggests a length. A sequence that runs past the end or lacks its 10xxxxxx
  // continuation bytes falls back to 1, so a caller stepping by the result always advances and
  // never reads outside s.
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The room of the first encoded word of a header value that begins used characters into its
// line; every further word goes on a continuation line of its own (a blank and 75 characters).
size_t firstWordRoom(size_t used) {
  // With "Subject: " (9 characters used) this gives 76 - 9 = 67, and with "From: " it gives 70.
  // The inner min keeps the unsigned subtraction from wrapping when used exceeds 76; the lower
  // bound then still leaves room for one character.
  return std::clamp(kMaxLine - std::min(used, kMaxLine), kMinEncodedWord, kMaxEncodedWord);
}

// s as Q-encoded words, the first at most first characters long and the others at most 75; a
// character is never split across words.
std::vector<std::string> qWords(std::string_view s, qIn where, size_t first) {
  std::vector<std::string> words;
  std::string cur;
  // first must be at least kWordFrame or this unsigned subtraction wraps; firstWordRoom() returns
  // 24 or more. For a subject it leaves 67 - 12 = 55 characters of content, and later words have
  // 75 - 12 = 63.
  size_t room = first - kWordFrame;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    bool plain = b == ' ' || qLiteral(b, where);
    // A character that cannot stand as itself is measured whole, three output characters per byte,
    // before any of it is written. An "é" needs 6; if only 5 are left, the current word is closed
    // and both bytes go into the next one, so each word decodes to complete characters.
    size_t n = plain ? 1 : runeLen(s, i);
    size_t enc = plain ? 1 : 3 * n;
    if (cur.size() + enc > room && !cur.empty()) {
      words.push_back(std::string(kQOpen) + cur + "?=");
      cur.clear();
      room = kMaxEncodedWord - kWordFrame;
    }
    for (size_t k = i; k < i + n; ++k) {
      auto c = static_cast<unsigned char>(s[k]);
      if (c == ' ') {
        cur.push_back('_');
      } else if (qLiteral(c, where)) {
        cur.push_back(static_cast<char>(c));
      } else {
        cur.push_back('=');
        cur.push_back(kUpperHex[c >> 4]);
        cur.push_back(kUpperHex[c & 0x0F]);
      }
    }
    i += n;
  }
  // The last word is still open when the loop ends. Empty input also arrives here and yields one
  // word with no content, so the result is never an empty list.
  words.push_back(std::string(kQOpen) + cur + "?=");
  return words;
}

// The words (and then tail, when given) of a header value that begins used characters into its
// line, joined by blanks; a word that would take its line past 76 characters starts a
// continuation line. Readers drop the white space between two encoded words.
std::string foldWords(const std::vector<std::string>& words, size_t used, std::string_view tail) {
  // col tracks the width of the current line, including the header name already written. After a
  // 67-character first word of a subject col is 76, so the next word folds: CR LF and a blank set
  // col to 1, and a 75-character word fills that line to exactly 76. The first piece is never
  // folded, and a tail too long for any line is put on its own line unbroken.
  std::string out;
  size_t col = used;
  auto put = [&](std::string_view w, bool first) {
    if (!first && col + 1 + w.size() > kMaxLine) {
      out += "\r\n ";
      col = 1;
    } else if (!first) {
      out += ' ';
      ++col;
    }
    out += w;
    col += w.size();
  };
  for (size_t i = 0; i < words.size(); ++i) put(words[i], i == 0);
  if (!tail.empty()) put(tail, words.empty());
  return out;
}

// Any byte that a plain header text may not hold: controls (tab, CR, LF included), DEL, non-ASCII.
bool needsEncoding(std::string_view s) {
  // Because CR and LF count here, a line break in a subject or display name ends up as "=0D" or
  // "=0A" inside an encoded word and cannot start a new header line.
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < ' ' || b > '~') return true;
  }
  return false;
}

// Tells which bytes may stand unquoted in an address atom. The dot is refused because callers
// handle it by position, and every byte from 0x80 up is accepted without checking UTF-8, which
// BareAddress() does separately. Blanks, controls and DEL fail the range test at the end.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"':
    case '.':
      return false;
    default:
      return c >= '!' && c <= '~';
  }
}

// Backslash and double quote get a backslash in front, so a quote within the text cannot close the
// string: a"b becomes "a\"b".
std::string quoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Formats the time in the process's local zone with its numeric offset. The day and month names
// come from fixed English tables, since the header's format requires them whatever the locale.
std::string dateHeader(Time t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = static_cast<time_t>(Unix(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff / 60;
  // The sign is taken before the offset is made positive, so that division and remainder both work
  // on a non-negative value. An offset of -12600 seconds is -210 minutes and prints as "-0330";
  // half an hour west prints as "-0030", where the sign would be lost if it came from the hours.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
}

// Every line end as CR LF.
std::string crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    // The CR of a CR LF pair is dropped because the LF that follows writes both. A lone CR passes
    // through unchanged here; quotedPrintable() later turns it into a line end.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Joins base and path around "/#/" with exactly one slash on each side: "base/" and "/a" give
// "base/#/a". An empty base, or one of slashes only, gives "", which Render() takes as the sign to
// leave the link out.
std::string appLink(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return {};
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string s(base);
  s += "/#/";
  s += path;
  return s;
}

// Escapes lang, name and workspace itself but inserts rows and footer as they are. Those two must
// already be HTML, with rows made of complete table rows as cell() builds them.
std::string page(std::string_view lang, std::string_view name, std::string_view workspace, std::string_view rows,
                 std::string_view footer) {
  std::string h = "<!doctype html><html lang=\"" + HTMLEscape(lang) +
                  "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                  "content=\"width=device-width,initial-scale=1\"></head>";
  h += "<body style=\"";
  h += kBodyStyle;
  h += "\"><table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" style=\"";
  h += kOuterStyle;
  h += "\"><tr><td align=\"center\">";
  h += "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" style=\"";
  h += kInnerStyle;
  h += "\">";
  std::string header = "<strong style=\"color:#1f2328\">" + HTMLEscape(name) + "</strong>";
  if (!workspace.empty()) header += " · " + HTMLEscape(workspace);
  h += cell(kHeaderStyle, header);
  h += rows;
  h += cell(kFooterStyle, footer);
  h += "</table></td></tr></table></body></html>";
  return h;
}

// Builds the text and HTML bodies side by side in one pass over the items, so both carry the same
// lines, details and links. The workspace and title for the subject come from the first item
// alone.
Rendered Render(std::string_view langIn, std::string_view fromName, std::string_view baseURL,
                const std::vector<store::MailItem>& items) {
  std::string lang = NormLocale(langIn);
  // Gives the reference below something to bind to when items is empty; workspace and title are
  // then blank, and front() is not called on an empty vector.
  static const boost::json::object kNone;
  const boost::json::object& first = items.empty() ? kNone : items.front().Params;
  std::string workspace = textParam(first, "workspace");
  std::string title = textParam(first, "title");
  std::string name = nameOr(fromName);
  std::string prefix = "[" + name + "] ";
  if (!workspace.empty()) prefix += workspace + ": ";

  boost::json::object bundleParams{{"count", static_cast<int64_t>(items.size())}, {"title", title}};
  std::string bundle = T(lang, "bundle", &bundleParams);
  bool many = items.size() > 1;

  Rendered r;
  // Exactly one item puts its own line in the subject; several, or none at all, use the bundle
  // text with its count.
  r.Subject = auth::OneLine(prefix + (many || items.empty() ? bundle : Line(lang, items[0].Type, items[0].Params)));
  std::string rows;
  if (many) {
    r.Text = bundle + "\n\n";
    rows += cell(kTitleStyle, HTMLEscape(bundle));
  }
  std::string open = T(lang, "open");
  bool mandatory = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    std::string line = Line(lang, it.Type, it.Params);
    std::string detail;
    // The first non-empty of the three keys wins, in this order, so an item with both a comment
    // and a reason quotes only the comment.
    for (std::string_view key : {"comment", "body", "reason"}) {
      detail = textParam(it.Params, key);
      if (!detail.empty()) break;
    }
    std::string link = appLink(baseURL, it.Link);
    // One mandatory item is enough to add the mandatory sentence to the footer of the whole mail.
    mandatory = mandatory || it.Mandatory;

    if (i > 0) r.Text += "\n";
    if (many) r.Text += "- ";
    r.Text += line + "\n";
    if (!detail.empty()) {
      std::string_view rest = detail;
      // Each line of the detail gets its own quote mark: "a\nb" becomes "  > a" and "  > b". When
      // no line feed is left, substr() with npos takes the remainder and the loop ends.
      while (true) {
        size_t nl = rest.find('\n');
        r.Text += "  > ";
        r.Text += rest.substr(0, nl);
        r.Text += "\n";
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
    if (!link.empty()) r.Text += "  " + open + ": " + link + "\n";

    std::string content = "<p style=\"" + std::string(kLineStyle) + "\">" + HTMLEscape(line) + "</p>";
    if (!detail.empty()) {
      content += "<blockquote style=\"" + std::string(kQuoteStyle) + "\">" + HTMLEscape(detail) + "</blockquote>";
    }
    if (!link.empty()) {
      content += "<a href=\"" + HTMLEscape(link) + "\" style=\"" + std::string(kButtonStyle) + "\">" +
                 HTMLEscape(open) + "</a>";
    }
    rows += cell(kItemStyle, content);
  }

  std::vector<std::string> footerLines;
  if (mandatory) footerLines.push_back(T(lang, "mandatory"));
  footerLines.push_back(T(lang, "footer"));
  std::string settings = appLink(baseURL, "settings/notifications");
  // The blank after the two dashes belongs to the customary signature separator, by which mail
  // programs recognise a footer. quotedPrintable() writes it as "=20", so it is not lost as
  // trailing space on the way.
  r.Text += "\n-- \n";
  std::string footer;
  for (const auto& l : footerLines) {
    r.Text += l + "\n";
    if (!footer.empty()) footer += " ";
    footer += HTMLEscape(l);
  }
  if (!settings.empty()) {
    r.Text += T(lang, "footer_link") + ": " + settings + "\n";
    footer += " <a href=\"" + HTMLEscape(settings) + "\" style=\"" + std::string(kSettingsLinkStyle) + "\">" +
              HTMLEscape(T(lang, "footer_link")) + "</a>";
  } else {
    r.Text += T(lang, "footer_nolink") + "\n";
    footer += " " + HTMLEscape(T(lang, "footer_nolink"));
  }
  r.HTML = page(lang, name, workspace, rows, footer);
  return r;
}

// Shares page() and nameOr() with Render(), so a test mail shows the same frame and sender name as
// a real one. The empty workspace drops the " · " part of the header, and the footer cell stays
// but is blank.
Rendered RenderTest(std::string_view langIn, std::string_view fromName) {
  std::string lang = NormLocale(langIn);
  std::string name = nameOr(fromName);
  Rendered r;
  r.Subject = "[" + name + "] " + T(lang, "test_subject");
  std::string body = T(lang, "test_body");
  r.Text = body + "\n";
  r.HTML = page(lang, name, "", cell(kTestStyle, HTMLEscape(body)), "");
  return r;
}

// Returns two hex digits per random byte, so 12 bytes give 24 characters. If the random source
// fails it throws instead of returning the zero-filled buffer, so callers must expect an
// exception.
std::string randHex(size_t n) {
  std::string b(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("crypto/rand: the random source failed");
  }
  return auth::HexEncode(b);
}

// Collects one output line at a time in line, which never grows past 75 characters, so there is
// always room for the "=" of a soft break. Each helper relies on that bound, and everything
// reaches out through flush().
std::string quotedPrintable(std::string_view text) {
  // Lines of at most 76 characters: 75 and a soft break "=". Blanks before a line end are encoded.
  constexpr size_t kLineMax = 76;
  std::string out, line;
  bool cr = false;
  auto flush = [&] {
    out += line;
    line.clear();
  };
  auto crlfOut = [&] {
    line += "\r\n";
    flush();
  };
  auto softBreak = [&] {
    line += "=";
    crlfOut();
  };
  auto encode = [&](unsigned char b) {
    // An escape must not be split by a soft break, so all three characters have to fit within the
    // 75. At 72 characters "=C3" still fits; at 73 the line is broken first. As line never exceeds
    // 75, the unsigned subtraction cannot wrap.
    if (kLineMax - 1 - line.size() < 3) softBreak();
    line.push_back('=');
    line.push_back(kUpperHex[b >> 4]);
    line.push_back(kUpperHex[b & 0x0F]);
  };
  auto lastBlank = [&] {
    // Only the very last blank needs encoding, because the line then no longer ends in white
    // space: "a" with two blanks becomes "a =20". Popping it first lets encode() decide afresh
    // whether the three characters fit.
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      unsigned char b = static_cast<unsigned char>(line.back());
      line.pop_back();
      encode(b);
    }
  };
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b == '\n' || b == '\r') {
      // cr remembers that the previous byte was a CR whose line end is already written, so the LF
      // of a pair adds nothing. A lone CR and a lone LF each count as one line end.
      if (cr && b == '\n') {
        cr = false;
        continue;
      }
      cr = b == '\r';
      lastBlank();
      crlfOut();
      continue;
    }
    cr = false;
    bool literal = (b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t';
    if (!literal) {
      encode(b);
      continue;
    }
    if (line.size() == kLineMax - 1) softBreak();
    line.push_back(c);
  }
  lastBlank();
  flush();
  return out;
}

bool BareAddress(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  // Both halves are dot-atoms: atoms of atext joined by single dots.
  auto dotAtom = [](std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size();) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '.') {
        // Reading s[i + 1] stays in range because a string that ends in a dot was refused above.
        if (s[i + 1] == '.') return false;
        ++i;
        continue;
      }
      if (c >= 0x80) {
        size_t n = runeLen(s, i);
        if (n == 1) return false;  // invalid UTF-8
        i += n;
        continue;
      }
      if (!isAtext(c)) return false;
      ++i;
    }
    return true;
  };
  return dotAtom(text.substr(0, at)) && dotAtom(text.substr(at + 1));
}

// The local part is quoted only if it is no dot-atom: "a.b" stays as it is, while "a..b" or "a b"
// gets quotes. A plain ASCII name is always quoted, so commas and dots in it need no further care;
// any other name becomes encoded words, which must stand outside quotes.
std::string formatAddress(std::string_view name, std::string_view addr) {
  size_t at = addr.rfind('@');
  std::string_view local = at == std::string_view::npos ? addr : addr.substr(0, at);
  std::string_view domain = at == std::string_view::npos ? "" : addr.substr(at + 1);
  bool quote = false;
  for (size_t i = 0; i < local.size() && !quote; ++i) {
    auto c = static_cast<unsigned char>(local[i]);
    if (isAtext(c)) continue;
    if (c == '.' && i > 0 && local[i - 1] != '.' && i < local.size() - 1) continue;
    quote = true;
  }
  std::string tail = "<" + (quote ? quoteString(local) : std::string(local)) + "@" + std::string(domain) + ">";
  if (name.empty()) return tail;
  if (!needsEncoding(name)) return quoteString(name) + " " + tail;
  constexpr size_t kUsed = 6;  // "From: "
  return foldWords(qWords(name, qIn::phrase, firstWordRoom(kUsed)), kUsed, tail);
}

std::string encodeSubject(std::string_view subject) {
  constexpr size_t kUsed = 9;  // "Subject: "
  // 998 is the longest line RFC 5322 allows without its CR LF, so up to 989 plain characters go
  // out unchanged. A longer subject is encoded even if it is pure ASCII, because encoded words can
  // be folded over several lines and still read back unchanged.
  if (!needsEncoding(subject) && kUsed + subject.size() <= 998) return std::string(subject);
  return foldWords(qWords(subject, qIn::text, firstWordRoom(kUsed)), kUsed, "");
}

std::string BuildMessage(std::string_view fromName, std::string_view fromAddr, std::string_view to, Time date,
                         std::string_view subject, std::string_view text, std::string_view html) {
  std::string domain = "tavrinpublish";
  // The Message-ID takes the sender's domain; the fixed name remains when the address has no "@"
  // or nothing after it.
  if (size_t at = fromAddr.rfind('@'); at != std::string_view::npos && at + 1 < fromAddr.size()) {
    domain = std::string(fromAddr.substr(at + 1));
  }
  std::string boundary = randHex(12);
  std::string m;
  m += "From: " + formatAddress(fromName, fromAddr) + "\r\n";
  m += "To: <" + std::string(to) + ">\r\n";
  m += "Subject: " + encodeSubject(subject) + "\r\n";
  m += "Date: " + dateHeader(date) + "\r\n";
  m += "Message-ID: <" + randHex(16) + "@" + domain + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Auto-Submitted: auto-generated\r\n";
  m += "X-Auto-Response-Suppress: All\r\n";
  m += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
  m += "\r\n";
  // The order counts: in multipart/alternative the later part is the preferred one, so HTML
  // follows the plain text, which remains as the fallback.
  for (auto [type, body] : {std::pair<std::string_view, std::string_view>{"text/plain", text},
                            std::pair<std::string_view, std::string_view>{"text/html", html}}) {
    m += "--" + boundary + "\r\n";
    m += "Content-Type: " + std::string(type) + "; charset=utf-8\r\n";
    m += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    m += quotedPrintable(crlf(body));
    // This line break belongs to the boundary line that follows and not to the body, and it puts
    // the boundary at the start of a line even if the body does not end with a line feed.
    m += "\r\n";
  }
  m += "--" + boundary + "--\r\n";
  return m;
}

}  // namespace tp::notify
