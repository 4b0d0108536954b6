// The project's JSON encoding: one serializer for replies, stored documents and the content hash,
// and a lenient decoder for request bodies and stored JSON columns.
//
// Encoding (compatible with what Go's encoding/json writes, which stored data and peers rely on):
//  - "<", ">", "&" as \u003c \u003e \u0026; U+2028/U+2029 as \u2028/\u2029; invalid UTF-8 as \ufffd;
//    control characters as \n \r \t or \u00XX; '"' and '\' escaped.
//  - numbers: integers as integers; doubles as Go writes float64 (shortest round trip, exponent form
//    below 1e-6 and from 1e21, written like 1e+21 and 1e-07 → "1e-7"); NaN and Inf are an error.
//  - objects of generic values (boost::json::object, std::map) with keys sorted ascending by bytes;
//    records (types with JSONFields) in field order.
//
// Records describe themselves with a static function returning their list of fields:
//   struct User {
//     int64_t ID = 0; std::string Username; std::optional<int64_t> LastLogin;
//     static auto JSONFields() {
//       return json::List{json::F("id", &User::ID), json::F("username", &User::Username),
//                           json::OmitEmpty("last_login", &User::LastLogin)};
//     }
//   };
// A record that extends another lists the other's fields first:
//   return json::List{User::JSONFields(), json::F("groups", &userRow::Groups)};
// (A std::tuple of fields is read as well; json::List costs far less to compile, which counts in
// headers: a record's JSONFields() is compiled in every file that includes the record.)
// Supported member types: bool, integral types, double, std::string, std::optional<T> (null when
// empty), std::vector<T> (an empty vector is [] — never null), std::map<std::string, T>,
// boost::json::value/object/array, json::Raw, and nested records.
//
// Decoding into records: unknown keys are ignored, missing keys keep their defaults, null leaves
// the member unchanged (an optional, vector, map, object or array becomes empty), a wrong type is an
// error (numbers for integer members must be written as integers and fit). Only the first JSON
// value of the input is read; what follows it is ignored.
//
// Thread-safety: stateless; all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/errors.h"

namespace tp::json {

// A ready JSON text written verbatim (it must be valid JSON; an empty Raw writes null).
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// Field descriptors for records.
template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  bool omitEmpty;
};
template <class C, class M>
constexpr Field<C, M> F(std::string_view name, M C::*member) {
  return {name, member, false};
}
// Left out when empty: false, 0, "", empty optional/vector/map/object.
template <class C, class M>
constexpr Field<C, M> OmitEmpty(std::string_view name, M C::*member) {
  return {name, member, true};
}

namespace detail {
template <class... T>
constexpr auto BundleFields(T... f) {
  return [=](auto&& fn) { (fn(f), ...); };
}
}  // namespace detail

// The field list of a record (see above): field descriptors, and field lists whose fields come in
// their place. Holds the fields in one closure, so that a record's list instantiates two small
// templates instead of a tuple's constructors.
template <class... T>
struct List {
  // Calls fn(element) for each element in order.
  decltype(detail::BundleFields(std::declval<T>()...)) each;
  constexpr List(T... f) : each(detail::BundleFields(f...)) {}
};
template <class... T>
List(T...) -> List<T...>;

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::JSONFields())>> : std::true_type {};

// Calls fn(field) for every field descriptor of record type T, in order (f.name, f.member,
// f.omitEmpty).
template <class T, class Fn>
void ForEachField(Fn&& fn);

// Appends the compact encoding of a value; see the rules above.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // False after a NaN or infinite number was met (the output is then unusable).
  bool ok() const { return ok_; }
  // Why ok() is false ("json: unsupported value: NaN"); empty while ok.
  Err error() const;

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view s);
  void RawText(std::string_view s);
  void Value(const boost::json::value& v);    // object keys sorted
  void Object(const boost::json::object& o);  // keys sorted
  void Array(const boost::json::array& a);

  void BeginObject();
  void Key(std::string_view k);  // writes the comma when needed
  void EndObject();
  void BeginArray();
  void Element();  // before each array element: writes the comma when needed
  void EndArray();

  template <class T>
  void Write(const T& v);

 private:
  std::string& out_;
  bool ok_ = true;
  std::string err_;          // the first failure
  std::vector<bool> first_;  // per open container: no element written yet
};

// Go-compatible quoting of a text for messages (strconv.Quote): "a\"b\n" and \u/\U escapes.
std::string Quote(std::string_view s);

// A float64 as Go's JSON encoder writes it; the text is empty for NaN or Inf.
std::string FormatFloat(double v);

// Compact encoding of anything Writer::Write accepts.
template <class T>
Result<std::string> Marshal(const T& v);
// Two-space indented encoding (for exports), keys ordered as in Marshal: records keep their field
// order. Empty objects and lists stay "{}" and "[]".
Result<std::string> MarshalIndent(const boost::json::value& v);
template <class T>
Result<std::string> MarshalIndent(const T& v);

// Parses the first JSON value of the text (what follows it is ignored). Invalid UTF-8 in strings
// becomes U+FFFD (one per bad byte); nesting deeper than 10000 and numbers beyond double are errors.
Result<boost::json::value> Parse(std::string_view text);
// Parses the whole text as one JSON value (only white space may follow).
Result<boost::json::value> ParseStrict(std::string_view text);

// Decodes the first JSON value of text into target (see the rules above). Error texts: "unexpected
// end of JSON input" (empty or cut-off input), "invalid character 'x' at offset 7", "json: cannot
// unmarshal string into field profile.age of type int32".
template <class T>
Err Decode(std::string_view text, T& target);
// Assigns an already parsed value into target.
template <class T>
Err FromValue(const boost::json::value& v, T& target);
// A record or other supported value as a generic value. Writing that value sorts its keys, so
// encode records themselves (Marshal/Write) where field order matters.
template <class T>
boost::json::value ToValue(const T& v);

}  // namespace tp::json

#include "internal/json/json_impl.h"  // IWYU pragma: export
