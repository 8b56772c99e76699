#include "base/log_limiter.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(LogLimiter, ABurstThenOnePerIntervalEachReportingWhatWasHeld) {
  LogLimiter limiter(3, 1s);
  const auto t0 = LogLimiter::Clock::time_point() + 100s;
  struct Step {
    LogLimiter::Clock::duration at;
    bool allowed;
    uint64_t held;  // when allowed
  } steps[] = {
      {0ms, true, 0},     {0ms, true, 0},    {0ms, true, 0},  // the burst
      {0ms, false, 0},    {500ms, false, 0},                  // held: 2
      {1s, true, 2},      {1s, false, 0},                     // one a second
      {1900ms, false, 0}, {2s, true, 2},     {10s, true, 0},
      {10s, true, 0},     {10s, true, 0},  // full again after a quiet spell
      {10s, false, 0},
  };
  for (const auto& s : steps) {
    uint64_t held = 99;
    const bool allowed = limiter.Allow(held, t0 + s.at);
    EXPECT_EQ(allowed, s.allowed) << (s.at / 1ms) << " ms";
    if (allowed) {
      EXPECT_EQ(held, s.held) << (s.at / 1ms) << " ms";
    }
  }
}

TEST(LogLimiter, AFloodPassesOneLinePerIntervalWhateverItsSize) {
  LogLimiter limiter(10, 1s);
  const auto t0 = LogLimiter::Clock::time_point() + 100s;
  int allowed = 0;
  uint64_t reported = 0;
  // A million attempts spread over a minute.
  for (int i = 0; i < 1'000'000; ++i) {
    uint64_t held = 0;
    if (limiter.Allow(held, t0 + i * 60us)) {
      ++allowed;
      reported += held;
    }
  }
  EXPECT_LE(allowed, 10 + 60);
  EXPECT_GE(allowed, 60);
  uint64_t held = 0;
  ASSERT_TRUE(limiter.Allow(held, t0 + 120s));
  EXPECT_EQ(reported + held + allowed, 1'000'000u);
}

}  // namespace
}  // namespace base
