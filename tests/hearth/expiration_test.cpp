// The expiration manager on the process's scheduler, with a clock of the
// test's own and a short interval: what is deleted when, the initial scan,
// removeEvent, and stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "fake_socket.hpp"
#include "hearth/expiration.hpp"
#include "hearth/handlers.hpp"
#include "nostr/expiration.hpp"
#include "nostr/keys.hpp"
#include "nostr/negentropy/vector.hpp"
#include "nostr/timestamp.hpp"

namespace hearth {
namespace {

using namespace std::chrono_literals;

nostr::ID idOf(uint8_t n) {
  nostr::ID id{};
  id.bytes[0] = n;
  return id;
}

nostr::Event stored(uint8_t n, std::string expiration) {
  nostr::Event e;
  e.id = idOf(n);
  e.tags = {{"expiration", std::move(expiration)}};
  return e;
}

// A store seen by one manager: the events its scan reads, the ids it was
// told to delete, and a clock the test moves.
struct Fixture {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<nostr::Event> events;
  std::vector<nostr::ID> deleted;
  std::vector<nostr::ID> refused;  // their deletions fail
  int runs = 0;
  int scans = 0;
  std::atomic<nostr::Timestamp> now{1000};

  std::shared_ptr<ExpirationManager> Manager(std::chrono::milliseconds interval = 20ms,
                                             ExpirationManager::ScanGate gate = nullptr) {
    auto m = std::make_shared<ExpirationManager>(
        [this](const Context& ctx, const nostr::Filter&, const EventVisitor& visit) {
          EXPECT_TRUE(ctx.IsInternalCall());
          std::vector<nostr::Event> copy;
          {
            std::lock_guard lock(mu);
            ++scans;
            copy = events;
          }
          for (const auto& e : copy)
            if (!visit(e)) break;
        },
        [this](const Context& ctx, const nostr::ID& id) -> base::Status {
          EXPECT_TRUE(ctx.IsInternalCall());
          std::lock_guard lock(mu);
          deleted.push_back(id);
          changed.notify_all();
          if (std::find(refused.begin(), refused.end(), id) != refused.end())
            return base::Fail("disk I/O error");
          return {};
        },
        interval,
        [this] {
          std::lock_guard lock(mu);
          ++runs;
          changed.notify_all();
          return now.load();
        },
        std::move(gate));
    return m;
  }

  // Waits until the checks have run `total` times in all.
  void WaitForRuns(int total) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return runs >= total; }));
  }
  // Waits for `more` further runs (of managers that run every interval).
  void WaitRuns(int more) {
    int now;
    {
      std::lock_guard lock(mu);
      now = runs;
    }
    WaitForRuns(now + more);
  }
  std::vector<nostr::ID> Deleted() {
    std::lock_guard lock(mu);
    return deleted;
  }
};

TEST(Expiration, TheFirstRunAtStartScansAndChecks) {
  Fixture f;
  // Expired, zero (registered only by the scan), later, never (a first
  // tag that is no number), none.
  f.events = {stored(1, "999"), stored(2, "0"), stored(3, "5000"), stored(4, "soon")};
  f.events.back().tags.push_back({"expiration", "1"});
  f.events.push_back(nostr::Event{.id = idOf(5)});
  auto m = f.Manager(1h);
  m->Start();
  f.WaitForRuns(1);
  // The check's deletions come after its clock read: wait for them.
  for (int i = 0; i < 500 && f.Deleted().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.Deleted(), (std::vector<nostr::ID>{idOf(2), idOf(1)}));
  m->Stop();
}

TEST(Expiration, LaterChecksDeleteInTimeOrderAndRemovedEntriesStay) {
  Fixture f;
  auto m = f.Manager();
  m->Start();
  f.WaitForRuns(1);
  m->trackEvent(1003, idOf(3));
  m->trackEvent(1001, idOf(1));
  m->trackEvent(1002, idOf(2));
  m->trackEvent(1002, idOf(4));
  m->trackEvent(0, idOf(9));  // ignored when it arrives
  m->removeEvent(idOf(4));
  f.now = 1002;
  f.WaitRuns(2);
  EXPECT_EQ(f.Deleted(), (std::vector<nostr::ID>{idOf(1), idOf(2)}));
  f.now = 1003;
  f.WaitRuns(2);
  EXPECT_EQ(f.Deleted(), (std::vector<nostr::ID>{idOf(1), idOf(2), idOf(3)}));
  m->Stop();
}

TEST(Expiration, AFailedDeletionIsLoggedAndNotTriedAgain) {
  Fixture f;
  f.events = {stored(1, "999"), stored(2, "998")};
  f.refused = {idOf(1)};
  auto m = f.Manager();
  ::testing::internal::CaptureStderr();
  m->Start();
  f.WaitForRuns(1);
  for (int i = 0; i < 500 && f.Deleted().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  f.WaitRuns(2);
  m->Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.Deleted(), (std::vector<nostr::ID>{idOf(2), idOf(1)}));
  EXPECT_TRUE(log.starts_with("[hearth-relay] ")) << log;
  EXPECT_TRUE(log.ends_with(" failed to delete expired event " + nostr::Hex(idOf(1)) +
                            ": disk I/O error\n"))
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(Expiration, NoRunAfterStopAndManyManagersShareOneThread) {
  Fixture f;
  std::vector<std::shared_ptr<ExpirationManager>> managers;
  for (int i = 0; i < 200; ++i) managers.push_back(f.Manager(5ms));
  for (auto& m : managers) m->Start();
  f.WaitForRuns(400);
  for (auto& m : managers) m->Stop();
  int runs;
  {
    std::lock_guard lock(f.mu);
    runs = f.runs;
  }
  std::this_thread::sleep_for(30ms);
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.runs, runs);
}

// A cluster's node scans only while it holds the duty, and again each time
// it takes it; what it accepted itself it deletes either way.
TEST(Expiration, WithAGateOnlyTheHolderScansAndItScansAgainOnEachTake) {
  Fixture f;
  f.events = {stored(1, "999")};  // stored by some node, expired
  bool holds = false;
  auto m = f.Manager(1h, [&] { return holds; });
  m->trackEvent(998, idOf(2));  // accepted here
  struct Step {
    bool holds;
    int scans;
    std::vector<nostr::ID> deleted;
  };
  const Step steps[] = {
      {false, 0, {idOf(2)}},
      {true, 1, {idOf(2), idOf(1)}},
      {true, 1, {idOf(2), idOf(1)}},
      {false, 1, {idOf(2), idOf(1)}},
      {true, 2, {idOf(2), idOf(1), idOf(1)}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    holds = steps[i].holds;
    m->tick();
    EXPECT_EQ(f.scans, steps[i].scans) << "step " << i;
    EXPECT_EQ(f.Deleted(), steps[i].deleted) << "step " << i;
  }
}

// A node that has just taken the duty runs at once, not an interval later.
TEST(Expiration, RunAllNowBringsTheNextRunForward) {
  Fixture f;
  auto m = f.Manager(1h);
  m->Start();
  f.WaitForRuns(1);
  ExpirationManager::RunAllNow();
  f.WaitForRuns(2);
  m->Stop();
}

TEST(Expiration, IsExpiredReadsTheFirstTagOnly) {
  const nostr::Timestamp now = 100;
  EXPECT_TRUE(nostr::IsExpired({{"expiration", "100"}}, now));
  EXPECT_TRUE(nostr::IsExpired({{"expiration", "0"}}, now));
  EXPECT_FALSE(nostr::IsExpired({{"expiration", "101"}}, now));
  EXPECT_FALSE(nostr::IsExpired({{"expiration", "x"}, {"expiration", "1"}}, now));
  EXPECT_FALSE(nostr::IsExpired({}, now));
}

TEST(Expiration, ExpiredIDsAreThePendingOnesDueByNow) {
  Fixture f;
  auto m = f.Manager(1h);  // never started: the heap is only what is tracked
  std::mt19937 rng(7);
  std::vector<nostr::ID> due;
  for (int i = 0; i < 200; ++i) {
    nostr::ID id{};
    id.bytes[0] = static_cast<uint8_t>(i);
    id.bytes[31] = static_cast<uint8_t>(rng());
    const nostr::Timestamp at = 1 + static_cast<nostr::Timestamp>(rng() % 400);
    m->trackEvent(at, id);
    if (at <= 200) due.push_back(id);
  }
  std::sort(due.begin(), due.end());
  EXPECT_EQ(m->ExpiredIDs(200), due);
  EXPECT_TRUE(m->ExpiredIDs(0).empty());
  m->removeEvent(due.front());
  EXPECT_EQ(m->ExpiredIDs(200), std::vector<nostr::ID>(due.begin() + 1, due.end()));
}

// An event that expired after the last check is stored still: COUNT and
// NEG-OPEN leave it out as REQ does.
TEST(Expiration, CountsAndReconciliationsLeaveOutExpiredEvents) {
  const nostr::Timestamp soon = nostr::Now() + 2;
  std::vector<nostr::Event> events = {stored(1, std::to_string(soon)), stored(2, "")};
  events[1].tags.clear();
  for (auto& e : events) e.kind = 1;
  auto relay = Relay::NewRelay();
  relay->Options.Negentropy = true;
  relay->Hooks.QueryStored = [&](const Context&, const nostr::Filter& f, const EventVisitor& v) {
    for (const auto& e : events)
      if (nostr::Matches(f, e) && !v(e)) break;
    return base::Status();
  };
  relay->Hooks.QueryStoredIDs = [&](const Context&, const nostr::Filter& f, const IDVisitor& v) {
    for (const auto& e : events)
      if (nostr::Matches(f, e) && !v(e.createdAt, e.id)) break;
    return base::Status();
  };
  relay->Hooks.Count = [&](const Context&, const nostr::Filter& f) -> base::Result<uint32_t> {
    uint32_t n = 0;
    for (const auto& e : events) n += nostr::Matches(f, e) ? 1 : 0;
    return n;
  };
  relay->Hooks.DeleteEvent = [](const Context&, const nostr::ID&) -> base::Status { return {}; };
  relay->StartExpirationManager();  // its first check finds nothing due yet
  auto ws = testing::FakeSocket::Connect(relay);
  auto count = [&] {
    HandleMessage(ws->CallContext(), *ws, R"(["COUNT","n",{"kinds":[1]}])");
    return ws->TakeFrames();
  };
  auto reconcile = [&] {
    auto v = relay->startNegentropySession(ws->CallContext(), nostr::Filter{});
    return v ? (*v)->Size() : size_t{0};
  };
  EXPECT_EQ(count(), std::vector<std::string>{"[\"COUNT\",\"n\",{\"count\":2}]\n"});
  EXPECT_EQ(reconcile(), 2u);
  while (nostr::Now() <= soon) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(), std::vector<std::string>{"[\"COUNT\",\"n\",{\"count\":1}]\n"});
  EXPECT_EQ(reconcile(), 1u);
  ws->Close();
}

}  // namespace
}  // namespace hearth
