// The small reply functions every handler uses: JSON answers, coded errors, request bodies and
// numeric path parts, and the one mapping of refusals to HTTP statuses.
#include <charconv>
#include <utility>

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

namespace {

bool storeConflict(const Err& err) {
  for (const Fixed* conflict : {&store::ErrUsernameTaken, &store::ErrEmailTaken, &store::ErrGroupNameTaken,
                                &store::ErrAlreadyMember, &store::ErrRemoteNameTaken}) {
    if (Is(err, *conflict)) return true;
  }
  return false;
}

}  // namespace

void storeErr(ResponseWriter& w, const Err& err) {
  if (Is(err, store::ErrNotFound)) {
    writeCode(w, 404, "common.notFound", "not found");
    return;
  }
  if (storeConflict(err)) {
    writeError(w, 409, err);
    return;
  }
  if (Is(err, store::ErrLastAdmin) || apierr::As(err) != nullptr) {
    writeError(w, 400, err);
    return;
  }
  Logf("internal error: {}", err.Text());
  writeCode(w, 500, "common.internalError", "internal error");
}

namespace {

// The status of a coded refusal by its code. Codes not listed are 400, except that the other
// "publish." codes are 409 and the other "cms." codes (the CMS failing) 502.
constexpr std::pair<std::string_view, int> kCodeStatus[] = {
    // The caller may not do this.
    {"perm.denied", 403},
    {"perm.fieldNotEditable", 403},
    {"workspace.teamRequired", 403},
    {"review.notReviewer", 403},
    {"review.ownChanges", 403},
    {"package.notAuthor", 403},
    {"publish.denied", 403},
    {"common.notFound", 404},
    // Not in the present state of the package, workspace, folder or file.
    {"package.stateInvalid", 409},
    {"workspace.frozen", 409},
    {"workspace.archived", 409},
    {"workspace.nameTaken", 409},
    {"package.itemExists", 409},
    {"package.empty", 409},
    {"package.itemConflict", 409},
    {"review.alreadyApproved", 409},
    {"review.stageUnsatisfiable", 409},
    {"review.contentChanged", 409},
    {"file.inUse", 409},
    {"folder.notEmpty", 409},
    {"folder.isMount", 409},
    {"folder.cycle", 409},
    // The caller's choices of a conflict resolution.
    {"publish.choiceInvalid", 400},
    {"publish.nothingToResolve", 400},
    {"publish.resolveIncomplete", 400},
    // The connection's own settings, not the CMS failing.
    {"cms.urlInvalid", 400},
    {"cms.notConnected", 400},
    {"cms.tokenRequired", 400},
    {"cms.publicURLInvalid", 400},
    {"cms.tokenUndecryptable", 400},
    // The file list of the CMS is older than its uses.
    {"files.cmsOutdated", 502},
};

}  // namespace

int codeStatus(std::string_view code) {
  for (const auto& [c, status] : kCodeStatus) {
    if (c == code) return status;
  }
  if (code.starts_with("publish.")) return 409;
  if (code.starts_with("cms.")) return 502;
  return 400;
}

void replyErr(ResponseWriter& w, const Err& err) {
  for (Err e = err; e; e = e.Cause()) {
    if (const Fixed* f = e.FixedOf(); f && f->status() != 0) return writeError(w, f->status(), err);
  }
  if (Is(err, store::ErrNotFound)) return storeErr(w, err);
  if (const apierr::Error* c = apierr::As(err); c != nullptr && !storeConflict(err)) {
    return writeError(w, codeStatus(c->Code), err);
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
