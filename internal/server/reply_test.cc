#include <gtest/gtest.h>

#include "internal/server/server.h"
#include "internal/server/testing.h"
#include "internal/store/store.h"

namespace tp::server {
namespace {

struct Target {
  std::string name;
  int64_t count = 5;
  static auto JSONFields() { return json::List{json::F("name", &Target::name), json::F("count", &Target::count)}; }
};

TEST(Reply, WriteCodeBodies) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> write;
    std::string body;
  };
  const Case cases[] = {
      {"three pair items", [](ResponseWriter& w) { writeCode(w, 400, "x.y", "m", "id", 7, "name"); },
       R"({"code":"x.y","error":"m","params":{"id":7}})"},
      {"one item", [](ResponseWriter& w) { writeCode(w, 400, "x.y", "m", "id"); }, R"({"code":"x.y","error":"m"})"},
      {"non-text names only", [](ResponseWriter& w) { writeCode(w, 400, "x.y", "m", 1, 2); },
       R"({"code":"x.y","error":"m"})"},
      {"escaping", [](ResponseWriter& w) { writeCode(w, 400, "x.y", "<a&b>"); },
       R"({"code":"x.y","error":"\u003ca\u0026b\u003e"})"},
      {"wrapped coded", [](ResponseWriter& w) { writeError(w, 400, Wrap(apierr::New("c.d", "inner", "k", "v"), "outer")); },
       R"({"code":"c.d","error":"outer: inner","params":{"k":"v"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    c.write(rec);
    EXPECT_EQ(rec.status, 400);
    EXPECT_EQ(rec.body, c.body + "\n");
    EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(Reply, StoreErrMapping) {
  struct Case {
    const char* name;
    Err err;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"not found", Wrap(store::ErrNotFound, "get user"), 404, "common.notFound"},
      {"fresh not-found code is no store not-found", apierr::New("common.notFound", "not found"), 400,
       "common.notFound"},
      {"user name taken", Wrap(store::ErrUsernameTaken, "create"), 409, "user.usernameTaken"},
      {"e-mail taken", store::ErrEmailTaken, 409, "user.emailTaken"},
      {"group name taken", store::ErrGroupNameTaken, 409, "group.nameTaken"},
      {"already member", store::ErrAlreadyMember, 409, "group.alreadyMember"},
      {"last admin", store::ErrLastAdmin, 400, "user.lastAdmin"},
      {"workspace name taken", store::ErrWorkspaceNameTaken, 400, "workspace.nameTaken"},
      {"plain error", Error("disk on fire"), 500, "common.internalError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    storeErr(rec, c.err);
    EXPECT_EQ(rec.status, c.status);
    auto body = json::Parse(rec.body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->at("code").as_string(), c.code);
    if (c.status == 500) {
      EXPECT_EQ(body->at("error").as_string(), "internal error");
    }
  }
}

// The one refusal path: a fixed status first, then the store's errors, then the code's status.
TEST(Reply, ReplyErrStatuses) {
  struct Case {
    const char* name;
    Err err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"fixed status, wrapped", Wrap(errFileTooLarge, "upload"), 413,
       R"({"code":"file.tooLarge","error":"upload: the file is too large","params":{"max_mb":256}})"},
      {"same code, other fixed status", errScheduleGone, 400,
       R"({"code":"schedule.none","error":"this package has no schedule"})"},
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
      {"other publish code", apierr::New("publish.inProgress", "x"), 409, R"({"code":"publish.inProgress","error":"x"})"},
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

TEST(Reply, DecodeBodies) {
  struct Case {
    const char* name;
    std::string body;
    bool opt;
    bool ok;
    std::string wantName;
  };
  const std::string exact = [] {
    std::string s = R"({"name":"big","pad":")";
    s += std::string(kMaxJSONBody - s.size() - 2, 'x');
    return s + "\"}";
  }();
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
    bool ok = c.opt ? decodeOpt(rec, r, t) : decode(rec, r, t);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(t.name, c.wantName);
    } else {
      EXPECT_EQ(rec.status, 400);
      auto body = json::Parse(rec.body);
      ASSERT_TRUE(body.ok());
      EXPECT_EQ(body->at("code").as_string(), "common.invalidJSON");
      EXPECT_EQ(std::string(body->at("error").as_string()).rfind("invalid JSON: ", 0), 0u);
      EXPECT_TRUE(body->at("params").as_object().contains("error"));
    }
  }
}

TEST(Reply, PathID) {
  struct Case {
    std::string value;
    std::optional<int64_t> want;
  };
  const Case cases[] = {{"+5", 5}, {"-3", -3}, {"007", 7}, {"9223372036854775807", INT64_MAX},
                        {"5x", std::nullopt}, {"", std::nullopt}, {"12345678901234567890", std::nullopt},
                        {"+-5", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Recorder rec;
    http::Request r;
    r.SetPathValue("id", c.value);
    EXPECT_EQ(pathID(rec, r, "id"), c.want);
    if (!c.want) {
      EXPECT_EQ(rec.status, 400);
      EXPECT_EQ(rec.body, R"({"code":"common.invalidParam","error":"invalid id","params":{"name":"id"}})"
                          "\n");
    }
  }
}

}  // namespace
}  // namespace tp::server
