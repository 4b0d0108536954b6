/*
 * Checks coded errors mainly through the JSON that Body makes of them: how argument pairs become
 * params, how a code survives wrapping, and how params made per request combine with a fixed
 * error.
 */
#include "internal/apierr/apierr.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace tp::apierr {
namespace {

TEST(Apierr, NewPairs) {
  struct Case {
    const char* name;
    Err err;
    const char* params;  // serialized params or "" for none
  };
  // In the third case the name 1 is not text, so the pair 1, 2 is dropped and reading resumes at
  // "b". A lone "id" has no value and leaves the params empty.
  const Case cases[] = {
      {"three items: last ignored", New("c.x", "m", "id", 7, "name"), R"({"id":7})"},
      {"one item", New("c.x", "m", "id"), ""},
      {"non-text name skipped", New("c.x", "m", 1, 2, "b", true), R"({"b":true})"},
      {"no text names", New("c.x", "m", 1, 2), ""},
      {"none", New("c.x", "m"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object body = Body(c.err);
    EXPECT_EQ(body.at("error").as_string(), "m");
    EXPECT_EQ(body.at("code").as_string(), "c.x");
    // An empty expectation means the key must be absent, not present as {}.
    if (*c.params) {
      EXPECT_EQ(boost::json::serialize(body.at("params")), c.params);
    } else {
      EXPECT_FALSE(body.contains("params"));
    }
  }
}

TEST(Apierr, WrappedCodedKeepsCodeWithWholeText) {
  Err inner = New("group.nameTaken", "name taken", "name", "x");
  Err outer = Wrap(inner, "create group");
  const Error* c = As(outer);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, As(inner));  // the same object
  boost::json::object body = Body(outer);
  EXPECT_EQ(body.at("error").as_string(), "create group: name taken");
  EXPECT_EQ(body.at("code").as_string(), "group.nameTaken");
  EXPECT_EQ(body.at("params").at("name").as_string(), "x");

  boost::json::object plain = Body(tp::Error("boom"));
  // An error without a code yields "error" as its single key.
  EXPECT_EQ(plain.size(), 1u);
  EXPECT_EQ(As(tp::Error("boom")), nullptr);
}

// A fixed refusal with params made per request keeps its identity and replaces the fixed
// error's own param.
TEST(Apierr, WithParamsOfFixed) {
  static constexpr Fixed kFixed{"c.fixed", "fixed message", 409, "max", 3};
  Err e = WithParams(kFixed, "url", "https://x");
  EXPECT_TRUE(Is(e, kFixed));
  EXPECT_EQ(e.Text(), "fixed message");
  // Comparing the whole string also fixes the key order and shows that the fixed error's "max"
  // does not leak into the body.
  EXPECT_EQ(boost::json::serialize(Body(e)),
            R"({"error":"fixed message","code":"c.fixed","params":{"url":"https://x"}})");
}

}  // namespace
}  // namespace tp::apierr
