// The module's coded errors and the shortening of discovery failures.
#include <cctype>

#include "internal/apierr/apierr.h"
#include "loginbridge/internal.h"

namespace tp::sso {

// Gives "" both for an error that apierr::As does not recognise and for a coded one from
// elsewhere. rfind with position 0 can match only at the start, so it is a prefix test: "x.sso.a"
// does not pass.
std::string ErrorCode(const Err& err) {
  const apierr::Error* c = apierr::As(err);
  return c != nullptr && c->Code.rfind("sso.", 0) == 0 ? c->Code : std::string();
}

boost::json::object ErrorParams(const Err& err) {
  const apierr::Error* c = apierr::As(err);
  return c != nullptr && c->Code.rfind("sso.", 0) == 0 ? c->Params : boost::json::object();
}

Err newError(std::string code, std::string msg, boost::json::object params) {
  return apierr::NewWithParams(std::move(code), std::move(msg), std::move(params));
}

Err wrapf(std::string code, std::string_view format, const Err& cause,
          std::vector<std::pair<std::string, std::string>> pairs) {
  const std::string& text = cause.Text();
  std::string msg(format);
  // Fills only the first "%v"; a format without one stays as it is, and a "%v" inside the cause's
  // text is not expanded.
  if (size_t at = msg.find("%v"); at != std::string::npos) msg.replace(at, 2, text);
  boost::json::object params;
  for (auto& [name, value] : pairs) params[name] = value;
  // Set after the pairs, so a pair named "error" gives way to the cause's text.
  params["error"] = text;
  return newError(std::move(code), std::move(msg), std::move(params));
}

std::string discoveryErr(std::string_view text) {
  std::string_view out = text;
  // "404 Not Found: <body>": three digits, further characters up to a colon, ": " and a rest.
  const bool status = text.size() >= 3 && std::isdigit(static_cast<unsigned char>(text[0])) &&
                      std::isdigit(static_cast<unsigned char>(text[1])) &&
                      std::isdigit(static_cast<unsigned char>(text[2]));
  if (status) {
    const size_t colon = text.find(':', 3);
    // Only the first colon counts. "404 Not Found: gone" becomes "404 Not Found", while "404:x"
    // stays whole because no space follows.
    if (colon != std::string_view::npos && colon + 1 < text.size() && text[colon + 1] == ' ') {
      out = text.substr(0, colon);
    }
  }
  if (out.size() > 300) out = out.substr(0, 300);
  return std::string(out);
}

Err discoveryFailed(const Err& cause) {
  const std::string text = discoveryErr(cause.Text());
  // Wrapping the shortened text rather than cause keeps the long body out of both the message and
  // the "error" param.
  return wrapf(CodeDiscoveryFailed, "discovery failed: %v", Error(text));
}

}  // namespace tp::sso
