/*
 * Pins down two sorting rules of the relay's statistics: which reason a refusal message counts
 * under, and which time bucket a query falls into, with the edges of both.
 */
#include "hearth/stats.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hearth {
namespace {

TEST(StatsTest, RefusalReasonIsTheWordBeforeTheFirstColon) {
  const struct {
    std::string message;
    std::string reason;
  } cases[] = {
      {"invalid: signature is invalid", "invalid"},
      {"auth-required: authentication is required for access", "auth-required"},
      {"restricted: you are not a member of this relay", "restricted"},
      {"duplicate: event already exists", "duplicate"},
      {"mute: no one was listening for this", "mute"},
      {"rate-limited: slow down", "rate-limited"},
      // Only a whole word at the very start counts.
      {"Blocked: by case", "other"},
      {" blocked: leading blank", "other"},
      {"blockedx: longer word", "other"},
      {"no colon at all", "other"},
      {"", "other"},
      {"other: a word that is the fallback's own name", "other"},
  };
  // RefusalReason gives an index into kRefusalReasons, so the word is looked up to compare it.
  for (const auto& c : cases)
    EXPECT_EQ(kRefusalReasons[RefusalReason(c.message)], c.reason) << c.message;
}

TEST(StatsTest, QueryTimesFallIntoTheFirstBucketWhoseBoundTheyDoNotExceed) {
  using std::chrono::microseconds;
  RelayStats stats;
  stats.QueryTook(microseconds(0));          // first bucket
  stats.QueryTook(microseconds(500));        // exactly the first bound: first bucket
  stats.QueryTook(microseconds(501));        // second bucket
  stats.QueryTook(std::chrono::seconds(3));  // beyond the last bound: +Inf
  const auto q = stats.QueryTimes();
  EXPECT_EQ(q.count, 4u);
  EXPECT_EQ(q.buckets[0], 2u);
  // Buckets are not cumulative: the second one holds 1, although three of the times lie within its
  // bound.
  EXPECT_EQ(q.buckets[1], 1u);
  EXPECT_EQ(q.buckets.back(), 1u);
  // The exact sum in microseconds: 0 + 500 + 501 + 3,000,000.
  EXPECT_EQ(q.sumMicros, 3'001'001u);
}

}  // namespace
}  // namespace hearth
