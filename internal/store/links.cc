// Preview links: public addresses of a package, kept as token hash and sealed token, with their
// revocation and view counters.
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/cms_internal.h"
#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {
namespace {

// The column order here must match the argument order in scanLink, because Row::Scan reads by
// position. The trailing blank lets a WHERE literal follow directly.
#define TP_LINK_COLS                                                                        \
  "SELECT id, package_id, token_hash, token_enc, label, allow_comments, created_by, "       \
  "created_by_name, created_at, expires_at, revoked_at, revoked_by, revoke_reason, views, " \
  "first_view_at, last_view_at, logged_views, logged_at FROM preview_links "

constexpr std::string_view kListLinks = TP_LINK_COLS "WHERE package_id = ? ORDER BY id DESC";
constexpr std::string_view kGetLink = TP_LINK_COLS "WHERE id = ? AND package_id = ?";
constexpr std::string_view kLinkByID = TP_LINK_COLS "WHERE id = ?";
constexpr std::string_view kLinkByHash = TP_LINK_COLS "WHERE token_hash = ?";

#undef TP_LINK_COLS

PreviewLink scanLink(const Row& r) {
  PreviewLink l;
  r.Scan(l.ID, l.PackageID, l.TokenHash, l.TokenEnc, l.Label, l.AllowComments, l.CreatedBy, l.CreatedByName,
         l.CreatedAt, l.ExpiresAt, l.RevokedAt, l.RevokedBy, l.RevokeReason, l.Views, l.FirstViewAt, l.LastViewAt,
         l.LoggedViews, l.LoggedAt);
  return l;
}

constexpr std::string_view kCreateLink =
    "INSERT INTO preview_links (package_id, token_hash, token_enc, label, allow_comments, "
    "created_by, created_by_name, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The test on revoked_at keeps the first revocation: a second attempt changes no row, so its time,
// name and reason stay as they were.
constexpr std::string_view kRevokeLink =
    "UPDATE preview_links SET revoked_at = ?, revoked_by = ?, revoke_reason = ? "
    "WHERE id = ? AND revoked_at = 0";
// ?1 is the current time, used both as the stamp and as the expiry test, so expired links stay
// unrevoked here, unlike in kRevokeLink.
constexpr std::string_view kRevokeLinks =
    "UPDATE preview_links SET revoked_at = ?1, revoke_reason = ?2 "
    "WHERE package_id = ?3 AND revoked_at = 0 AND expires_at > ?1";
// The CASE reads the value from before the update: views at 100 and 160 leave first_view_at at 100
// and last_view_at at 160.
constexpr std::string_view kCountLinkView =
    "UPDATE preview_links SET views = views + 1, last_view_at = ?1, "
    "first_view_at = CASE WHEN first_view_at = 0 THEN ?1 ELSE first_view_at END WHERE id = ?2";
constexpr std::string_view kMarkLinkLogged = "UPDATE preview_links SET logged_views = ?, logged_at = ? WHERE id = ?";

}  // namespace

// Fills in CreatedAt before the insert and ID after it succeeds, so on failure ID is unchanged. A
// CreatedBy of 0 is stored as NULL.
Err Store::CreateLink(PreviewLink& l) {
  l.CreatedAt = unix();
  std::optional<int64_t> by;
  if (l.CreatedBy != 0) by = l.CreatedBy;
  TP_ASSIGN_OR_RETURN(ExecResult res,
                      db().Exec(kCreateLink, {l.PackageID, l.TokenHash, l.TokenEnc, l.Label, l.AllowComments, by,
                                              l.CreatedByName, l.CreatedAt, l.ExpiresAt}));
  l.ID = res.LastInsertID;
  return Err();
}

Result<std::vector<PreviewLink>> Store::ListLinks(int64_t packageID) {
  return scanAll(db().Query(kListLinks, {packageID}), scanLink);
}

// Both ids must match: a link that belongs to another package is treated like one that does not
// exist.
Result<PreviewLink> Store::GetLink(int64_t packageID, int64_t id) {
  return scanFirst(db().QueryRow(kGetLink, {id, packageID}), scanLink);
}

Result<PreviewLink> Store::LinkByHash(std::string_view tokenHash) {
  return scanFirst(db().QueryRow(kLinkByHash, {tokenHash}), scanLink);
}

// ErrNotFound covers an unknown id as well as a link that is already revoked.
Err Store::RevokeLink(int64_t id, std::string_view by, std::string_view reason) {
  return affected(db().Exec(kRevokeLink, {unix(), by, reason, id}));
}

Result<int64_t> Store::RevokeLinks(int64_t packageID, std::string_view reason) {
  TP_ASSIGN_OR_RETURN(ExecResult res, db().Exec(kRevokeLinks, {unix(), reason, packageID}));
  return res.RowsAffected;
}

// Updates first and reads afterwards, so the returned counters include this view. An unknown id
// ends with ErrNotFound before the read.
Result<PreviewLink> Store::CountLinkView(int64_t id) {
  TP_RETURN_IF_ERROR(affected(db().Exec(kCountLinkView, {unix(), id})));
  return scanFirst(db().QueryRow(kLinkByID, {id}), scanLink);
}

// Stores the count the caller passes, not the row's current views. An unknown id is no error here.
Err Store::MarkLinkLogged(int64_t id, int64_t views) { return db().Exec(kMarkLinkLogged, {views, unix(), id}).error(); }

}  // namespace tp::store
