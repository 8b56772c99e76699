// The expiration manager on the process's scheduler, with a clock of the
// test's own and a short interval: what is deleted when, the initial scan,
// removeEvent, and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hearth/expiration.hpp"
#include "nostr/nip40/nip40.hpp"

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
  int runs = 0;
  std::atomic<nostr::Timestamp> now{1000};

  std::shared_ptr<ExpirationManager> Manager(std::chrono::milliseconds interval = 20ms) {
    auto m = std::make_shared<ExpirationManager>(
        [this](const Context& ctx, const nostr::Filter&, const EventVisitor& visit) {
          EXPECT_TRUE(ctx.IsInternalCall());
          std::vector<nostr::Event> copy;
          {
            std::lock_guard lock(mu);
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
          return {};
        },
        interval,
        [this] {
          std::lock_guard lock(mu);
          ++runs;
          changed.notify_all();
          return now.load();
        });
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

TEST(Expiration, IsExpiredReadsTheFirstTagOnly) {
  const nostr::Timestamp now = 100;
  EXPECT_TRUE(nostr::nip40::IsExpired({{"expiration", "100"}}, now));
  EXPECT_TRUE(nostr::nip40::IsExpired({{"expiration", "0"}}, now));
  EXPECT_FALSE(nostr::nip40::IsExpired({{"expiration", "101"}}, now));
  EXPECT_FALSE(nostr::nip40::IsExpired({{"expiration", "x"}, {"expiration", "1"}}, now));
  EXPECT_FALSE(nostr::nip40::IsExpired({}, now));
}

}  // namespace
}  // namespace hearth
