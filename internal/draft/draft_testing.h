// Helpers of the draft tests: JSON values from text and their canonical text.
//
// Thread-safety: stateless.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/draft/draft.h"
#include "internal/json/json.h"

namespace tp::draft::draftstest {

// The value of a JSON text (null, with a test failure, when it does not parse).
inline boost::json::value J(std::string_view text) {
  auto v = json::ParseStrict(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : boost::json::value();
}

// The object of a JSON text (empty, with a test failure, when it is no object).
inline boost::json::object O(std::string_view text) {
  boost::json::value v = J(text);
  EXPECT_TRUE(v.is_object()) << text;
  return v.is_object() ? v.get_object() : boost::json::object();
}

inline std::string canon(const boost::json::value& v) {
  std::string out;
  appendCanonical(out, v);
  return out;
}

template <class T>
std::string marshal(const T& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

}  // namespace tp::draft::draftstest
