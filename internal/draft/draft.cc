// The JSON helpers of every draft operation, the item shape and its labels.
#include "internal/draft/draft.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/auth/text.h"
#include "internal/perm/perm.h"

namespace tp::draft {
namespace {

namespace bj = boost::json;

// The accessors below return references, so their fallbacks are these namespace-scope constants; a
// local null or empty container would leave the caller with a dangling reference.
const bj::value kNull;
const bj::object kEmptyObject;
const bj::array kEmptyList;

// The caller must have ruled out every non-numeric kind, because the last line reads a double
// without checking. Integers beyond 2^53 are rounded: 9007199254740993 becomes 9007199254740992,
// so both take the same text form.
double numberOf(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// shortest digits and decimal exponent of a finite double (digits without sign or point).
void shortestDigits(double v, std::string& digits, int& exp) {
  char buf[32];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double. That is at most 17 digits plus point and exponent, so 32 bytes suffice. For example,
  // 1234.5 gives "1.2345e+03", hence digits "12345" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  exp = 0;
  // from_chars accepts a leading minus but no plus, so a plus is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
}

// A number as a plain text: shortest digits, exponent form (at least two exponent digits) from
// exponent 6 upwards or below -4.
std::string plainNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string digits;
  int exp = 0;
  shortestDigits(v, digits, exp);
  // signbit also catches negative zero, which a comparison with 0 would miss; it comes out as
  // "-0".
  std::string out = std::signbit(v) ? "-" : "";
  int nd = static_cast<int>(digits.size());
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    std::string e = std::to_string(std::abs(exp));
    if (e.size() < 2) out.push_back('0');
    out.append(e);
    return out;
  }
  // The exponent places the point among the digits. 0.00012 has digits "12" and dp -3, giving "0."
  // + "000" + "12"; 1200 has "12" and dp 4, giving "12" + "00"; 12.5 has "125" and dp 2, giving
  // "12" + "." + "5".
  int dp = exp + 1;  // digits before the point
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits);
  } else if (dp >= nd) {
    out.append(digits);
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, dp);
    out.push_back('.');
    out.append(digits, dp);
  }
  return out;
}

void appendPlain(std::string& out, const bj::value& v, int depth) {
  // The root has depth 0 and every container adds one, so this bounds the recursion and with it
  // the use of the call stack.
  if (depth > 64) {  // only nonsense nests this deep where a plain form is asked for
    out.append("...");
    return;
  }
  switch (v.kind()) {
    case bj::kind::null:
      out.append("<nil>");
      break;
    case bj::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      break;
    case bj::kind::string:
      // Texts go in without quotes or escaping, so the text "1" and the number 1 look alike here;
      // the result is for display and cannot be parsed back.
      out.append(v.get_string());
      break;
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        appendPlain(out, e, depth + 1);
      }
      out.push_back(']');
      break;
    }
    case bj::kind::object: {
      out.append("map[");
      bool first = true;
      for (std::string_view k : unionKeys({&v.get_object()})) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        appendPlain(out, v.get_object().at(k), depth + 1);
      }
      out.push_back(']');
      break;
    }
    default:
      out.append(plainNumber(numberOf(v)));
      break;
  }
}

}  // namespace

// ---- JSON values ----

const bj::value& member(const bj::object& o, std::string_view key) {
  // An absent key and an explicit null look the same to the caller. The reference points into o,
  // so changing o may invalidate it.
  const bj::value* v = o.if_contains(key);
  return v ? *v : kNull;
}

const bj::object& objectOr(const bj::value& v) { return v.is_object() ? v.get_object() : kEmptyObject; }

const bj::object& objectOr(const bj::value* v) { return v ? objectOr(*v) : kEmptyObject; }

const bj::array& listOr(const bj::value& v) { return v.is_array() ? v.get_array() : kEmptyList; }

bool sameJSON(const bj::value& a, const bj::value& b) {
  // The empty rule applies only to the two values passed in. Below them sameValue decides, as it
  // does when just one side is empty.
  if (perm::isEmpty(a) && perm::isEmpty(b)) return true;
  return perm::sameValue(a, b);
}

bool sameJSON(const bj::object& a, const bj::object& b) { return perm::sameValue(a, b); }

bool sameJSON(const bj::array& a, const bj::array& b) { return perm::sameValue(a, b); }

// The explicit default storage pointer puts the copy in the default memory resource, so it does
// not depend on an arena the source may live in.
bj::object clone(const bj::object& o) { return bj::object(o, bj::storage_ptr()); }

void appendCanonicalText(std::string& out, std::string_view s) {
  size_t start = out.size();
  json::Writer(out).String(s);
  if (std::none_of(s.begin(), s.end(), [](char c) { return c == '\b' || c == '\f'; })) return;
  // The serializer writes these two as \u0008 and \u000c; the canonical form has \b and \f.
  std::string fixed;
  fixed.reserve(out.size() - start);
  // Walks escape by escape instead of searching for the sequence. A text holding a literal
  // backslash followed by u0008 is serialized with a doubled backslash; consuming that pair as one
  // unit keeps the rest from being mistaken for a control character.
  for (size_t i = start; i < out.size();) {
    if (out[i] != '\\') {
      fixed.push_back(out[i++]);
      continue;
    }
    std::string_view esc(out.data() + i, std::min<size_t>(6, out.size() - i));
    if (esc == "\\u0008") {
      fixed.append("\\b");
      i += 6;
    } else if (esc == "\\u000c") {
      fixed.append("\\f");
      i += 6;
    } else {
      fixed.append(out, i, 2);  // any other escape: the backslash and its next character
      i += 2;
    }
  }
  // Cuts back only to where this text began, so whatever the caller had already written stays.
  out.resize(start);
  out.append(fixed);
}

// Uses its own stack instead of recursion, so deep nesting cannot exhaust the call stack. emit
// writes a scalar at once, but for a container only the opening bracket and a new frame; the loop
// then writes separators, elements and the closing bracket. {"b":1,"a":[2]} becomes
// {"a":[2],"b":1}.
void appendCanonical(std::string& out, const bj::value& root) {
  json::Writer w(out);
  struct Frame {
    // Null marks an object frame. Both kinds of frame point into root, which must stay unchanged
    // during the walk.
    const bj::array* arr = nullptr;
    std::vector<const bj::key_value_pair*> members;  // objects only, sorted
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto emit = [&](const bj::value& v) {
    switch (v.kind()) {
      case bj::kind::null:
        out.append("null");
        break;
      case bj::kind::bool_:
        out.append(v.get_bool() ? "true" : "false");
        break;
      case bj::kind::string:
        appendCanonicalText(out, v.get_string());
        break;
      case bj::kind::array:
        out.push_back('[');
        stack.push_back(Frame{&v.get_array(), {}, 0});
        break;
      case bj::kind::object: {
        out.push_back('{');
        Frame f;
        const auto& o = v.get_object();
        f.members.reserve(o.size());
        for (const auto& kv : o) f.members.push_back(&kv);
        std::sort(f.members.begin(), f.members.end(),
                  [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
        stack.push_back(std::move(f));
        break;
      }
      default:
        w.Double(numberOf(v));
        break;  // decoded values are finite
    }
  };
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.arr) {
      if (f.next == f.arr->size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      emit((*f.arr)[f.next++]);  // may grow the stack: f is not used afterwards
    } else {
      if (f.next == f.members.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      // Copies the pointer out of the frame, so it stays valid when emit grows the stack and moves
      // the frames.
      const auto* kv = f.members[f.next++];
      appendCanonicalText(out, kv->key());
      out.push_back(':');
      emit(kv->value());
    }
  }
}

int64_t toInt64(const bj::value& v) {
  using L = std::numeric_limits<int64_t>;
  switch (v.kind()) {
    case bj::kind::int64:
      return v.get_int64();
    case bj::kind::uint64:
      return v.get_uint64() > static_cast<uint64_t>(L::max()) ? L::max() : static_cast<int64_t>(v.get_uint64());
    case bj::kind::double_: {
      double d = std::trunc(v.get_double());
      if (std::isnan(d)) return 0;
      // The bound is 2^63, since the int64 maximum has no exact double. The minimum, -2^63, has
      // one, hence >= here and < below. Casting a value outside the range would be undefined
      // behaviour.
      if (d >= 9223372036854775808.0) return L::max();
      if (d < -9223372036854775808.0) return L::min();
      return static_cast<int64_t>(d);
    }
    case bj::kind::string: {
      std::string_view s = v.get_string();
      std::string_view digits = s;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
      // The whole text must be digits after one optional sign. from_chars alone would stop early
      // and read "12abc" as 12; here that text, "1.5" and "+-5" all give 0.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return 0;
      }
      int64_t n = 0;
      const char* first = s.data() + (s[0] == '+' ? 1 : 0);
      auto res = std::from_chars(first, s.data() + s.size(), n);
      // On overflow from_chars leaves n untouched, so the sign picks the limit.
      if (res.ec == std::errc::result_out_of_range) return s[0] == '-' ? L::min() : L::max();
      return n;
    }
    default:
      return 0;
  }
}

std::string plainText(const bj::value& v) {
  std::string out;
  appendPlain(out, v, 0);
  return out;
}

// ---- The item shape ----

std::string collectionArea(int64_t collectionID) { return "collection:" + std::to_string(collectionID); }

std::vector<store::CMSField> collectionFieldsOf(std::vector<store::CMSField> all, int64_t collectionID) {
  const std::string scope = collectionArea(collectionID);
  // Compares the complete scope, so collection 1 does not pick up fields of "collection:12".
  std::erase_if(all, [&](const store::CMSField& f) { return f.Scope != scope; });
  std::sort(all.begin(), all.end(), [](const store::CMSField& a, const store::CMSField& b) {
    return std::tie(a.Sort, a.Name) < std::tie(b.Sort, b.Name);
  });
  return all;
}

std::string itemLabelField(const bj::object& data, const std::vector<store::CMSField>& fields) {
  // An empty or non-text value does not stop the search: {"name":"","title":"Team"} yields
  // "title".
  for (std::string_view key : {"name", "titel", "title"}) {
    const bj::value& v = member(data, key);
    if (v.is_string() && !v.get_string().empty()) return std::string(key);
  }
  for (const auto& f : fields) {
    if (f.Type != "text") continue;
    const bj::value& v = member(data, f.Name);
    if (v.is_string() && !v.get_string().empty()) return f.Name;
  }
  return "";
}

std::string itemLabel(const bj::object& data, const std::vector<store::CMSField>& fields) {
  const std::string field = itemLabelField(data, fields);
  // get_string needs no check, because itemLabelField returns a key only after finding a non-empty
  // text under it.
  return field.empty() ? "" : std::string(member(data, field).get_string());
}

bj::object pickPage(const bj::object& raw) {
  bj::object page;
  // Walking the table rather than raw drops unknown keys. A key present with null is copied as
  // null, "blocks" included.
  for (const auto& f : pageFields) {
    if (const bj::value* v = raw.if_contains(f.name)) page[f.name] = *v;
  }
  if (!page.contains("blocks")) page["blocks"] = bj::array();
  return page;
}

std::string_view opAction(std::string_view op) {
  if (op == "create") return "create";
  if (op == "delete") return "delete";
  return "edit";
}

// Each label is replaced only when the draft supplies a usable one; otherwise the item keeps the
// label it had.
void labelFromDraft(store::PackageItem& item, const std::vector<store::CMSField>& fields) {
  const bj::object& draft = item.Draft;
  if (item.Kind == "item") {
    const bj::value& data = member(draft, "data");
    std::string label = itemLabel(objectOr(data), fields);
    if (!label.empty()) item.Label = std::move(label);
  } else if (item.Kind == "page") {
    const bj::value& title = member(draft, "title");
    // Trimming only tests for a blank title; the label keeps the title's own spaces.
    if (title.is_string() && !auth::TrimSpace(title.get_string()).empty()) {
      item.Label = std::string(title.get_string());
    }
    // Keeps the path up to its last slash and replaces the final segment, so repeated calls do not
    // pile up segments. "/about/old" with slug "team" becomes "/about/team"; with a blank slug it
    // ends in the ellipsis.
    if (item.Op == "create") {
      size_t slash = item.Path.rfind('/');
      std::string path = slash == std::string::npos ? "" : item.Path.substr(0, slash + 1);
      const bj::value& slug = member(draft, "slug");
      std::string_view s = slug.is_string() ? auth::TrimSpace(slug.get_string()) : "";
      path.append(s.empty() ? "\xE2\x80\xA6" : s);  // "…"
      item.Path = std::move(path);
    }
  } else if (item.Kind == "global") {
    const bj::value& name = member(draft, "name");
    if (name.is_string() && !name.get_string().empty()) item.Label = std::string(name.get_string());
  }
}

std::vector<std::string_view> unionKeys(std::initializer_list<const bj::object*> objects) {
  std::vector<std::string_view> keys;
  for (const bj::object* o : objects) {
    for (const auto& kv : *o) keys.push_back(kv.key());
  }
  // Sorting must come first, since unique drops only adjacent duplicates: keys a, b and b, c give
  // a, b, c.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace tp::draft
