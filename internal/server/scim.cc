// The SCIM frame: the settings document and its administrators' routes, the registration of the
// SCIM routes behind their bearer-token wrapper, the answer writers, body decoding, filters,
// paging, and the three discovery documents.
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <stdexcept>

#include "internal/auth/auth.h"
#include "internal/auth/text.h"
#include "internal/base/text.h"
#include "internal/server/internal.h"
#include "internal/server/ratelimit.h"
#include "internal/server/scim.h"
#include "internal/server/signin.h"
#include "internal/store/store.h"

namespace tp::server {

namespace {

using boost::json::array;
using boost::json::object;

// The settings live under two keys: the token document under "scim", and the time of the last use
// under "scim_used". scimRoute writes only the second, so stamping a use never rewrites the token
// hash or the switch that the administrators' routes save.
constexpr std::string_view kSCIMKey = "scim";
constexpr std::string_view kSCIMUsedKey = "scim_used";
constexpr std::string_view kSCIMAccount = "scim";  // the SCIM client's key in the request memory
constexpr size_t kMaxSCIMBody = 1 << 20;
// In seconds, as scimRoute compares it with Unix times.
constexpr int64_t kStampEvery = 60;
// Both the ceiling that scimPaging applies and the maxResults that scimServiceProviderConfig
// announces, so the two cannot drift apart.
constexpr int64_t kMaxCount = 200;
constexpr int64_t kDefaultCount = 100;
constexpr const char* kErrorSchema = "urn:ietf:params:scim:api:messages:2.0:Error";
constexpr const char* kListSchema = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
// Taking data() as a C string works because both views span whole string literals and so end in a
// NUL; a view cut out of a longer text would not do here.
constexpr const char* kUserSchema = kSCIMUserSchema.data();
constexpr const char* kGroupSchema = kSCIMGroupSchema.data();
// scimParsePath uses this prefix to tell a path into another resource's core schema, which it
// refuses, from a path into an extension, which it accepts and marks.
constexpr std::string_view kCoreSchemas = "urn:ietf:params:scim:schemas:core:";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The characters that scimFilter lets stand before the operator. Brackets, quotes and the blank
// are included so that emails[type eq "work"].value passes as one path; a tab inside the path does
// not.
bool pathChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '[' || c == ']' || c == '"' || c == ' ';
}

bool startsWithCI(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && LowerASCII(s.substr(0, prefix.size())) == LowerASCII(prefix);
}

bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '$'; }

// An attribute name at the front of s, taken off s; empty when none.
std::string takeName(std::string_view& s) {
  // The name must begin with a letter. Otherwise n stays 0, s is left untouched and the empty
  // result tells the caller that no name was there.
  size_t n = 0;
  if (!s.empty() && nameStart(s[0])) {
    while (n < s.size() && nameChar(s[n])) ++n;
  }
  std::string name = LowerASCII(s.substr(0, n));
  s.remove_prefix(n);
  return name;
}

// The count of characters removed lets parseValueFilter insist on white space between its words.
size_t skipSpace(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isSpace(s[n])) ++n;
  s.remove_prefix(n);
  return n;
}

// The conditions of a value filter: <attr> eq <value> joined by "and"; values are quoted texts (a
// backslash makes the next character part of the text), true, false, null or decimal numbers.
std::optional<std::vector<scimCond>> parseValueFilter(std::string_view s) {
  std::vector<scimCond> out;
  // Each round reads one condition, and the text may end only after a complete one. type eq "work"
  // and primary eq true gives two conditions, type with the text work and primary with the boolean
  // true; a dangling "and" is refused.
  for (;;) {
    skipSpace(s);
    scimCond c;
    c.attr = takeName(s);
    // The order of these tests matters, because takeName and skipSpace consume s as they go: name,
    // then at least one white-space character, then the operator.
    if (c.attr.empty() || skipSpace(s) == 0 || !startsWithCI(s, "eq")) return std::nullopt;
    s.remove_prefix(2);
    // White space must follow the operator, which also refuses longer words: after type equals the
    // rest is "uals", so skipSpace removes nothing.
    if (skipSpace(s) == 0 || s.empty()) return std::nullopt;
    if (s[0] == '"') {
      std::string text;
      size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        // The backslash is dropped and the next character is taken as it stands, so an escaped
        // quote does not end the loop. A backslash at the very end has nothing to escape; the loop
        // then runs out and the text counts as unclosed.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        text += s[i];
      }
      if (i >= s.size()) return std::nullopt;
      c.value = boost::json::string(text);
      s.remove_prefix(i + 1);
    } else {
      // An unquoted value runs up to the next white space and is lower-cased, so TRUE is accepted.
      // scimID must use up the whole word, so 1.5 is refused.
      size_t n = 0;
      while (n < s.size() && !isSpace(s[n])) ++n;
      std::string word = LowerASCII(s.substr(0, n));
      if (word == "true" || word == "false") {
        c.value = word == "true";
      } else if (word == "null") {
        c.value = nullptr;
      } else if (auto num = scimID(word)) {
        c.value = *num;
      } else {
        return std::nullopt;
      }
      s.remove_prefix(n);
    }
    out.push_back(std::move(c));
    // Whether white space followed the value has to be noted before s is tested for its end: it is
    // optional at the end but required before "and", so "work"and is refused.
    bool space = skipSpace(s) > 0;
    if (s.empty()) return out;
    if (!space || !startsWithCI(s, "and")) return std::nullopt;
    s.remove_prefix(3);
    if (s.empty() || !isSpace(s[0])) return std::nullopt;
  }
}

// The text inside the brackets that open at s[0], and the length up to the closing one (quoted
// texts may hold brackets); nullopt when it is not closed.
std::optional<size_t> closingBracket(std::string_view s) {
  // Returns the index of the closing bracket, counted from the opening one at 0. For [type eq
  // "a]b"] that is 14: the bracket at 11 lies between quotes and is passed over.
  bool quoted = false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == ']') {
      return i;
    }
  }
  return std::nullopt;
}

// What the administrators' settings routes answer. It says whether a token exists through
// has_token and does not carry the hash.
struct scimPayload {
  bool enabled = false;
  bool has_token = false;
  std::string token_hint;
  int64_t token_at = 0;
  std::string token_by;
  int64_t last_used_at = 0;
  std::string base_url;
  std::string token;  // only in the reply that issues it

  static auto JSONFields() {
    using P = scimPayload;
    return json::List{json::F("enabled", &P::enabled),       json::F("has_token", &P::has_token),
                      json::F("token_hint", &P::token_hint), json::F("token_at", &P::token_at),
                      json::F("token_by", &P::token_by),     json::F("last_used_at", &P::last_used_at),
                      json::F("base_url", &P::base_url),     json::OmitEmpty("token", &P::token)};
  }
};

scimPayload scimPayloadOf(const scimSettings& s, std::string base) {
  // The values are matched to the fields of scimPayload by position, so a field added or moved
  // there must be added or moved here too. The token stays empty and is therefore left out of the
  // reply unless postSCIMToken fills it in.
  return scimPayload{s.Enabled, !s.TokenHash.empty(), s.TokenHint,     s.TokenAt,
                     s.TokenBy, s.LastUsedAt,         std::move(base), ""};
}

struct enabledBody {
  bool enabled = false;
  static auto JSONFields() { return json::List{json::F("enabled", &enabledBody::enabled)}; }
};

object attribute(std::string_view name, std::string_view type, bool multi) {
  return object{{"name", name},
                {"type", type},
                {"multiValued", multi},
                {"required", false},
                {"mutability", "readWrite"},
                {"returned", "default"},
                {"uniqueness", "none"}};
}

}  // namespace

// ---- Settings ----

scimSettings readSCIMSettings(store::Store& st) {
  scimSettings s = loadSettings<scimSettings>(st, kSCIMKey);
  // The later of the two recorded times wins: with 1000 in the document and 1600 under "scim_used"
  // the result is 1600, with 900 it stays 1000. A missing or unparsable stamp is ignored. Handlers
  // that save the returned settings write the merged time into the document.
  if (auto used = st.Setting(kSCIMUsedKey); used.ok()) {
    if (auto n = scimID(*used); n && *n > s.LastUsedAt) s.LastUsedAt = *n;
  }
  return s;
}

// ---- Writers and rules ----

void scimJSON(http::ResponseWriter& w, int status, const boost::json::value& v) {
  w.Headers().Set("Content-Type", "application/scim+json; charset=utf-8");
  w.Headers().Set("Cache-Control", "no-store");
  // The headers are set before WriteHeader, which sends them with the status. If the value cannot
  // be turned into text, the status goes out without a body.
  auto text = json::Marshal(v);
  w.WriteHeader(status);
  if (text.ok()) w.Write(*text + "\n");
}

object scimErrObject(int status, std::string_view type, std::string_view detail) {
  // SCIM carries the status inside the error object as a string, so 404 is written as "404".
  object o{{"schemas", array{kErrorSchema}}, {"status", std::to_string(status)}, {"detail", detail}};
  if (!type.empty()) o["scimType"] = type;
  return o;
}

void scimErr(http::ResponseWriter& w, int status, std::string_view type, std::string_view detail) {
  scimJSON(w, status, scimErrObject(status, type, detail));
}

bool isSCIMPath(std::string_view path) { return path.starts_with("/scim/v2/") || path == "/scim/v2"; }

void scimOwnAnswer(http::OwnAnswer& a) {
  if (a.status < 400) return;
  // The trimmed body is the fallback detail. A JSON object with a string member "error" replaces
  // it: {"error":"too large"} gives the detail too large.
  std::string detail(auth::TrimSpace(a.body));
  if (auto said = json::Parse(a.body); said.ok() && said->is_object())
    if (auto* e = said->as_object().if_contains("error"); e && e->is_string()) detail = e->get_string();
  auto text = json::Marshal(scimErrObject(a.status, "", detail));
  // The answer is changed only once the new text exists, so a failure here leaves both its header
  // and its body as they were.
  if (!text.ok()) return;
  a.headers.Set("Content-Type", "application/scim+json; charset=utf-8");
  a.body = *text + "\n";
}

void scimList(http::ResponseWriter& w, array resources, int64_t total, int64_t start) {
  // The size must be read before the array is moved into the reply below. It is the size of this
  // page, while total is the caller's count of all matches.
  int64_t n = static_cast<int64_t>(resources.size());
  scimJSON(w, 200,
           object{{"schemas", array{kListSchema}},
                  {"totalResults", total},
                  {"startIndex", start},
                  {"itemsPerPage", n},
                  {"Resources", std::move(resources)}});
}

std::string errMessage(const Err& err) {
  if (const apierr::Error* e = apierr::As(err)) return e->Msg;
  return err.Text();
}

void scimStoreErr(http::ResponseWriter& w, const Err& err) {
  if (Is(err, store::ErrNotFound)) return scimErr(w, 404, "", "not found");
  if (Is(err, store::ErrUsernameTaken) || Is(err, store::ErrEmailTaken) || Is(err, store::ErrGroupNameTaken)) {
    return scimErr(w, 409, "uniqueness", errMessage(err));
  }
  // The text of an unexpected error is not sent to the client; only the name conflicts above pass
  // their message on.
  scimErr(w, 500, "", "internal error");
}

Err scimRefusal(int status, std::string_view type, std::string detail) {
  // The code "scim.refusal" and the parameter names "status" and "scimType" are what scimReply
  // looks for, so they must be changed in both places together.
  return apierr::New("scim.refusal", std::move(detail), "status", status, "scimType", type);
}

void scimReply(http::ResponseWriter& w, const Err& err) {
  if (const apierr::Error* c = apierr::As(err); c && c->Code == "scim.refusal") {
    const boost::json::value* status = c->Params.if_contains("status");
    const boost::json::value* type = c->Params.if_contains("scimType");
    // A refusal without an integer status falls back to 400, and one without a text type leaves
    // scimType out.
    return scimErr(w, status && status->is_int64() ? int(status->get_int64()) : 400,
                   type && type->is_string() ? std::string_view(type->get_string()) : "", c->Msg);
  }
  scimStoreErr(w, err);
}

bool scimDecode(http::ResponseWriter& w, http::Request& r, boost::json::value& out) {
  auto body = r.ReadBody(kMaxSCIMBody);
  if (!body.ok()) {
    // The token check that scimRoute attaches to the end of the body writes its own refusal to w.
    // Asking BodyRefused first keeps a 400 from being written on top of it.
    if (!r.BodyRefused()) scimErr(w, 400, "invalidSyntax", "invalid JSON: " + body.error().Text());
    return false;
  }
  auto v = json::Parse(*body);
  if (!v.ok()) {
    scimErr(w, 400, "invalidSyntax", "invalid JSON: " + v.error().Text());
    return false;
  }
  if (!v->is_object()) {
    scimErr(w, 400, "invalidSyntax", "invalid JSON: the body must be a JSON object");
    return false;
  }
  out = std::move(*v);
  return true;
}

std::string scimText(const boost::json::value& v) {
  return v.is_string() ? std::string(auth::TrimSpace(v.get_string())) : "";
}

const boost::json::value* memberCI(const object& o, std::string_view key) {
  // If two members differ only in case, the first in the object's order wins. The returned pointer
  // leads into o and lasts only as long as o stays alive and unchanged.
  for (const auto& [k, v] : o) {
    if (k.size() == key.size() && LowerASCII(k) == LowerASCII(key)) return &v;
  }
  return nullptr;
}

std::optional<int64_t> scimID(std::string_view s) {
  int64_t n = 0;
  // from_chars takes a leading minus but no plus and no white space, and reports overflow as an
  // error. So "-5" is accepted, while "+5", " 5", "12x" and 9223372036854775808 give nullopt.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// Works inwards from the closing quote at the end of the text. Three tables are filled in one pass
// each, so every candidate for the opening quote is judged by a few lookups instead of a new scan,
// which keeps long inputs full of quotes linear.
Result<std::pair<std::string, std::string>> scimFilter(std::string_view f, const std::vector<scimAttr>& table) {
  static constexpr Fixed errForm{"only filters of the form <attribute> eq \"value\" are supported"};
  // A blank filter is no error: the empty field name tells the caller not to narrow the list.
  if (auth::TrimSpace(f).empty()) return std::pair<std::string, std::string>{};
  const size_t n = f.size();
  // The closing quote: the last character before trailing white space.
  size_t e = n;
  while (e > 0 && isSpace(f[e - 1])) --e;
  if (e == 0 || f[e - 1] != '"') return errForm;
  const size_t close = e - 1;
  // nextQuote[i]: the first unescaped quote when a quoted text's scan starts at i (n for none).
  std::vector<size_t> nextQuote(n + 2, n);
  // Filled from the right because each entry depends on later ones. A backslash jumps two places,
  // over the character it escapes; the value n means that no closing quote follows.
  for (size_t i = n; i-- > 0;) {
    if (f[i] == '"') {
      nextQuote[i] = i;
    } else if (f[i] == '\\') {
      nextQuote[i] = i + 2 <= n ? nextQuote[i + 2] : n;
    } else {
      nextQuote[i] = nextQuote[i + 1];
    }
  }
  // runStart[i]: where the white-space run that ends just before i begins (i when none).
  std::vector<size_t> runStart(n + 1);
  // In a text with two blanks at 1 and 2, runStart[3] is 1. A position with no white space before
  // it maps to itself, which the loop below reads as "no blank here".
  for (size_t i = 0; i <= n; ++i) runStart[i] = (i > 0 && isSpace(f[i - 1])) ? runStart[i - 1] : i;
  // okPath[i]: every character from the path's start up to i is a path character.
  size_t start = 0;
  while (start < n && isSpace(f[start])) ++start;
  std::vector<bool> okPath(n + 1, false);
  okPath[start] = true;
  // Once a character is not allowed, every later entry stays false, so one lookup judges a whole
  // prefix.
  for (size_t i = start; i < n; ++i) okPath[i + 1] = okPath[i] && pathChar(f[i]);

  // The opening quote of the value: the first one whose prefix and suffix both fit.
  for (size_t p = start; p < close; ++p) {
    // In userName eq "bob" the closing quote is at 16. The quote at 12 fits: nextQuote[13] is 16,
    // the white space before it starts at 11, "eq" stands at 9 and 10, and the path ends at 8. In
    // emails[type eq "work"].value eq "x" the quotes around work are passed over, as the next
    // quote after each is not the closing one.
    if (f[p] != '"' || nextQuote[p + 1] != close) continue;
    size_t ws1 = runStart[p];
    // White space must stand between the operator and the quote, and at least two characters
    // before it, or the lookups at ws1 - 2 and ws1 - 1 would leave the text.
    if (ws1 == p || ws1 < 2) continue;
    if (std::tolower(static_cast<unsigned char>(f[ws1 - 2])) != 'e' ||
        std::tolower(static_cast<unsigned char>(f[ws1 - 1])) != 'q') {
      continue;
    }
    size_t eqStart = ws1 - 2;
    size_t ws2 = runStart[eqStart];
    // The path needs white space after it, must not be empty and may hold only path characters.
    if (ws2 == eqStart || ws2 <= start || !okPath[ws2]) continue;
    std::string_view written = f.substr(start, ws2 - start);
    std::string path;
    // Blanks are dropped and letters lower-cased, so emails[type eq "work"].value becomes
    // emails[typeeq"work"].value. That is why the comparisons below are spelled without blanks.
    for (char c : written) {
      if (c != ' ') path += char(std::tolower(static_cast<unsigned char>(c)));
    }
    // An e-mail value filter may only name the one kept address: the work or primary one.
    if (path.size() >= 7 && path.rfind("emails[", 0) == 0) {
      // For emails[typeeq"work"].value, inner is typeeq"work" and rest is .value, which gives
      // emails.value. A missing bracket sets rest to "x", which fails the test below; a failed
      // test empties the path so that the table lookup refuses it.
      size_t close = path.find(']');
      std::string inner = close == std::string::npos ? "" : path.substr(7, close - 7);
      std::string rest = close == std::string::npos ? "x" : path.substr(close + 1);
      bool work = inner == "typeeq\"work\"" || inner == "primaryeqtrue";
      path = work && (rest.empty() || rest == ".value") ? "emails.value" : "";
    }
    const scimAttr* attr = nullptr;
    for (const scimAttr& a : table) {
      if (a.path == path) attr = &a;
    }
    if (!attr) return Error("filtering by " + std::string(written) + " is not supported");
    std::string value;
    std::string_view raw = f.substr(p + 1, close - p - 1);
    for (size_t i = 0; i < raw.size(); ++i) {
      // Only an escaped quote or backslash loses its backslash; before other characters it is kept
      // as part of the value. parseValueFilter differs here and drops it before whichever
      // character follows.
      if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) {
        value += raw[++i];
      } else {
        value += raw[i];
      }
    }
    return std::pair{std::string(attr->field), std::move(value)};
  }
  return errForm;
}

std::optional<scimPath> scimParsePath(std::string_view text, std::string_view schema) {
  scimPath p;
  text = auth::TrimSpace(text);
  p.text = std::string(text);
  std::string_view s = text;
  if (startsWithCI(s, "urn:")) {
    // The resource's own core schema means the short path; the core schema of another resource
    // is wrong here; any other schema is an extension whose attributes are not kept.
    if (startsWithCI(s, std::string(schema) + ":")) {
      s.remove_prefix(schema.size() + 1);
    } else if (startsWithCI(s, kCoreSchemas) || startsWithCI(s, schema)) {
      // The resource's own URN with no attribute after it also ends here.
      return std::nullopt;
    } else {
      p.extension = true;
      // attr is still empty at this point, so a user of the path must look at extension before
      // relying on attr.
      return p;
    }
  }
  p.attr = takeName(s);
  if (p.attr.empty()) return std::nullopt;
  if (!s.empty() && s[0] == '[') {
    auto close = closingBracket(s);
    if (!close) return std::nullopt;
    // Passes on the text between the brackets without them. An empty pair of brackets holds no
    // condition and makes the whole path malformed.
    auto filter = parseValueFilter(s.substr(1, *close - 1));
    if (!filter) return std::nullopt;
    p.filtered = true;
    p.filter = std::move(*filter);
    s.remove_prefix(*close + 1);
  }
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    p.sub = takeName(s);
    if (p.sub.empty()) return std::nullopt;
  }
  // Whatever is left over makes the path malformed: name.a.b stops with .b unread, because only
  // one sub-attribute is taken.
  if (!s.empty()) return std::nullopt;
  return p;
}

Err scimBadPath(const scimPath& p) { return scimRefusal(400, "invalidPath", "unsupported path " + p.text); }

Err scimEachTarget(const boost::json::value& body, std::string_view schema,
                   const std::function<Err(const scimTarget&)>& fn) {
  const auto* ops = body.is_object() ? memberCI(body.get_object(), "Operations") : nullptr;
  if (!ops || !ops->is_array() || ops->get_array().empty()) {
    return scimRefusal(400, "invalidSyntax", "Operations is required");
  }
  // Operations are handed over in the order sent, and the first error ends the walk. What fn did
  // for earlier operations is not undone here, so a caller that needs all or nothing must see to
  // it itself.
  for (const auto& e : ops->get_array()) {
    std::string opText, pathText;
    const boost::json::value* value = nullptr;
    // An entry that is no object leaves the operation text empty and is refused below as an
    // unknown operation.
    if (e.is_object()) {
      const object& o = e.get_object();
      if (const auto* v = memberCI(o, "op"); v && v->is_string()) opText = std::string(v->get_string());
      if (const auto* v = memberCI(o, "path"); v && v->is_string()) pathText = std::string(v->get_string());
      value = memberCI(o, "value");
    }
    scimTarget t;
    t.op = LowerASCII(opText);
    t.value = value;
    if (t.op != "add" && t.op != "replace" && t.op != "remove") {
      return scimRefusal(400, "invalidSyntax", "unknown operation " + opText);
    }
    if (!auth::TrimSpace(pathText).empty()) {
      t.path = scimParsePath(pathText, schema);
      if (!t.path) return scimRefusal(400, "invalidPath", "unsupported path " + pathText);
      // The value may still be null here, as an operation with a path but no "value" member is
      // passed on; fn has to test the pointer.
      TP_RETURN_IF_ERROR(fn(t));
    } else if (t.op == "remove") {
      TP_RETURN_IF_ERROR(fn(t));
    } else if (value && value->is_object()) {
      // Without a path the value's members are the attributes, each as if it were the path.
      t.member = true;
      // One target is reused for all members, with path and value overwritten each round, and
      // value points into body. fn must therefore not keep the target beyond its call, nor the
      // value pointer beyond the life of body. A name that does not parse is skipped here, while
      // the same text sent as "path" is refused.
      for (const auto& [k, v] : value->get_object()) {
        t.path = scimParsePath(k, schema);
        t.value = &v;
        if (t.path) TP_RETURN_IF_ERROR(fn(t));
      }
    }
  }
  return Err();
}

std::pair<int64_t, int64_t> scimPaging(const http::Request& r) {
  // A missing or malformed startIndex becomes 0 and is then raised to 1.
  int64_t start = scimID(r.Query("startIndex")).value_or(0);
  if (start < 1) start = 1;
  std::string c = r.Query("count");
  // An absent count and a bad one differ: absent gives 100, "abc" gives 0. The clamp turns 500
  // into 200 and -3 into 0.
  int64_t count = c.empty() ? kDefaultCount : scimID(c).value_or(0);
  count = std::clamp<int64_t>(count, 0, kMaxCount);
  return {start, count};
}

std::pair<bool, bool> scimBool(const boost::json::value& v) {
  if (v.is_bool()) return {v.get_bool(), true};
  if (v.is_string()) {
    std::string t = LowerASCII(v.get_string());
    if (t == "true") return {true, true};
    if (t == "false") return {false, true};
  }
  return {false, false};
}

std::string scimTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would share one static buffer between requests
  // running at the same time. The time 0 gives 1970-01-01T00:00:00Z.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// ---- The wrapper and the routes ----

void Server::scimRoutes() {
  struct row {
    const char* pattern;
    method h;
  };
  // A route added here gets the token check, the request limit and the recording of use without
  // further work, because each row is registered through scimAdmit and scimRoute.
  static const row rows[] = {
      {"GET /scim/v2/ServiceProviderConfig", &Server::scimServiceProviderConfig},
      {"GET /scim/v2/ResourceTypes", &Server::scimResourceTypes},
      {"GET /scim/v2/Schemas", &Server::scimSchemas},
      {"GET /scim/v2/Users", &Server::scimListUsers},
      {"POST /scim/v2/Users", &Server::scimCreateUser},
      {"GET /scim/v2/Users/{id}", &Server::scimGetUser},
      {"PUT /scim/v2/Users/{id}", &Server::scimReplaceUser},
      {"PATCH /scim/v2/Users/{id}", &Server::scimPatchUser},
      {"DELETE /scim/v2/Users/{id}", &Server::scimDeleteUser},
      {"GET /scim/v2/Groups", &Server::scimListGroups},
      {"POST /scim/v2/Groups", &Server::scimCreateGroup},
      {"GET /scim/v2/Groups/{id}", &Server::scimGetGroup},
      {"PUT /scim/v2/Groups/{id}", &Server::scimReplaceGroup},
      {"PATCH /scim/v2/Groups/{id}", &Server::scimPatchGroup},
      {"DELETE /scim/v2/Groups/{id}", &Server::scimDeleteGroup},
  };
  // The token is judged from the header before the body is read, again before the handler, and
  // once more by the read that completes a body arriving after the handler began.
  for (const row& rw : rows) {
    method h = rw.h;
    mux_.HandleScreened(
        rw.pattern, [this, h](ResponseWriter& w, Request& r) { scimRoute(w, r, h); },
        [this](ResponseWriter& w, Request& r) { return scimAdmit(w, r); });
  }
}

bool Server::scimAdmit(ResponseWriter& w, Request& r) {
  auto refuse = [&](int status, std::string_view detail) {
    scimErr(w, status, "", detail);
    return false;
  };
  const std::string& ip = clientAddr(r);
  // The order of the checks is deliberate in effect: a blocked address gets 429 even with the
  // right token, a bad token gets 401, and only a caller with the right token learns from the 403
  // that SCIM is switched off.
  if (signin_->tokenLimit.blocked(ip)) return refuse(429, "too many failed requests, try again later");
  const std::string header = r.Headers.Get("Authorization");
  // Read from the store at each check, so a token that was replaced or revoked, or a switch turned
  // off, counts from the next check on, including the one at the end of a body.
  auto s = loadSettings<scimSettings>(Store, kSCIMKey);  // the token and the switch; not the last use
  bool ok = false;
  if (header.rfind("Bearer scim_", 0) == 0 && !s.TokenHash.empty()) {
    // Cuts off the seven characters of "Bearer " but keeps "scim_", because postSCIMToken hashes
    // the token with that prefix.
    std::string presented = auth::HashToken(auth::TrimSpace(std::string_view(header).substr(7)));
    // CRYPTO_memcmp takes the same time wherever the bytes differ. It reads the given length from
    // both sides, so the sizes have to be equal before it is called.
    ok = presented.size() == s.TokenHash.size() &&
         CRYPTO_memcmp(presented.data(), s.TokenHash.data(), presented.size()) == 0;
  }
  if (!ok) {
    // A request without an Authorization header counts as a failure too. A switched-off
    // installation, tested below, does not.
    signin_->tokenLimit.fail(ip);
    return refuse(401, "invalid or missing bearer token");
  }
  if (!s.Enabled) return refuse(403, "SCIM provisioning is switched off for this installation");
  r.MemoryAccount = std::string(kSCIMAccount);
  return true;
}

void Server::scimRoute(ResponseWriter& w, Request& r, method h) {
  // Has to be set before the handler runs, since the handler may be what reads the rest of the
  // body.
  r.JudgeAtBodyEnd([this, &w](Request& r) { return scimAdmit(w, r); });
  if (!scimAdmit(w, r)) return;
  // Asked after admission, so requests with a bad token do not use up the allowance. The fixed key
  // makes all SCIM requests share one allowance.
  if (!limits_->scimRate.allow("scim")) {
    w.Headers().Set("Retry-After", "60");
    return scimErr(w, 429, "", "too many requests, try again later");
  }
  int64_t now = Unix(this->now());
  // With 1000 as the last stamp, a request at 1059 stores nothing and one at 1060 does. The stamp
  // starts at 0, so the first admitted request after a start is recorded. Two requests may pass
  // this test together, which costs a second write.
  if (now - scim_->used.load() >= kStampEvery) {
    // Memory is updated first and the result of the store write is ignored, so a failing store
    // neither stops the request nor is tried again before the interval has passed.
    scim_->used.store(now);
    (void)Store.SetSetting(kSCIMUsedKey, std::to_string(now));
  }
  (this->*h)(w, r);
}

std::string scimBase(Server& s, Request& r) { return s.publicBase(r) + "/scim/v2"; }

// ---- Settings routes ----

void Server::getSCIM(ResponseWriter& w, Request& r) {
  writeJSON(w, 200, scimPayloadOf(readSCIMSettings(Store), scimBase(*this, r)));
}

void Server::putSCIM(ResponseWriter& w, Request& r) {
  enabledBody body;
  if (!decode(w, r, body)) return;
  scimSettings s = readSCIMSettings(Store);
  // Keeps the rule that SCIM is switched on only while a token exists; deleteSCIMToken keeps it
  // from the other side. Switching off needs no token.
  if (body.enabled && s.TokenHash.empty()) {
    return replyErr(w, apierr::New("scim.tokenRequired", "create an access token first"));
  }
  s.Enabled = body.enabled;
  // Saving comes before the audit entry, so a change that could not be stored is not recorded as
  // made.
  if (Err e = saveSettings(Store, kSCIMKey, s)) return replyErr(w, e);
  audit(r, "scim.settingsChanged", "settings", "scim", "", details("enabled", s.Enabled));
  writeJSON(w, 200, scimPayloadOf(s, scimBase(*this, r)));
}

void Server::postSCIMToken(ResponseWriter& w, Request& r) {
  std::string token;
  try {
    token = "scim_" + auth::RandomToken();
  } catch (const std::runtime_error&) {  // the random source failed
    return replyErr(w, errInternal);
  }
  scimSettings s = readSCIMSettings(Store);
  // Only the hash is stored, and it replaces the previous one, so the old token stops working at
  // the next check. Enabled is left as it was: a new token does not switch SCIM on.
  s.TokenHash = auth::HashToken(token);
  // The "scim_" prefix alone makes the token longer than four characters, so the subtraction
  // cannot wrap around.
  s.TokenHint = token.substr(token.size() - 4);
  s.TokenAt = Unix(now());
  s.TokenBy = actingUser(r).Username;
  if (Err e = saveSettings(Store, kSCIMKey, s)) return replyErr(w, e);
  audit(r, "scim.tokenCreated", "settings", "scim", "…" + s.TokenHint);
  scimPayload p = scimPayloadOf(s, scimBase(*this, r));
  // The one place where the token itself leaves the server. It cannot be shown again later, as the
  // settings hold just its hash and last four characters.
  p.token = std::move(token);
  writeJSON(w, 200, p);
}

void Server::deleteSCIMToken(ResponseWriter& w, Request& r) {
  scimSettings s = readSCIMSettings(Store);
  s.TokenHash.clear();
  s.TokenHint.clear();
  // Without this the document would say that SCIM is on with no token, a state that putSCIM
  // refuses to create.
  s.Enabled = false;
  if (Err e = saveSettings(Store, kSCIMKey, s)) return replyErr(w, e);
  audit(r, "scim.tokenRevoked", "settings", "scim", "");
  writeJSON(w, 200, scimPayloadOf(s, scimBase(*this, r)));
}

// ---- Discovery documents ----

void Server::scimServiceProviderConfig(ResponseWriter& w, Request&) {
  scimJSON(w, 200,
           object{{"schemas", array{"urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"}},
                  {"patch", object{{"supported", true}}},
                  {"bulk", object{{"supported", false}, {"maxOperations", 0}, {"maxPayloadSize", 0}}},
                  {"filter", object{{"supported", true}, {"maxResults", kMaxCount}}},
                  {"changePassword", object{{"supported", false}}},
                  {"sort", object{{"supported", false}}},
                  {"etag", object{{"supported", false}}},
                  {"authenticationSchemes",
                   array{object{{"type", "oauthbearertoken"},
                                {"name", "Bearer token"},
                                {"description", "Access token from TavrinPublish → Settings → SCIM"},
                                {"primary", true}}}}});
}

void Server::scimResourceTypes(ResponseWriter& w, Request& r) {
  std::string base = scimBase(*this, r);
  // The id also serves as the name and as the last segment of the location, so User gives
  // <base>/ResourceTypes/User.
  auto type = [&](const char* id, const char* endpoint, const char* schema) {
    return object{{"schemas", array{"urn:ietf:params:scim:schemas:core:2.0:ResourceType"}},
                  {"id", id},
                  {"name", id},
                  {"endpoint", endpoint},
                  {"schema", schema},
                  {"meta", object{{"location", base + "/ResourceTypes/" + id}, {"resourceType", "ResourceType"}}}};
  };
  // The total and the start index are written out by hand and must follow the array if a type is
  // added; paging parameters are not applied to this list.
  scimList(w, array{type("User", "/Users", kUserSchema), type("Group", "/Groups", kGroupSchema)}, 2, 1);
}

void Server::scimSchemas(ResponseWriter& w, Request&) {
  object user{{"id", kUserSchema},
              {"name", "User"},
              {"description", "User Account"},
              {"attributes", array{attribute("userName", "string", false), attribute("externalId", "string", false),
                                   attribute("displayName", "string", false), attribute("name", "complex", false),
                                   attribute("emails", "complex", true), attribute("active", "boolean", false)}}};
  object group{{"id", kGroupSchema},
               {"name", "Group"},
               {"description", "Group"},
               {"attributes", array{attribute("displayName", "string", false), attribute("externalId", "string", false),
                                    attribute("members", "complex", true)}}};
  // As with the resource types, the total of 2 has to be kept in step with the array.
  scimList(w, array{std::move(user), std::move(group)}, 2, 1);
}

}  // namespace tp::server
