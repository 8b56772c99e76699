// Readers whose right to read ends while they read: the owner's check
// before live events and reconciliation steps, the pass each connection
// keeps until the epoch or its login moves, and the end of everything a
// refused connection reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "fake_socket.hpp"
#include "hearth/negentropy.hpp"
#include "nostr/filter.hpp"

namespace hearth {
namespace {

using testing::FakeSocket;
namespace negentropy = nostr::negentropy;

constexpr const char* kGone = "restricted: gone";
constexpr const char* kEmptyClient = "6100000200";

nostr::PubKey keyOf(uint8_t n) {
  nostr::PubKey k{};
  k.bytes[0] = n;
  return k;
}

// A relay whose readers are the connections logged in with an allowed
// key, with an epoch the test moves and a count of the checks asked.
struct Fixture {
  std::shared_ptr<Relay> relay = Relay::NewRelay();
  std::mutex mu;
  std::set<nostr::PubKey> allowed;
  std::atomic<uint64_t> epoch{0};
  std::atomic<int> checks{0};

  Fixture() {
    relay->Hooks.OnReader = [this](const WebSocket& ws) {
      ++checks;
      auto key = ws.LastAuthed();
      std::lock_guard lock(mu);
      if (key && allowed.contains(*key)) return Verdict::Accept();
      return Verdict::Reject(kGone);
    };
    relay->Hooks.ReaderEpoch = [this] { return epoch.load(); };
    relay->Hooks.QueryStoredIDs = [](const Context&, const nostr::Filter&, const IDVisitor& visit) {
      nostr::ID id{};
      id.bytes[0] = 1;
      visit(1000, id);
      return base::Status();
    };
  }

  std::shared_ptr<FakeSocket> reader(uint8_t key) {
    auto ws = FakeSocket::Connect(relay);
    ws->RecordAuth(keyOf(key), 8);
    allow(key);
    return ws;
  }
  void allow(uint8_t key) {
    std::lock_guard lock(mu);
    allowed.insert(keyOf(key));
  }
  // Takes the key's right away and moves the epoch, as a list change does.
  void revoke(uint8_t key) {
    {
      std::lock_guard lock(mu);
      allowed.erase(keyOf(key));
    }
    ++epoch;
  }
  void subscribe(const std::shared_ptr<FakeSocket>& ws, const std::string& id) {
    nostr::Filter f;
    f.kinds = std::vector<nostr::Kind>{1};
    relay->Listeners().addListener(ws, id, nullptr, f);
  }
};

nostr::Event note() {
  nostr::Event e;
  e.kind = 1;
  e.createdAt = 1000;
  return e;
}

void negOpen(const std::shared_ptr<FakeSocket>& ws, const std::string& id) {
  HandleNegentropyMessage(Context::Background().WithConnection(ws), *ws,
                          negentropy::OpenEnvelope{id, nostr::Filter{}, kEmptyClient});
}

void negMsg(const std::shared_ptr<FakeSocket>& ws, const std::string& id) {
  HandleNegentropyMessage(Context::Background().WithConnection(ws), *ws,
                          negentropy::MessageEnvelope{id, kEmptyClient});
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Readers, ARefusedReaderIsToldOncePerSubscriptionAndGetsNoEvent) {
  Fixture fx;
  auto a = fx.reader(1);
  auto b = fx.reader(2);
  fx.subscribe(a, "one");
  fx.subscribe(a, "two");
  fx.subscribe(a, "two");  // a second filter of the same subscription
  fx.subscribe(b, "one");
  EXPECT_EQ(fx.relay->BroadcastEvent(note()), 4);
  a->TakeFrames();
  b->TakeFrames();

  fx.revoke(1);
  EXPECT_EQ(fx.relay->BroadcastEvent(note()), 1);
  EXPECT_EQ(sorted(a->TakeFrames()),
            (std::vector<std::string>{"[\"CLOSED\",\"one\",\"restricted: gone\"]\n",
                                      "[\"CLOSED\",\"two\",\"restricted: gone\"]\n"}));
  EXPECT_EQ(b->TakeFrames().size(), 1u);
  EXPECT_EQ(fx.relay->Listeners().subscriptionCount(*a), 0u);
  EXPECT_EQ(fx.relay->Listeners().SubscriptionCount(), 1u);
  EXPECT_TRUE(fx.relay->Listeners().TEST_CheckInvariants());

  EXPECT_EQ(fx.relay->BroadcastEvent(note()), 1);
  EXPECT_TRUE(a->TakeFrames().empty());
}

TEST(Readers, APassHoldsUntilTheEpochOrTheLoginMoves) {
  Fixture fx;
  auto ws = fx.reader(1);
  fx.subscribe(ws, "a");
  fx.subscribe(ws, "b");
  for (int i = 0; i < 3; ++i) fx.relay->BroadcastEvent(note());
  EXPECT_EQ(fx.checks.load(), 1);

  ++fx.epoch;
  fx.relay->BroadcastEvent(note());
  EXPECT_EQ(fx.checks.load(), 2);

  fx.allow(9);
  ws->RecordAuth(keyOf(9), 8);
  fx.relay->BroadcastEvent(note());
  EXPECT_EQ(fx.checks.load(), 3);
  EXPECT_EQ(ws->TakeFrames().size(), 5 * 2u);

  // Reads go by the last login: logging in with a key that may not read
  // ends the reading, though the keys before it still may.
  ws->RecordAuth(keyOf(8), 8);
  EXPECT_EQ(fx.relay->BroadcastEvent(note()), 0);
  EXPECT_EQ(sorted(ws->TakeFrames()),
            (std::vector<std::string>{"[\"CLOSED\",\"a\",\"restricted: gone\"]\n",
                                      "[\"CLOSED\",\"b\",\"restricted: gone\"]\n"}));
}

TEST(Readers, WithoutAnEpochEveryDeliveryAsks) {
  Fixture fx;
  fx.relay->Hooks.ReaderEpoch = nullptr;
  auto ws = fx.reader(1);
  fx.subscribe(ws, "a");
  for (int i = 0; i < 3; ++i) fx.relay->BroadcastEvent(note());
  EXPECT_EQ(fx.checks.load(), 3);
}

TEST(Readers, AReconciliationStepOfARefusedReaderEndsEverySession) {
  Fixture fx;
  auto ws = fx.reader(1);
  negOpen(ws, "n1");
  negOpen(ws, "n2");
  fx.subscribe(ws, "s");
  negMsg(ws, "n1");
  ASSERT_EQ(ws->TakeFrames().size(), 3u);

  fx.revoke(1);
  negMsg(ws, "n1");
  EXPECT_EQ(sorted(ws->TakeFrames()),
            (std::vector<std::string>{"[\"CLOSED\",\"s\",\"restricted: gone\"]\n",
                                      "[\"NEG-ERR\",\"n1\",\"restricted: gone\"]\n",
                                      "[\"NEG-ERR\",\"n2\",\"restricted: gone\"]\n"}));
  negMsg(ws, "n2");
  EXPECT_EQ(ws->TakeFrames(), std::vector<std::string>{"[\"NEG-ERR\",\"n2\",\"CLOSED\"]\n"});
}

TEST(Readers, ARecheckEndsRefusedReadersAtOnceAndLeavesTheOthers) {
  Fixture fx;
  auto listening = fx.reader(1);
  auto reconciling = fx.reader(2);
  auto staying = fx.reader(3);
  auto quiet = fx.reader(4);
  fx.subscribe(listening, "s");
  negOpen(reconciling, "n");
  fx.subscribe(staying, "s");
  negOpen(staying, "n");
  for (const auto& ws : {listening, reconciling, staying}) ws->TakeFrames();

  fx.revoke(1);
  fx.revoke(2);
  fx.revoke(4);
  fx.relay->RecheckReaders();
  EXPECT_EQ(listening->TakeFrames(),
            std::vector<std::string>{"[\"CLOSED\",\"s\",\"restricted: gone\"]\n"});
  EXPECT_EQ(reconciling->TakeFrames(),
            std::vector<std::string>{"[\"NEG-ERR\",\"n\",\"restricted: gone\"]\n"});
  EXPECT_TRUE(staying->TakeFrames().empty());
  // A connection that reads nothing is not asked.
  EXPECT_TRUE(quiet->TakeFrames().empty());
  EXPECT_EQ(fx.relay->BroadcastEvent(note()), 1);
  for (const auto& ws : {listening, reconciling, staying, quiet}) ws->Close();
}

// Broadcasts on several threads while the right ends and the readers are
// asked again: each subscription is closed once, and nothing reaches the
// connection once the threads are done.
TEST(Readers, ConcurrentBroadcastsAndARecheckCloseEachSubscriptionOnce) {
  Fixture fx;
  auto ending = fx.reader(1);
  auto staying = fx.reader(2);
  for (const char* id : {"a", "b", "c"}) {
    fx.subscribe(ending, id);
    fx.subscribe(staying, id);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) fx.relay->BroadcastEvent(note());
    });
  threads.emplace_back([&] {
    fx.revoke(1);
    fx.relay->RecheckReaders();
  });
  for (auto& t : threads) t.join();

  auto frames = ending->TakeFrames();
  std::vector<std::string> closed;
  for (const auto& f : frames)
    if (f.starts_with("[\"CLOSED\"")) closed.push_back(f);
  EXPECT_EQ(sorted(closed),
            (std::vector<std::string>{"[\"CLOSED\",\"a\",\"restricted: gone\"]\n",
                                      "[\"CLOSED\",\"b\",\"restricted: gone\"]\n",
                                      "[\"CLOSED\",\"c\",\"restricted: gone\"]\n"}));
  EXPECT_EQ(staying->TakeFrames().size(), 4 * 200 * 3u);
  EXPECT_EQ(fx.relay->BroadcastEvent(note()), 3);
  EXPECT_TRUE(ending->TakeFrames().empty());
  EXPECT_TRUE(fx.relay->Listeners().TEST_CheckInvariants());
}

}  // namespace
}  // namespace hearth
