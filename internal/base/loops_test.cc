#include "internal/base/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tp {
namespace {

using namespace std::chrono_literals;

// A gate a step waits at until the test opens it (with a time-out, so a failing test ends).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return open; });
  }
  bool waitForStep() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return waiting > 0; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(LoopRunner, WakeUpsCoalesce) {
  LoopRunner runner;
  Gate gate;
  std::atomic<int> calls{0};
  runner.Start("mail", 0s, [&](const Context&) {
    if (calls++ == 0) gate.pass();  // the first step blocks until released
  });
  ASSERT_TRUE(gate.waitForStep());
  for (int i = 0; i < 5; i++) runner.Wake("mail");  // all during the first step
  runner.Wake("unknown");                           // ignored
  gate.release();
  ASSERT_TRUE(runner.WaitIdle("mail", 2));
  EXPECT_EQ(calls.load(), 2) << "five wake-ups during a step give one more step";
  EXPECT_EQ(runner.Steps("mail"), 2);

  // An idle loop steps once per wake-up.
  runner.Wake("mail");
  ASSERT_TRUE(runner.WaitIdle("mail", 3));
  EXPECT_EQ(calls.load(), 3);
}

TEST(LoopRunner, StopCancelsTheTokenAndJoins) {
  auto runner = std::make_unique<LoopRunner>();
  std::atomic<bool> inStep{false}, returned{false};
  std::atomic<int> quiet{0};
  runner->Start("long", 1h, [&](const Context& ctx) {
    inStep = true;
    ctx.WaitFor(30s);  // a long step that ends with the token
    returned = ctx.Done();
    runner->Wake("quiet");  // waking another loop while Stop runs must not block it
  });
  runner->Start("quiet", 0s, [&](const Context&) { quiet++; });
  ASSERT_TRUE(runner->WaitIdle("quiet", 1));
  for (int i = 0; i < 1000 && !inStep; i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(inStep);

  runner->Stop();
  EXPECT_TRUE(returned) << "Stop returns only after every step has ended";
  EXPECT_TRUE(runner->Token().Done());
  int after = quiet.load();
  runner->Wake("quiet");
  runner->Start("late", 0s, [&](const Context&) { quiet += 100; });  // ignored after Stop
  runner->Stop();                                                    // idempotent
  runner.reset();
  EXPECT_EQ(quiet.load(), after);
}

TEST(LoopRunner, SettledWakeUpsGiveOneStepAndStopEndsTheWait) {
  LoopRunner runner;
  std::atomic<int> calls{0};
  runner.Start(
      "sync", 0s, [&](const Context&) { calls++; }, 2s);
  ASSERT_TRUE(runner.WaitIdle("sync", 1));
  // Every wake-up of the burst falls into the settle time of the first one.
  for (int i = 0; i < 20; i++) runner.Wake("sync");
  ASSERT_TRUE(runner.WaitIdle("sync", 2));
  EXPECT_EQ(calls.load(), 2);

  // Stop does not wait for the settle time to pass, and the step it was for never runs.
  auto slow = std::make_unique<LoopRunner>();
  std::atomic<int> slowCalls{0};
  slow->Start(
      "sync", 0s, [&](const Context&) { slowCalls++; }, 1h);
  ASSERT_TRUE(slow->WaitIdle("sync", 1));
  slow->Wake("sync");
  slow->Stop();
  EXPECT_EQ(slowCalls.load(), 1);
}

}  // namespace
}  // namespace tp
