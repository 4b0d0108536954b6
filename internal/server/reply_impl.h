// Template parts of the reply helpers declared in server.h.
#pragma once

#include <string>
#include <utility>

#include "internal/apierr/apierr.h"

namespace tp::server {

namespace detail {
void sendJSON(ResponseWriter& w, int status, const std::string& encoded);
void invalidJSON(ResponseWriter& w, const Err& err);
// Reads the body for decode; nullopt after the error answer has been written.
std::optional<std::string> readJSONBody(ResponseWriter& w, Request& r);
bool blank(std::string_view body);
}  // namespace detail

template <class T>
void writeJSON(ResponseWriter& w, int status, const T& v) {
  auto encoded = json::Marshal(v);
  if (!encoded.ok()) {
    // Nothing sensible can be sent; the headers still go out with the status.
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    return;
  }
  detail::sendJSON(w, status, *encoded);
}

template <class... Pairs>
void writeCode(ResponseWriter& w, int status, std::string code, std::string msg, Pairs&&... pairs) {
  writeError(w, status, apierr::New(std::move(code), std::move(msg), std::forward<Pairs>(pairs)...));
}

template <class T>
bool decode(ResponseWriter& w, Request& r, T& target) {
  auto body = detail::readJSONBody(w, r);
  if (!body) return false;
  if (Err e = json::Decode(*body, target)) {
    detail::invalidJSON(w, e);
    return false;
  }
  return true;
}

template <class T>
bool decodeOpt(ResponseWriter& w, Request& r, T& target) {
  auto body = detail::readJSONBody(w, r);
  if (!body) return false;
  if (detail::blank(*body)) return true;
  if (Err e = json::Decode(*body, target)) {
    detail::invalidJSON(w, e);
    return false;
  }
  return true;
}

}  // namespace tp::server
