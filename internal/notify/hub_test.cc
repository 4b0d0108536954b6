/*
 * Tests the hub's promises to event streams: a full queue loses messages instead of blocking the
 * publisher, closing reaches exactly the chosen subscriptions, and concurrent use leaves nothing
 * registered. The first two tests run on a single thread, so their counts are exact; the last
 * checks only the final state.
 */
#include <thread>

#include <gtest/gtest.h>

#include "internal/notify/notify.h"

namespace tp::notify {
namespace {

TEST(Hub, FullSubscriptionDropsWithoutBlocking) {
  Hub h;
  h.Publish(7, "notification", "{}");  // nobody listens: nothing happens
  auto idle = h.Subscribe(7, "s1");
  auto drained = h.Subscribe(7, "s2");
  int received = 0;
  // Publishes one message more than a queue holds. The drained subscription is emptied after each
  // one and so gets all 33, while the idle one keeps numbers 0 to 31.
  for (int i = 0; i < 33; ++i) {
    h.Publish(7, "notification", std::to_string(i));
    while (drained->TryPop()) ++received;
  }
  EXPECT_EQ(received, 33);

  int kept = 0;
  std::string last;
  while (auto m = idle->TryPop()) {
    ++kept;
    last = *m->Data;
  }
  EXPECT_EQ(kept, 32);
  EXPECT_EQ(last, "31");  // the 33rd was dropped
}

TEST(Hub, ClosingBySessionUserAndAll) {
  Hub h;
  auto a1 = h.Subscribe(1, "sessA");
  auto a2 = h.Subscribe(1, "sessA");
  auto b = h.Subscribe(1, "sessB");
  auto other = h.Subscribe(2, "sessC");
  int signals = 0;
  a1->OnSignal([&] { ++signals; });

  h.CloseSession("nobody");
  EXPECT_FALSE(a1->Closed());
  h.CloseSession("sessA");
  EXPECT_TRUE(a1->Closed());
  EXPECT_TRUE(a2->Closed());
  EXPECT_FALSE(b->Closed());
  EXPECT_FALSE(other->Closed());
  // Returns at once although no message is queued, because being closed also satisfies the wait.
  EXPECT_TRUE(a1->WaitFor(std::chrono::seconds(1)));

  // Closing again (the stream's own Unsubscribe) signals once only.
  h.CloseUser(1);
  h.Unsubscribe(a1);
  EXPECT_EQ(signals, 1);
  EXPECT_TRUE(b->Closed());
  EXPECT_FALSE(other->Closed());

  // Closed but registered subscriptions still take messages while they have room.
  h.Publish(1, "unread", "{\"unread\":1}");
  EXPECT_TRUE(a2->TryPop().has_value());

  h.Unsubscribe(a2);
  // The closed session "sessB" still counts here, as only `Unsubscribe` removes it.
  EXPECT_EQ(h.Count(1), 1u);
  h.Unsubscribe(b);
  EXPECT_FALSE(h.HasUser(1));

  h.CloseAll();
  EXPECT_TRUE(other->Closed());
}

// Four threads share two users, so subscribing, publishing and closing overlap on the same sets.
// Another thread may close a subscription while its owner still uses it; the owner's shared
// pointer keeps it alive.
TEST(Hub, ConcurrentPublishersAndClosers) {
  Hub h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto s = h.Subscribe(t % 2, "s" + std::to_string(i % 3));
        h.Publish(t % 2, "notification", "{}");
        if (i % 7 == 0) h.CloseSession("s1");
        if (i % 11 == 0) h.CloseUser(t % 2);
        s->TryPop();
        h.Unsubscribe(s);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each iteration unsubscribes what it subscribed, so after the joins neither user may have an
  // entry left.
  EXPECT_FALSE(h.HasUser(0));
  EXPECT_FALSE(h.HasUser(1));
}

}  // namespace
}  // namespace tp::notify
