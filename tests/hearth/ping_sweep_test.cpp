#include "hearth/ping_sweep.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace hearth {
namespace {

using namespace std::chrono_literals;

struct Member : Sweep::Member {
  std::atomic<int> pings{0}, expiries{0}, sleepChecks{0};
};

void record(Sweep::Member& m, Sweep::Due due) {
  auto& member = static_cast<Member&>(m);
  switch (due) {
    case Sweep::Due::kPing:
      ++member.pings;
      break;
    case Sweep::Due::kExpire:
      ++member.expiries;
      break;
    case Sweep::Due::kSleepCheck:
      ++member.sleepChecks;
      break;
  }
}

template <class Pred>
bool waitFor(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return pred();
}

// Members removed in any order leave every other one found where the sweep
// filed it: those removed are told nothing, those closing are ended and not
// pinged, those asleep are pinged and not asked to sleep, the rest are
// pinged and asked.
TEST(PingSweep, RemovalsInAnyOrderLeaveEveryOtherMemberInPlace) {
  boost::asio::io_context io;
  // Pings every 16 ms, a tick a millisecond; no pong is ever late.
  auto sweep = std::make_shared<Sweep>(16ms, 1h, io.get_executor(), &record);
  constexpr int kMembers = 60;
  std::vector<std::shared_ptr<Member>> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(std::make_shared<Member>());
    sweep->Add(members.back().get(), members.back());
  }
  std::vector<int> order(kMembers);
  for (int i = 0; i < kMembers; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  enum Role { kRemoved, kClosing, kAsleep, kAwake };
  std::vector<Role> role(kMembers);
  for (int n = 0; n < kMembers; ++n) {
    const int i = order[n];
    role[i] = static_cast<Role>(n % 4);
    if (role[i] == kRemoved) sweep->Remove(members[i].get());
  }
  for (int i = 0; i < kMembers; ++i) {
    if (role[i] == kClosing) sweep->Closing(members[i].get(), 0ms);
    if (role[i] == kAsleep) sweep->Asleep(members[i].get(), true);
  }
  std::thread ticking([&] { io.run(); });  // returns once the sweep stops ticking

  auto told = [&](Role r, auto count) {
    for (int i = 0; i < kMembers; ++i)
      if (role[i] == r && count(*members[i]) == 0) return false;
    return true;
  };
  EXPECT_TRUE(waitFor([&] { return told(kClosing, [](Member& m) { return m.expiries.load(); }); }));
  EXPECT_TRUE(waitFor([&] { return told(kAsleep, [](Member& m) { return m.pings.load(); }); }));
  // Asked at most once a second.
  EXPECT_TRUE(
      waitFor([&] { return told(kAwake, [](Member& m) { return m.sleepChecks.load(); }); }));
  EXPECT_TRUE(waitFor([&] { return told(kAwake, [](Member& m) { return m.pings.load(); }); }));

  for (int i = 0; i < kMembers; ++i)
    if (role[i] != kRemoved) sweep->Remove(members[i].get());
  ticking.join();
  for (int i = 0; i < kMembers; ++i) {
    const Member& m = *members[i];
    switch (role[i]) {
      case kRemoved:
        EXPECT_EQ(m.pings + m.expiries + m.sleepChecks, 0) << i;
        break;
      case kClosing:
        EXPECT_EQ(m.pings + m.sleepChecks, 0) << i;
        break;
      case kAsleep:
        EXPECT_EQ(m.expiries + m.sleepChecks, 0) << i;
        break;
      case kAwake:
        EXPECT_EQ(m.expiries, 0) << i;
        break;
    }
  }
}

}  // namespace
}  // namespace hearth
