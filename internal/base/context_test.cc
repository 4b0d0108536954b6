/*
 * Checks how a context ends: by a cancel, which passes down to descendants but not up to the
 * parent, or by a deadline, which also runs callbacks and releases waiters. Waits that should
 * succeed get five seconds, far more than they need, so that a slow machine does not fail them.
 */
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
  EXPECT_TRUE(Is(grandkid.Error(), ErrCanceled));
  EXPECT_TRUE(Is(grandkid.Error(), Context::Canceled()));  // the older spelling, the same error
  root.Cancel();
  Context late = root.WithCancel();  // a child of an ended context starts ended
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineFiresCallbacksAndWaits) {
  // Far from its deadline a context is not done, however slow the machine.
  Context later = Context::Background().WithTimeout(1h);
  EXPECT_FALSE(later.Done());
  ASSERT_TRUE(later.Deadline());
  EXPECT_GT(*later.Deadline(), std::chrono::steady_clock::now() + 30min);

  Context c = Context::Background().WithTimeout(1ms);
  Context waitingChild = c.WithCancel();
  std::atomic<bool> fired{false};
  c.OnDone([&] { fired = true; });
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(Is(c.Error(), ErrDeadlineExceeded));
  EXPECT_TRUE(waitingChild.WaitFor(5s));
  // The callback may still be running when WaitFor returns, so the flag is polled, for at least
  // 1000 x 5 ms = 5 s.
  for (int i = 0; i < 1000 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  Context child = c.WithCancel();
  EXPECT_TRUE(child.Done());
}

TEST(Context, WaitForTimesOutWithoutEnding) {
  Context c = Context::Background().WithCancel();
  EXPECT_FALSE(c.WaitFor(10ms));
  // The thread uses c by reference, so it must be joined before c goes out of scope.
  std::thread t([&] { c.Cancel(); });
  EXPECT_TRUE(c.WaitFor(5s));
  t.join();
}

}  // namespace
}  // namespace tp
