#include "base/fair_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/gate.hpp"

namespace base {
namespace {

using test_support::Gate;

// Waits (bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(FairPool, LaneRunsAtMostItsCapAndOthersGoOn) {
  Gate gate;  // outlives the pool, whose threads may still be leaving it
  FairPool pool(4, "test");
  auto busy = pool.NewLane(2);
  auto other = pool.NewLane(2);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 6; ++i) {
    pool.Post(busy, [&] {
      int now = ++running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      gate.Wait();
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  // Two threads are still free: the other lane is not queued behind the
  // busy one.
  std::atomic<bool> ran{false};
  pool.Post(other, [&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(running, 2);
  gate.Open();
  ASSERT_TRUE(eventually([&] { return done == 6; }));
  EXPECT_EQ(most, 2);
}

TEST(FairPool, LanesTakeTurns) {
  Gate gate;  // outlives the pool, whose threads may still be leaving it
  FairPool pool(1, "test");
  auto a = pool.NewLane(1);
  auto b = pool.NewLane(1);
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    std::lock_guard lock(mu);
    order.push_back(std::move(name));
  };
  pool.Post(a, [&] {
    gate.Wait();
    record("a1");
  });
  for (int i = 2; i <= 4; ++i) pool.Post(a, [&, i] { record("a" + std::to_string(i)); });
  pool.Post(b, [&] { record("b1"); });
  pool.Post(b, [&] { record("b2"); });
  gate.Open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 6;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "a4"}));
}

TEST(FairPool, WaitsMarkedAsBlockingDoNotStarveOthers) {
  Gate gate;  // outlives the pool, whose threads may still be leaving it
  FairPool pool(2, "test");
  auto waiting = pool.NewLane(2);
  auto other = pool.NewLane(2);
  std::atomic<int> inside{0};
  for (int i = 0; i < 4; ++i) {
    pool.Post(waiting, [&] {
      FairPool::BlockingScope blocking;
      ++inside;
      gate.Wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return inside == 2; }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) pool.Post(other, [&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran == 3; }));
  // The waiting lane stays within its cap meanwhile.
  EXPECT_EQ(inside, 2);
  gate.Open();
  ASSERT_TRUE(eventually([&] { return inside == 4; }));
  EXPECT_LE(pool.TEST_Threads(), 8u);
}

// A wait that leaves its lane lets the lane's next jobs start beside it
// (they join the same commit), at most the lane's cap of them: however long
// the waits last, a lane holds at most twice its cap in threads, and jobs
// that do not wait keep to the cap.
TEST(FairPool, WaitsThatLeaveTheLaneLetItsNextJobsStartUpToTheCap) {
  Gate gate;  // outlives the pool, whose threads may still be leaving it
  FairPool pool(2, "test");
  auto lane = pool.NewLane(2);
  std::atomic<int> inside{0}, running{0}, most{0}, done{0};
  for (int i = 0; i < 5; ++i) {
    pool.Post(lane, [&] {
      FairPool::BlockingScope blocking(FairPool::BlockingScope::kLeavesLane);
      ++inside;
      gate.Wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return inside == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(inside, 4) << "two waits left the lane, two more hold its cap";
  for (int i = 0; i < 4; ++i) {
    pool.Post(lane, [&] {
      int now = ++running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++done;
    });
  }
  gate.Open();
  ASSERT_TRUE(eventually([&] { return done == 4 && inside == 5; }));
  EXPECT_LE(most, 2) << "jobs that do not wait keep to the cap";
  EXPECT_LE(pool.TEST_Threads(), 8u);
}

// A scope on a thread that is no pool's marks no pool: a pool whose only
// thread is held, with a job waiting, starts no thread for it.
TEST(FairPool, BlockingScopeOutsideAPoolIsHarmless) {
  Gate gate;  // outlives the pool
  FairPool pool(1, "test");
  auto lane = pool.NewLane(2);
  std::atomic<int> ran{0};
  pool.Post(lane, [&] {
    gate.Wait();
    ++ran;
  });
  gate.AwaitWaiter();
  pool.Post(lane, [&] { ++ran; });
  {
    FairPool::BlockingScope blocking;
    FairPool::BlockingScope leaving(FairPool::BlockingScope::kLeavesLane);
    EXPECT_EQ(pool.TEST_Threads(), 1u);
  }
  EXPECT_EQ(pool.TEST_Threads(), 1u);
  EXPECT_EQ(ran, 0);
  gate.Open();
  EXPECT_TRUE(eventually([&] { return ran == 2; }));
}

}  // namespace
}  // namespace base
