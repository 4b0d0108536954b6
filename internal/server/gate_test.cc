#include "internal/server/gate.h"

#include "internal/auth/auth.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tp::server {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(LoginLimiter, TenFailuresInTheWindowBlock) {
  FakeClock clock;
  loginLimiter lim(clock.AsClock());
  const std::string ip = "203.0.113.9";
  for (int i = 0; i < 9; i++) {  // nine failed sign-ins, one a minute
    ASSERT_TRUE(lim.reserve(ip)) << i;
    clock.Advance(minutes(1));
  }
  EXPECT_FALSE(lim.blocked(ip));
  ASSERT_TRUE(lim.reserve(ip));  // the tenth still runs, and fails
  EXPECT_TRUE(lim.blocked(ip));
  EXPECT_FALSE(lim.reserve(ip));
  EXPECT_EQ(lim.failures(ip), 10u);          // a refused attempt records nothing
  EXPECT_TRUE(lim.reserve("198.51.100.1"));  // other keys are not affected

  clock.Advance(minutes(5) + seconds(59));  // the oldest failure is 14:59 old
  EXPECT_FALSE(lim.reserve(ip));
  clock.Advance(seconds(1));  // exactly 15 minutes: no longer inside the window
  EXPECT_TRUE(lim.reserve(ip));
}

TEST(LoginLimiter, ReleaseTakesBackTheAdvanceReservation) {
  FakeClock clock;
  loginLimiter lim(clock.AsClock());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(lim.reserve("k"));
  ASSERT_TRUE(lim.reserve("k"));
  lim.release("k");  // the fourth attempt succeeded
  EXPECT_EQ(lim.failures("k"), 3u);
  lim.fail("acct:7");
  EXPECT_EQ(lim.failures("acct:7"), 1u);
  lim.release("missing");  // no effect, no entry
  EXPECT_EQ(lim.failures("missing"), 0u);

  clock.Advance(minutes(16));
  EXPECT_FALSE(lim.blocked("k"));
  EXPECT_EQ(lim.keys(), 1u);  // "k" is gone once blocked finds nothing left
}

TEST(LoginLimiter, ParallelBurstCannotPassTheLimit) {
  FakeClock clock;
  loginLimiter lim(clock.AsClock());
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        if (lim.reserve("burst")) passed++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), kMaxFailures);
}

TEST(LoginLimiter, SweepsStaleKeysAboveTheBound) {
  FakeClock clock;
  loginLimiter lim(clock.AsClock());
  for (size_t i = 0; i <= kSweepAbove; i++) lim.fail("old" + std::to_string(i));
  ASSERT_TRUE(lim.reserve("released"));
  lim.release("released");  // left with an empty list
  clock.Advance(minutes(10));
  lim.fail("recent");
  // The old keys are still inside the window; the emptied one is gone.
  EXPECT_EQ(lim.keys(), kSweepAbove + 2);
  clock.Advance(minutes(6));
  lim.fail("new");
  EXPECT_EQ(lim.keys(), 2u);  // "recent" and "new"
}

// A table of many live keys is not walked on every failure: a sweep runs at most once a minute,
// or sooner once the table has doubled. A key emptied by release shows when a sweep ran.
TEST(LoginLimiter, SweepsAtMostOncePerMinuteUnlessDoubled) {
  FakeClock clock;
  loginLimiter lim(clock.AsClock());
  for (size_t i = 0; i <= kSweepAbove + 1; i++) lim.fail("k" + std::to_string(i));  // one sweep
  auto empty = [&](const std::string& key) {
    ASSERT_TRUE(lim.reserve(key));
    lim.release(key);
  };
  empty("e1");
  size_t base = lim.keys();
  lim.fail("x");
  EXPECT_EQ(lim.keys(), base + 1);  // within the minute: "e1" stays
  clock.Advance(minutes(1));
  lim.fail("y");
  EXPECT_EQ(lim.keys(), base + 1);  // a minute later: "e1" swept, "y" added

  empty("e2");
  base = lim.keys();
  size_t sweptAt = 0;
  for (size_t i = 1; i <= base + 2 && !sweptAt; i++) {
    lim.fail("d" + std::to_string(i));
    if (lim.keys() == base + i - 1) sweptAt = base + i - 1;  // "e2" went
  }
  EXPECT_GT(sweptAt, base + base / 2);  // not long before the table doubled...
  EXPECT_LE(sweptAt, 2 * base);         // ...but once it has
}

TEST(AcctGate, SweepsAtMostOncePerMinute) {
  FakeClock clock;
  acctGate gate(clock.AsClock());
  for (size_t i = 0; i <= kSweepAbove + 1; i++) gate.reserve("n:user" + std::to_string(i));
  gate.reserve("n:e");
  gate.release("n:e");
  clock.Advance(minutes(15) + seconds(1));  // every key is stale now
  gate.reserve("u:1");
  EXPECT_EQ(gate.keys(), 1u);
  for (size_t i = 0; i <= kSweepAbove + 1; i++) gate.reserve("n:again" + std::to_string(i));
  gate.reserve("n:e2");
  gate.release("n:e2");  // a key a sweep would drop
  gate.reserve("n:more");
  EXPECT_EQ(gate.keys(), kSweepAbove + 5);  // within the minute, not doubled: no walk
  clock.Advance(minutes(1));
  gate.reserve("n:late");
  EXPECT_EQ(gate.keys(), kSweepAbove + 5);  // a minute later: "n:e2" swept, "n:late" added
}

TEST(AcctGate, SpacesOutAttemptsAfterFourFailures) {
  FakeClock clock;
  acctGate gate(clock.AsClock());
  const struct {
    Duration wait;
    bool ok;
  } want[] = {
      {seconds(0), true},  {seconds(0), true}, {seconds(0), true},
      {seconds(0), true},  {seconds(0), true},  // fifth: at once, next start +1 s
      {seconds(1), true},                       // +2 s
      {seconds(3), true},                       // +3 s
      {seconds(6), true},                       // +4 s
      {seconds(10), true},                      // +5 s (eight failures before it)
      {seconds(0), false},                      // would wait 15 s: refused, nothing recorded
  };
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(i);
    auto [wait, ok] = gate.reserve("u:1");
    EXPECT_EQ(ok, want[i].ok);
    EXPECT_EQ(wait, want[i].wait);
  }
  // Each later attempt adds 5 s once eight or more failures are in the window.
  clock.Advance(seconds(12));
  auto [wait, ok] = gate.reserve("u:1");
  EXPECT_TRUE(ok);
  EXPECT_EQ(wait, seconds(3));  // next was at +15 s
  clock.Advance(seconds(8));    // now at +20 s, next at +20 s
  auto [wait2, ok2] = gate.reserve("u:1");
  EXPECT_TRUE(ok2);
  EXPECT_EQ(wait2, seconds(0));
  auto [wait3, ok3] = gate.reserve("u:1");
  EXPECT_EQ(wait3, seconds(5));
  EXPECT_TRUE(ok3);

  // Other keys are independent; a window later the key starts over.
  EXPECT_EQ(gate.reserve("u:2").first, seconds(0));
  clock.Advance(minutes(16));
  EXPECT_EQ(gate.reserve("u:1"), std::make_pair(Duration(seconds(0)), true));
}

TEST(AcctGate, ReleaseDropsTheNewestAttempt) {
  FakeClock clock;
  acctGate gate(clock.AsClock());
  for (int i = 0; i < 3; i++) gate.reserve("u:5");
  gate.reserve("u:5");
  gate.release("u:5");                               // success after three failures: three stay
  EXPECT_EQ(gate.reserve("u:5").first, seconds(0));  // the fourth recorded attempt
  EXPECT_EQ(gate.reserve("u:5").first, seconds(0));  // the fifth starts at once...
  EXPECT_EQ(gate.reserve("u:5").first, seconds(1));  // ...and moved the next start by 1 s
}

TEST(AcctGate, SweepsAboveTheBound) {
  FakeClock clock;
  acctGate gate(clock.AsClock());
  for (size_t i = 0; i <= kSweepAbove; i++) gate.reserve("n:user" + std::to_string(i));
  EXPECT_EQ(gate.keys(), kSweepAbove + 1);
  clock.Advance(minutes(15) + seconds(1));
  gate.reserve("u:1");
  EXPECT_EQ(gate.keys(), 1u);
}

TEST(Gate, KeysAndLabels) {
  EXPECT_EQ(loginKey(42, "Jane"), "u:42");
  EXPECT_EQ(loginKey(0, "JaNe"), "n:jane");
  EXPECT_EQ(loginKey(0, "\xc3\x84RGER"), loginKey(0, "\xc3\xa4rger"));
  EXPECT_EQ(loginKey(0, std::string(100, 'A')), "n:" + std::string(64, 'a'));
  EXPECT_EQ(shortName("jane"), "jane");
  EXPECT_EQ(shortName(std::string(64, 'x')), std::string(64, 'x'));
  std::string umlauts;
  for (int i = 0; i < 70; i++) umlauts += "\xc3\xa4";
  std::string cut;
  for (int i = 0; i < 64; i++) cut += "\xc3\xa4";
  EXPECT_EQ(shortName(umlauts), cut + "\xe2\x80\xa6");
}

// A fake password check that blocks until the test opens it, counting how many run at once.
struct BlockingCheck {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, maxRunning = 0, calls = 0, dummies = 0;

  hashSem::CheckFn check() {
    return [this](std::string_view, std::string_view pw) {
      std::unique_lock lk(mu);
      calls++;
      maxRunning = std::max(maxRunning, ++running);
      cv.notify_all();
      cv.wait_for(lk, seconds(20), [&] { return open; });
      running--;
      return pw == "right";
    };
  }
  hashSem::DummyFn dummy() {
    return [this](std::string_view) {
      std::lock_guard lk(mu);
      dummies++;
    };
  }
  bool waitCalls(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, seconds(20), [&] { return calls >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(HashSem, AtMostFourChecksAndWaitersEndWithTheirRequest) {
  BlockingCheck fake;
  hashSem sem(4, fake.check(), fake.dummy());
  std::vector<std::future<bool>> running;
  for (int i = 0; i < 4; i++) {
    running.push_back(
        std::async(std::launch::async, [&] { return sem.checkHash(Context::Background(), "$hash", "right"); }));
  }
  ASSERT_TRUE(fake.waitCalls(4));
  EXPECT_EQ(sem.running(), 4);

  // A fifth check waits; its request ends meanwhile: false, never computed.
  Context ctx = Context::Background().WithCancel();
  auto waiting = std::async(std::launch::async, [&] { return sem.checkHash(ctx, "$hash", "right"); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ctx.Cancel();
  ASSERT_EQ(waiting.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  // A sixth waits for a slot and then runs.
  auto sixth = std::async(std::launch::async, [&] { return sem.checkHash(Context::Background(), "$hash", "wrong"); });
  fake.release();
  for (auto& f : running) {
    ASSERT_EQ(f.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  ASSERT_EQ(sixth.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_FALSE(sixth.get());
  EXPECT_EQ(fake.calls, 5);
  EXPECT_EQ(fake.maxRunning, 4);
  EXPECT_EQ(sem.running(), 0);

  // An ended request never computes; an empty hash costs a dummy check and fails.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_FALSE(sem.checkHash(done, "$hash", "right"));
  EXPECT_FALSE(sem.checkHash(Context::Background(), "", "right"));
  EXPECT_EQ(fake.calls, 5);
  EXPECT_EQ(fake.dummies, 1);
}

TEST(HashSem, RealCheck) {
  hashSem sem;
  auto h = auth::HashPassword("pw-123456");
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(sem.checkHash(Context::Background(), *h, "pw-123456"));
  EXPECT_FALSE(sem.checkHash(Context::Background(), *h, "pw-1234567"));
  EXPECT_FALSE(sem.checkHash(Context::Background(), "", "pw-123456"));
}

}  // namespace
}  // namespace tp::server
