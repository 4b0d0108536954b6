// The records that travel between this server and the CMS, as the CMS API writes them: schema,
// content, webhooks, batches, previews and the media library. Each record names its JSON fields
// (package json); fields of an answer that a record does not name are ignored, a missing field
// reads as empty, zero or false. Ids of CMS objects are 64-bit integers (webhook ids are texts),
// times Unix seconds.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "internal/json/json.h"

namespace tp::cms {

using json::F;
using json::OmitEmpty;

// ---- Schema ----

struct Field {
  std::string Name, Label, Type;
  bool Required = false;
  std::vector<std::string> Options;
  // Zero stands for no collection in both directions: OmitEmpty drops a zero on writing, and a
  // missing key reads back as zero. The same holds for an empty Options list, so a reader cannot
  // tell "options":[] from no options at all.
  int64_t Collection = 0;
  // Pairs each JSON name with a pointer to its member, so one list describes the record for
  // reading and for writing. A member left out of the list takes no part in JSON, which other
  // records use on purpose; a new member therefore has to be added in both places.
  static auto JSONFields() {
    return json::List{F("name", &Field::Name),
                      F("label", &Field::Label),
                      F("type", &Field::Type),
                      F("required", &Field::Required),
                      OmitEmpty("options", &Field::Options),
                      OmitEmpty("collection", &Field::Collection)};
  }
};

// One collection of the schema with its field definitions nested inside. The order of Fields is
// the order of the JSON array.
struct Collection {
  int64_t ID = 0;
  std::string Slug, Name, Lang;
  bool Singleton = false, PublicAPI = false, Live = false;
  int64_t DetailPageID = 0;
  std::string DetailField;
  // These definitions give the meaning of the free-form Item::Data, whose keys are field names.
  // HasBlocks works from the Type texts in here, so it answers false until the list is filled.
  std::vector<Field> Fields;
  // Whether any field has the type "blocks".
  bool HasBlocks() const;
  static auto JSONFields() {
    // Plain F throughout, so zero and false are written out: a collection without a detail page
    // carries "detail_page_id":0 rather than no key.
    return json::List{F("id", &Collection::ID),
                      F("slug", &Collection::Slug),
                      F("name", &Collection::Name),
                      F("lang", &Collection::Lang),
                      F("singleton", &Collection::Singleton),
                      F("public_api", &Collection::PublicAPI),
                      F("live", &Collection::Live),
                      F("detail_page_id", &Collection::DetailPageID),
                      F("detail_field", &Collection::DetailField),
                      F("fields", &Collection::Fields)};
  }
};

// A parameter definition with the same six names as Field, extended by a default value and a
// design flag. The two are separate types, so a change to the shared names has to be made in both.
struct BlockParam {
  std::string Name, Label, Type;
  bool Required = false;
  std::vector<std::string> Options;
  int64_t Collection = 0;
  // Held as any JSON value because its shape depends on the parameter. An explicit null in the
  // answer cannot be told from a missing key; both end as null here and are dropped again on
  // writing.
  boost::json::value Default;  // null: absent
  bool Design = false;
  static auto JSONFields() {
    return json::List{F("name", &BlockParam::Name),
                      F("label", &BlockParam::Label),
                      F("type", &BlockParam::Type),
                      F("required", &BlockParam::Required),
                      OmitEmpty("options", &BlockParam::Options),
                      OmitEmpty("collection", &BlockParam::Collection),
                      OmitEmpty("default", &BlockParam::Default),
                      OmitEmpty("design", &BlockParam::Design)};
  }
};

struct BlockSlot {
  std::string Name, Label;
  // Empty and missing are one state here, since OmitEmpty drops the empty list. Code that checks a
  // block against Allow has to decide first what an empty list means, before it looks for a name.
  std::vector<std::string> Allow;
  // Zero is what a missing "max" reads as, so it cannot serve as a real limit of no blocks.
  // Compare a count with Max after checking that it is not zero.
  int Max = 0;
  static auto JSONFields() {
    return json::List{F("name", &BlockSlot::Name), F("label", &BlockSlot::Label), OmitEmpty("allow", &BlockSlot::Allow),
                      OmitEmpty("max", &BlockSlot::Max)};
  }
};

// The definition that a block's "type" text refers to. In content a block is a JSON object with
// "params" and "slots" objects keyed by name; Params and Slots here describe those names as lists
// instead.
struct BlockType {
  std::string Name, Label, Description, Icon, Category;
  std::vector<BlockParam> Params;
  std::vector<BlockSlot> Slots;
  static auto JSONFields() {
    return json::List{
        F("name", &BlockType::Name),  F("label", &BlockType::Label),       F("description", &BlockType::Description),
        F("icon", &BlockType::Icon),  F("category", &BlockType::Category), F("params", &BlockType::Params),
        F("slots", &BlockType::Slots)};
  }
};

struct Site {
  int64_t ID = 0;
  std::string Title, Lang;
  // A site can answer to several domains, so finding a site by host name means searching this list
  // and not comparing one text.
  std::vector<std::string> Domains;
  bool Default = false;
  static auto JSONFields() {
    return json::List{F("id", &Site::ID), F("title", &Site::Title), F("lang", &Site::Lang),
                      F("domains", &Site::Domains), F("default", &Site::Default)};
  }
};

struct PageLayout {
  int64_t ID = 0;
  std::string Name, Label, Description;
  // HasBlocks is a flag that the CMS sends and this record stores. It is unlike
  // Collection::HasBlocks(), which is computed from the fields and has no JSON key.
  bool Default = false, HasBlocks = false;
  std::string HTML;
  static auto JSONFields() {
    return json::List{F("id", &PageLayout::ID),           F("name", &PageLayout::Name),
                      F("label", &PageLayout::Label),     F("description", &PageLayout::Description),
                      F("default", &PageLayout::Default), F("has_blocks", &PageLayout::HasBlocks),
                      F("html", &PageLayout::HTML)};
  }
};

// The root of the schema: reading one such object fills collections, block types, sites and
// layouts through the nested lists of their own records. The record types have to be declared
// before it.
struct Schema {
  // A text, like WebhookEvent::SchemaVersion. Two versions can be tested for equality, but nothing
  // here gives them an order.
  std::string Version;
  std::vector<Collection> Collections;
  std::vector<BlockType> BlockTypes;
  std::vector<std::string> Languages;
  std::vector<Site> Sites;
  std::vector<PageLayout> PageLayouts;
  static auto JSONFields() {
    return json::List{F("version", &Schema::Version),
                      F("collections", &Schema::Collections),
                      F("block_types", &Schema::BlockTypes),
                      F("languages", &Schema::Languages),
                      F("sites", &Schema::Sites),
                      F("page_layouts", &Schema::PageLayouts)};
  }
};

// ---- Content ----

struct Page {
  int64_t ID = 0;
  std::optional<int64_t> ParentID;  // none for the root page of a site
  // A plain integer, unlike ParentID: a missing "root_id" reads as 0, while a missing parent is
  // told apart from any id by the empty optional.
  int64_t RootID = 0;
  std::string Slug, Title, Path, MetaTitle, Description, Lang, EffectiveLang;
  bool Published = false, HideInNav = false;
  int64_t OGImageFileID = 0;
  int Sort = 0;
  int64_t UpdatedAt = 0;
  // Kept as raw JSON so that a page can be read and handed on without a model of every block. Code
  // that looks into the blocks has to parse this text first, and has to handle the empty case
  // before parsing.
  json::Raw Blocks;  // the block list, undecoded; empty: absent
  // Every key of a page read singly (never sent).
  boost::json::object Raw;
  // Raw is missing from this list on purpose, which is what keeps it from being sent. Editing Raw
  // therefore changes nothing in an outgoing page; a value has to be set in its named member. Do
  // not count on Raw for pages taken from a listing.
  static auto JSONFields() {
    return json::List{F("id", &Page::ID),
                      F("parent_id", &Page::ParentID),
                      F("root_id", &Page::RootID),
                      F("slug", &Page::Slug),
                      F("title", &Page::Title),
                      F("path", &Page::Path),
                      F("meta_title", &Page::MetaTitle),
                      F("description", &Page::Description),
                      F("lang", &Page::Lang),
                      F("effective_lang", &Page::EffectiveLang),
                      F("published", &Page::Published),
                      F("hide_in_nav", &Page::HideInNav),
                      F("og_image_file_id", &Page::OGImageFileID),
                      F("sort", &Page::Sort),
                      F("updated_at", &Page::UpdatedAt),
                      OmitEmpty("blocks", &Page::Blocks)};
  }
};

// One entry of a collection. CollectionID says whose Field definitions explain the keys of Data.
struct Item {
  int64_t ID = 0, CollectionID = 0;
  // Decoded, unlike Page::Blocks. A missing "data" gives an empty object, and a field without a
  // value may have no key at all, so look keys up with a check for absence.
  boost::json::object Data;
  int Sort = 0;
  bool Published = false;
  std::string TranslationGroup;
  int64_t CreatedAt = 0, UpdatedAt = 0;
  static auto JSONFields() {
    return json::List{F("id", &Item::ID),
                      F("collection_id", &Item::CollectionID),
                      F("data", &Item::Data),
                      F("sort", &Item::Sort),
                      F("published", &Item::Published),
                      F("translation_group", &Item::TranslationGroup),
                      F("created_at", &Item::CreatedAt),
                      F("updated_at", &Item::UpdatedAt)};
  }
};

struct GlobalBlock {
  int64_t ID = 0;
  std::string Name, Folder, Description;
  // Undecoded like Page::Blocks, but listed with F and not OmitEmpty: a global block names its
  // "blocks" key on writing where a page drops an empty one.
  json::Raw Blocks;
  int64_t UpdatedAt = 0;
  static auto JSONFields() {
    return json::List{F("id", &GlobalBlock::ID),         F("name", &GlobalBlock::Name),
                      F("folder", &GlobalBlock::Folder), F("description", &GlobalBlock::Description),
                      F("blocks", &GlobalBlock::Blocks), F("updated_at", &GlobalBlock::UpdatedAt)};
  }
};

// Has the same five names as FileRef, yet writes "path" and "collection" even when they are empty,
// while FileRef leaves them out. The two are not interchangeable on the wire.
struct Usage {
  std::string Kind;
  int64_t ID = 0;
  std::string Title, Path, Collection;
  static auto JSONFields() {
    return json::List{F("kind", &Usage::Kind), F("id", &Usage::ID), F("title", &Usage::Title), F("path", &Usage::Path),
                      F("collection", &Usage::Collection)};
  }
};

struct Translation {
  int64_t ID = 0;
  std::string Lang, Title, Path;
  int64_t SiteID = 0;
  bool Published = false, Current = false;
  // A text, where Field::Collection, BlockParam::Collection and Item::CollectionID are numeric
  // ids. The two kinds cannot be compared without a lookup in the schema.
  std::string Collection;
  static auto JSONFields() {
    return json::List{F("id", &Translation::ID),           F("lang", &Translation::Lang),
                      F("title", &Translation::Title),     F("path", &Translation::Path),
                      F("site_id", &Translation::SiteID),  F("published", &Translation::Published),
                      F("current", &Translation::Current), F("collection", &Translation::Collection)};
  }
};

// Identified by the text Key; there is no numeric id to look it up by.
struct FormInfo {
  std::string Key, Name;
  int Version = 0;
  static auto JSONFields() {
    return json::List{F("key", &FormInfo::Key), F("name", &FormInfo::Name), F("version", &FormInfo::Version)};
  }
};

// ---- Webhooks ----

struct Delivery {
  // Client::TestWebhook returns this record with its defaults when the CMS answers without a body,
  // so an empty ID or State has to be expected and does not by itself mean a failure.
  std::string ID, Event;
  int64_t At = 0;
  std::string State;
  // Zero is also the value of a missing "status", so treat it as "not given" and not as a real
  // status.
  int Status = 0;
  int64_t DurationMS = 0;
  int Attempts = 0;
  // A failure comes in three forms: a readable text, a code for programs to branch on and an
  // object of parameters. Each reads as empty when the CMS does not send it.
  std::string Error, ErrorCode;
  boost::json::object ErrorParams;
  static auto JSONFields() {
    return json::List{F("id", &Delivery::ID),
                      F("event", &Delivery::Event),
                      F("at", &Delivery::At),
                      F("state", &Delivery::State),
                      F("status", &Delivery::Status),
                      F("duration_ms", &Delivery::DurationMS),
                      F("attempts", &Delivery::Attempts),
                      F("error", &Delivery::Error),
                      F("error_code", &Delivery::ErrorCode),
                      F("error_params", &Delivery::ErrorParams)};
  }
};

// The form in which the CMS answers; a change is sent as WebhookInput. Keeping them apart matters
// because this record writes false and empty values, which in an update would overwrite settings
// nobody meant to touch.
struct Webhook {
  std::string ID, Name, URL;
  std::vector<std::string> Events;
  // Use SecretSet to learn whether a secret exists. Secret is empty in a listing even for a
  // webhook that has one, so testing Secret there gives the wrong answer.
  bool Enabled = false, SecretSet = false;
  std::string Secret;  // only in answers of create and update
  // No value when the answer has no "last"; check before reading the delivery.
  std::optional<Delivery> Last;
  static auto JSONFields() {
    return json::List{F("id", &Webhook::ID),
                      F("name", &Webhook::Name),
                      F("url", &Webhook::URL),
                      F("events", &Webhook::Events),
                      F("enabled", &Webhook::Enabled),
                      F("secret_set", &Webhook::SecretSet),
                      OmitEmpty("secret", &Webhook::Secret),
                      OmitEmpty("last", &Webhook::Last)};
  }
};

// The body of a webhook create or update: only the fields that are set are sent.
struct WebhookInput {
  // The optionals separate "leave as it is" from "set to empty": an unset Name sends no key, while
  // a Name set to "" counts as set and is sent.
  std::optional<std::string> Name, URL;
  std::optional<std::vector<std::string>> Events;
  // Needs three states. Enabled set to false goes out as "enabled":false and switches the webhook
  // off; a plain bool under OmitEmpty would drop the false and the request would ask for nothing.
  std::optional<bool> Enabled;
  std::optional<std::string> Secret;
  // A plain bool is enough here, because false and "not asked for" mean the same and both send no
  // key.
  bool RegenerateSecret = false;
  static auto JSONFields() {
    return json::List{OmitEmpty("name", &WebhookInput::Name),
                      OmitEmpty("url", &WebhookInput::URL),
                      OmitEmpty("events", &WebhookInput::Events),
                      OmitEmpty("enabled", &WebhookInput::Enabled),
                      OmitEmpty("secret", &WebhookInput::Secret),
                      OmitEmpty("regenerate_secret", &WebhookInput::RegenerateSecret)};
  }
};

// The body of a delivery that the CMS posts.
struct WebhookEvent {
  std::string Event;
  int64_t At = 0;
  std::string SchemaVersion, IdempotencyKey, Webhook;
  bool Truncated = false;
  // The entries stay JSON objects without a record of their own, so the reader looks up each key
  // itself and must cope with missing or differently typed values.
  std::vector<boost::json::object> Changes;
  // Verify the signature over the received bytes before decoding into this record. Writing the
  // record out again need not give the same bytes: keys that are not listed here are lost and
  // empty ones are left out, so a signature over the result would differ.
  static auto JSONFields() {
    return json::List{F("event", &WebhookEvent::Event),
                      F("at", &WebhookEvent::At),
                      OmitEmpty("schema_version", &WebhookEvent::SchemaVersion),
                      OmitEmpty("idempotency_key", &WebhookEvent::IdempotencyKey),
                      OmitEmpty("webhook", &WebhookEvent::Webhook),
                      OmitEmpty("truncated", &WebhookEvent::Truncated),
                      OmitEmpty("changes", &WebhookEvent::Changes)};
  }
};

// ---- Batch, revisions, previews ----

struct BatchOp {
  std::string Op;    // "create", "update", "delete"
  std::string Kind;  // "page", "item", "global_block", "file"
  // Absent and 0 are different: an unset id sends no key, while an id that is set to 0 is sent as
  // such. Leave it unset for an op that has no id yet.
  std::optional<int64_t> ID;
  std::string Collection;
  std::string Ref;
  // Zero sends no "base_updated_at", so an op without a known base must leave it at zero.
  // BatchConflict reports an updated_at of its own for the object concerned.
  int64_t BaseUpdatedAt = 0;
  // An empty object is dropped, so an op cannot send "data":{}; it carries no "data" key instead.
  boost::json::object Data;
  // Optional for the same reason as WebhookInput::Enabled: unset leaves the state out of the op,
  // and false has to reach the CMS to unpublish.
  std::optional<bool> Published;
  static auto JSONFields() {
    return json::List{F("op", &BatchOp::Op),
                      F("kind", &BatchOp::Kind),
                      OmitEmpty("id", &BatchOp::ID),
                      OmitEmpty("collection", &BatchOp::Collection),
                      OmitEmpty("ref", &BatchOp::Ref),
                      OmitEmpty("base_updated_at", &BatchOp::BaseUpdatedAt),
                      OmitEmpty("data", &BatchOp::Data),
                      OmitEmpty("published", &BatchOp::Published)};
  }
};

struct BatchRequest {
  // A retry of the same batch has to reuse its key, since a new key makes it a new batch. The
  // response names the key again, and BatchResponse::Replay marks a stored answer.
  std::string IdempotencyKey;
  std::string OnBehalfOf;
  std::vector<BatchOp> Ops;
  static auto JSONFields() {
    return json::List{F("idempotency_key", &BatchRequest::IdempotencyKey),
                      OmitEmpty("on_behalf_of", &BatchRequest::OnBehalfOf), F("ops", &BatchRequest::Ops)};
  }
};

struct BatchResult {
  // Written with F because 0 is a real index; OmitEmpty would drop it for the first entry.
  int Index = 0;
  std::string Op, Kind;
  // A plain integer where BatchOp::ID is optional, so a missing id reads as 0 here.
  int64_t ID = 0;
  std::string Ref, Collection;
  int64_t UpdatedAt = 0;
  bool Deleted = false;
  static auto JSONFields() {
    return json::List{F("index", &BatchResult::Index),
                      F("op", &BatchResult::Op),
                      F("kind", &BatchResult::Kind),
                      F("id", &BatchResult::ID),
                      OmitEmpty("ref", &BatchResult::Ref),
                      OmitEmpty("collection", &BatchResult::Collection),
                      OmitEmpty("updated_at", &BatchResult::UpdatedAt),
                      OmitEmpty("deleted", &BatchResult::Deleted)};
  }
};

struct BatchResponse {
  std::string IdempotencyKey;
  std::vector<BatchResult> Results;
  int64_t AppliedAt = 0;
  bool Replay = false;  // never serialised: the CMS repeated a stored answer
  // Replay is not in the list, so decoding an answer leaves it false. The code that receives the
  // answer has to set it after decoding.
  static auto JSONFields() {
    return json::List{F("idempotency_key", &BatchResponse::IdempotencyKey), F("results", &BatchResponse::Results),
                      F("applied_at", &BatchResponse::AppliedAt)};
  }
};

struct BatchConflict {
  int Index = 0;
  std::string Kind;
  int64_t ID = 0;
  int64_t UpdatedAt = 0;
  static auto JSONFields() {
    return json::List{F("index", &BatchConflict::Index), F("kind", &BatchConflict::Kind), F("id", &BatchConflict::ID),
                      F("updated_at", &BatchConflict::UpdatedAt)};
  }
};

// Describes a revision without its content, so two revisions cannot be compared from these records
// alone.
struct Revision {
  int64_t ID = 0;
  std::string Author;
  int64_t CreatedAt = 0;
  static auto JSONFields() {
    return json::List{F("id", &Revision::ID), F("author", &Revision::Author), F("created_at", &Revision::CreatedAt)};
  }
};

struct PreviewItem {
  std::string Collection;  // the collection's slug
  int64_t ID = 0;          // 0 for a new entry
  boost::json::object Data;
  // "id" is written with F so that the 0 of a new entry reaches the CMS; OmitEmpty would remove
  // exactly that case.
  static auto JSONFields() {
    return json::List{F("collection", &PreviewItem::Collection), F("id", &PreviewItem::ID),
                      F("data", &PreviewItem::Data)};
  }
};

// Every field is left out when absent.
struct PreviewInput {
  // A Title set to "" is still sent, as "title":"", and differs from an unset one, which sends no
  // key.
  std::optional<std::string> HTML, Head, Title, Description;
  // A decoded array, whereas Page::Blocks is raw JSON: taking a page's blocks into a preview means
  // parsing them first.
  std::optional<boost::json::array> Blocks;
  std::optional<std::vector<std::string>> Rest;
  // Once set, the nested record is written by its own list, so "item" contains "id":0 for a new
  // entry even though this level drops absent fields.
  std::optional<PreviewItem> Item;
  static auto JSONFields() {
    return json::List{OmitEmpty("html", &PreviewInput::HTML),     OmitEmpty("head", &PreviewInput::Head),
                      OmitEmpty("title", &PreviewInput::Title),   OmitEmpty("description", &PreviewInput::Description),
                      OmitEmpty("blocks", &PreviewInput::Blocks), OmitEmpty("rest", &PreviewInput::Rest),
                      OmitEmpty("item", &PreviewInput::Item)};
  }
};

// Has no JSONFields, so the JSON helpers cannot fill it from an answer; the code that makes a
// preview sets both members itself.
struct Preview {
  std::string HTML;
  int Status = 0;
};

// ---- Media library ----

struct Variant {
  int Width = 0;
  std::string Path;
  static auto JSONFields() { return json::List{F("width", &Variant::Width), F("path", &Variant::Path)}; }
};

// The full record of a library file. File is the shorter answer of a private upload and holds six
// of these names, without path, dimensions, folder or variants.
struct FileInfo {
  int64_t ID = 0;
  std::string Name, Path, Mime;
  int64_t Size = 0;
  // Both read as 0 when the CMS gives no dimensions, so test them before dividing to get an aspect
  // ratio.
  int Width = 0, Height = 0;
  std::string Alt;
  bool Private = false;
  std::string URL;
  std::optional<int64_t> FolderID;  // none: the library's root
  std::vector<Variant> Variants;
  int64_t CreatedAt = 0;
  static auto JSONFields() {
    return json::List{F("id", &FileInfo::ID),
                      F("name", &FileInfo::Name),
                      F("path", &FileInfo::Path),
                      F("mime", &FileInfo::Mime),
                      F("size", &FileInfo::Size),
                      F("width", &FileInfo::Width),
                      F("height", &FileInfo::Height),
                      F("alt", &FileInfo::Alt),
                      F("private", &FileInfo::Private),
                      F("url", &FileInfo::URL),
                      F("folder_id", &FileInfo::FolderID),
                      F("variants", &FileInfo::Variants),
                      F("created_at", &FileInfo::CreatedAt)};
  }
};

// The answer of a private upload.
struct File {
  int64_t ID = 0;
  std::string Name, Mime;
  int64_t Size = 0;
  bool Private = false;
  std::string URL;
  static auto JSONFields() {
    return json::List{F("id", &File::ID),     F("name", &File::Name),       F("mime", &File::Mime),
                      F("size", &File::Size), F("private", &File::Private), F("url", &File::URL)};
  }
};

struct Folder {
  int64_t ID = 0;
  // Folders form a flat list linked by this id; a tree has to be built by following the links up
  // to the folders that have none.
  std::optional<int64_t> ParentID;  // none: at the root
  std::string Name;
  static auto JSONFields() {
    return json::List{F("id", &Folder::ID), F("parent_id", &Folder::ParentID), F("name", &Folder::Name)};
  }
};

struct FileRef {
  std::string Kind;
  int64_t ID = 0;
  std::string Title, Path, Collection;
  static auto JSONFields() {
    return json::List{F("kind", &FileRef::Kind), F("id", &FileRef::ID), F("title", &FileRef::Title),
                      OmitEmpty("path", &FileRef::Path), OmitEmpty("collection", &FileRef::Collection)};
  }
};

struct FileUse {
  // Sent by the CMS as a flag of its own. Ask this and not whether Refs is empty.
  bool Used = false;
  std::vector<FileRef> Refs;
  int More = 0;
  static auto JSONFields() {
    return json::List{F("used", &FileUse::Used), F("refs", &FileUse::Refs), F("more", &FileUse::More)};
  }
};

struct SignedURL {
  std::string URL;
  // In seconds, so compare it with a clock in seconds; Delivery::DurationMS counts in another
  // unit.
  int64_t ExpiresAt = 0;
  static auto JSONFields() { return json::List{F("url", &SignedURL::URL), F("expires_at", &SignedURL::ExpiresAt)}; }
};

// ---- Health ----

struct Health {
  std::string Status, Version, Build;
  bool Headless = false;
  static auto JSONFields() {
    return json::List{F("status", &Health::Status), F("version", &Health::Version), F("build", &Health::Build),
                      F("headless", &Health::Headless)};
  }
};

}  // namespace tp::cms
