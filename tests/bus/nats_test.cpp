#include "bus/nats.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/nats_server.hpp"

namespace bus {
namespace {

// What the callbacks saw, with a wait for a condition on it (bounded, so
// that a fault fails the test rather than hanging it).
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  int lost = 0;
  int connected = 0;

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return pred(*this); });
  }
  Connection::Handler Handler() {
    return [this](std::string_view data) {
      std::lock_guard lock(mu);
      messages.emplace_back(data);
      cv.notify_all();
    };
  }
  Options ForServer(const test_nats::NatsServer& server) {
    return Options{.urls = {server.URL()},
                   .name = "test",
                   .onDisconnected =
                       [this] {
                         std::lock_guard lock(mu);
                         ++lost;
                         cv.notify_all();
                       },
                   .onConnected =
                       [this] {
                         std::lock_guard lock(mu);
                         ++connected;
                         cv.notify_all();
                       }};
  }
};

TEST(NatsTest, DeliversInOrderUntilUnsubscribed) {
  test_nats::NatsServer server;
  ASSERT_TRUE(server.Start());
  Seen seen, other;
  auto conn = Connection::Connect(seen.ForServer(server));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE((*conn)->Connected());
  auto sub = (*conn)->Subscribe("t.a", seen.Handler());
  ASSERT_TRUE(sub);
  auto watcher = (*conn)->Subscribe("t.a", other.Handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*conn)->Flush(std::chrono::seconds(5)));

  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(std::to_string(i));
    ASSERT_TRUE((*conn)->Publish("t.a", sent.back()));
  }
  ASSERT_TRUE((*conn)->Publish("t.b", "elsewhere"));
  ASSERT_TRUE(seen.WaitFor([&](Seen& s) { return s.messages.size() == sent.size(); }));
  EXPECT_EQ(seen.messages, sent);

  // Once the subscription ends, what follows reaches only the other one.
  sub->reset();
  ASSERT_TRUE((*conn)->Publish("t.a", "after"));
  ASSERT_TRUE(other.WaitFor([](Seen& s) { return s.messages.size() == 201; }));
  EXPECT_EQ(other.messages.back(), "after");
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.messages.size(), sent.size());
}

TEST(NatsTest, TellsOfLossAndRecoveryAndSubscribesAgain) {
  test_nats::NatsServer server;
  ASSERT_TRUE(server.Start());
  Seen seen;
  auto conn = Connection::Connect(seen.ForServer(server));
  ASSERT_TRUE(conn);
  auto sub = (*conn)->Subscribe("t.a", seen.Handler());
  ASSERT_TRUE(sub);

  server.Stop();
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.lost == 1; }));
  EXPECT_FALSE((*conn)->Connected());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.connected == 1; }));
  EXPECT_TRUE((*conn)->Connected());

  ASSERT_TRUE((*conn)->Publish("t.a", "back"));
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.messages.size() == 1; }));
  EXPECT_EQ(seen.messages[0], "back");
}

TEST(NatsTest, StartsWithoutAServerAndConnectsOnceOneAnswers) {
  test_nats::NatsServer server;
  Seen seen;
  auto conn = Connection::Connect(seen.ForServer(server));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_FALSE((*conn)->Connected());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.connected == 1; }));
  EXPECT_TRUE((*conn)->Connected());
}

}  // namespace
}  // namespace bus
