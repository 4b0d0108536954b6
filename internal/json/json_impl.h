// Templates of json.h: writing, decoding and converting records and standard containers.
// Included by json.h only.
#pragma once

#include <cstdint>
#include <limits>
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
namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The allocator is matched too, and std::vector<bool> counts as a vector, which is why the element
// loops below avoid relying on real element references.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Only maps keyed by std::string match; a map with another key type reaches the static_assert in
// Write, From or ToValue.
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr bool kIsBoostJSON = std::is_same_v<T, boost::json::value> || std::is_same_v<T, boost::json::object> ||
                              std::is_same_v<T, boost::json::array> || std::is_same_v<T, boost::json::string>;

// Depends on T, so a static_assert on it fires only when its branch is instantiated for an
// unsupported type. A plain false there could be rejected without any use.
template <class T>
constexpr bool kAlwaysFalse = false;

template <class T>
struct IsList : std::false_type {};
template <class... T>
struct IsList<List<T...>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

// Calls fn for every field descriptor in f: a descriptor, a field list or a tuple of either.
template <class L, class Fn>
void VisitFields(const L& f, Fn& fn) {
  // Nested lists are flattened by recursion, and the same fn is passed down by reference, so state
  // captured by the callback spans all levels. A tuple holding a List that holds another List
  // still yields single descriptors in written order.
  if constexpr (IsList<L>::value) {
    f.each([&](const auto& g) { VisitFields(g, fn); });
  } else if constexpr (IsTuple<L>::value) {
    std::apply([&](const auto&... g) { (VisitFields(g, fn), ...); }, f);
  } else {
    fn(f);
  }
}

// Whether an omitempty member is left out: false, 0, "", empty optional, container or null.
template <class T>
bool IsEmpty(const T& v) {
  // Minus zero equals 0 and is left out. NaN does not, so a NaN member is kept and reaches
  // Writer::Double, which fails the encoding instead of dropping the number silently.
  if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value ||
                       std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::array> ||
                       std::is_same_v<T, boost::json::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    // Only presence counts: an optional holding 0 or "" is not empty and is written.
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    // A generic value is empty only when null; one that holds "", 0, {} or [] is still written.
    return v.is_null();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else {
    return false;  // records are never empty
  }
}

// The name of a target type in decoding errors ("int64", "[]string", ...).
template <class T>
std::string TypeName() {
  // bool is an integral type, so it must be tested first; otherwise it would be named like an
  // unsigned integer.
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, boost::json::string>) {
    return "string";
  } else if constexpr (IsOptional<T>::value) {
    // An optional is reported under the name of its inner type, so error texts do not show that
    // the member may be null.
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    return "array";
  } else {
    return "object";
  }
}

// The chain of field names leading to the member being decoded (for error texts).
struct Path {
  // Nodes are locals in the From calls still running, linked from the innermost field to the
  // outermost. An error text must therefore be built before those calls return, and no node may be
  // kept. Vector elements and map entries add no node, so a bad element of tags is reported as
  // field tags.
  const Path* parent;
  std::string_view name;
};

// "json: cannot unmarshal <what v is> into field <path> of type <type>".
Err TypeError(const boost::json::value& v, const Path* path, const std::string& type);
// The value written compactly with its object keys in their stored order (for Raw members).
std::string RawFromValue(const boost::json::value& v);

// Chooses the conversion by T and recurses for optionals, containers and records. An empty Err
// means success. Nothing is rolled back on failure: members and elements assigned before the error
// stay assigned, so a caller must not rely on the old contents of the target.
template <class T>
Err From(const boost::json::value& v, T& t, const Path* path) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    // Generic values and Raw are handled before the null check because null is a value for them:
    // it is stored, not skipped.
    t = v;
    return {};
  } else if constexpr (std::is_same_v<T, Raw>) {
    t.text = RawFromValue(v);
    return {};
  } else {
    // This also applies to elements: [1,null] read into a vector of int64_t gives 1 and 0, since
    // the null leaves the fresh item at its default.
    if (v.is_null()) {
      // Like a nil pointer, slice or map: optionals and containers become empty; others keep
      // their value.
      if constexpr (IsOptional<T>::value) {
        t.reset();
      } else if constexpr (IsVector<T>::value || IsStringMap<T>::value || std::is_same_v<T, boost::json::object> ||
                           std::is_same_v<T, boost::json::array>) {
        t.clear();
      }
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return TypeError(v, path, TypeName<T>());
      t = v.get_bool();
    } else if constexpr (std::is_integral_v<T>) {
      using L = std::numeric_limits<T>;
      // The kind of number stored decides. An integer may arrive as int64 or, above the int64
      // maximum, as uint64, so both need a range check against T. A double is refused even when it
      // is whole, such as 1e2.
      if (v.is_int64()) {
        int64_t n = v.get_int64();
        if constexpr (std::is_signed_v<T>) {
          if (n < L::min() || n > L::max()) return TypeError(v, path, TypeName<T>());
        } else {
          // The sign is tested before the cast: -1 cast to uint64_t is 18446744073709551615, which
          // would pass the upper bound of a uint64_t target.
          if (n < 0 || static_cast<uint64_t>(n) > L::max()) return TypeError(v, path, TypeName<T>());
        }
        t = static_cast<T>(n);
      } else if (v.is_uint64()) {
        uint64_t n = v.get_uint64();
        if (n > static_cast<uint64_t>(L::max())) return TypeError(v, path, TypeName<T>());
        t = static_cast<T>(n);
      } else {
        return TypeError(v, path, TypeName<T>());  // not a number, or not in integer syntax
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      // Integers are accepted for floating-point members, so 2 becomes 2.0. Above 2^53 they may be
      // rounded: 9007199254740993 becomes 9007199254740992.
      if (v.is_double()) {
        t = static_cast<T>(v.get_double());
      } else if (v.is_int64()) {
        t = static_cast<T>(v.get_int64());
      } else if (v.is_uint64()) {
        t = static_cast<T>(v.get_uint64());
      } else {
        return TypeError(v, path, TypeName<T>());
      }
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, boost::json::string>) {
      if (!v.is_string()) return TypeError(v, path, TypeName<T>());
      t = v.get_string();
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
      if (!v.is_object()) return TypeError(v, path, TypeName<T>());
      t = v.get_object();
    } else if constexpr (std::is_same_v<T, boost::json::array>) {
      if (!v.is_array()) return TypeError(v, path, TypeName<T>());
      t = v.get_array();
    } else if constexpr (IsOptional<T>::value) {
      // A value already present is decoded into, not replaced, so an optional record keeps the
      // members whose keys are missing from the input.
      if (!t) t.emplace();
      return From(v, *t, path);
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeError(v, path, TypeName<T>());
      const auto& a = v.get_array();
      t.clear();
      t.reserve(a.size());
      for (const auto& e : a) {
        // Each element starts from defaults in a local item. Decoding straight into the vector
        // would not work for std::vector<bool>, which has no bool objects to refer to.
        typename T::value_type item{};
        if (Err err = From(e, item, path)) return err;
        t.push_back(std::move(item));
      }
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return TypeError(v, path, TypeName<T>());
      for (const auto& kv : v.get_object()) {
        typename T::mapped_type item{};
        if (Err err = From(kv.value(), item, path)) return err;
        // The map is not cleared first, so the input is merged into it: {"old":1} decoded with
        // {"n":2} holds both. An entry with the same key is replaced whole, because item starts
        // from defaults.
        t[std::string(kv.key())] = std::move(item);
      }
    } else if constexpr (IsRecord<T>::value) {
      if (!v.is_object()) return TypeError(v, path, TypeName<T>());
      const auto& o = v.get_object();
      Err err;
      ForEachField<T>([&](const auto& f) {
        // ForEachField cannot be stopped early, so the remaining fields are skipped here once one
        // has failed. The error reported is the first in field order, not in input order.
        if (err) return;
        // The loop runs over the fields and looks each one up by name. Unknown keys are thus never
        // examined, and a missing key gives a null pointer and leaves the member alone.
        if (const boost::json::value* m = o.if_contains(f.name)) {
          Path sub{path, f.name};
          err = From(*m, t.*(f.member), &sub);
        }
      });
      return err;
    } else {
      static_assert(kAlwaysFalse<T>, "json: unsupported type for decoding");
    }
    return {};
  }
}

}  // namespace detail

template <class T, class Fn>
void ForEachField(Fn&& fn) {
  // The temporary field list lives until the end of this full expression, so it outlasts the whole
  // walk.
  detail::VisitFields(T::JSONFields(), fn);
}

template <class T>
void Writer::Write(const T& v) {
  // The order of the branches matters where a type fits more than one: bool is also integral, for
  // example. Containers and records call Write again for their parts. A failed number does not
  // stop the walk; it is only recorded, and the caller checks ok() afterwards.
  if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      Int(v);
    } else {
      Uint(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    // Widening a float would expose its rounding error: 0.1f would come out as
    // 0.10000000149011612.
    static_assert(std::is_same_v<T, double>, "json: write float members as double");
    Double(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    RawText(v.text.empty() ? std::string_view("null") : std::string_view(v.text));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    Value(v);
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    Object(v);
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    Array(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    // Covers std::string, boost::json::string, string views and string literals alike.
    String(std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      Write(*v);
    } else {
      Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    BeginArray();
    for (const auto& e : v) {
      Element();
      // Iterating a std::vector<bool> may yield a proxy. The cast gives Write the real element
      // type to choose its branch by.
      Write(static_cast<const typename T::value_type&>(e));
    }
    EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    BeginObject();
    // No sorting is needed: the map's own order is used, which for the default comparator is
    // ascending by bytes.
    for (const auto& [k, e] : v) {
      Key(k);
      Write(e);
    }
    EndObject();
  } else if constexpr (IsRecord<T>::value) {
    BeginObject();
    ForEachField<T>([&](const auto& f) {
      const auto& m = v.*(f.member);
      // This has to be decided before Key, because Key already writes the name and any comma.
      if (f.omitEmpty && detail::IsEmpty(m)) return;
      Key(f.name);
      Write(m);
    });
    EndObject();
  } else {
    static_assert(detail::kAlwaysFalse<T>, "json: unsupported type for writing");
  }
}

template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  Writer w(out);
  w.Write(v);
  // The output built so far is dropped on failure, so a caller never receives partial JSON.
  if (!w.ok()) return w.error();
  return out;
}

namespace detail {
// The two-space indented form of a compact encoding.
std::string Indent(std::string_view compact);
}  // namespace detail

template <class T>
Result<std::string> MarshalIndent(const T& v) {
  // Indenting works on the compact text, so key order, number forms and escapes are those of
  // Marshal. A boost::json::value argument takes the non-template overload instead.
  auto compact = Marshal(v);
  if (!compact.ok()) return compact.error();
  return detail::Indent(*compact);
}

template <class T>
Err FromValue(const boost::json::value& v, T& target) {
  // The null path marks the top level, so an error there reads "into value of type" rather than
  // naming a field.
  return detail::From(v, target, nullptr);
}

template <class T>
Err Decode(std::string_view text, T& target) {
  // Parsing finishes before anything is assigned, so a syntax error leaves target untouched; a
  // type error may leave it partly filled.
  Result<boost::json::value> v = Parse(text);
  if (!v.ok()) return v.error();
  return FromValue(*v, target);
}

template <class T>
boost::json::value ToValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return boost::json::value(static_cast<int64_t>(v));
    } else {
      return boost::json::value(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Raw>) {
    // Raw text is parsed so that it becomes part of the tree instead of a string. Empty text gives
    // null, and so does text that does not parse, as there is no error result here.
    if (v.text.empty()) return nullptr;
    Result<boost::json::value> p = Parse(v.text);
    return p.ok() ? std::move(*p) : boost::json::value();
  } else if constexpr (detail::kIsBoostJSON<T>) {
    return boost::json::value(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return boost::json::value(boost::json::string_view(std::string_view(v)));
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? ToValue(*v) : boost::json::value();
  } else if constexpr (detail::IsVector<T>::value) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToValue(static_cast<const typename T::value_type&>(e)));
    return a;
  } else if constexpr (detail::IsStringMap<T>::value) {
    boost::json::object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v) o.insert_or_assign(k, ToValue(e));
    return o;
  } else if constexpr (IsRecord<T>::value) {
    boost::json::object o;
    ForEachField<T>([&](const auto& f) {
      const auto& m = v.*(f.member);
      if (f.omitEmpty && detail::IsEmpty(m)) return;
      // Omitted members get no key at all, as in Write. The object stores the keys in field order;
      // sorting happens only when it is written as a generic value.
      o.insert_or_assign(f.name, ToValue(m));
    });
    return o;
  } else {
    static_assert(detail::kAlwaysFalse<T>, "json: unsupported type for ToValue");
  }
}

}  // namespace tp::json
