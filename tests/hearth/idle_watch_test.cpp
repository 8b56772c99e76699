#include "hearth/idle_watch.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace hearth {
namespace {

struct CountingSleeper : IdleWatch::Sleeper {
  void Woken() override {
    std::lock_guard lock(mu);
    ++woken;
    cv.notify_all();
  }
  // Waits up to `wait` for a count of at least `n`; returns the count.
  int waitFor(int n, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, wait, [&] { return woken >= n; });
    return woken;
  }
  std::mutex mu;
  std::condition_variable cv;
  int woken = 0;
};

class IdleWatchTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int fds_[2] = {-1, -1};
  IdleWatch& watch_ = IdleWatch::Shared();
};

// Input wakes the sleeper once and the watch lets go of the socket (and of
// its reference); a Cancel after that finds nothing.
TEST_F(IdleWatchTest, InputWakesOnceAndForgetsTheSocket) {
  auto sleeper = std::make_shared<CountingSleeper>();
  const size_t before = watch_.Watched();
  uint64_t ticket = watch_.Watch(fds_[0], sleeper);
  ASSERT_NE(ticket, 0u);
  EXPECT_EQ(watch_.Watched(), before + 1);
  EXPECT_EQ(sleeper.use_count(), 2);
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  EXPECT_EQ(sleeper->waitFor(1, std::chrono::seconds(5)), 1);
  EXPECT_EQ(watch_.Cancel(ticket), nullptr);
  EXPECT_EQ(watch_.Watched(), before);
  // The watch drops its reference right after Woken returns.
  for (int i = 0; i < 500 && sleeper.use_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(sleeper.use_count(), 1);

  // Watched again, the peer's hang-up wakes it too.
  ticket = watch_.Watch(fds_[0], sleeper);
  ASSERT_NE(ticket, 0u);
  char c;
  ASSERT_EQ(read(fds_[0], &c, 1), 1);  // the first byte no longer counts
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(sleeper->waitFor(2, std::chrono::seconds(5)), 2);
}

// A cancelled watch hands its reference back and never wakes; a stale
// ticket (its slot used again) cancels nothing.
TEST_F(IdleWatchTest, CancelHandsTheSleeperBackAndStaleTicketsMissNothing) {
  auto sleeper = std::make_shared<CountingSleeper>();
  const uint64_t first = watch_.Watch(fds_[0], sleeper);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(watch_.Cancel(first), sleeper);
  EXPECT_EQ(sleeper.use_count(), 1);
  const uint64_t second = watch_.Watch(fds_[0], sleeper);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(watch_.Cancel(first), nullptr);
  EXPECT_EQ(watch_.Cancel(second), sleeper);
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  EXPECT_EQ(sleeper->waitFor(1, std::chrono::milliseconds(200)), 0);
}

}  // namespace
}  // namespace hearth
