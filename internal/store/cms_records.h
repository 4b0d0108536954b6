// Records of the store's CMS-side families: the mirrored CMS structure (areas and fields) with its
// release state, the schema inbox, the permission rules of groups, preview links, in-app
// notifications with the mail queue, and translation jobs. Included by store.h; the methods that
// read and write these records are members of `Store` (cms.cc, links.cc, notifications.cc,
// translations.cc).
//
// Thread-safety: plain values; a record read from the store is a new value owned by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/errors.h"
#include "internal/json/json.h"
#include "internal/store/errors.h"

namespace tp::store {

// A permission area mirrored from the CMS: a site's page tree ("site:<id>"), a collection
// ("collection:<id>") or the global blocks ("globals").
struct CMSArea {
  std::string Key;
  std::string Kind;  // "site", "collection" or "globals"
  std::string Ref;   // CMS id of the site or collection as decimal text; "" for the globals
  std::string Label;
  boost::json::object Info;
  bool Blocks = false;
  std::string State;  // "new", "hidden" or "released"
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static auto JSONFields() {
    return json::List{json::F("key", &CMSArea::Key),
                      json::F("kind", &CMSArea::Kind),
                      json::F("ref", &CMSArea::Ref),
                      json::F("label", &CMSArea::Label),
                      json::F("info", &CMSArea::Info),
                      json::F("blocks", &CMSArea::Blocks),
                      json::F("state", &CMSArea::State),
                      json::F("created_at", &CMSArea::CreatedAt),
                      json::F("updated_at", &CMSArea::UpdatedAt)};
  }
};

// A permission field mirrored from the CMS: "<scope>#<name>", the scope being "page", an area key
// or "block:<type>".
struct CMSField {
  std::string Key;
  std::string Scope;
  std::string Name;  // a slot of a block type is "slot.<slot name>"
  std::string Label;
  std::string Type;
  bool Required = false;
  bool HasDefault = false;
  bool Design = false;
  boost::json::object Info;
  int Sort = 0;
  std::string State;  // "new", "hidden" or "released"
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static auto JSONFields() {
    return json::List{json::F("key", &CMSField::Key),
                      json::F("scope", &CMSField::Scope),
                      json::F("name", &CMSField::Name),
                      json::F("label", &CMSField::Label),
                      json::F("type", &CMSField::Type),
                      json::F("required", &CMSField::Required),
                      json::F("has_default", &CMSField::HasDefault),
                      json::F("design", &CMSField::Design),
                      json::F("info", &CMSField::Info),
                      json::F("sort", &CMSField::Sort),
                      json::F("state", &CMSField::State),
                      json::F("created_at", &CMSField::CreatedAt),
                      json::F("updated_at", &CMSField::UpdatedAt)};
  }
};

// One detected change of the CMS structure, waiting for an administrator.
struct InboxEntry {
  int64_t ID = 0;
  int64_t At = 0;
  std::string Target;  // "area" or "field"
  std::string Key;
  std::string Change;  // "new", "changed" or "removed"
  std::string Label;
  std::string Origin;  // "areas" for areas, the field's scope for fields
  std::string OriginLabel;
  std::string Type;
  boost::json::object Details;
  std::string State;                  // "open", "released", "hidden" or "dismissed"
  std::optional<int64_t> ResolvedAt;  // absent while open
  std::string ResolvedBy;

  static auto JSONFields() {
    return json::List{json::F("id", &InboxEntry::ID),
                      json::F("at", &InboxEntry::At),
                      json::F("target", &InboxEntry::Target),
                      json::F("key", &InboxEntry::Key),
                      json::F("change", &InboxEntry::Change),
                      json::F("label", &InboxEntry::Label),
                      json::F("origin", &InboxEntry::Origin),
                      json::F("origin_label", &InboxEntry::OriginLabel),
                      json::F("type", &InboxEntry::Type),
                      json::F("details", &InboxEntry::Details),
                      json::F("state", &InboxEntry::State),
                      json::F("resolved_at", &InboxEntry::ResolvedAt),
                      json::F("resolved_by", &InboxEntry::ResolvedBy)};
  }
};

// The actions a group may take on an area ("folder:<id>" for media-folder rights). Actions is the
// permission model's bit set; a stored rule is never 0.
struct AreaRule {
  int64_t GroupID = 0;
  std::string Area;
  int Actions = 0;
  bool operator==(const AreaRule&) const = default;
};

// A group's access to a field within an area: "hidden", "readonly" or "editable".
struct FieldRule {
  int64_t GroupID = 0;
  std::string Area;
  std::string Field;
  std::string Access;
  bool operator==(const FieldRule&) const = default;
};

// A public preview address of a package. The token itself is kept only as its hash and sealed.
struct PreviewLink {
  int64_t ID = 0;
  int64_t PackageID = 0;
  std::string TokenHash;  // never leaves the server
  std::string TokenEnc;   // never leaves the server
  std::string Label;
  bool AllowComments = false;
  int64_t CreatedBy = 0;  // 0: none, or the account is gone
  std::string CreatedByName;
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;
  int64_t RevokedAt = 0;
  std::string RevokedBy;
  std::string RevokeReason;  // "manual", "discarded" or "published"
  int64_t Views = 0;
  int64_t FirstViewAt = 0;
  int64_t LastViewAt = 0;
  int64_t LoggedViews = 0;  // never leaves the server
  int64_t LoggedAt = 0;     // never leaves the server

  // Not revoked and now before the expiry (expired from the second ExpiresAt on).
  bool Active(int64_t now) const { return RevokedAt == 0 && now < ExpiresAt; }

  static auto JSONFields() {
    return json::List{json::F("id", &PreviewLink::ID),
                      json::F("package_id", &PreviewLink::PackageID),
                      json::F("label", &PreviewLink::Label),
                      json::F("allow_comments", &PreviewLink::AllowComments),
                      json::F("created_by", &PreviewLink::CreatedBy),
                      json::F("created_by_name", &PreviewLink::CreatedByName),
                      json::F("created_at", &PreviewLink::CreatedAt),
                      json::F("expires_at", &PreviewLink::ExpiresAt),
                      json::F("revoked_at", &PreviewLink::RevokedAt),
                      json::F("revoked_by", &PreviewLink::RevokedBy),
                      json::F("revoke_reason", &PreviewLink::RevokeReason),
                      json::F("views", &PreviewLink::Views),
                      json::F("first_view_at", &PreviewLink::FirstViewAt),
                      json::F("last_view_at", &PreviewLink::LastViewAt)};
  }
};

// An in-app notification. Notices with the same non-empty group key merge into the user's newest
// unread one.
struct Notification {
  int64_t ID = 0;
  int64_t UserID = 0;  // no JSON form
  std::string Type;
  boost::json::object Params;
  std::string Link;
  int64_t PackageID = 0;
  std::string GroupKey;  // no JSON form
  int64_t CreatedAt = 0;
  int64_t ReadAt = 0;  // 0 while unread

  static auto JSONFields() {
    return json::List{json::F("id", &Notification::ID),
                      json::F("type", &Notification::Type),
                      json::F("params", &Notification::Params),
                      json::F("link", &Notification::Link),
                      json::OmitEmpty("package_id", &Notification::PackageID),
                      json::F("created_at", &Notification::CreatedAt),
                      json::F("read_at", &Notification::ReadAt)};
  }
};

// One notice collected in a queued mail; the JSON form is also the stored form.
struct MailItem {
  std::string Type;
  boost::json::object Params;
  std::string Link;
  int64_t At = 0;
  bool Mandatory = false;  // the user cannot switch it off

  static auto JSONFields() {
    return json::List{json::F("type", &MailItem::Type), json::F("params", &MailItem::Params),
                      json::F("link", &MailItem::Link), json::F("at", &MailItem::At),
                      json::OmitEmpty("mandatory", &MailItem::Mandatory)};
  }
};

// A queued mail: the notices of one user and bundle key, sent as one message.
struct Mail {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Username;  // the recipient's user name at read time; "" when the user is gone
  std::string BundleKey;
  std::vector<MailItem> Items;  // in order of arrival
  int ItemCount = 0;
  int64_t FirstAt = 0;
  int64_t LastAt = 0;
  std::string State;  // "pending", "sent", "failed" or "dropped"
  int Attempts = 0;
  int64_t NextAt = 0;
  std::string LastError;
  std::string ToAddr;
  std::string Subject;
  int64_t SentAt = 0;

  static auto JSONFields() {
    return json::List{json::F("id", &Mail::ID),
                      json::F("user_id", &Mail::UserID),
                      json::OmitEmpty("username", &Mail::Username),
                      json::F("bundle_key", &Mail::BundleKey),
                      json::OmitEmpty("items", &Mail::Items),
                      json::F("item_count", &Mail::ItemCount),
                      json::F("first_at", &Mail::FirstAt),
                      json::F("last_at", &Mail::LastAt),
                      json::F("state", &Mail::State),
                      json::F("attempts", &Mail::Attempts),
                      json::F("next_at", &Mail::NextAt),
                      json::F("last_error", &Mail::LastError),
                      json::F("to_addr", &Mail::ToAddr),
                      json::F("subject", &Mail::Subject),
                      json::F("sent_at", &Mail::SentAt)};
  }
};

// A language version to bring up to date after its source was published. At most one job per
// target object is "open".
struct TranslationJob {
  int64_t ID = 0;
  std::string Kind;  // "page" or "item"
  int64_t CollectionID = 0;
  int64_t CMSID = 0;
  std::string Lang;
  std::string Title;
  std::string Path;
  int64_t SourceCollectionID = 0;
  int64_t SourceCMSID = 0;
  std::string SourceLang;
  std::string SourceTitle;
  int64_t SourcePackageID = 0;
  int64_t SourceChangedAt = 0;
  std::string State;  // "open", "done" or "dismissed"
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t ClosedAt = 0;
  std::string ClosedBy;
  int64_t ClosedPackageID = 0;
  std::string Note;

  static auto JSONFields() {
    return json::List{json::F("id", &TranslationJob::ID),
                      json::F("kind", &TranslationJob::Kind),
                      json::F("collection_id", &TranslationJob::CollectionID),
                      json::F("cms_id", &TranslationJob::CMSID),
                      json::F("lang", &TranslationJob::Lang),
                      json::F("title", &TranslationJob::Title),
                      json::F("path", &TranslationJob::Path),
                      json::F("source_collection_id", &TranslationJob::SourceCollectionID),
                      json::F("source_cms_id", &TranslationJob::SourceCMSID),
                      json::F("source_lang", &TranslationJob::SourceLang),
                      json::F("source_title", &TranslationJob::SourceTitle),
                      json::F("source_package_id", &TranslationJob::SourcePackageID),
                      json::F("source_changed_at", &TranslationJob::SourceChangedAt),
                      json::F("state", &TranslationJob::State),
                      json::F("created_at", &TranslationJob::CreatedAt),
                      json::F("updated_at", &TranslationJob::UpdatedAt),
                      json::F("closed_at", &TranslationJob::ClosedAt),
                      json::F("closed_by", &TranslationJob::ClosedBy),
                      json::F("closed_package_id", &TranslationJob::ClosedPackageID),
                      json::F("note", &TranslationJob::Note)};
  }
};

}  // namespace tp::store
