// Package-private parts of package server that every topic file uses: the reply helpers, the one
// refusal path `replyErr`, the request-body and path readers, and the shared small bodies.
//
// One way to refuse: helpers return `Err` or `Result<T>` and never write; only handlers,
// `decode`/`decodeOpt` and `pathID` write replies. A handler hands every error to `replyErr`,
// which answers the server's fixed refusals (errors.h) with their status and every other coded
// error at the status of its code (one table in reply.cc). Handlers do not call `writeError` or
// `writeCode` themselves; scripts/check-layout.sh holds the few that must, each with its reason.
//
// Thread-safety: stateless functions; each writes only to the writer it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "internal/apierr/apierr.h"
#include "internal/base/errors.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/server/errors.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tp::server {

// The body limit of decode and decodeOpt.
inline constexpr size_t kMaxJSONBody = 1 << 20;

// A JSON reply: content type "application/json; charset=utf-8", compact encoding and a newline.
// Generic objects come out with sorted keys, records in field order.
template <class T>
void writeJSON(ResponseWriter& w, int status, const T& v);
// The error body of err with the given status (the reply helpers' own; handlers use replyErr).
void writeError(ResponseWriter& w, int status, const Err& err);
template <class... Pairs>
void writeCode(ResponseWriter& w, int status, std::string code, std::string msg, Pairs&&... pairs);
// The one refusal path, always with err's body but for the store's not found: the first fixed
// error in err's chain that carries a status is answered with it; the store's not found 404
// "common.notFound" (without the context wrapped around it); any other coded error by its code:
// the refusals of rights ("perm.denied", "workspace.teamRequired", "review.notReviewer", ...)
// 403, "common.notFound" 404, the state conflicts of packages, workspaces, folders and files
// ("package.stateInvalid", "workspace.frozen", "workspace.nameTaken", "file.inUse", ...) and
// names taken ("user.usernameTaken", "group.nameTaken", ...) 409, "publish." codes 409 but for
// the caller's choices of a resolution (400), "cms." codes 502 but for the connection's own
// settings (400), "files.cmsOutdated" and "smtp." codes 502, every other code 400 (among them
// "user.lastAdmin"); anything else is logged and answered 500 "common.internalError". err must
// not be empty.
void replyErr(ResponseWriter& w, const Err& err);
// The status replyErr gives a coded error of this code.
int codeStatus(std::string_view code);

// Reads a JSON body (at most limit bytes, 1 MiB by default) into target; on false the 400 answer
// has been written.
template <class T>
bool decode(ResponseWriter& w, Request& r, T& target, size_t limit = kMaxJSONBody);
// Like decode, but an empty body is accepted and leaves target unchanged.
template <class T>
bool decodeOpt(ResponseWriter& w, Request& r, T& target);
// A named path part as a signed 64-bit integer; on nullopt the 400 answer has been written.
std::optional<int64_t> pathID(ResponseWriter& w, const Request& r, std::string_view name);
// The same for loaders: the value, or the 400 refusal "common.invalidParam" that pathID answers.
Result<int64_t> parsePathID(const Request& r, std::string_view name);

// The caller stored by the request wrapper, or nullptr (always for routes without the wrapper).
principal* principalFrom(Request& r);
// The key of an account in the request memory (http::Request::MemoryAccount).
std::string accountKey(int64_t userID);
// The caller as the latest judgement found it: while the judges of a late body run (after the
// wrapper's, http::Request::JudgeAtBodyEnd), the one looked up for them; else principalFrom's.
principal* judgedCaller(Request& r);
// A handler's judge of a late body's end, added after the wrapper's: the refusal check gives for
// the effective user judgedCaller finds (none: the body passes) is answered with reply.
http::Request::BodyJudge judgeAtEnd(ResponseWriter& w, std::function<Err(const store::User&)> check,
                                    void (*reply)(ResponseWriter&, const Err&) = replyErr);
// The person acting: the signed-in user (an API token's owner, the administrator while viewing as
// another user). Every principal the wrapper stores has one; one without falls back to its
// effective user. p must hold a user.
const store::User& actingUser(const principal& p);
// The same for a request behind the wrapper's sign-in check.
const store::User& actingUser(Request& r);
// The method is exactly "GET" or "HEAD".
bool isRead(const Request& r);
// The comma-separated tokens of every value of the header (Connection, Vary), blanks around
// each cut and empty ones left out.
std::vector<std::string> headerTokens(const http::Header& h, std::string_view name);

// The front-end build hash: 12 hex digits of the SHA-256 of "index.html", "dev" without one.
std::string adminBuild(const std::optional<FileTree>& fs);
// The source revision recorded at build time (12 characters, "-dirty" for a modified tree).
std::string vcsCommit();

// Facts of one request, computed on first use and kept in the request for its other uses: the
// client's address (security.h's clientIP) and the security settings in force.
const std::string& clientAddr(Request& r);
const SecuritySettings& requestSettings(const Server& s, Request& r);

// The two-factor set-up rule: require2FA is on, the signed-in person has no TOTP and is no
// single-sign-on account, and the session was not opened with a passkey (or there is none).
bool totpSetupRequired(const principal& p, bool require2FA);

// ---- Settings documents ----
// Each setting of the server is one JSON record under one key of the settings table ("cms",
// "cms_status", "notifications", "smtp", "scim", "security", "sso", "translations"), read and
// saved through these three (removing the mail server stores the empty record "{}" itself).

// The record of key in its stored text: T{} for an empty text (the key is unset) and for a text
// that does not decode, which is logged with the key.
template <class T>
T decodeSettings(std::string_view key, std::string_view text);
// The record stored under key as decodeSettings reads it; a failed read is logged and gives T{}.
template <class T>
T loadSettings(store::Store& st, std::string_view key);
// Stores v as the record of key.
template <class T>
Err saveSettings(store::Store& st, std::string_view key, const T& v);

// {"ok": true}
struct okReply {
  bool ok = true;
  static auto JSONFields() { return json::List{json::F("ok", &okReply::ok)}; }
};

// The name of the session cookie.
inline constexpr std::string_view kSessionCookie = "tp_session";

// Seconds in a day.
inline constexpr int64_t kDay = 86400;

// The ids as a JSON list.
inline boost::json::array idList(const std::vector<int64_t>& ids) {
  boost::json::array a;
  a.reserve(ids.size());
  for (int64_t id : ids) a.emplace_back(id);
  return a;
}

// {"from": from, "to": to}: one change of an audit entry's details.
template <class A, class B>
boost::json::object fromTo(A&& from, B&& to) {
  return boost::json::object{{"from", boost::json::value_from(std::forward<A>(from))},
                             {"to", boost::json::value_from(std::forward<B>(to))}};
}

// A details object of one key for audit entries.
inline boost::json::object details(std::string_view key, boost::json::value v) {
  boost::json::object o;
  o[key] = std::move(v);
  return o;
}

// ---- Template parts ----

namespace detail {
void sendJSON(ResponseWriter& w, int status, const std::string& encoded);
void invalidJSON(ResponseWriter& w, const Err& err);
// Reads the body for decode; nullopt after the error answer has been written.
std::optional<std::string> readJSONBody(ResponseWriter& w, Request& r, size_t limit = kMaxJSONBody);
bool blank(std::string_view body);
// The stored text of a settings key ("" when unset or unreadable, the latter logged).
std::string settingText(store::Store& st, std::string_view key);
void settingUndecodable(std::string_view key, const Err& err);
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

template <class T>
T decodeSettings(std::string_view key, std::string_view text) {
  T v;
  if (text.empty()) return v;
  if (Err e = json::Decode(text, v)) {
    detail::settingUndecodable(key, e);
    return T{};
  }
  return v;
}

template <class T>
T loadSettings(store::Store& st, std::string_view key) {
  return decodeSettings<T>(key, detail::settingText(st, key));
}

template <class T>
Err saveSettings(store::Store& st, std::string_view key, const T& v) {
  TP_ASSIGN_OR_RETURN(std::string text, json::Marshal(v));
  return st.SetSetting(key, text);
}

template <class... Pairs>
void writeCode(ResponseWriter& w, int status, std::string code, std::string msg, Pairs&&... pairs) {
  writeError(w, status, apierr::New(std::move(code), std::move(msg), std::forward<Pairs>(pairs)...));
}

template <class T>
bool decode(ResponseWriter& w, Request& r, T& target, size_t limit) {
  auto body = detail::readJSONBody(w, r, limit);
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
