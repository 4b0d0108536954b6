// Coded errors: a stable code that the front end translates, an English message, named params.
//
// A coded error is an `Err` whose link carries a `CodedInfo`; its text is the message. Wrapping it
// keeps the code recognisable (`As` walks the chain). The HTTP status is chosen where the reply is
// written, never stored in the error.
//
// Thread-safety: stateless; all functions may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "internal/base/coded.h"
#include "internal/base/errors.h"

namespace tp::apierr {

using Error = CodedInfo;

namespace detail {
template <class T>
constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

inline void addPairs(boost::json::object&) {}
template <class V>
void addPairs(boost::json::object&, V&&) {}  // a last item without partner is ignored
template <class K, class V, class... Rest>
void addPairs(boost::json::object& o, K&& k, V&& v, Rest&&... rest) {
  if constexpr (isText<std::decay_t<K>>) {
    o[std::string_view(k)] = boost::json::value_from(std::forward<V>(v));
  }
  addPairs(o, std::forward<Rest>(rest)...);
}
}  // namespace detail

// Makes a coded error from code, message and params given as a ready object (may be empty).
Err NewWithParams(std::string code, std::string msg, boost::json::object params);

// Makes a coded error from code, message and alternating param names and values. A pair whose name
// is not text is skipped; a last item without partner is ignored.
template <class... Pairs>
Err New(std::string code, std::string msg, Pairs&&... pairs) {
  boost::json::object params;
  detail::addPairs(params, std::forward<Pairs>(pairs)...);
  return NewWithParams(std::move(code), std::move(msg), std::move(params));
}

// The fixed error f with params made per request: a coded link of f's code and message with
// these params (named as for New), whose cause is f, so that `Is(err, f)` holds and the status
// f carries for the reply is found in the chain.
template <class... Pairs>
Err WithParams(const Fixed& f, Pairs&&... pairs) {
  boost::json::object params;
  detail::addPairs(params, std::forward<Pairs>(pairs)...);
  return Err::Make(std::string(f.text()), f.err(),
                   std::make_shared<const Error>(
                       Error{std::string(f.code()), std::string(f.text()), std::move(params)}));
}

// The first coded link in err's chain, or nullptr.
const Error* As(const Err& err) noexcept;

// Whether err's chain holds a coded error with this code.
bool HasCode(const Err& err, std::string_view code) noexcept;

// The JSON error body: "error" (the whole text), "code" and "params" when a coded error is found
// (params only when not empty). err must not be empty.
boost::json::object Body(const Err& err);

}  // namespace tp::apierr
