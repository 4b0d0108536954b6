#include "internal/base/errors.h"

#include <gtest/gtest.h>

namespace tp {
namespace {

const Err kFixed = Error("fixed");

Result<int> half(int v) {
  if (v % 2) return Error("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  TP_ASSIGN_OR_RETURN(int h, half(v), "first half");
  TP_ASSIGN_OR_RETURN(int q, half(h), "");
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
  EXPECT_EQ(Wrap(kFixed, ""), kFixed);
  EXPECT_FALSE(Wrap(Err(), "ctx"));
}

TEST(Errors, Macros) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(3).error().Text(), "first half: odd");
  EXPECT_EQ(quarter(6).error().Text(), "odd");
  EXPECT_TRUE(check(8).ok());
  EXPECT_EQ(check(2).Text(), "check: odd");
}

}  // namespace
}  // namespace tp
