// The worker pool: its bound, the threads kept for tasks that never wait on a client, the exit of
// idle workers beyond the core, and that a blocked task never holds up another.
#include "internal/http/pool.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/http/wait_test.h"

namespace tp::http {
namespace {

using namespace std::chrono_literals;

// A gate that blocked tasks wait on, with a bounded wait.
struct Gate {
  Context ctx = Context::Background().WithCancel();
  void Open() { ctx.Cancel(); }
  void Wait() { EXPECT_TRUE(ctx.WaitFor(kWait)); }
};

PoolOptions Small(size_t max, size_t reserved, size_t core) {
  PoolOptions o;
  o.MaxThreads = max;
  o.Reserved = reserved;
  o.Core = core;
  o.IdleTimeout = 20ms;
  return o;
}

TEST(Pool, BoundedAndQueued) {
  auto pool = Pool::Make(Small(4, 1, 1));
  Gate gate;
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 10; ++i)
    pool->Submit(
        [&] {
          ++started;
          gate.Wait();
          ++done;
        },
        false);
  ASSERT_TRUE(WaitUntil([&] { return started == 4; }));
  EXPECT_EQ(pool->Threads(), 4u);
  EXPECT_EQ(pool->Busy(), 4u);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return done == 10; }));
  EXPECT_LE(pool->Threads(), 4u);
  pool->Stop();
  EXPECT_TRUE(pool->Join(std::chrono::seconds(10)));  // every worker gone, none left to race the exit
  EXPECT_EQ(pool->Threads(), 0u);
}

// Queued tasks run in the order they came, whether they may wait on a client or not: quick tasks
// queued after an upload do not run before it, however many keep coming.
TEST(Pool, QueuedTasksRunInTheirOrder) {
  auto pool = Pool::Make(Small(1, 0, 1));
  Gate gate;
  std::atomic<bool> started{false};
  std::mutex mu;
  std::string order;
  auto note = [&](char c) {
    std::lock_guard lk(mu);
    order += c;
  };
  ASSERT_TRUE(pool->Submit(
      [&] {
        started = true;
        gate.Wait();
      },
      false));
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  ASSERT_TRUE(pool->Submit([&] { note('a'); }, false));
  ASSERT_TRUE(pool->Submit([&] { note('U'); }, true));
  ASSERT_TRUE(pool->Submit([&] { note('b'); }, false));
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, "aUb");
  pool->Stop();
  EXPECT_TRUE(pool->Join(std::chrono::seconds(10)));
}

// The queue is bounded per key and in all, and so are a key's tasks that may wait on a client,
// queued or running: past them Submit refuses at once. A task that waited past QueueWait runs its
// late step instead.
TEST(Pool, QueueBoundedPerKeyAndInAll) {
  PoolOptions o = Small(4, 1, 1);
  o.MaxQueued = 4;
  o.MaxPerKey = 2;
  o.QueueWait = 0ms;
  auto pool = Pool::Make(o);
  Gate gate;
  std::atomic<int> ran{0}, late{0};
  auto blocked = [&] { gate.Wait(); };
  auto task = [&] { ++ran; };
  auto lateStep = [&] { ++late; };
  EXPECT_TRUE(pool->Submit(blocked, true, "a"));
  EXPECT_TRUE(pool->Submit(blocked, true, "a"));
  EXPECT_FALSE(pool->Submit(blocked, true, "a"));  // the key's places that may wait on a client
  EXPECT_TRUE(pool->Submit(blocked, false));
  EXPECT_TRUE(pool->Submit(blocked, false));  // every thread taken
  struct Queued {
    const char* key;
    bool taken;
  };
  for (Queued q : {Queued{"b", true}, {"b", true}, {"b", false}, {"c", true}, {"c", true}, {"d", false}})
    EXPECT_EQ(pool->Submit(task, false, q.key, lateStep), q.taken) << q.key;
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return late == 4 && pool->Busy() == 0; }));
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(pool->Submit(blocked, true, "a"));  // the key's places came back
  pool->Stop();
  EXPECT_TRUE(pool->Join(std::chrono::seconds(10)));
}

TEST(Pool, ReservedThreadsServeTasksThatNeverWait) {
  auto pool = Pool::Make(Small(4, 1, 1));
  Gate gate;
  std::atomic<int> waiting{0}, light{0}, done{0};
  // Tasks that wait on a client fill at most MaxThreads - Reserved threads.
  for (int i = 0; i < 6; ++i)
    pool->Submit(
        [&] {
          ++waiting;
          gate.Wait();
          ++done;
        },
        true);
  ASSERT_TRUE(WaitUntil([&] { return waiting == 3; }));
  // A task without a client wait still runs at once, as many times as asked.
  for (int i = 0; i < 5; ++i) pool->Submit([&] { ++light; }, false);
  ASSERT_TRUE(WaitUntil([&] { return light == 5; }));
  EXPECT_EQ(waiting, 3);
  EXPECT_LE(pool->Threads(), 4u);
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return done == 6; }));  // no task still uses the gate
  pool->Stop();
}

TEST(Pool, BlockedTaskDoesNotDelayOthersAndIdleWorkersBeyondCoreExit) {
  auto pool = Pool::Make(Small(64, 16, 2));
  Gate gate;
  std::atomic<int> blocked{0}, quick{0};
  for (int i = 0; i < 20; ++i)
    pool->Submit(
        [&] {
          ++blocked;
          gate.Wait();
        },
        false);
  ASSERT_TRUE(WaitUntil([&] { return blocked == 20; }));
  pool->Submit([&] { ++quick; }, false);
  ASSERT_TRUE(WaitUntil([&] { return quick == 1; }));  // on a thread of its own
  EXPECT_LE(pool->Threads(), 21u);
  gate.Open();
  // Idle for longer than IdleTimeout, the workers beyond the core exit; the core stays and works.
  ASSERT_TRUE(WaitUntil([&] { return pool->Threads() == 2 && pool->Busy() == 0; }));
  pool->Submit([&] { ++quick; }, false);
  ASSERT_TRUE(WaitUntil([&] { return quick == 2; }));
  EXPECT_EQ(pool->Threads(), 2u);
  pool->Stop();
  EXPECT_TRUE(WaitUntil([&] { return pool->Threads() == 0; }));
}

TEST(Pool, DefaultOptionsFollowTheFormula) {
  PoolOptions o = DefaultPoolOptions();
  size_t cores = static_cast<size_t>(UsableCores());
  EXPECT_LE(o.MaxThreads, std::max<size_t>(64, 32 * cores));
  EXPECT_GE(o.MaxThreads, 8u);
  EXPECT_EQ(o.Reserved, o.MaxThreads / 4);
  EXPECT_EQ(o.Core, std::min(o.MaxThreads, std::max<size_t>(4, cores)));
}

}  // namespace
}  // namespace tp::http
