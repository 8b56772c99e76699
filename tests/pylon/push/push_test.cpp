#include "pylon/push/push.hpp"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/groups/groups.hpp"
#include "pylon/members/management.hpp"
#include "pylon/push/push_delivery.hpp"
#include "tests/pylon/store/store_fixture.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/local_http_server.hpp"

namespace pylon {
namespace {

using testing::makeEvent;
using testing::secret;

TEST(DeliveryPoolTest, RunsAtMostItsThreadsAndQueuesAtMostItsCapacity) {
  test_support::Gate gate;
  std::atomic<int> ran{0};
  {
    DeliveryPool pool(2, 3);
    std::latch started(2);
    auto job = [&] {
      started.count_down();
      gate.Wait();
      ++ran;
    };
    // Two run and three wait; the sixth finds no room, and neither does
    // anything after it until room is made.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(pool.TryPost(job)) << i;
    started.wait();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.TryPost(job)) << i;
    EXPECT_FALSE(pool.TryPost(job));
    EXPECT_FALSE(pool.TryPost(job));
    gate.Open();
    for (int i = 0; i < 200 && ran < 5; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ran.load(), 5);
    EXPECT_TRUE(pool.TryPost([&] { ++ran; }));
    for (int i = 0; i < 200 && ran < 6; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ran.load(), 6);
  }
}

TEST(DeliveryPoolTest, DestroyingDropsWhatWaits) {
  test_support::Gate gate;
  std::atomic<int> ran{0};
  std::thread opener;
  {
    DeliveryPool pool(1, 10);
    ASSERT_TRUE(pool.TryPost([&] {
      gate.Wait();
      ++ran;
    }));
    gate.AwaitWaiter();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TryPost([&] { ran += 100; }));
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.Open();
    });
    // The destructor waits for the running job only.
  }
  opener.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(PushPayloadTest, KeysInOrderAndEventOnlyWhenAsked) {
  nostr::Event ev = makeEvent(2, 1, 1700000000, {{"t", "x"}}, "hi <b>");
  const std::string id = nostr::Hex(ev.id);
  EXPECT_EQ(PushManager::Payload(ev, "wss://relay.test/", false),
            R"({"id":")" + id + R"(","relay":"wss://relay.test/"})");
  EXPECT_EQ(PushManager::Payload(ev, "wss://relay.test/", true),
            R"({"id":")" + id + R"(","relay":"wss://relay.test/","event":)" +
                nostr::MarshalJSON(ev) + "}");
}

// A tenant's push manager on the test database, delivering to a local
// callback server (loopback, so the private-network setting is on).
class PushTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    storeOptions_.watchedKinds = {kListKinds.begin(), kListKinds.end()};
    ::setenv("ALLOW_PRIVATE_NETWORK", "1", 1);
    std::ofstream(dir_ + "/tenant.toml")
        << "host = \"relay.test\"\nschema = \"test\"\nsecret = \"" << testing::kTenantSecret
        << "\"\n[push]\nenabled = true\n";
    auto config = LoadConfig(dir_, "tenant.toml");
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    config_ = std::make_shared<Config>(std::move(*config));
    events_ = std::shared_ptr<EventStore>(newStore());
    management_ = std::make_shared<ManagementStore>(config_, events_);
    groups_ = std::make_shared<GroupStore>(config_, events_, management_);
    push_ = std::make_shared<PushManager>(config_, events_, management_, groups_);
    push_->Enable();
    for (int n : {1, 2}) ASSERT_TRUE(management_->AddMember(nostr::GetPublicKey(secret(n))));
  }
  void TearDown() override {
    push_->Stop();
    push_.reset();
    groups_.reset();
    management_.reset();
    events_.reset();
    StoreTest::TearDown();
  }

  nostr::Event subscribe(int author, const std::string& callback, const std::string& filter) {
    nostr::Event sub = makeEvent(author, 30390, nostr::Now(),
                                 {{"d", "phone"},
                                  {"relay", "wss://relay.test/"},
                                  {"filter", filter},
                                  {"callback", callback}});
    EXPECT_TRUE(events_->StoreEvent(sub));
    return sub;
  }

  static void awaitRequests(const test_http::LocalServer& server, size_t n) {
    for (int i = 0; i < 400 && server.Requests().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::shared_ptr<EventStore> events_;
  std::shared_ptr<ManagementStore> management_;
  std::shared_ptr<GroupStore> groups_;
  std::shared_ptr<PushManager> push_;
};

TEST_F(PushTest, GroupEventsReachOnlySubscribersWhoMayReadThem) {
  // Groups are off for this tenant, so no key may read a group event.
  test_http::LocalServer server([](const test_http::Request&) { return test_http::Answer(200); });
  subscribe(1, server.URL("/n"), R"({"kinds":[1]})");
  nostr::Event inGroup = makeEvent(2, 1, nostr::Now(), {{"h", "secret-group"}}, "private");
  nostr::Event plain = makeEvent(2, 1, nostr::Now(), {}, "public");
  push_->HandleEvent(inGroup);
  push_->HandleEvent(plain);
  awaitRequests(server, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, PushManager::Payload(plain, "wss://relay.test/", false));
}

TEST_F(PushTest, StoppedManagerSendsNothing) {
  test_http::LocalServer server([](const test_http::Request&) { return test_http::Answer(200); });
  subscribe(1, server.URL("/n"), R"({"kinds":[1]})");
  push_->Stop();
  push_->HandleEvent(makeEvent(2, 1, nostr::Now(), {}, "after the unload"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(PushTest, OneTenantHoldsAtMostItsShareOfTheQueue) {
  // Every delivery hangs, so notices pile up behind the pool's threads.
  test_http::LocalServer* self = nullptr;
  test_http::LocalServer server([&](const test_http::Request&) {
    self->Hold();
    return test_http::Answer(200);
  });
  self = &server;
  subscribe(1, server.URL("/n"), R"({"kinds":[1]})");
  ::testing::internal::CaptureStderr();
  for (size_t i = 0; i < kPushQueuedPerTenant; ++i)
    push_->HandleEvent(makeEvent(2, 1, nostr::Now(), {}, std::to_string(i)));
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");

  ::testing::internal::CaptureStderr();
  push_->HandleEvent(makeEvent(2, 1, nostr::Now(), {}, "one too many"));
  const std::string dropped = ::testing::internal::GetCapturedStderr();
  nostr::Filter mine;
  mine.kinds = std::vector<nostr::Kind>{30390};
  const std::string id = nostr::Hex(query(*events_, mine).at(0).id);
  EXPECT_NE(dropped.find("push.cpp:"), std::string::npos) << dropped;
  EXPECT_NE(dropped.find(": Dropping push notice for subscription " + id +
                         ": delivery queue is full (1 dropped)\n"),
            std::string::npos)
      << dropped;
  // Stopped, the tenant's waiting notices go and those in flight are cut
  // off at their next progress tick.
  push_->Stop();
  for (int i = 0; i < 500 && push_->TEST_Pending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(push_->TEST_Pending(), 0u);
  server.Release();
}

}  // namespace
}  // namespace pylon
