// Records of the store's content families: workspaces with their mounts, team and approval chain;
// change packages and their items; and what hangs on a package besides its items (approvals, the
// event log, comments, assets). Every record names its JSON keys (`JSONFields`), which are part
// of the API.
//
// Thread-safety: plain values. Records read from the store are new values owned by the caller;
// the functions here are stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/json/json.h"

namespace tp::store {

// ---- Workspaces ----

// A user or a group. One of the two ids is 0; one with both set counts as the user, one with
// neither is skipped when a team is written.
struct Principal {
  int64_t UserID = 0;
  int64_t GroupID = 0;

  bool operator==(const Principal&) const = default;
  static auto JSONFields() {
    return json::List{json::OmitEmpty("user_id", &Principal::UserID), json::OmitEmpty("group_id", &Principal::GroupID)};
  }
};

// One stage of an approval chain. The store keeps whatever it is handed; the limits belong to
// the validator of the workspace code.
struct Stage {
  std::string ID;
  std::string Name;
  std::vector<Principal> Reviewers;
  std::string Rule;          // "one", "all" or "n"
  int64_t N = 0;             // approvals needed under the rule "n"
  int64_t DeadlineDays = 0;  // 0: no deadline
  std::vector<Principal> EscalateTo;

  bool operator==(const Stage&) const = default;
  static auto JSONFields() {
    return json::List{json::F("id", &Stage::ID),
                      json::F("name", &Stage::Name),
                      json::F("reviewers", &Stage::Reviewers),
                      json::F("rule", &Stage::Rule),
                      json::OmitEmpty("n", &Stage::N),
                      json::F("deadline_days", &Stage::DeadlineDays),
                      json::F("escalate_to", &Stage::EscalateTo)};
  }
};

// The approval chain document of a workspace, and the chain copy of a package.
struct Chain {
  std::vector<Stage> Stages;
  std::string AfterReject;  // "restart" or "continue"; empty is normalized to "restart"

  // Fills what may be missing: an empty AfterReject becomes "restart". (Lists cannot be absent in
  // this representation, so that is all there is to do.)
  void Normalize();

  bool operator==(const Chain&) const = default;
  static auto JSONFields() {
    return json::List{json::F("stages", &Chain::Stages), json::F("after_reject", &Chain::AfterReject)};
  }
};

// The chain stored in text; never fails. An empty text gives the empty chain; text that is not
// JSON leaves the chain empty; in valid JSON a value of the wrong type is skipped and the rest is
// taken. The result is normalized.
Chain ParseChain(std::string_view text);

// One mounted part of the CMS. Within a workspace a mount is identified by kind and ref.
struct Mount {
  std::string Kind;  // "page", "collection", "globals" or "folder"
  int64_t Ref = 0;   // page id, collection id, media folder id (0: root); 0 for "globals"
  int64_t Root = 0;  // for "page": the root page of its site; else 0
  std::string Label;

  bool operator==(const Mount&) const = default;
  static auto JSONFields() {
    return json::List{json::F("kind", &Mount::Kind), json::F("ref", &Mount::Ref), json::F("root", &Mount::Root),
                      json::F("label", &Mount::Label)};
  }
};

struct Workspace {
  int64_t ID = 0;
  std::string Name;  // unique without regard to (ASCII) case
  std::string Description;
  bool OwnersPublishOnly = false;
  bool Frozen = false;
  int64_t FrozenAt = 0;  // 0 when not frozen
  std::string FrozenBy;  // empty when not frozen
  bool Archived = false;
  store::Chain Chain;
  std::vector<Mount> Mounts;
  std::vector<Principal> Owners;   // groups first, then users, each by ascending id
  std::vector<Principal> Members;  // the same order
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static auto JSONFields() {
    return json::List{json::F("id", &Workspace::ID),
                      json::F("name", &Workspace::Name),
                      json::F("description", &Workspace::Description),
                      json::F("owners_publish_only", &Workspace::OwnersPublishOnly),
                      json::F("frozen", &Workspace::Frozen),
                      json::F("frozen_at", &Workspace::FrozenAt),
                      json::F("frozen_by", &Workspace::FrozenBy),
                      json::F("archived", &Workspace::Archived),
                      json::F("chain", &Workspace::Chain),
                      json::F("mounts", &Workspace::Mounts),
                      json::F("owners", &Workspace::Owners),
                      json::F("members", &Workspace::Members),
                      json::F("created_at", &Workspace::CreatedAt),
                      json::F("updated_at", &Workspace::UpdatedAt)};
  }
};

// ---- Packages and items ----

// Who overrode the chain of a package, and from where (stored in `chain_override`).
struct ChainOverride {
  int64_t ByID = 0;
  std::string By;
  int64_t At = 0;
  std::string Reason;
  std::string ContentHash;  // the content hash at the override
  std::string FromState;    // the state the package left
  int64_t FromStage = 0;    // the stage it was at

  bool operator==(const ChainOverride&) const = default;
  static auto JSONFields() {
    return json::List{json::F("by_id", &ChainOverride::ByID),
                      json::F("by", &ChainOverride::By),
                      json::F("at", &ChainOverride::At),
                      json::F("reason", &ChainOverride::Reason),
                      json::F("content_hash", &ChainOverride::ContentHash),
                      json::F("from_state", &ChainOverride::FromState),
                      json::F("from_stage", &ChainOverride::FromStage)};
  }
};

// The last publish failure of a package (stored in `publish_error`).
struct PublishError {
  std::string Code;
  std::string Message;
  boost::json::object Params;
  bool Uncertain = false;  // whether the outcome of the attempt at the CMS is open
  int64_t At = 0;

  bool operator==(const PublishError&) const = default;
  static auto JSONFields() {
    return json::List{json::F("code", &PublishError::Code), json::F("message", &PublishError::Message),
                      json::OmitEmpty("params", &PublishError::Params), json::F("uncertain", &PublishError::Uncertain),
                      json::F("at", &PublishError::At)};
  }
};

// A change package: one row of `packages` with its item count. States: "editing", "in_review",
// "ready", "publishing", "published", "publish_failed", "discarded"; the first five are open.
struct Package {
  int64_t ID = 0;
  int64_t WorkspaceID = 0;
  std::string Title;
  std::string Description;
  int64_t CreatedBy = 0;  // 0 also after the creator was deleted
  std::string CreatedByName;
  std::string State;
  int64_t Stage = 0;
  int64_t ResumeStage = 0;
  int64_t StageSince = 0;
  int64_t Round = 0;
  std::optional<store::Chain> Chain;  // the package's copy of the chain; none when it has no copy
  std::string ContentHash;
  std::vector<int64_t> Authors;  // in order of first change; grows only through AddID
  std::optional<int64_t> ScheduledAt;
  int64_t ScheduledByID = 0;
  std::string ScheduledBy;
  int64_t SubmittedAt = 0;
  int64_t ReadyAt = 0;
  int64_t PublishedAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t ItemCount = 0;  // counted on every read, never written
  std::optional<ChainOverride> Override;
  std::string PublishKey;
  std::string PublishBody;  // the stored publish batch; never serialized
  int64_t PublishAttempt = 0;
  int64_t PublishStartedAt = 0;
  int64_t PublishByID = 0;
  std::string PublishBy;
  std::optional<store::PublishError> PublishError;
  int64_t PublishedByID = 0;
  std::string PublishedBy;
  std::string PublishedHash;
  std::string PublishResult;  // the CMS's answer to the batch; never serialized

  // The state is one of the five open states.
  bool Open() const;
  // A publish batch is stored.
  bool Pending() const { return !PublishBody.empty(); }
  // Content may be changed: open, not "publishing", no batch stored.
  bool Editable() const { return Open() && State != "publishing" && !Pending(); }
  // The state is "ready", "publishing", "published" or "publish_failed".
  bool PastReview() const;
  bool HasAuthor(int64_t userID) const;

  static auto JSONFields() {
    return json::List{json::F("id", &Package::ID),
                      json::F("workspace_id", &Package::WorkspaceID),
                      json::F("title", &Package::Title),
                      json::F("description", &Package::Description),
                      json::F("created_by", &Package::CreatedBy),
                      json::F("created_by_name", &Package::CreatedByName),
                      json::F("state", &Package::State),
                      json::F("stage", &Package::Stage),
                      json::F("resume_stage", &Package::ResumeStage),
                      json::F("stage_since", &Package::StageSince),
                      json::F("round", &Package::Round),
                      json::F("chain", &Package::Chain),
                      json::F("content_hash", &Package::ContentHash),
                      json::F("authors", &Package::Authors),
                      json::F("scheduled_at", &Package::ScheduledAt),
                      json::F("scheduled_by_id", &Package::ScheduledByID),
                      json::F("scheduled_by", &Package::ScheduledBy),
                      json::F("submitted_at", &Package::SubmittedAt),
                      json::F("ready_at", &Package::ReadyAt),
                      json::F("published_at", &Package::PublishedAt),
                      json::F("created_at", &Package::CreatedAt),
                      json::F("updated_at", &Package::UpdatedAt),
                      json::F("item_count", &Package::ItemCount),
                      json::F("chain_override", &Package::Override),
                      json::F("publish_key", &Package::PublishKey),
                      json::F("publish_attempt", &Package::PublishAttempt),
                      json::F("publish_started_at", &Package::PublishStartedAt),
                      json::F("publish_by_id", &Package::PublishByID),
                      json::F("publish_by", &Package::PublishBy),
                      json::F("publish_error", &Package::PublishError),
                      json::F("published_by_id", &Package::PublishedByID),
                      json::F("published_by", &Package::PublishedBy),
                      json::F("published_hash", &Package::PublishedHash)};
  }
};

// The list with id appended unless it is already in it (0 like any other id).
std::vector<int64_t> AddID(std::vector<int64_t> ids, int64_t id);

// The notice on an item that another package published the same object.
struct LiveNotice {
  int64_t PackageID = 0;
  std::string Title;
  std::string By;
  int64_t At = 0;

  bool operator==(const LiveNotice&) const = default;
  static auto JSONFields() {
    return json::List{json::F("package_id", &LiveNotice::PackageID), json::F("title", &LiveNotice::Title),
                      json::F("by", &LiveNotice::By), json::F("at", &LiveNotice::At)};
  }
};

// One CMS object in a package. An existing object (CMSID not 0) is in a package at most once;
// objects still to be created are told apart by their TempKey.
struct PackageItem {
  int64_t ID = 0;
  int64_t PackageID = 0;
  std::string Kind;  // "page", "item" or "global"
  int64_t CollectionID = 0;
  int64_t CMSID = 0;  // 0 while the object does not exist yet
  std::string TempKey;
  std::string Op;  // "create", "update" or "delete"
  int64_t ParentID = 0;
  std::string Area;
  std::string Label;
  std::string Path;
  int64_t BaseUpdatedAt = 0;
  boost::json::object Base;
  boost::json::object Draft;
  std::vector<int64_t> Authors;
  std::string UpdatedBy;
  int64_t Rev = 0;  // 1 for a new item, plus one on every save or rebase
  int64_t LayoutID = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t PublishedUpdatedAt = 0;
  std::optional<boost::json::object> LiveSnapshot;  // never serialized
  std::optional<store::LiveNotice> LiveNotice;

  static auto JSONFields() {
    return json::List{json::F("id", &PackageItem::ID),
                      json::F("package_id", &PackageItem::PackageID),
                      json::F("kind", &PackageItem::Kind),
                      json::F("collection_id", &PackageItem::CollectionID),
                      json::F("cms_id", &PackageItem::CMSID),
                      json::F("temp_key", &PackageItem::TempKey),
                      json::F("op", &PackageItem::Op),
                      json::F("parent_id", &PackageItem::ParentID),
                      json::F("area", &PackageItem::Area),
                      json::F("label", &PackageItem::Label),
                      json::F("path", &PackageItem::Path),
                      json::F("base_updated_at", &PackageItem::BaseUpdatedAt),
                      json::F("base", &PackageItem::Base),
                      json::F("draft", &PackageItem::Draft),
                      json::F("authors", &PackageItem::Authors),
                      json::F("updated_by", &PackageItem::UpdatedBy),
                      json::F("rev", &PackageItem::Rev),
                      json::F("layout_id", &PackageItem::LayoutID),
                      json::F("created_at", &PackageItem::CreatedAt),
                      json::F("updated_at", &PackageItem::UpdatedAt),
                      json::F("published_updated_at", &PackageItem::PublishedUpdatedAt),
                      json::F("live_notice", &PackageItem::LiveNotice)};
  }
};

// Another open package that holds an object.
struct OtherPackage {
  int64_t ID = 0;
  std::string Title;
  std::string State;
  int64_t WorkspaceID = 0;
  std::string WorkspaceName;

  bool operator==(const OtherPackage&) const = default;
  static auto JSONFields() {
    return json::List{json::F("id", &OtherPackage::ID), json::F("title", &OtherPackage::Title),
                      json::F("state", &OtherPackage::State), json::F("workspace_id", &OtherPackage::WorkspaceID),
                      json::F("workspace_name", &OtherPackage::WorkspaceName)};
  }
};

// ---- Approvals, events, comments, assets ----

struct Approval {
  int64_t ID = 0;
  int64_t PackageID = 0;
  int64_t Round = 0;
  int64_t Stage = 0;  // index of the approved stage in the package's chain copy
  std::string StageID;
  int64_t UserID = 0;  // 0 after the approver was deleted
  std::string Username;
  std::string ContentHash;
  std::string Comment;
  int64_t At = 0;

  static auto JSONFields() {
    return json::List{json::F("id", &Approval::ID),
                      json::F("package_id", &Approval::PackageID),
                      json::F("round", &Approval::Round),
                      json::F("stage", &Approval::Stage),
                      json::F("stage_id", &Approval::StageID),
                      json::F("user_id", &Approval::UserID),
                      json::F("username", &Approval::Username),
                      json::F("content_hash", &Approval::ContentHash),
                      json::F("comment", &Approval::Comment),
                      json::F("at", &Approval::At)};
  }
};

// An entry of a package's event log.
struct PackageEvent {
  int64_t ID = 0;
  int64_t PackageID = 0;
  int64_t At = 0;
  std::optional<int64_t> UserID;  // none for the system or an outsider
  std::string Username;
  std::string Type;    // "created", "approved", "stage_completed", ...
  int64_t Stage = -1;  // -1: no stage
  std::string ContentHash;
  boost::json::object Details;

  static auto JSONFields() {
    return json::List{json::F("id", &PackageEvent::ID),
                      json::F("package_id", &PackageEvent::PackageID),
                      json::F("at", &PackageEvent::At),
                      json::F("user_id", &PackageEvent::UserID),
                      json::F("username", &PackageEvent::Username),
                      json::F("type", &PackageEvent::Type),
                      json::F("stage", &PackageEvent::Stage),
                      json::F("content_hash", &PackageEvent::ContentHash),
                      json::F("details", &PackageEvent::Details)};
  }
};

struct Comment {
  int64_t ID = 0;
  int64_t PackageID = 0;
  int64_t UserID = 0;  // 0 for an outsider and after the author was deleted
  std::string Username;
  std::string Kind;  // "comment" or "rejection"
  std::string Body;
  int64_t At = 0;
  bool External = false;  // made through a preview link
  std::string LinkLabel;  // the label of that link

  static auto JSONFields() {
    return json::List{json::F("id", &Comment::ID),
                      json::F("package_id", &Comment::PackageID),
                      json::F("user_id", &Comment::UserID),
                      json::F("username", &Comment::Username),
                      json::F("kind", &Comment::Kind),
                      json::F("body", &Comment::Body),
                      json::F("at", &Comment::At),
                      json::F("external", &Comment::External),
                      json::F("link_label", &Comment::LinkLabel)};
  }
};

// A file of the CMS media library attached to a package; keyed by package and file id.
struct PackageAsset {
  int64_t PackageID = 0;
  int64_t FileID = 0;
  std::string Name;
  std::string Mime;
  int64_t Size = 0;  // bytes
  std::string UploadedBy;
  int64_t CreatedAt = 0;

  static auto JSONFields() {
    return json::List{json::F("package_id", &PackageAsset::PackageID),
                      json::F("file_id", &PackageAsset::FileID),
                      json::F("name", &PackageAsset::Name),
                      json::F("mime", &PackageAsset::Mime),
                      json::F("size", &PackageAsset::Size),
                      json::F("uploaded_by", &PackageAsset::UploadedBy),
                      json::F("created_at", &PackageAsset::CreatedAt)};
  }
};

// One draft of an open package (not serialized).
struct OpenDraftItem {
  int64_t PackageID = 0;
  int64_t WorkspaceID = 0;
  std::string PackageTitle;
  int64_t ItemID = 0;
  std::string Kind;
  int64_t CollectionID = 0;
  std::string Op;
  std::string Area;
  std::string Label;
  std::string Path;
  std::optional<boost::json::object> Draft;  // none when empty or unreadable
};

}  // namespace tp::store
