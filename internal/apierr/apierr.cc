/*
 * Builds coded errors, finds the coded link in a chain of causes and turns the chain into a JSON
 * body. HasCode and Body both rely on As for the lookup.
 */
#include "internal/apierr/apierr.h"

#include <memory>

namespace tp::apierr {

Err NewWithParams(std::string code, std::string msg, boost::json::object params) {
  // Copied because the message is needed twice, as the link's text and inside the Error.
  std::string text = msg;
  return Err::Make(std::move(text), Err(),
                   std::make_shared<const Error>(Error{std::move(code), std::move(msg), std::move(params)}));
}

const Error* As(const Err& err) noexcept {
  // Walks from the outermost link inwards, so an outer code hides an inner one.
  for (Err e = err; e; e = e.Cause()) {
    if (const Error* c = e.Coded()) return c;
  }
  return nullptr;
}

bool HasCode(const Err& err, std::string_view code) noexcept {
  const Error* c = As(err);
  return c && c->Code == code;
}

boost::json::object Body(const Err& err) {
  boost::json::object body;
  body["error"] = err.Text();
  if (const Error* c = As(err)) {
    body["code"] = c->Code;
    if (!c->Params.empty()) body["params"] = c->Params;
  }
  return body;
}

}  // namespace tp::apierr
