#include "internal/store/store.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tp::store {
namespace {
TEST(Store, OpensNewDatabase) {
  auto dir = std::filesystem::temp_directory_path() / "tp-store-smoke";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto s = Store::Open((dir / "publish.db").string());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(*(*s)->Setting("x"), "");
  EXPECT_TRUE((*s)->SetSetting("x", "1").ok());
  EXPECT_EQ(*(*s)->Setting("x"), "1");
}
}  // namespace
}  // namespace tp::store
