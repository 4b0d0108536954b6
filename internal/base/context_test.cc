#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tp {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background().WithCancel();
  Context kid = root.WithCancel();
  Context grandkid = kid.WithCancel();
  kid.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(kid.Done());
  EXPECT_TRUE(grandkid.Done());
  EXPECT_TRUE(Is(grandkid.Error(), Context::Canceled()));
  root.Cancel();
  Context late = root.WithCancel();  // a child of an ended context starts ended
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineFiresCallbacksAndWaits) {
  Context c = Context::Background().WithTimeout(30ms);
  std::atomic<bool> fired{false};
  c.OnDone([&] { fired = true; });
  EXPECT_FALSE(c.Done());
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(Is(c.Error(), Context::DeadlineExceeded()));
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  Context child = c.WithCancel();
  EXPECT_TRUE(child.Done());
}

TEST(Context, WaitForTimesOutWithoutEnding) {
  Context c = Context::Background().WithCancel();
  EXPECT_FALSE(c.WaitFor(10ms));
  std::thread t([&] { c.Cancel(); });
  EXPECT_TRUE(c.WaitFor(5s));
  t.join();
}

}  // namespace
}  // namespace tp
