#include "pylon/push/push.hpp"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/groups/groups.hpp"
#include "pylon/members/management.hpp"
#include "pylon/policy/policy.hpp"
#include "pylon/push/push_delivery.hpp"
#include "tests/pylon/store/store_fixture.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/local_http_server.hpp"

namespace pylon {
namespace {

using testing::makeEvent;
using testing::secret;

// A stand-in for the network: every started delivery is written down with
// the lane it came from, and ends when the test says so.
struct FakeSends {
  struct Out {
    std::string lane;
    DeliveryScheduler::Finished finished;
  };
  std::vector<Out> out;

  DeliveryScheduler::Send Make(const std::string& lane) {
    return [this, lane](DeliveryScheduler::Finished f) { out.push_back({lane, std::move(f)}); };
  }
  std::string Lanes() const {
    std::string s;
    for (const Out& o : out) s += o.lane;
    return s;
  }
  // Ends the i-th delivery started.
  void Finish(size_t i) { std::exchange(out.at(i).finished, nullptr)(); }
};

TEST(DeliverySchedulerTest, LanesTakeFreeSlotsInTurnWithinTheirBounds) {
  using Posted = DeliveryScheduler::Posted;
  int owner = 0;
  auto cb = [&](const std::string& url) { return DeliveryScheduler::Callback{&owner, url}; };
  FakeSends sends;
  DeliveryScheduler s({.inFlight = 3, .inFlightPerCallback = 2, .queuedPerCallback = 2});

  // A: two out (its bound), two waiting (its bound), the fifth refused.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.TryPost(cb("A"), sends.Make("A")), Posted::kQueued);
  EXPECT_EQ(s.TryPost(cb("A"), sends.Make("A")), Posted::kCallbackFull);
  // B takes the last slot of the process; C, D, E wait for one.
  for (const char* lane : {"B", "C", "D", "E"})
    EXPECT_EQ(s.TryPost(cb(lane), sends.Make(lane)), Posted::kQueued) << lane;
  EXPECT_EQ(sends.Lanes(), "AAB");

  // A slot goes to the lane next in line: C, then D, then E, each before
  // A, which has room again after its first ends but still one out.
  sends.Finish(2);  // B
  EXPECT_EQ(sends.Lanes(), "AABC");
  sends.Finish(0);  // A
  EXPECT_EQ(sends.Lanes(), "AABCD");
  sends.Finish(3);  // C
  EXPECT_EQ(sends.Lanes(), "AABCDE");
  sends.Finish(4);  // D
  EXPECT_EQ(sends.Lanes(), "AABCDEA");
  // E ends with nothing ready: A has its two out, so its last one waits
  // for one of them.
  sends.Finish(5);
  EXPECT_EQ(sends.Lanes(), "AABCDEA");
  sends.Finish(1);
  EXPECT_EQ(sends.Lanes(), "AABCDEAA");
  EXPECT_EQ(s.TEST_Lanes(), 1u);
  for (size_t i : {6, 7}) sends.Finish(i);
  // A lane lives only while it holds notices.
  EXPECT_EQ(s.TEST_Lanes(), 0u);
}

TEST(DeliverySchedulerTest, ALaneWithNothingOutGoesBeforeOneThatHasSome) {
  int owner = 0;
  FakeSends sends;
  DeliveryScheduler s({.inFlight = 2, .inFlightPerCallback = 3});
  for (int i = 0; i < 3; ++i) s.TryPost({&owner, "slow"}, sends.Make("S"));
  EXPECT_EQ(sends.Lanes(), "SS");
  // The slow lane has been in line for a slot longer, but holds two.
  s.TryPost({&owner, "fast"}, sends.Make("F"));
  sends.Finish(0);
  EXPECT_EQ(sends.Lanes(), "SSF");
  sends.Finish(2);
  EXPECT_EQ(sends.Lanes(), "SSFS");
  for (size_t i : {1, 3}) sends.Finish(i);
}

TEST(DeliverySchedulerTest, LongLanesNeverTakeAllTheRoomToWait) {
  // No slots: everything waits. A lane may grow only while it is shorter
  // than the room still free, in the process and in its owner's share.
  using Posted = DeliveryScheduler::Posted;
  int one = 0, two = 0;
  DeliveryScheduler s({.inFlight = 0, .queued = 12, .queuedPerOwner = 100});
  auto fill = [&](const void* owner, const std::string& url) {
    size_t n = 0;
    while (s.TryPost({owner, url}, [](DeliveryScheduler::Finished) {}) == Posted::kQueued) ++n;
    return n;
  };
  EXPECT_EQ(fill(&one, "a"), 6u);  // 6 waiting, 6 free
  EXPECT_EQ(fill(&one, "b"), 3u);  // 9 waiting, 3 free
  EXPECT_EQ(fill(&two, "c"), 2u);  // 11 waiting, 1 free
  // The first notice of a lane still gets in; the long lanes do not.
  EXPECT_EQ(s.TryPost({&two, "d"}, [](DeliveryScheduler::Finished) {}), Posted::kQueued);
  EXPECT_EQ(s.TryPost({&one, "a"}, [](DeliveryScheduler::Finished) {}), Posted::kFull);

  DeliveryScheduler shares({.inFlight = 0, .queuedPerOwner = 4});
  auto fillShare = [&](const void* owner, const std::string& url) {
    size_t n = 0;
    while (shares.TryPost({owner, url}, [](DeliveryScheduler::Finished) {}) == Posted::kQueued) ++n;
    return n;
  };
  EXPECT_EQ(fillShare(&one, "a"), 2u);
  EXPECT_EQ(fillShare(&one, "b"), 1u);
  EXPECT_EQ(fillShare(&one, "c"), 1u);
  EXPECT_EQ(fillShare(&one, "d"), 0u);  // its share is full; another owner's is not
  EXPECT_EQ(fillShare(&two, "a"), 2u);
}

TEST(DeliverySchedulerTest, SendsThatEndAtOnceRunOneAfterAnotherNotNested) {
  // A stopped tenant's notices end as soon as they start; a lane full of
  // them must not recurse through its whole queue.
  DeliveryScheduler s(
      {.inFlight = 1, .queued = 1000, .inFlightPerCallback = 1, .queuedPerCallback = 1000});
  int owner = 0;
  FakeSends held;
  ASSERT_EQ(s.TryPost({&owner, "u"}, held.Make("h")), DeliveryScheduler::Posted::kQueued);
  int depth = 0, deepest = 0, ran = 0;
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(s.TryPost({&owner, "u"},
                        [&](DeliveryScheduler::Finished f) {
                          deepest = std::max(deepest, ++depth);
                          ++ran;
                          f();
                          --depth;
                        }),
              DeliveryScheduler::Posted::kQueued);
  }
  EXPECT_EQ(ran, 0);
  held.Finish(0);
  EXPECT_EQ(ran, 500);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(s.TEST_Lanes(), 0u);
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
    std::ofstream(dir_ + "/tenant.toml")
        << "host = \"relay.test\"\nschema = \"test\"\nsecret = \"" << testing::kTenantSecret
        << "\"\n[push]\nenabled = true\n";
    auto config = LoadConfig(dir_, "tenant.toml");
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    config_ = std::make_shared<Config>(std::move(*config));
    events_ = std::shared_ptr<EventStore>(newStore());
    management_ = std::make_shared<ManagementStore>(config_, events_);
    groups_ = std::make_shared<GroupStore>(config_, events_, management_);
    push_ =
        std::make_shared<PushManager>(config_, events_, PushOptions{.allowPrivateNetwork = true});
    policy_ = std::make_unique<Policy>(config_, *management_, *groups_, *push_);
    push_->SetReadRule([this](const nostr::Event& e) { return policy_->ReadersOf(e); });
    push_->Enable();
    for (int n : {1, 2}) ASSERT_TRUE(management_->AddMember(nostr::GetPublicKey(secret(n))));
  }
  void TearDown() override {
    push_->Stop();
    push_.reset();
    policy_.reset();
    groups_.reset();
    management_.reset();
    events_.reset();
    StoreTest::TearDown();
  }

  nostr::Event subscribe(int author, const std::string& callback, const std::string& filter,
                         const std::string& d = "phone") {
    nostr::Event sub = makeEvent(
        author, 30390, nostr::Now(),
        {{"d", d}, {"relay", "wss://relay.test/"}, {"filter", filter}, {"callback", callback}});
    EXPECT_TRUE(events_->StoreEvent(sub));
    return sub;
  }

  static void awaitRequests(const test_http::LocalServer& server, size_t n) {
    for (int i = 0; i < 400 && server.Requests().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void awaitIdle() {
    for (int i = 0; i < 1500 && push_->TEST_Pending() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::shared_ptr<EventStore> events_;
  std::shared_ptr<ManagementStore> management_;
  std::shared_ptr<GroupStore> groups_;
  std::shared_ptr<PushManager> push_;
  std::unique_ptr<Policy> policy_;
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

// Callbacks on this machine need the option; the process's environment
// lifts nothing.
TEST_F(PushTest, PrivateCallbacksNeedTheOption) {
  ::setenv("ALLOW_PRIVATE_NETWORK", "1", 1);
  auto closed = std::make_shared<PushManager>(config_, events_);
  closed->SetReadRule([this](const nostr::Event& e) { return policy_->ReadersOf(e); });
  closed->Enable();
  test_http::LocalServer server([](const test_http::Request&) { return test_http::Answer(200); });
  subscribe(1, server.URL("/n"), R"({"kinds":[1]})");
  closed->HandleEvent(makeEvent(2, 1, nostr::Now(), {}, "to a loopback callback"));
  for (int i = 0; i < 1500 && closed->TEST_Pending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(closed->TEST_Pending(), 0u);
  EXPECT_EQ(server.Accepted(), 0);
  closed->Stop();
  ::unsetenv("ALLOW_PRIVATE_NETWORK");
}

TEST_F(PushTest, StoppedManagerSendsNothing) {
  test_http::LocalServer server([](const test_http::Request&) { return test_http::Answer(200); });
  subscribe(1, server.URL("/n"), R"({"kinds":[1]})");
  push_->Stop();
  push_->HandleEvent(makeEvent(2, 1, nostr::Now(), {}, "after the unload"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(PushTest, ASlowCallbackHoldsUpNoOtherCallback) {
  // One subscriber's callback keeps its first notice; the other's answers
  // at once. Every notice to the fast one must arrive while the slow one
  // still has its first.
  test_http::LocalServer* slowSelf = nullptr;
  test_http::LocalServer slow([&](const test_http::Request&) {
    slowSelf->Hold();
    return test_http::Answer(200);
  });
  slowSelf = &slow;
  test_http::LocalServer fast([](const test_http::Request&) { return test_http::Answer(200); });
  ASSERT_TRUE(management_->AddMember(nostr::GetPublicKey(secret(3))));
  subscribe(1, slow.URL("/slow"), R"({"kinds":[1]})");
  subscribe(3, fast.URL("/fast"), R"({"kinds":[1]})");

  constexpr size_t kEvents = kPushInFlightPerCallback + kPushQueuedPerCallback + 40;
  std::set<std::string> sent;
  for (size_t i = 0; i < kEvents; ++i) {
    nostr::Event ev = makeEvent(2, 1, nostr::Now(), {}, "note " + std::to_string(i));
    sent.insert(PushManager::Payload(ev, "wss://relay.test/", false));
    push_->HandleEvent(ev);
  }
  awaitRequests(fast, kEvents);
  std::set<std::string> told;
  for (const auto& r : fast.Requests()) told.insert(r.body);
  EXPECT_EQ(told, sent);
  EXPECT_EQ(slow.Requests().size(), 1u);
  // The slow callback's lane held at most its bound out and waiting (less
  // while the fast lane's notices took some of the room); the rest were
  // dropped and counted.
  const uint64_t dropped = push_->Dropped();
  EXPECT_GE(dropped, kEvents - kPushInFlightPerCallback - kPushQueuedPerCallback);

  slow.Release();
  awaitRequests(slow, kEvents - dropped);
  EXPECT_EQ(slow.Requests().size(), kEvents - dropped);
  awaitIdle();
}

TEST_F(PushTest, ManySlowCallbacksLeaveRoomForAFastOne) {
  // Ten hanging callbacks of one subscriber would take the tenant's whole
  // share of the room to wait if each lane filled to its own bound; each
  // stops short of what is still free, so a callback that keeps up always
  // finds room.
  test_http::LocalServer* slowSelf = nullptr;
  test_http::LocalServer slow([&](const test_http::Request&) {
    slowSelf->Hold();
    return test_http::Answer(200);
  });
  slowSelf = &slow;
  test_http::LocalServer fast([](const test_http::Request&) { return test_http::Answer(200); });
  ASSERT_TRUE(management_->AddMember(nostr::GetPublicKey(secret(3))));
  for (int i = 0; i < 10; ++i)
    subscribe(1, slow.URL("/slow" + std::to_string(i)), R"({"kinds":[1]})",
              "d" + std::to_string(i));
  subscribe(3, fast.URL("/fast"), R"({"kinds":[1]})");
  static_assert(10 * kPushQueuedPerCallback > kPushQueuedPerTenant);

  // One event at a time, each told to the fast callback before the next,
  // while the slow lanes fill up to their part of the room and then drop.
  constexpr size_t kEvents = 300;
  static_assert(kEvents > kPushInFlightPerCallback + kPushQueuedPerTenant / 11);
  for (size_t i = 0; i < kEvents; ++i) {
    push_->HandleEvent(makeEvent(2, 1, nostr::Now(), {}, "note " + std::to_string(i)));
    awaitRequests(fast, i + 1);
    ASSERT_EQ(fast.Requests().size(), i + 1) << "event " << i;
  }
  EXPECT_EQ(slow.Requests().size(), 1u);
  EXPECT_GT(push_->Dropped(), 0u);
  EXPECT_LE(push_->TEST_Pending(), kPushQueuedPerTenant + 10 * kPushInFlightPerCallback);
  push_->Stop();
  awaitIdle();
  slow.Release();
}

TEST_F(PushTest, OneTenantHoldsAtMostItsShareOfTheQueue) {
  // Every delivery hangs, so notices pile up in their callbacks' lanes, one
  // more in each per event. Each lane may wait while it is shorter than
  // the tenant's room still free: with 15 lanes they stop at a sixteenth
  // of the share each, and then every one is refused.
  test_http::LocalServer* self = nullptr;
  test_http::LocalServer server([&](const test_http::Request&) {
    self->Hold();
    return test_http::Answer(200);
  });
  self = &server;
  constexpr size_t kLanes = 15;
  static_assert(kPushQueuedPerTenant % (kLanes + 1) == 0);
  constexpr size_t kWaiting = kPushQueuedPerTenant / (kLanes + 1);
  static_assert(kWaiting < kPushQueuedPerCallback);
  for (size_t i = 0; i < kLanes; ++i)
    subscribe(1, server.URL("/n" + std::to_string(i)), R"({"kinds":[1]})", "d" + std::to_string(i));
  ::testing::internal::CaptureStderr();
  for (size_t i = 0; i < kPushInFlightPerCallback + kWaiting; ++i)
    push_->HandleEvent(makeEvent(2, 1, nostr::Now(), {}, std::to_string(i)));
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(push_->TEST_Pending(), kLanes * (kPushInFlightPerCallback + kWaiting));
  EXPECT_EQ(push_->Dropped(), 0u);

  ::testing::internal::CaptureStderr();
  push_->HandleEvent(makeEvent(2, 1, nostr::Now(), {}, "one too many"));
  const std::string dropped = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(push_->Dropped(), kLanes);
  EXPECT_LE(kLanes * kWaiting, kPushQueuedPerTenant);
  // The line names the first subscription dropped, in the order they are
  // read (newest first).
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
  awaitIdle();
  EXPECT_EQ(push_->TEST_Pending(), 0u);
  server.Release();
}

}  // namespace
}  // namespace pylon
