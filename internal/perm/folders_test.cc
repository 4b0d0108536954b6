/*
 * Checks folder keys, walks up the folder tree and the rights that follow from both. One small
 * tree serves the tree and rights tests, its cycle and a missing id 5 covering the odd paths. The
 * rights test fills one rule set, then runs a table of subject, folder and mounts against the
 * exact action bits expected.
 */
#include <gtest/gtest.h>

#include "internal/perm/perm.h"

namespace tp::perm {
namespace {

// 1 and 4 under the root, 2 under 1, 3 under 2; 7 and 8 form a cycle.
FolderTree tree() {
  FolderTree t;
  t.Parent = {{1, 0}, {2, 1}, {3, 2}, {4, 0}, {7, 8}, {8, 7}};
  return t;
}

TEST(Folders, Keys) {
  EXPECT_EQ(FolderKey(0), "folder:0");
  EXPECT_EQ(FolderKey(123456789012), "folder:123456789012");
  EXPECT_TRUE(IsFolderKey("folder:0"));
  // The key must be longer than the seven-character prefix, so a bare prefix fails.
  EXPECT_FALSE(IsFolderKey("folder:"));
  EXPECT_FALSE(IsFolderKey("site:1"));
}

TEST(Folders, Tree) {
  FolderTree t = tree();
  EXPECT_TRUE(t.Has(0));
  EXPECT_TRUE(t.Has(3));
  EXPECT_FALSE(t.Has(5));
  EXPECT_EQ(t.Chain(3), (std::vector<int64_t>{3, 2, 1, 0}));
  EXPECT_EQ(t.Chain(0), (std::vector<int64_t>{0}));
  EXPECT_EQ(t.Chain(5), (std::vector<int64_t>{5, 0}));     // unknown: straight to the root
  EXPECT_EQ(t.Chain(7), (std::vector<int64_t>{7, 8, 7}));  // the cycle ends the walk
  EXPECT_TRUE(t.Within(3, 1));
  EXPECT_TRUE(t.Within(3, 3));
  EXPECT_FALSE(t.Within(1, 3));
  // Within answers true for root 0 before walking, so a known folder in a cycle counts although
  // its chain never reaches 0.
  EXPECT_TRUE(t.Within(7, 0));
  EXPECT_TRUE(t.Within(7, 8));
  EXPECT_FALSE(t.Within(5, 0));
}

TEST(Folders, Actions) {
  Rules r;
  r.AreaRules[1][FolderKey(0)] = bit("read");
  r.AreaRules[2][FolderKey(2)] = bit("create");
  r.AreaRules[3][FolderKey(1)] = bit("delete");
  // The masks drop publish; only the read bit that Normalize adds is left, giving 1.
  r.AreaRules[4][FolderKey(4)] = bit("publish");
  r.AreaRules[5][FolderKey(3)] = bit("edit");
  // Chain(7) is 7, 8, 7, so this grant on 8 reaches folder 7, while group 1's grant on 0 does not.
  r.AreaRules[6][FolderKey(8)] = bit("edit");
  FolderTree t = tree();
  const std::vector<FolderMount> all = {{0, 0x1F}};
  const ActionSet rw = FileActionSet;
  auto user = [](std::vector<int64_t> groups) { return Subject{1, false, std::move(groups), nullptr}; };
  const Subject admin{1, true, {}, nullptr};

  struct Case {
    const char* name;
    Subject s;
    int64_t folder;
    std::vector<FolderMount> mounts;
    ActionSet want;
  };
  // For groups 2 and 3 on folder 3, the chain 3, 2, 1, 0 collects create and delete, normalized to
  // 1 | 4 | 8; a create cap normalizes to 1 | 4, which is what remains.
  const Case cases[] = {
      {"unknown folder, administrator", admin, 5, all, 0},
      {"no mount, administrator", admin, 1, {}, 0},
      {"administrator under the whole library", admin, 3, all, rw},
      {"administrator in a read-only mount", admin, 3, {{1, bit("read")}}, 1},
      {"root covered only by a root mount", admin, 0, {{1, rw}}, 0},
      {"root mount covers the root", admin, 0, {{0, rw}}, rw},
      {"mount on the folder itself", admin, 2, {{2, rw}}, rw},
      {"mount on a sub-folder does not cover the parent", admin, 1, {{2, rw}}, 0},
      {"caps of several mounts add up", admin, 3, {{1, bit("read")}, {2, bit("delete")}}, 1 | 8},
      {"root grant covers every folder", user({1}), 3, all, 1},
      {"grant covers sub-folders", user({2}), 3, all, 1 | 4},
      {"grant does not cover the parent", user({2}), 1, all, 0},
      {"publish alone gives read", user({4}), 4, all, 1},
      {"grants on different ancestors combine", user({2, 3}), 3, all, 1 | 4 | 8},
      {"grants within the caps", user({2, 3}), 3, {{0, bit("create")}}, 1 | 4},
      {"no group", user({}), 3, all, 0},
      {"cycle: the folder's own grant", user({6}), 7, all, 1 | 2},
      {"cycle: no root grant", user({1}), 7, all, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.FolderActions(c.s, t, c.folder, c.mounts), c.want);
  }
}

}  // namespace
}  // namespace tp::perm
