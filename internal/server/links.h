// Preview links of package server (private header): the view of a link, the rule for changing a
// package's links, and what the public pages behind a link share.
//
// A link is a random token (auth::RandomToken) that the server keeps only as its lookup hash
// (auth::HashToken) and sealed with the preview-link box; only the create and copy replies ever
// show it. Outsiders reach the package through the public routes, which find the link by the
// hash alone, so a changed server key leaves existing links working (only copying fails).
//
// Thread-safety: stateless functions and constants; a `linkOut` belongs to one request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/json/json.h"
#include "internal/store/cms_records.h"

namespace tp::store {
struct Package;
}

namespace tp::server {

struct wsCtx;

// Validity of a new link in days: 0 or absent means the default.
inline constexpr int64_t kLinkDefaultDays = 7;
inline constexpr int64_t kLinkMinDays = 1;
inline constexpr int64_t kLinkMaxDays = 30;
inline constexpr int64_t kLinkMaxLabel = 100;  // characters
// The length of a token a public request may name, in bytes.
inline constexpr size_t kTokenMinLen = 20;
inline constexpr size_t kTokenMaxLen = 100;
// Outsiders' comments: name and body limits in characters.
inline constexpr int64_t kExternalMaxName = 80;
inline constexpr int64_t kExternalMaxBody = 5000;
// One "link_viewed" protocol entry per link and this many seconds at most.
inline constexpr int64_t kViewLogEvery = 86400;

// The page stored in place of a preview the CMS's templates could not render.
inline constexpr std::string_view kPreviewUnavailablePage =
    "<!doctype html><meta charset=\"utf-8\"><body style=\"font:14px sans-serif;color:#888;display:grid;"
    "place-items:center;height:90vh\">Preview unavailable</body>";

// The view of a link: never the token, its hash or sealed copy, the creator's id, the first view
// or the protocol counters.
struct linkOut {
  int64_t id = 0;
  std::string label;
  bool allow_comments = false;
  std::string created_by_name;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  int64_t revoked_at = 0;
  std::string revoked_by;
  std::string revoke_reason;
  int64_t views = 0;
  int64_t last_view_at = 0;
  std::string state;  // "revoked", "active" or "expired"
  bool copyable = false;

  static auto JSONFields() {
    return json::List{json::F("id", &linkOut::id),
                      json::F("label", &linkOut::label),
                      json::F("allow_comments", &linkOut::allow_comments),
                      json::F("created_by_name", &linkOut::created_by_name),
                      json::F("created_at", &linkOut::created_at),
                      json::F("expires_at", &linkOut::expires_at),
                      json::F("revoked_at", &linkOut::revoked_at),
                      json::F("revoked_by", &linkOut::revoked_by),
                      json::F("revoke_reason", &linkOut::revoke_reason),
                      json::F("views", &linkOut::views),
                      json::F("last_view_at", &linkOut::last_view_at),
                      json::F("state", &linkOut::state),
                      json::F("copyable", &linkOut::copyable)};
  }
};

// The view of l at now (Unix seconds).
linkOut linkView(const store::PreviewLink& l, int64_t now);

// Nothing, or why the caller may not change the package's links: not administrator, owner or
// member ("workspace.teamRequired"); the workspace refuses changes; the package is closed
// ("package.stateInvalid").
Err canManageLinks(const wsCtx& c, const store::Package& p);

}  // namespace tp::server
