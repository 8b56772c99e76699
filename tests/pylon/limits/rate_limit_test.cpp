#include "pylon/limits/rate_limit.hpp"

#include <gtest/gtest.h>

namespace pylon {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

const Clock::time_point t0{};

// Spends tokens of `key` at `now` until one is refused; the number spent.
int drain(RateLimiter& l, const std::string& key, Clock::time_point now) {
  int n = 0;
  while (n < 1000 && l.Allow(key, now)) ++n;
  return n;
}

TEST(RateLimiterTest, BurstThenOnePerInterval) {
  RateLimiter l({.burst = 3, .refill = 10s, .pruneAbove = 100, .maxKeys = 100});
  EXPECT_EQ(drain(l, "a", t0), 3);
  // Keys do not share a bucket.
  EXPECT_EQ(drain(l, "b", t0), 3);

  EXPECT_EQ(drain(l, "a", t0 + 9s), 0);
  EXPECT_EQ(drain(l, "a", t0 + 10s), 1);
  EXPECT_EQ(drain(l, "a", t0 + 35s), 2);  // 25 s since: two whole intervals
  EXPECT_EQ(drain(l, "a", t0 + 39s), 0);  // the half interval left over counts
  EXPECT_EQ(drain(l, "a", t0 + 40s), 1);
  // A long pause refills to the burst and no further.
  EXPECT_EQ(drain(l, "a", t0 + 1h), 3);
}

// Spread out below the rate, a sender is never refused.
TEST(RateLimiterTest, SteadySenderBelowTheRate) {
  RateLimiter l({.burst = 2, .refill = 10s, .pruneAbove = 100, .maxKeys = 100});
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(l.Allow("a", t0 + i * 10s)) << i;
}

TEST(RateLimiterTest, FullBucketsArePrunedOnceTheTableIsLarge) {
  RateLimiter l({.burst = 2, .refill = 10s, .pruneAbove = 3, .maxKeys = 100});
  EXPECT_TRUE(l.Allow("a", t0));       // full again at 10 s
  EXPECT_EQ(drain(l, "b", t0), 2);     // full again at 20 s
  EXPECT_TRUE(l.Allow("c", t0 + 5s));  // full again at 15 s
  EXPECT_EQ(l.Size(), 3u);

  // At 15 s "a" and "c" are full and go; "b" is still refilling and keeps
  // its bucket: one token back since it was drained, not a fresh burst.
  EXPECT_TRUE(l.Allow("d", t0 + 15s));
  EXPECT_EQ(l.Size(), 2u);
  EXPECT_EQ(drain(l, "b", t0 + 15s), 1);
}

// A flood of new keys cannot grow the table past its cap: newcomers are
// refused while every bucket is still refilling, the known keys keep their
// limits, and room comes back once buckets are full again.
TEST(RateLimiterTest, CapRefusesNewKeysUntilBucketsRefill) {
  RateLimiter l({.burst = 2, .refill = 10s, .pruneAbove = 2, .maxKeys = 4});
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += l.Allow("flood" + std::to_string(i), t0);
  EXPECT_EQ(admitted, 4);
  EXPECT_EQ(l.Size(), 4u);
  EXPECT_TRUE(l.Allow("flood0", t0));  // its second token
  EXPECT_FALSE(l.Allow("flood0", t0));

  EXPECT_FALSE(l.Allow("late", t0 + 5s));
  EXPECT_TRUE(l.Allow("late", t0 + 20s));
  EXPECT_EQ(l.Size(), 1u);
}

TEST(RateLimitKeyTest, AddressesAndTheirKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(RateLimitKey(address), want) << address;
}

}  // namespace
}  // namespace pylon
