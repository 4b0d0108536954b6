// Markdown rendering on cmark-gfm: two parses per document (the first finds the headings and their
// explicit "{#id}" blocks, which are blanked out of the source for the second), a walk that turns
// "<<" and ">>" into angle quotes, and the heading ids put into the rendered tags in document order.
#include "internal/markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <locale.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/auth/text.h"

namespace tp::markdown {
namespace {

// The fallback id of a heading whose slug is empty.
constexpr std::string_view kEmptySlug = "abschnitt";

// Transliteration of accented Latin letters (after lower-casing).
const char* transliterate(char32_t c) {
  switch (c) {
    case U'ä':
      return "ae";
    case U'ö':
      return "oe";
    case U'ü':
      return "ue";
    case U'ß':
      return "ss";
    case U'à':
    case U'á':
    case U'â':
    case U'ã':
    case U'å':
      return "a";
    case U'æ':
      return "ae";
    case U'ç':
      return "c";
    case U'è':
    case U'é':
    case U'ê':
    case U'ë':
      return "e";
    case U'ì':
    case U'í':
    case U'î':
    case U'ï':
      return "i";
    case U'ñ':
      return "n";
    case U'ò':
    case U'ó':
    case U'ô':
    case U'õ':
    case U'ø':
      return "o";
    case U'œ':
      return "oe";
    case U'ù':
    case U'ú':
    case U'û':
      return "u";
    case U'ý':
    case U'ÿ':
      return "y";
    default:
      return nullptr;
  }
}

locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

bool isLetterOrDigit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  locale_t loc = utf8Locale();
  return loc != locale_t(0) && c != 0xFFFD && iswalnum_l(wint_t(c), loc);
}

bool isSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  locale_t loc = utf8Locale();
  return loc != locale_t(0) && iswspace_l(wint_t(c), loc);
}

// One line of the source: where it starts and how long it is without its line ending.
struct lineSpan {
  size_t start = 0;
  size_t len = 0;
};

// The lines as the parser counts them: "\n", "\r\n" and a lone "\r" each end one.
std::vector<lineSpan> splitLines(std::string_view s) {
  std::vector<lineSpan> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n' && s[i] != '\r') continue;
    lines.push_back({start, i - start});
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back({start, s.size() - start});
  return lines;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// A heading as the first parse found it: the source text its id is made from, and the position
// of an explicit "{#id}" block in the source (npos when there is none).
struct headingSource {
  std::string text;
  std::string explicitID;
  size_t attrStart = std::string_view::npos;
  size_t attrLen = 0;
};

// Splits a trailing "{#id}" block off the content [b, e) of a heading line.
void takeAttribute(std::string_view src, size_t b, size_t& e, headingSource& h) {
  if (e <= b || src[e - 1] != '}') return;
  size_t open = src.rfind("{#", e - 1);
  if (open == std::string_view::npos || open < b) return;
  std::string_view id = src.substr(open + 2, e - 1 - (open + 2));
  if (id.empty()) return;
  for (char c : id)
    if (blank(c) || c == '}' || c == '{') return;
  if (open > b && !blank(src[open - 1])) return;
  h.explicitID = std::string(id);
  h.attrStart = open;
  h.attrLen = e - open;
  e = open;
  while (e > b && blank(src[e - 1])) --e;
}

// The source of a heading node: for an ATX heading its one line after the opening "#"s, without
// a closing sequence; for a setext heading its last content line.
bool setextUnderline(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || (line[i] != '=' && line[i] != '-')) return false;
  char c = line[i];
  while (i < line.size() && line[i] == c) ++i;
  while (i < line.size() && blank(line[i])) ++i;
  return i == line.size();
}

headingSource readHeading(std::string_view src, const std::vector<lineSpan>& lines, cmark_node* node) {
  headingSource h;
  int first = cmark_node_get_start_line(node), last = cmark_node_get_end_line(node);
  if (first < 1 || size_t(first) > lines.size()) return h;
  auto lineAt = [&](int no) { return src.substr(lines[size_t(no) - 1].start, lines[size_t(no) - 1].len); };
  const lineSpan& head = lines[size_t(first) - 1];
  size_t b = head.start, e = head.start + head.len;
  int col = cmark_node_get_start_column(node);
  if (col > 1 && size_t(col - 1) <= head.len) b += size_t(col - 1);
  while (b < e && blank(src[b])) ++b;
  bool setext = b == e || src[b] != '#';
  if (setext) {
    // The content line above the underline (the reported end line may lie past the underline).
    int under = 0;
    for (int no = std::min<int>(last, int(lines.size())); no > first; --no)
      if (setextUnderline(lineAt(no))) {
        under = no;
        break;
      }
    if (under > first + 1) {
      const lineSpan& ln = lines[size_t(under) - 2];
      b = ln.start;
      e = ln.start + ln.len;
    }
  } else {
    while (b < e && src[b] == '#') ++b;
  }
  while (b < e && blank(src[b])) ++b;
  while (e > b && blank(src[e - 1])) --e;
  if (!setext) {
    // A closing sequence: "#"s alone or after a blank.
    size_t k = e;
    while (k > b && src[k - 1] == '#') --k;
    if (k < e && (k == b || blank(src[k - 1]))) {
      e = k;
      while (e > b && blank(src[e - 1])) --e;
    }
  }
  size_t contentEnd = e;
  takeAttribute(src, b, e, h);
  // A setext heading needs text besides the block, or blanking it would end the heading.
  if (setext && !h.explicitID.empty() && e == b) {
    h = headingSource{};
    e = contentEnd;
  }
  h.text = std::string(src.substr(b, e - b));
  return h;
}

std::mutex& engineMutex() {
  static std::mutex mu;
  return mu;
}

constexpr int kParseOptions = CMARK_OPT_SMART | CMARK_OPT_VALIDATE_UTF8;
constexpr int kRenderOptions = CMARK_OPT_DEFAULT;  // safe: no raw HTML, no dangerous link targets

// A parsed document with the parser that owns its extensions.
struct parsed {
  cmark_parser* parser = nullptr;
  cmark_node* doc = nullptr;
  parsed() = default;
  parsed(const parsed&) = delete;
  parsed& operator=(const parsed&) = delete;
  ~parsed() {
    if (doc) cmark_node_free(doc);
    if (parser) cmark_parser_free(parser);
  }
};

// REQUIRES: engineMutex() held.
bool parse(std::string_view src, parsed& out) {
  out.parser = cmark_parser_new(kParseOptions);
  if (!out.parser) return false;
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (ext) cmark_parser_attach_syntax_extension(out.parser, ext);
  }
  cmark_parser_feed(out.parser, src.data(), src.size());
  out.doc = cmark_parser_finish(out.parser);
  return out.doc != nullptr;
}

std::vector<cmark_node*> headings(cmark_node* doc) {
  std::vector<cmark_node*> out;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_HEADING) out.push_back(n);
  }
  cmark_iter_free(it);
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// "<<" and ">>" in running text become angle quotes (code keeps them). "<<Wort>>" reads as "<"
// and an inline tag: such a tag goes back to text first.
void angleQuotes(cmark_node* doc) {
  std::vector<cmark_node*> tags;
  cmark_iter* scan = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(scan)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(scan);
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_HTML_INLINE) continue;
    cmark_node* prev = cmark_node_previous(n);
    const char* lit = prev && cmark_node_get_type(prev) == CMARK_NODE_TEXT ? cmark_node_get_literal(prev) : nullptr;
    if (lit && *lit && lit[std::strlen(lit) - 1] == '<') tags.push_back(n);
  }
  cmark_iter_free(scan);
  for (cmark_node* n : tags) {
    cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(text, cmark_node_get_literal(n));
    cmark_node_replace(n, text);
    cmark_node_free(n);
  }
  cmark_consolidate_text_nodes(doc);
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_TEXT) continue;
    const char* lit = cmark_node_get_literal(n);
    if (!lit) continue;
    std::string text(lit);
    if (text.find("<<") == std::string::npos && text.find(">>") == std::string::npos) continue;
    replaceAll(text, "<<", "\u00AB");
    replaceAll(text, ">>", "\u00BB");
    cmark_node_set_literal(n, text.c_str());
  }
  cmark_iter_free(it);
}

std::string escapeAttr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Puts the ids into the rendered heading tags, in document order. Text, code and left-out raw
// HTML are escaped by the renderer, so every literal "<hN>" is a heading's own tag.
std::string withIDs(std::string_view html, const std::vector<std::string>& ids) {
  std::string out;
  out.reserve(html.size() + ids.size() * 24);
  size_t k = 0, i = 0;
  while (i < html.size()) {
    if (k < ids.size() && i + 4 <= html.size() && html[i] == '<' && html[i + 1] == 'h' && html[i + 2] >= '1' &&
        html[i + 2] <= '6' && html[i + 3] == '>') {
      out.append(html.substr(i, 3));
      out += " id=\"" + escapeAttr(ids[k++]) + "\">";
      i += 4;
      continue;
    }
    out += html[i++];
  }
  return out;
}

}  // namespace

std::string HeadingSlug(std::string_view text) {
  std::u32string lower = auth::DecodeUTF8(auth::ToLower(text));
  std::string out;
  bool dash = false;
  for (char32_t c : lower) {
    if (const char* t = transliterate(c)) {
      out += t;
      dash = false;
    } else if (isLetterOrDigit(c)) {
      out += auth::EncodeUTF8(std::u32string_view(&c, 1));
      dash = false;
    } else if (isSpace(c) || c == '-' || c == '_') {
      if (!out.empty() && !dash) out += '-';
      dash = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string headingIDs::Generate(std::string_view source, int /*kind*/) {
  std::string slug = HeadingSlug(source);
  if (slug.empty()) slug = kEmptySlug;
  auto found = seen.find(slug);
  int n = found == seen.end() ? 0 : found->second;
  std::string candidate;
  do {
    candidate = n == 0 ? slug : slug + "-" + std::to_string(n);
    ++n;
  } while (seen.count(candidate) != 0);
  seen[slug] = n;
  seen[candidate] = 1;
  return candidate;
}

void headingIDs::Put(const std::string& id) { seen[id] = 1; }

Result<std::string> Doc(std::string_view src) {
  std::lock_guard lock(engineMutex());
  static const bool registered = (cmark_gfm_core_extensions_ensure_registered(), true);
  (void)registered;

  // First parse: the headings and their explicit ids, read from the source lines.
  std::vector<lineSpan> lines = splitLines(src);
  std::vector<headingSource> sources;
  {
    parsed first;
    if (!parse(src, first)) return Error("markdown: parse failed");
    for (cmark_node* h : headings(first.doc)) sources.push_back(readHeading(src, lines, h));
  }
  std::string body(src);
  for (const headingSource& h : sources)
    if (h.attrStart != std::string_view::npos) body.replace(h.attrStart, h.attrLen, h.attrLen, ' ');

  auto second = std::make_unique<parsed>();
  if (!parse(body, *second)) return Error("markdown: parse failed");
  std::vector<cmark_node*> nodes = headings(second->doc);
  if (nodes.size() != sources.size()) {
    // Blanking the blocks changed the structure: keep the source as written, ids all generated.
    second = std::make_unique<parsed>();
    if (!parse(src, *second)) return Error("markdown: parse failed");
    nodes = headings(second->doc);
    sources.assign(nodes.size(), headingSource{});
    for (size_t k = 0; k < nodes.size(); ++k) {
      sources[k] = readHeading(src, lines, nodes[k]);
      sources[k].explicitID.clear();
    }
  }

  headingIDs ids;
  std::vector<std::string> out;
  out.reserve(sources.size());
  for (const headingSource& h : sources) {
    if (!h.explicitID.empty()) {
      ids.Put(h.explicitID);
      out.push_back(h.explicitID);
    } else {
      out.push_back(ids.Generate(h.text));
    }
  }

  angleQuotes(second->doc);
  char* html = cmark_render_html(second->doc, kRenderOptions, cmark_parser_get_syntax_extensions(second->parser));
  if (!html) return Error("markdown: render failed");
  std::string rendered(html);
  free(html);
  return withIDs(rendered, out);
}

}  // namespace tp::markdown
