/*
 * Tests error chains, fixed errors and the two macros. The helpers half, quarter and check pass a
 * failure upwards, each macro adding its context text if it has one, so the final text shows the
 * path the error took.
 */
#include "internal/base/errors.h"

#include <gtest/gtest.h>

#include "internal/base/coded.h"

namespace tp {
namespace {

const Err kFixed = Error("fixed");

constexpr Fixed kPlain{"plain fixed"};
constexpr Fixed kCoded{"test.coded", "a coded one", 409};
// Read during dynamic initialisation: a constant-initialised Fixed is complete by then.
const Err kEarly = Wrap(kCoded, "early");

Result<int> half(int v) {
  if (v % 2) return Error("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  TP_ASSIGN_OR_RETURN(int h, half(v), "first half");
  TP_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Err check(int v) {
  TP_RETURN_IF_ERROR(quarter(v), "check");
  return Err();
}

TEST(Errors, WrapKeepsIdentityAndText) {
  Err w = Wrap(Wrap(kFixed, "inner"), "outer");
  EXPECT_EQ(w.Text(), "outer: inner: fixed");
  EXPECT_TRUE(Is(w, kFixed));
  EXPECT_FALSE(Is(w, Error("fixed")));  // same text, other identity
  EXPECT_FALSE(Is(Err(), kFixed));
  // With no context, Wrap adds no link and returns the same node.
  EXPECT_EQ(Wrap(kFixed, ""), kFixed);
  EXPECT_FALSE(Wrap(Err(), "ctx"));
}

TEST(Errors, FixedKeepsOneIdentity) {
  EXPECT_TRUE(Is(kEarly, kCoded));
  EXPECT_EQ(kEarly.Text(), "early: a coded one");
  const Err& a = kPlain;
  EXPECT_EQ(a, kPlain.err());  // the same link every time
  EXPECT_EQ(a.Text(), "plain fixed");
  EXPECT_EQ(a.Coded(), nullptr);
  EXPECT_EQ(a.FixedOf(), &kPlain);
  EXPECT_FALSE(Is(Wrap(kPlain, "x"), kCoded));
  const Err& c = kCoded;
  ASSERT_NE(c.Coded(), nullptr);
  EXPECT_EQ(c.Coded()->Code, "test.coded");
  EXPECT_EQ(c.FixedOf()->status(), 409);
  // Result takes a Fixed directly: going through Err would need two user-defined conversions,
  // which C++ does not chain implicitly.
  auto fails = []() -> Result<int> { return kCoded; };
  EXPECT_TRUE(Is(fails().error(), kCoded));
  EXPECT_EQ(Wrap(Error("other"), "x").FixedOf(), nullptr);
  // Static, because the node made by err() is never destroyed and keeps a pointer to this object.
  constexpr static Fixed withParam{"test.max", "too many", 400, "max", 10};
  EXPECT_EQ(withParam.err().Coded()->Params.at("max").as_int64(), 10);
}

TEST(Errors, Macros) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(3).error().Text(), "first half: odd");
  // 6 halves to 3, and the second half fails without context text.
  EXPECT_EQ(quarter(6).error().Text(), "odd");
  EXPECT_TRUE(check(8).ok());
  // 2 halves to 1, which is odd; only check adds its prefix.
  EXPECT_EQ(check(2).Text(), "check: odd");
}

}  // namespace
}  // namespace tp
