// Batch writes under an idempotency key, batch status, revision authors and page previews.
#include <fmt/format.h>

#include "internal/apierr/apierr.h"
#include "internal/cms/cms.h"

namespace tp::cms {

// One shared error object serves as the identity that callers test with Is. Batch wraps it in a
// text with the count, and the test still holds.
const Err& ErrConflict() {
  static const Err e = tp::Error("objects changed in the CMS since they were loaded");
  return e;
}

namespace {

// The body of a refusal. Params stays a plain JSON object because its members differ with the
// code.
struct CMSFailure {
  std::string Code, Error;
  boost::json::object Params;
  static auto JSONFields() {
    return json::List{F("code", &CMSFailure::Code), F("error", &CMSFailure::Error), F("params", &CMSFailure::Params)};
  }
};

struct ConflictParams {
  std::vector<BatchConflict> Conflicts;
  static auto JSONFields() { return json::List{F("conflicts", &ConflictParams::Conflicts)}; }
};

struct StatusAnswer {
  bool Applied = false;
  std::string IdempotencyKey;
  int64_t AppliedAt = 0;
  std::vector<BatchResult> Results;
  static auto JSONFields() {
    return json::List{F("applied", &StatusAnswer::Applied), F("idempotency_key", &StatusAnswer::IdempotencyKey),
                      F("applied_at", &StatusAnswer::AppliedAt), F("results", &StatusAnswer::Results)};
  }
};

}  // namespace

// Sends the operations as one request under the caller's key. A refusal ends as ErrConflict with
// the list of conflicts, as a coded error with added params, or as the client's error unchanged.
Result<BatchResponse> Client::Batch(const Ctx& ctx, std::string_view idempotencyKey, std::string_view onBehalf,
                                    const std::vector<BatchOp>& ops, std::vector<BatchConflict>* conflicts) const {
  BatchRequest req;
  req.IdempotencyKey = std::string(idempotencyKey);
  req.OnBehalfOf = std::string(onBehalf);
  // A name given by the caller wins; the one from the context is used only when onBehalf is empty.
  if (req.OnBehalfOf.empty()) req.OnBehalfOf = CleanOnBehalf(ctx.onBehalf);
  req.Ops = ops;
  auto body = json::Marshal(req);
  if (!body.ok()) return body.error();
  Reply r = do_(ctx, "POST", "/batch", *body);
  if (r.err) {
    // Without an answer there is no body to look into, so the error goes out as it is.
    if (!r.answer) return r.err;
    CMSFailure f;
    // Decode reports failure as a true error. Starting over with an empty struct keeps half-read
    // members out of the decisions below.
    if (json::Decode(r.answer->Body, f)) f = CMSFailure{};
    // The status alone is not enough: a reused key is refused with batch.keyReused, which must
    // stay a coded error.
    if (r.answer->Status == 409 && f.Code == "batch.conflict") {
      ConflictParams cp;
      json::FromValue(boost::json::value(f.Params), cp);
      // The caller's list is written only on this path, so on any other outcome it keeps its old
      // content.
      if (conflicts) *conflicts = cp.Conflicts;
      return WrapText(ErrConflict(),
                      fmt::format("{} object(s) changed in the CMS since they were loaded", cp.Conflicts.size()));
    }
    const apierr::Error* coded = apierr::As(r.err);
    if (coded && !f.Params.empty()) {
      boost::json::object params = coded->Params;
      // Only known members are taken over, and all but index get a prefix. From
      // {"index":3,"field":"title","other":1} come index 3 and cms_field "title"; other is
      // dropped.
      if (auto* v = f.Params.if_contains("index")) params["index"] = *v;
      for (const char* name : {"field", "path", "slug", "type", "ref"}) {
        if (auto* v = f.Params.if_contains(name)) params[std::string("cms_") + name] = *v;
      }
      return apierr::NewWithParams(coded->Code, coded->Msg, std::move(params));
    }
    return r.err;
  }
  BatchResponse out;
  if (Err e = decodeInto(r.answer->Body, out); e) return e;
  out.Replay = r.answer->Headers.Get("Idempotent-Replay") == "true";
  return out;
}

// An empty optional means "not applied", whether the CMS does not know the key or answers applied
// false. Other failures stay errors, so they can't be mistaken for that.
Result<std::optional<BatchResponse>> Client::BatchStatus(const Ctx& ctx, std::string_view key) const {
  StatusAnswer a;
  if (Err e = getJSON(ctx, "/batch/" + EscapeSegment(key), a); e) {
    if (apierr::HasCode(e, "cms.notFound")) return std::optional<BatchResponse>();
    return e;
  }
  if (!a.Applied) return std::optional<BatchResponse>();
  BatchResponse out;
  out.IdempotencyKey = a.IdempotencyKey;
  out.Results = std::move(a.Results);
  out.AppliedAt = a.AppliedAt;
  // The answer tells of a batch that ran earlier, so it is marked as a replay.
  out.Replay = true;
  return std::optional<BatchResponse>(std::move(out));
}

Result<std::vector<Revision>> Client::Revisions(const Ctx& ctx, std::string_view kind, int64_t id) const {
  std::vector<Revision> out;
  if (Err e = getJSON(ctx, "/revisions?kind=" + EscapeQuery(kind) + "&id=" + std::to_string(id), out); e) return e;
  return out;
}

Result<cms::Preview> Client::Preview(const Ctx& ctx, int64_t pageID, const PreviewInput& in) const {
  auto body = json::Marshal(in);
  if (!body.ok()) return body.error();
  http::Header h;
  h.Set("Accept", "text/html");
  Reply r = do_(ctx, "POST", "/pages/" + std::to_string(pageID) + "/preview", *body, std::move(h));
  // A 422 is passed on as a preview with its status and body, so callers must check Status even on
  // success.
  if (r.err && !(r.answer && r.answer->Status == 422)) return r.err;
  return cms::Preview{std::move(r.answer->Body), r.answer->Status};
}

}  // namespace tp::cms
