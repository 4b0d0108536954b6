/*
 * Pins what a client sees of the reply helpers: the status, the JSON body, and the values read
 * from request bodies and path parts. The tests walk tables of cases and give each answer its own
 * Recorder, which keeps status, headers and body, so that no case can see the answer of another.
 * Errors go in through writeCode, writeError or replyErr and come out as the recorded answer,
 * while bodies and path values go in through a request built by hand. Where a body is compared as
 * a whole string, key order, escaping and the closing newline are pinned too.
 */
#include <gtest/gtest.h>

#include "internal/server/server.h"
#include "internal/server/testing.h"
#include "internal/store/store.h"

namespace tp::server {
namespace {

// What DecodeBodies decodes into. The integer field gives the wrong-type case something to fail
// on: a JSON string for count must be refused, not converted.
struct Target {
  std::string name;
  int64_t count = 5;
  static auto JSONFields() { return json::List{json::F("name", &Target::name), json::F("count", &Target::count)}; }
};

// The pairs after the message become params, and this test fixes what happens when they do not
// pair up: the odd items are dropped and the answer still goes out.
TEST(Reply, WriteCodeBodies) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> write;
    std::string body;
  };
  // In the first case "id" takes 7 and the last "name" has no value, so params holds id alone.
  // When no usable pair is left the params key is missing altogether, not an empty object. The
  // last case shows that a wrapped error keeps the inner code and params, while its text gains the
  // outer context.
  const Case cases[] = {
      {"three pair items", [](ResponseWriter& w) { writeCode(w, 400, "x.y", "m", "id", 7, "name"); },
       R"({"code":"x.y","error":"m","params":{"id":7}})"},
      {"one item", [](ResponseWriter& w) { writeCode(w, 400, "x.y", "m", "id"); }, R"({"code":"x.y","error":"m"})"},
      {"non-text names only", [](ResponseWriter& w) { writeCode(w, 400, "x.y", "m", 1, 2); },
       R"({"code":"x.y","error":"m"})"},
      {"escaping", [](ResponseWriter& w) { writeCode(w, 400, "x.y", "<a&b>"); },
       R"({"code":"x.y","error":"\u003ca\u0026b\u003e"})"},
      {"wrapped coded",
       [](ResponseWriter& w) { writeError(w, 400, Wrap(apierr::New("c.d", "inner", "k", "v"), "outer")); },
       R"({"code":"c.d","error":"outer: inner","params":{"k":"v"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    c.write(rec);
    EXPECT_EQ(rec.status, 400);
    // sendJSON writes the newline after the encoded value, so the table leaves it out and it is
    // added here.
    EXPECT_EQ(rec.body, c.body + "\n");
    EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
}

// Every fixed refusal and every code of the code table with the status a client gets for it.
// A status that changes here is a decision, made by editing this table.
TEST(Reply, EveryRefusalKeepsItsStatus) {
  // Points at the refusal itself, so the table names the same objects the handlers return and
  // copies neither code nor text.
  struct FixedCase {
    const Fixed* err;
    int status;
  };
  // The server's refusals (errors.h), in its order. errRemoteMediaBusy is no refusal of replyErr:
  // forwarded media answer it as plain text.
  const FixedCase server[] = {
      {&errCSRFMissing, 403},
      {&errAuthRequired, 401},
      {&errTokenNotAllowed, 403},
      {&errAdminRequired, 403},
      {&errTOTPSetupRequired, 403},
      {&errImpersonationReadOnly, 403},
      {&errTooManyStreams, 429},
      {&errTooManyUserStreams, 429},
      {&errStreamsFull, 429},
      {&errTooManyAttempts, 429},
      {&errBackchannelRateLimited, 429},
      {&errInvalidCredentials, 401},
      {&errChallengeExpired, 401},
      {&errAccountDisabled, 403},
      {&errSSORequired, 403},
      {&errSetupTokenInvalid, 403},
      {&errSetupDone, 409},
      {&errRecoveryCodeInvalid, 401},
      {&errTOTPReused, 401},
      {&errTOTPWrong, 401},
      {&errWrongPassword, 403},
      {&errTOTPInvalid, 403},
      {&errTOTPUnavailable, 503},
      {&errTOTPNotEnabled, 400},
      {&errTOTPAlreadyEnabled, 409},
      {&errTOTPSecretInvalid, 400},
      {&errNoPendingSetup, 400},
      {&errTOTPEnableInvalid, 400},
      {&errTOTPRequired, 403},
      {&errPasswordNotLocal, 400},
      {&errEmailManaged, 403},
      {&errPasskeyNeedsDomain, 400},
      {&errPasskeyNeedsHTTPS, 400},
      {&errPasskeyLimit, 400},
      {&errPasskeyNameTooLong, 400},
      {&errPasskeyChallengeExpired, 400},
      {&errPasskeyNotLocal, 400},
      {&errPasskeyInvalid, 400},
      {&errPasskeyExists, 409},
      {&errPasskeyFailed, 401},
      {&errImpersonationSelf, 400},
      {&errImpersonationAdmin, 400},
      {&errDeleteSelf, 400},
      {&errDisableSelf, 400},
      {&errExpiryInPast, 400},
      {&errTokenNameInvalid, 400},
      {&errTokenExpiryInvalid, 400},
      {&errSSODiscoveryFailed, 400},
      {&errSSOProbeFailed, 502},
      {&errOwnerRequired, 403},
      {&errDenied, 403},
      {&errOutsideMounts, 400},
      {&errObjectUnknown, 400},
      {&errKindInvalid, 400},
      {&errBlocksTooDeep, 400},
      {&errPreviewTargetNotAllowed, 400},
      {&errPreviewCollectionUnknown, 400},
      {&errPreviewPageUnknown, 400},
      {&errPreviewNoLive, 400},
      {&errPreviewTooLarge, 400},
      {&errPreviewInputTooLarge, 400},
      {&errOpInvalid, 400},
      {&errParentRequired, 400},
      {&errCannotDeleteSite, 400},
      {&errDeleteNoDraft, 400},
      {&errLayoutFixed, 400},
      {&errResetOnlyUpdate, 400},
      {&errFormsUnavailable, 502},
      {&errFilesDenied, 403},
      {&errFileTooLarge, 413},
      {&errLinkLabelTooLong, 400},
      {&errLinkInactive, 409},
      {&errLinkNotCopyable, 409},
      {&errLinkKeyChanged, 409},
      {&errLinkInvalid, 404},
      {&errLinkRateLimited, 429},
      {&errLinkCommentsDisabled, 403},
      {&errLinkPreviewUnavailable, 502},
      {&errLinkNameRequired, 400},
      {&errLinkNameTooLong, 400},
      {&errPublishDenied, 403},
      {&errContentChanged, 409},
      {&errScheduleNone, 409},
      {&errScheduleGone, 400},
      {&errScheduleChanged, 409},
      {&errNotFound, 404},
      {&errInternal, 500},
      {&errCMSNotConnected, 400},
      {&errWebhookRateLimited, 429},
      {&errWebhookNotConfigured, 404},
      {&errWebhookTooLarge, 413},
      {&errWebhookSecretUnavailable, 503},
      {&errWebhookSignatureInvalid, 401},
      {&errWebhookBodyInvalid, 400},
      {&errNothingSelected, 400},
      {&errJobClosed, 409},
      {&errConfigTooLarge, 400},
      {&errRemoteNameInvalid, 400},
      {&errRemoteURLInvalid, 400},
      {&errRemoteTokenMissing, 400},
      {&errRemoteUnreachable, 502},
      {&errRemoteAuthFailed, 502},
      {&errRemoteNotTavrin, 502},
      {&errRemoteTokenUnusable, 502},
      {&errRemoteTokenUnreadable, 200},
  };
  // The store's errors that reach handlers; the plain ones are internal errors.
  const FixedCase store[] = {
      {&store::ErrNotFound, 404},         {&store::ErrGroupNameTaken, 409},   {&store::ErrAlreadyMember, 409},
      {&store::ErrItemExists, 409},       {&store::ErrRemoteNameTaken, 409},  {&store::ErrLastAdmin, 400},
      {&store::ErrUsernameTaken, 409},    {&store::ErrEmailTaken, 409},       {&store::ErrWorkspaceNameTaken, 409},
      {&store::errPrincipalUnknown, 400}, {&store::ErrGroupNotReleased, 500}, {&store::ErrJobNotOpen, 500},
  };
  // Each refusal is answered bare and wrapped, because handlers add context on the way up. The
  // wrapped answer holds only if replyErr looks through the causes for the fixed status, the
  // store's not found or the code.
  auto check = [](const FixedCase& c) {
    // The text is traced next to the code because a code need not name one refusal:
    // errSSOProbeFailed answers 502 under sso.discoveryFailed, a code which by itself gives 400 in
    // the table further down.
    SCOPED_TRACE(std::string(c.err->code()) + " " + std::string(c.err->text()));
    Recorder plain, wrapped;
    replyErr(plain, *c.err);
    replyErr(wrapped, Wrap(*c.err, "context"));
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(wrapped.status, c.status);
  };
  for (const auto& c : server) check(c);
  for (const auto& c : store) check(c);

  // Codes made per request, by the code table and its prefix rules.
  const std::pair<const char*, int> codes[] = {
      {"perm.denied", 403},
      {"perm.fieldNotEditable", 403},
      {"workspace.teamRequired", 403},
      {"review.notReviewer", 403},
      {"review.ownChanges", 403},
      {"package.notAuthor", 403},
      {"publish.denied", 403},
      {"common.notFound", 404},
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
      {"user.usernameTaken", 409},
      {"user.emailTaken", 409},
      {"group.nameTaken", 409},
      {"group.alreadyMember", 409},
      {"remote.nameTaken", 409},
      {"publish.choiceInvalid", 400},
      {"publish.nothingToResolve", 400},
      {"publish.resolveIncomplete", 400},
      {"cms.urlInvalid", 400},
      {"cms.notConnected", 400},
      {"cms.tokenRequired", 400},
      {"cms.publicURLInvalid", 400},
      {"cms.tokenUndecryptable", 400},
      {"cms.webhookStale", 400},
      {"cms.encryptFailed", 500},
      {"files.cmsOutdated", 502},
      // Prefix rules and the default.
      {"publish.inProgress", 409},
      {"cms.timeout", 502},
      {"smtp.connectFailed", 502},
      {"user.lastAdmin", 400},
      {"package.titleRequired", 400},
      {"sso.discoveryFailed", 400},
  };
  // An error made by apierr::New brings no fixed status, so replyErr has to get the status from
  // the code. Asking codeStatus directly as well shows whether a failure lies in the table or in
  // the order of steps in replyErr.
  for (const auto& [code, status] : codes) {
    SCOPED_TRACE(code);
    Recorder rec;
    replyErr(rec, apierr::New(code, "m"));
    EXPECT_EQ(rec.status, status);
    EXPECT_EQ(codeStatus(code), status);
  }
}

// The one refusal path: a fixed status first, then the store's errors, then the code's status.
TEST(Reply, ReplyErrStatuses) {
  // The body is checked with the status because replyErr can take them from different errors: the
  // status from a cause deep inside, the text from the outermost wrapper.
  struct Case {
    const char* name;
    Err err;
    int status;
    std::string body;
  };
  // The first case finds 413 on the wrapped errFileTooLarge yet sends "upload: the file is too
  // large". The store's not found does the opposite and loses its "get" context, while a fresh
  // common.notFound keeps its own text, "gone". The last case has neither fixed status nor code,
  // so its text goes to the log and the client reads just "internal error".
  const Case cases[] = {
      {"fixed status, wrapped", Wrap(errFileTooLarge, "upload"), 413,
       R"({"code":"file.tooLarge","error":"upload: the file is too large","params":{"max_mb":256}})"},
      {"same code, other fixed status", errScheduleGone, 400,
       R"({"code":"schedule.none","error":"this package has no schedule"})"},
      {"fixed status, params per request", apierr::WithParams(errSSOProbeFailed, "url", "https://id.example"), 502,
       R"({"code":"sso.discoveryFailed","error":"the identity provider could not be reached or does not publish an )"
       R"(OpenID configuration","params":{"url":"https://id.example"}})"},
      {"store not found: its own body", Wrap(store::ErrNotFound, "get"), 404,
       R"({"code":"common.notFound","error":"not found"})"},
      {"store conflict", store::ErrGroupNameTaken, 409,
       R"({"code":"group.nameTaken","error":"a group with this name already exists"})"},
      {"workspace name taken", store::ErrWorkspaceNameTaken, 409,
       R"({"code":"workspace.nameTaken","error":"a workspace with this name already exists"})"},
      {"last admin", store::ErrLastAdmin, 400,
       R"({"code":"user.lastAdmin","error":"at least one local administrator must remain"})"},
      {"rights", apierr::New("perm.denied", "no", "area", "globals"), 403,
       R"({"code":"perm.denied","error":"no","params":{"area":"globals"}})"},
      {"fresh not-found code", apierr::New("common.notFound", "gone"), 404,
       R"({"code":"common.notFound","error":"gone"})"},
      {"folder state", apierr::New("folder.notEmpty", "full"), 409, R"({"code":"folder.notEmpty","error":"full"})"},
      {"resolution input", apierr::New("publish.nothingToResolve", "x"), 400,
       R"({"code":"publish.nothingToResolve","error":"x"})"},
      {"other publish code", apierr::New("publish.inProgress", "x"), 409,
       R"({"code":"publish.inProgress","error":"x"})"},
      {"connection setting", apierr::New("cms.tokenRequired", "x"), 400, R"({"code":"cms.tokenRequired","error":"x"})"},
      {"the CMS failing", apierr::New("cms.notFound", "x"), 502, R"({"code":"cms.notFound","error":"x"})"},
      {"outdated file list", apierr::New("files.cmsOutdated", "x"), 502, R"({"code":"files.cmsOutdated","error":"x"})"},
      {"any other code", apierr::New("package.titleRequired", "x"), 400,
       R"({"code":"package.titleRequired","error":"x"})"},
      {"no code: logged, text kept back", Error("disk on fire"), 500,
       R"({"code":"common.internalError","error":"internal error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    replyErr(rec, c.err);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.body + "\n");
  }
}

// decode and decodeOpt differ in one point, a blank body, and share the size limit and the shape
// of the refusal.
TEST(Reply, DecodeBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool opt;
    bool ok;
    std::string wantName;
  };
  // Builds a valid object of exactly kMaxJSONBody bytes. The start is 21 bytes long and the
  // closing quote and brace take 2, so with a limit of 1 MiB, 1048576 bytes, the filler is 1048553
  // long. The filler sits under a key Target does not know, which the decoder has to skip.
  const std::string exact = [] {
    std::string s = R"({"name":"big","pad":")";
    s += std::string(kMaxJSONBody - s.size() - 2, 'x');
    return s + "\"}";
  }();
  // The blank optional body succeeds without touching the target, hence the empty name. The syntax
  // error runs as optional to show that decodeOpt excuses blank bodies and nothing else. The last
  // case adds a space, which would be harmless after the object, so the length alone is the reason
  // for its refusal.
  const Case cases[] = {
      {"unknown keys ignored", R"({"name":"a","other":1})", false, true, "a"},
      {"two values: first only", R"({"name":"a"} {"name":"b"})", false, true, "a"},
      {"empty body refused", "", false, false, ""},
      {"empty body optional", "  \n", true, true, ""},
      {"syntax error", R"({"name":)", true, false, ""},
      {"wrong type", R"({"count":"x"})", false, false, ""},
      {"exactly 1 MiB", exact, false, true, "big"},
      {"one byte more", exact + " ", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    http::Request r;
    r.Method = "POST";
    r.SetBody(c.body);
    Target t;
    // Both return false only after the error answer has been written, which is why a handler can
    // simply return on false.
    bool ok = c.opt ? decodeOpt(rec, r, t) : decode(rec, r, t);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      // The target is looked at after a success alone; after a refusal it is the answer that
      // counts.
      EXPECT_EQ(t.name, c.wantName);
    } else {
      // A body over the limit gets the same 400 as broken JSON, since both end in invalidJSON.
      EXPECT_EQ(rec.status, 400);
      // The answer is parsed instead of compared as a string, so that the wording of the JSON
      // decoder is not pinned.
      auto body = json::Parse(rec.body);
      ASSERT_TRUE(body.ok());
      EXPECT_EQ(body->at("code").as_string(), "common.invalidJSON");
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix.
      EXPECT_EQ(std::string(body->at("error").as_string()).rfind("invalid JSON: ", 0), 0u);
      // The decoder's message travels a second time in params, there without the prefix.
      EXPECT_TRUE(body->at("params").as_object().contains("error"));
    }
  }
}

// Path parts must be whole decimal numbers that fit an int64_t, with one optional sign.
TEST(Reply, PathID) {
  struct Case {
    std::string value;
    std::optional<int64_t> want;
  };
  // The plus is stripped before from_chars, which does not take one itself; "+-5" therefore needs
  // its own check, or the rest would parse as -5. "5x" and "0x10" do start with a number, but
  // parsing stops at the x and the leftover text refuses them. "12345678901234567890" is all
  // digits but lies above the largest int64_t, 9223372036854775807. Zeros in front do not mean
  // octal, so "007" is 7.
  const Case cases[] = {{"+5", 5},
                        {"-3", -3},
                        {"007", 7},
                        {"9223372036854775807", INT64_MAX},
                        {"5x", std::nullopt},
                        {"", std::nullopt},
                        {"12345678901234567890", std::nullopt},
                        {"+-5", std::nullopt},
                        {"0x10", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Recorder rec;
    http::Request r;
    r.SetPathValue("id", c.value);
    // An empty result means that the 400 is already written, so the caller must not answer again.
    EXPECT_EQ(pathID(rec, r, "id"), c.want);
    if (!c.want) {
      EXPECT_EQ(rec.status, 400);
      // The refusal names the parameter, not the value that was sent, so one expected body serves
      // all the bad values.
      EXPECT_EQ(rec.body, R"({"code":"common.invalidParam","error":"invalid id","params":{"name":"id"}})"
                          "\n");
    }
  }
}

}  // namespace
}  // namespace tp::server
