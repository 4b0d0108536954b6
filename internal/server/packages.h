// Change packages: the frame every handler under "/api/v1/packages/{id}" shares, and the small
// helpers around it.
//
// A package handler loads the package with the caller's workspace context (`Server::loadPackage`,
// which answers invisible and missing packages alike with 404), refuses through `replyErr` (the
// status of each refusal's code), passes the edit gate `checkEditable` before it changes
// content, writes its protocol entry with `logEvent` and recomputes hash and authors with
// `touchContent` inside its transaction, and after the commit writes the audit entry
// (`Server::pkgAudit`) and raises the live event (`Server::emitPackage`). It answers with the
// package view (`Server::respondPackage`, `Server::packageOut`) or an item view
// (`Server::itemOut`).
//
// `pkgState` holds the narrow hooks through which the views ask later features (translation jobs):
// each answers "none" until its feature fills it.
//
// Thread-safety: the free functions are stateless; a `pkgLoad` belongs to one request. The hooks
// of `pkgState` are set once in `New` (or by a test before the first request) and only called
// afterwards; they must be safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/cms/types.h"
#include "internal/http/http.h"
#include "internal/server/workspaces.h"
#include "internal/store/content.h"

namespace tp::store {
class Store;
}

namespace tp::server {

class Server;
struct pageTree;
using http::Request;
using http::ResponseWriter;

// The open states, in this order.
inline constexpr std::array<std::string_view, 5> openStates{"editing", "in_review", "ready", "publishing",
                                                            "publish_failed"};
bool isOpenState(std::string_view state);

// A package loaded for a request, with the caller's access context in its workspace.
struct pkgLoad {
  store::Package pkg;
  std::unique_ptr<wsCtx> ctx;  // never null
};
// The package id as stored now, with u's access context in its workspace (no visibility test).
Result<pkgLoad> packageAs(Server& s, const store::User& u, int64_t id);

// The hooks of later features that the package views ask; an empty hook answers "none".
struct pkgState {
  // The open translation job of an item as its JSON object, or none.
  std::function<std::optional<boost::json::object>(const store::PackageItem&)> jobForItem;
  // The source language of translation jobs; empty while they are off.
  std::function<std::string()> sourceLang;
};

// One CMS site as the live addresses need it.
struct siteInfo {
  bool Default = false;
  std::vector<std::string> Domains;
};
// Per site root page id: default flag and domains, from the mirrored site areas.
std::map<int64_t, siteInfo> siteInfos(store::Store& st);
// The public address of a published item (cmsURL: the CMS connection's address), or "".
std::string liveURL(Server& s, std::string_view cmsURL, const Context& ctx, const pageTree* tree,
                    const std::map<int64_t, siteInfo>& sites, const store::PackageItem& it);

// ---- Refusals ----

// "workspace.teamRequired".
Err teamErr();
// "package.stateInvalid" with the param state.
Err stateErr(std::string_view state);
// "publish.inProgress" with the param state.
Err publishLocked(std::string_view state);
// "package.itemConflict" with by, at and rev of the item as stored.
Err itemConflict(const store::PackageItem& stored);

// ---- The edit gate and content changes ----

// Nothing, or the first refusal: not in the team, workspace archived or frozen, publishing or a
// stored publish batch, a closed package.
Err checkEditable(const wsCtx& c, const store::Package& p);

// Appends a protocol entry through st (the caller's transaction): stage -1 for none; the
// package's content hash as p holds it; the request's signed-in person, when there is one.
Err logEvent(store::Store& st, Request& r, const store::Package& p, std::string type, int64_t stage,
             boost::json::object details = {});

// What a change did to a package past editing: whether it went back to editing, and the
// planned publish that ended with it ("schedule_at" and "schedule_by", the planner's id; empty
// when nothing was planned), which goes with the event that announces the change.
struct reopening {
  bool reopened = false;
  boost::json::object plan;
  explicit operator bool() const { return reopened; }
};

// Inside the caller's transaction: re-reads the package into p, recomputes its content hash, adds
// userID to the authors, reopens a package past editing whose hash changed (protocol entry
// "reopened") and saves it. The caller of a reopening then writes the audit entry
// "package.reopened" after its commit.
Result<reopening> touchContent(store::Store& tx, Request& r, store::Package& p, int64_t userID);
// Inside the caller's transaction: sends a package back to "editing" (stage, resume stage, stage
// start and ready time 0, chain override and publish error removed) and writes the protocol entry
// "reopened" with the reason and the former state ("from"), after ending its planned publish
// (endPlan); the caller saves the package. The result is endPlan's.
Result<boost::json::object> reopenPackage(store::Store& tx, Request& r, store::Package& p, std::string_view reason);
// Inside the caller's transaction, before a ready package leaves "ready": a planned publish ends
// with it, so the protocol entry "schedule_ended" names the planned time ("at"), its planner
// ("by", "by_id") and why ("reason"). The result holds "schedule_at" and "schedule_by" for the
// event that announces the change; it is empty when nothing was planned.
Result<boost::json::object> endPlan(store::Store& tx, Request& r, const store::Package& p, std::string_view reason);

// "new-" + kind + "-" + 10 lower-case hexadecimal digits from the random source.
std::string tempKey(std::string_view kind);
// The first 12 characters of a content hash.
std::string shortHash(std::string_view hash);
// Sets data["actor"] to the request's signed-in person's id, when there is one.
boost::json::object actorData(Request* r, boost::json::object data);

// ---- Publish rights ----

// Whether the caller may publish these items, and the area keys (each once, in first-occurrence
// order) that lack the right.
std::pair<bool, std::vector<std::string>> publishAllowed(const wsCtx& c, const std::vector<store::PackageItem>& items);

}  // namespace tp::server
