// The small reply functions every handler uses: JSON answers, coded errors, request bodies and
// numeric path parts, and the mapping of store errors to HTTP statuses.
#include <charconv>

#include "internal/apierr/apierr.h"
#include "internal/base/log.h"
#include "internal/server/internal.h"
#include "internal/store/store.h"

namespace tp::server {

namespace detail {

void sendJSON(ResponseWriter& w, int status, const std::string& encoded) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(encoded);
  w.Write("\n");
}

void invalidJSON(ResponseWriter& w, const Err& err) {
  writeCode(w, 400, "common.invalidJSON", "invalid JSON: " + err.Text(), "error", err.Text());
}

std::optional<std::string> readJSONBody(ResponseWriter& w, Request& r, size_t limit) {
  auto body = r.ReadBody(limit);
  if (!body.ok()) {
    invalidJSON(w, body.error());
    return std::nullopt;
  }
  return std::move(body).value();
}

bool blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace detail

void writeError(ResponseWriter& w, int status, const Err& err) { writeJSON(w, status, apierr::Body(err)); }

void writeCodeParams(ResponseWriter& w, int status, std::string code, std::string msg,
                     boost::json::object params) {
  writeError(w, status, apierr::NewWithParams(std::move(code), std::move(msg), std::move(params)));
}

void storeErr(ResponseWriter& w, const Err& err) {
  if (Is(err, store::ErrNotFound)) {
    writeCode(w, 404, "common.notFound", "not found");
    return;
  }
  for (const Fixed* conflict : {&store::ErrUsernameTaken, &store::ErrEmailTaken, &store::ErrGroupNameTaken,
                                &store::ErrAlreadyMember, &store::ErrRemoteNameTaken}) {
    if (Is(err, *conflict)) {
      writeError(w, 409, err);
      return;
    }
  }
  if (Is(err, store::ErrLastAdmin) || apierr::As(err) != nullptr) {
    writeError(w, 400, err);
    return;
  }
  Logf("internal error: {}", err.Text());
  writeCode(w, 500, "common.internalError", "internal error");
}

void replyErr(ResponseWriter& w, const Err& err) {
  for (Err e = err; e; e = e.Cause()) {
    if (const Fixed* f = e.FixedOf(); f && f->status() != 0) return writeError(w, f->status(), err);
  }
  storeErr(w, err);
}

std::optional<int64_t> pathID(ResponseWriter& w, const Request& r, std::string_view name) {
  auto id = parsePathID(r, name);
  if (!id.ok()) {
    writeError(w, 400, id.error());
    return std::nullopt;
  }
  return *id;
}

Result<int64_t> parsePathID(const Request& r, std::string_view name) {
  std::string v = r.PathValue(name);
  std::string_view digits = v;
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  int64_t id = 0;
  bool ok = !digits.empty() && digits.front() != '+' && !(plus && digits.front() == '-');
  if (ok) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    ok = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!ok) return apierr::New("common.invalidParam", "invalid " + std::string(name), "name", std::string(name));
  return id;
}

}  // namespace tp::server
