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
    if (!r.BodyRefused()) invalidJSON(w, body.error());  // else the body's judge answered
    return std::nullopt;
  }
  return std::move(body).value();
}

bool blank(std::string_view body) { return body.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace detail

void writeError(ResponseWriter& w, int status, const Err& err) { writeJSON(w, status, apierr::Body(err)); }

namespace {

// The status of a coded refusal by its code. Codes not listed are 400, except that the other
// "publish." codes are 409, the other "cms." codes (the CMS failing) 502 and the "smtp." codes
// (the mail server failing) 502. reply_test.cc pins every entry.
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
    // Not in the present state of the package, workspace, folder, file or inbox entry.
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
    {"workspace.hasPackages", 409},
    {"inbox.alreadyResolved", 409},
    // Names and memberships that exist already.
    {"user.usernameTaken", 409},
    {"user.emailTaken", 409},
    {"group.nameTaken", 409},
    {"group.alreadyMember", 409},
    {"remote.nameTaken", 409},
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
    {"cms.webhookStale", 400},
    // The server cannot seal the CMS token (its encryption key).
    {"cms.encryptFailed", 500},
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
  if (code.starts_with("smtp.")) return 502;
  return 400;
}

void replyErr(ResponseWriter& w, const Err& err) {
  for (Err e = err; e; e = e.Cause()) {
    if (const Fixed* f = e.FixedOf(); f && f->status() != 0) return writeError(w, f->status(), err);
  }
  // The store's not found goes out without the context its callers wrapped around it.
  if (Is(err, store::ErrNotFound)) return writeError(w, codeStatus(errNotFound.code()), errNotFound);
  if (const apierr::Error* c = apierr::As(err)) return writeError(w, codeStatus(c->Code), err);
  Logf("internal error: {}", err.Text());
  writeError(w, 500, errInternal);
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
