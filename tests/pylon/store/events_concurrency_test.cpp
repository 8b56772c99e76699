// Concurrent writers on one tenant's tables. Run these under the sanitizer
// build too: they are the tests that exercise the connection pool.

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "pylon/store/events.hpp"
#include "tests/pylon/store/backend_fixture.hpp"

namespace pylon {
namespace {

using testing::makeEvent;

constexpr int kThreads = 8;
constexpr int kRounds = 10;

class ConcurrencyTest : public testing::BackendTest {
 protected:
  // Runs body(i) on kThreads threads released together.
  void race(const std::function<void(int)>& body) { testing::Race(kThreads, body); }
};
INSTANTIATE_BACKENDS(ConcurrencyTest);

// Two clients sending one event at once: one save stores it, every other one
// is the duplicate (never a failure), and StoreEvent is success for all.
TEST_P(ConcurrencyTest, SameEventSavedAtOnce) {
  EventStore& s = store();
  for (int round = 0; round < kRounds; ++round) {
    auto ev = makeEvent(1, 1, 1000 + round, {{"e", "x"}, {"p", "y"}});
    std::atomic<int> stored{0}, dup{0}, failed{0};
    race([&](int i) {
      auto st = i % 2 == 0 ? s.SaveEvent(ev) : s.StoreEvent(ev);
      if (st)
        ++stored;
      else if (st.error().Is(ErrDupEvent()))
        ++dup;
      else
        ++failed;
    });
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(stored.load(), 1);
    EXPECT_LE(stored.load(), 1 + kThreads / 2)
        << "only StoreEvent turns the duplicate into success";
    EXPECT_EQ(stored.load() + dup.load(), kThreads);
  }
  EXPECT_EQ(eventRows(), kRounds);
  EXPECT_EQ(tagRows(), 2 * kRounds);
}

// Versions of one replaceable or addressable event stored at once: exactly
// one survives, the newest.
TEST_P(ConcurrencyTest, RacingReplacements) {
  EventStore& s = store();
  for (int round = 0; round < kRounds; ++round) {
    const nostr::Kind kind = round % 2 == 0 ? 10000 + round : 30000 + round;
    std::vector<nostr::Event> versions;
    for (int i = 0; i < kThreads; ++i)
      versions.push_back(makeEvent(1, kind, 100 + i, {{"d", "same"}}));
    std::atomic<int> failed{0};
    race([&](int i) {
      if (!s.StoreEvent(versions[i])) ++failed;
    });
    EXPECT_EQ(failed.load(), 0);
    nostr::Filter f;
    f.kinds = std::vector<nostr::Kind>{kind};
    EXPECT_EQ(testing::ids(query(f)), std::vector<nostr::ID>{versions.back().id})
        << "kind " << kind;
  }
  EXPECT_EQ(tagRows(), kRounds) << "no orphaned tag rows";
}

// Two hosts on one database (two processes, each with its own pool) store
// versions of one address at once: the address's lock spans them, and one
// version survives.
TEST_P(ConcurrencyTest, RacingReplacementsFromTwoHosts) {
  if (!postgres()) GTEST_SKIP() << "one process at a time serves a SQLite data folder";
  auto second = PgBackend::Open(server_->Url());
  ASSERT_TRUE(second) << second.error().Text();
  auto other = (*second)->OpenStore("test", config_, nullptr, storeOptions_);
  ASSERT_TRUE(other) << other.error().Text();
  EventStore* hosts[] = {&store(), other->get()};
  for (int round = 0; round < kRounds; ++round) {
    const nostr::Kind kind = round % 2 == 0 ? 10000 + round : 30000 + round;
    std::vector<nostr::Event> versions;
    for (int i = 0; i < kThreads; ++i)
      versions.push_back(makeEvent(1, kind, 100 + i, {{"d", "same"}}));
    std::atomic<int> failed{0};
    race([&](int i) {
      if (!hosts[i % 2]->StoreEvent(versions[i])) ++failed;
    });
    EXPECT_EQ(failed.load(), 0);
    nostr::Filter f;
    f.kinds = std::vector<nostr::Kind>{kind};
    EXPECT_EQ(testing::ids(query(f)), std::vector<nostr::ID>{versions.back().id})
        << "kind " << kind;
  }
}

// Distinct events from many threads while others read: all stored, readers
// see consistent rows throughout.
TEST_P(ConcurrencyTest, WritersAndReaders) {
  EventStore& s = store();
  constexpr int kPerThread = 40;
  std::vector<std::vector<nostr::Event>> batches(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      batches[t].push_back(
          makeEvent(t + 1, 1, 1000 + i, {{"t", "topic"}}, "words " + std::to_string(i)));
  std::atomic<int> failed{0}, badRead{0};
  race([&](int t) {
    if (t % 2 == 0) {
      for (const auto& ev : batches[t])
        if (!s.StoreEvent(ev)) ++failed;
    } else {
      for (int i = 0; i < kPerThread; ++i) {
        nostr::Filter f;
        f.tags["t"] = {"topic"};
        f.limit = 50;
        s.QueryEvents(f, 0, [&](const nostr::Event& ev) {
          if (!nostr::CheckID(ev)) ++badRead;
          return true;
        });
        if (!s.StoreEvent(batches[t][i])) ++failed;
      }
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(badRead.load(), 0);
  EXPECT_EQ(s.CountEvents(nostr::Filter{}).value(), static_cast<uint32_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace pylon
