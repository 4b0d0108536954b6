/*
 * Parses JSON text into boost::json values and writes values back as compact or indented text.
 * Parsing lets the Boost parser build the tree, then Finish walks it to repair strings and refuse
 * infinite numbers. Writing goes through Writer, which appends to one string and keeps a stack
 * with a flag per open container to decide where commas go; WriteTree drives it for whole values.
 * Writer does not check that Begin, Key or Element, and End calls nest correctly, so callers must
 * keep that order. It remembers the first unsupported number and goes on writing, so ok() has to
 * be asked once the text is done.
 */
#include "internal/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/json/internal.h"

namespace tp::json {
namespace {

using internal::DecodeRune;
using internal::kRuneError;

// The deepest nesting of arrays and objects that Parse accepts.
constexpr size_t kMaxDepth = 10000;

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that a JSON string holds as they are.
constexpr auto kSafe = [] {
  std::array<bool, 128> t{};
  // Control bytes keep the false of the value-initialised array; 0x7F becomes true and is
  // therefore copied unchanged.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void AppendUnicodeEscape(std::string& out, char32_t r) {
  char buf[6] = {'\\', 'u', kHex[(r >> 12) & 0xF], kHex[(r >> 8) & 0xF], kHex[(r >> 4) & 0xF], kHex[r & 0xF]};
  out.append(buf, 6);
}

// Appends s as a quoted JSON string with the escaping described in json.h.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          AppendUnicodeEscape(out, b);
          break;  // other controls and <, >, &
      }
      start = ++i;
      continue;
    }
    internal::Rune r = DecodeRune(s, i);
    if ((r.r == kRuneError && r.width == 1) || r.r == 0x2028 || r.r == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendUnicodeEscape(out, r.r);
      start = i + r.width;
    }
    i += r.width;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

template <class I>
void AppendInt(std::string& out, I v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars cannot run out of room and its error code is not read.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes a generic value iteratively, so deep nesting cannot exhaust the stack.
void WriteTree(Writer& w, const boost::json::value& root, bool sortKeys) {
  // An open container and the position of its next child. A null arr marks an object, even an
  // empty one. The pointers lead into root, which must not change during the walk.
  struct Frame {
    const boost::json::array* arr = nullptr;
    std::vector<const boost::json::key_value_pair*> members;  // objects only
    size_t next = 0;
  };
  std::vector<Frame> stack;
  // Writes a scalar at once; for a container it writes only the opening bracket and pushes a
  // frame, leaving the children and the closing bracket to the loop below.
  auto emit = [&](const boost::json::value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        w.Null();
        break;
      case boost::json::kind::bool_:
        w.Bool(v.get_bool());
        break;
      case boost::json::kind::int64:
        w.Int(v.get_int64());
        break;
      case boost::json::kind::uint64:
        w.Uint(v.get_uint64());
        break;
      case boost::json::kind::double_:
        w.Double(v.get_double());
        break;
      case boost::json::kind::string:
        w.String(v.get_string());
        break;
      case boost::json::kind::array:
        w.BeginArray();
        stack.push_back(Frame{&v.get_array(), {}, 0});
        break;
      case boost::json::kind::object: {
        w.BeginObject();
        Frame f;
        const auto& o = v.get_object();
        f.members.reserve(o.size());
        for (const auto& kv : o) f.members.push_back(&kv);
        if (sortKeys) {
          // Orders by the bytes of the keys, so "B" comes before "a". Only the pointers move; the
          // object keeps its own order.
          std::sort(f.members.begin(), f.members.end(), [](const auto* a, const auto* b) {
            return std::string_view(a->key()) < std::string_view(b->key());
          });
        }
        stack.push_back(std::move(f));
        break;
      }
    }
  };
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.arr) {
      if (f.next == f.arr->size()) {
        w.EndArray();
        stack.pop_back();
        continue;
      }
      w.Element();
      emit((*f.arr)[f.next++]);  // may grow the stack: f is not used afterwards
    } else {
      if (f.next == f.members.size()) {
        w.EndObject();
        stack.pop_back();
        continue;
      }
      // The position advances before emit, because emit may push a frame and move the stack,
      // leaving f dangling. kv points into the value itself and stays good.
      const auto* kv = f.members[f.next++];
      w.Key(kv->key());
      emit(kv->value());
    }
  }
}

// How a character met in the input is named in syntax errors: 'x', '\n', 'é'.
std::string CharName(std::string_view text, size_t at) {
  // Requires at < text.size(), as DecodeRune does. Quote escapes the double quote but not the
  // single one, the reverse of what single-quoted text needs, so both are handled before it is
  // called. Otherwise its outer quotes are swapped for single ones: a byte 0xFF is named '\xff'.
  internal::Rune r = DecodeRune(text, at);
  if (r.r == '\'') return "'\\''";
  if (r.r == '"') return "'\"'";
  std::string q = Quote(text.substr(at, r.width));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// at is the count of bytes the parser consumed, used as the offset of the fault. The end-of-input
// test comes first because CharName needs a character to read at that offset.
Err SyntaxError(std::string_view text, size_t at, const boost::system::error_code& ec) {
  if (ec == boost::json::error::incomplete || at >= text.size()) {
    return Error("unexpected end of JSON input");
  }
  std::string where = " at offset " + std::to_string(at);
  if (ec == boost::json::error::syntax) {
    return Error("invalid character " + CharName(text, at) + where);
  }
  if (ec == boost::json::error::too_deep) return Error("exceeded max nesting depth" + where);
  return Error(ec.message() + where);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    internal::Rune r = DecodeRune(s, i);
    if (r.r == kRuneError && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

// s with every invalid UTF-8 byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    internal::Rune r = DecodeRune(s, i);
    if (r.r == kRuneError && r.width == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

// Replaces invalid UTF-8 in every string and key when repairUTF8 is set (the parser keeps such
// bytes as they are), and refuses numbers too large for a double (the parser makes them infinite).
Err Finish(boost::json::value& root, bool repairUTF8) {
  // A work list replaces recursion, so nesting up to kMaxDepth does not use up the call stack.
  std::vector<boost::json::value*> todo{&root};
  while (!todo.empty()) {
    boost::json::value* v = todo.back();
    todo.pop_back();
    if (const double* d = v->if_double()) {
      if (!std::isfinite(*d)) return Error("number out of range");
    } else if (auto* s = v->if_string()) {
      if (repairUTF8 && !ValidUTF8(*s)) *s = ToValidUTF8(*s);
    } else if (auto* a = v->if_array()) {
      for (auto& e : *a) todo.push_back(&e);
    } else if (auto* o = v->if_object()) {
      if (repairUTF8 && !std::all_of(o->begin(), o->end(), [](const auto& kv) { return ValidUTF8(kv.key()); })) {
        // Keys of a boost::json object cannot be changed in place, so the object is rebuilt. It
        // uses the same storage, which lets the move back take over the memory instead of copying.
        // Keys that become equal, such as the single bytes 0xFF and 0xFE, merge, and the later
        // value wins.
        boost::json::object fixed(o->storage());
        fixed.reserve(o->size());
        for (auto& kv : *o) fixed.insert_or_assign(ToValidUTF8(kv.key()), std::move(kv.value()));
        *o = std::move(fixed);
      }
      // Must come after the rebuild: pointers taken before it would refer to values already moved
      // away.
      for (auto& kv : *o) todo.push_back(&kv.value());
    }
  }
  return {};
}

Result<boost::json::value> ParseImpl(std::string_view text, bool strict) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // repaired below, as the encoder would write them
  boost::json::parser p(boost::json::storage_ptr(), opt);
  boost::system::error_code ec;
  // write_some stops after the first complete value and returns how many bytes it took, so text
  // may follow. For "{} x", strict parsing reports 'x' at offset 3, while the lenient form returns
  // the empty object.
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) return SyntaxError(text, n, ec);
  if (strict) {
    size_t end = text.find_first_not_of(" \t\r\n", n);
    if (end != std::string_view::npos) {
      return Error("invalid character " + CharName(text, end) + " after top-level value at offset " +
                   std::to_string(end));
    }
  }
  boost::json::value v = p.release();
  // One check over the consumed text decides whether any repair is needed, so valid input skips
  // the check of each string and key. Bytes after n have no say in it.
  if (Err err = Finish(v, !ValidUTF8(text.substr(0, n)))) return err;
  return v;
}

// Go's json.Indent of a compact text with prefix "" and indent "  ".
std::string IndentCompact(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  // needIndent delays the line break after an opening bracket until the next character shows
  // whether the container is empty. Thus {"a":[]} breaks after the brace and before its closing
  // one, but keeps [] together.
  bool inString = false, escaped = false, needIndent = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  };
  for (char c : compact) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (needIndent && c != '}' && c != ']') {
      newline();
      needIndent = false;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        ++depth;
        needIndent = true;
        break;
      case '}':
      case ']':
        // Depth drops before the line break, so the closing bracket lines up with the line that
        // opened it. Brackets must balance, as depth is unsigned and would wrap below zero.
        --depth;
        if (needIndent) {
          needIndent = false;  // empty container stays "{}" / "[]"
        } else {
          newline();
        }
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        // Whitespace outside strings would be copied here as well, so the input has to be compact
        // already.
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

namespace detail {

std::string Indent(std::string_view compact) { return IndentCompact(compact); }

Err TypeError(const boost::json::value& v, const Path* path, const std::string& type) {
  std::string what;
  switch (v.kind()) {
    case boost::json::kind::null:
      what = "null";
      break;
    case boost::json::kind::bool_:
      what = "bool";
      break;
    case boost::json::kind::int64:
      what = "number " + std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      what = "number " + std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      what = "number " + FormatFloat(v.get_double());
      break;
    case boost::json::kind::string:
      what = "string";
      break;
    case boost::json::kind::array:
      what = "array";
      break;
    case boost::json::kind::object:
      what = "object";
      break;
  }
  std::vector<std::string_view> names;
  // The path links from the innermost field to its parents, so the names are gathered backwards
  // and joined in reverse: b with parent a reads "field a.b". A null path reads "value".
  for (const Path* p = path; p; p = p->parent) names.push_back(p->name);
  std::string into;
  if (names.empty()) {
    into = "value";
  } else {
    into = "field ";
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (it != names.rbegin()) into.push_back('.');
      into.append(*it);
    }
  }
  return Error("json: cannot unmarshal " + what + " into " + into + " of type " + type);
}

std::string RawFromValue(const boost::json::value& v) {
  std::string out;
  Writer w(out);
  // Members keep the order the object holds them in, unlike Writer::Value, which sorts them.
  WriteTree(w, v, false);
  return out;  // a parsed value holds only finite numbers
}

}  // namespace detail

// --- Writer ---

Err Writer::error() const { return ok_ ? Err() : Error(err_); }

// The scalar methods append the bare value. Inside a container, Key or Element must come first,
// since they place the comma.
void Writer::Null() { out_.append("null"); }

void Writer::Bool(bool v) { out_.append(v ? "true" : "false"); }

void Writer::Int(int64_t v) { AppendInt(out_, v); }

void Writer::Uint(uint64_t v) { AppendInt(out_, v); }

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // Only the first bad number sets the message. The null written in its place keeps the text
    // well formed for whatever follows.
    if (ok_) {
      ok_ = false;
      err_ = std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf");
    }
    out_.append("null");
    return;
  }
  out_.append(FormatFloat(v));
}

void Writer::String(std::string_view s) { AppendString(out_, s); }

// Neither escaped nor checked: s must itself be valid JSON for the output to be.
void Writer::RawText(std::string_view s) { out_.append(s); }

// Sorts the members of objects at every depth, so equal content gives the same text whatever the
// insertion order.
void Writer::Value(const boost::json::value& v) { WriteTree(*this, v, true); }

void Writer::Object(const boost::json::object& o) {
  if (o.empty()) {
    out_.append("{}");
    return;
  }
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
  BeginObject();
  for (const auto* kv : members) {
    Key(kv->key());
    WriteTree(*this, kv->value(), true);
  }
  EndObject();
}

void Writer::Array(const boost::json::array& a) {
  BeginArray();
  for (const auto& e : a) {
    Element();
    WriteTree(*this, e, true);
  }
  EndArray();
}

void Writer::BeginObject() {
  out_.push_back('{');
  // True means nothing has been written in this container yet, so the first Key or Element adds no
  // comma.
  first_.push_back(true);
}

void Writer::Key(std::string_view k) {
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    // Cleared before the value is written; a nested container pushes its own flag, and this one is
    // right again once that is popped.
    first_.back() = false;
  }
  AppendString(out_, k);
  out_.push_back(':');
}

void Writer::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::Element() {
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
}

// --- Free functions ---

std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return "";
  // The longest shortest-form double, such as -1.7976931348623157e+308, has 24 characters, so the
  // buffer suffices.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // shortest round trip: [-]d[.ddd]e±XX
  double a = std::fabs(v);
  // Very small and very large numbers keep the exponent: 1e21 stays 1e+21, while 1e20 is written
  // out with its zeros. Zero is excluded so that it takes the fixed path, where negative zero
  // gives "-0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s(sci);
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);  // e-07 -> e-7
    }
    return s;
  }
  // Fixed notation from the same shortest digits (to_chars' fixed form would print exact values of
  // large numbers, not the shortest digits padded with zeros).
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;  // digits before the decimal point
  // The digits are placed around the point by dp. 1.5e+03 has digits 15 and dp 4, giving 1500;
  // 1.234e+01 has dp 2, giving 12.34; 2.5e-03 has dp -2, giving 0.0025.
  if (dp > 0) {
    out.append(digits, 0, std::min(dp, nd));
    if (dp > nd) out.append(dp - nd, '0');
  } else {
    out.push_back('0');
  }
  if (nd > dp) {
    out.push_back('.');
    if (dp < 0) out.append(-dp, '0');
    out.append(digits, std::max(dp, 0), std::string::npos);
  }
  return out;
}

// Quotes text for messages, not for JSON: it uses escapes such as \x and \U that JSON lacks, and
// shows a bad byte by its value instead of replacing it.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    internal::Rune r = DecodeRune(s, i);
    if (r.r == kRuneError && r.width == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out.append("\\x").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    char32_t c = r.r;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (internal::IsPrint(c)) {
      out.append(s.substr(i, r.width));
    } else {
      switch (c) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < ' ' || c == 0x7F) {
            out.append("\\x").push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else if (c < 0x10000) {
            AppendUnicodeEscape(out, c);
          } else {
            out.append("\\U");
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
          }
      }
    }
    i += r.width;
  }
  out.push_back('"');
  return out;
}

Result<std::string> MarshalIndent(const boost::json::value& v) {
  std::string compact;
  Writer w(compact);
  w.Value(v);
  // A NaN or infinity anywhere in v surfaces only here, after the whole text is written; that text
  // is then dropped and the error returned.
  if (!w.ok()) return w.error();
  return IndentCompact(compact);
}

Result<boost::json::value> Parse(std::string_view text) { return ParseImpl(text, false); }

Result<boost::json::value> ParseStrict(std::string_view text) { return ParseImpl(text, true); }

}  // namespace tp::json
