#include "nostr/groups.hpp"

#include <gtest/gtest.h>

#include "nostr/event.hpp"

namespace nostr::groups {
namespace {

TEST(Nip29Test, GroupIDFromTheFirstTagOfItsKind) {
  struct Case {
    Kind kind;
    Tags tags;
    std::string_view want;
  } cases[] = {
      // The state kinds name their group in "d", all others in "h".
      {39001, {{"d", "a"}, {"h", "b"}}, "a"},
      {1, {{"d", "a"}, {"h", "b"}}, "b"},
      {39000, {{"h", "b"}}, ""},
      {9, {{"h"}, {"h", "x"}, {"h", "y"}}, "x"},  // a bare name is no group tag
      {9, {{"h", ""}, {"h", "y"}}, ""},           // only the first counts
      {9021, {}, ""},
      {39003, {{"d", "r", "extra"}}, "r"},
  };
  for (const Case& c : cases) {
    Event e;
    e.kind = c.kind;
    e.tags = c.tags;
    EXPECT_EQ(GetGroupIDFromEvent(e), c.want) << c.kind;
  }
}

TEST(Nip29Test, KindLists) {
  for (Kind k : {39000, 39001, 39002, 39003}) {
    EXPECT_TRUE(IsMetadataKind(k)) << k;
    EXPECT_TRUE(IsGroupKind(k)) << k;
  }
  for (Kind k : {9000, 9001, 9002, 9005, 9007, 9008, 9009}) {
    EXPECT_TRUE(IsModerationKind(k)) << k;
    EXPECT_TRUE(IsGroupKind(k)) << k;
  }
  for (Kind k : {9021, 9022}) {
    EXPECT_FALSE(IsModerationKind(k)) << k;
    EXPECT_TRUE(IsGroupKind(k)) << k;
  }
  for (Kind k : {1, 9, 9003, 9004, 9006, 9010, 9020, 9023, 38999, 39004, 10009})
    EXPECT_FALSE(IsGroupKind(k)) << k;
}

TEST(Nip29Test, FlagsByFirstElementOfAnyLength) {
  EXPECT_EQ(GetFlags({{"name", "hidden"}, {"private"}, {"closed", "yes", "x"}}),
            (Flags{.Hidden = false, .Private = true, .Closed = true}));
  EXPECT_EQ(GetFlags({{"hidden"}, {"restricted"}}), (Flags{.Hidden = true}));
  EXPECT_EQ(GetFlags({{"Private"}, {}, {"d", "g"}}), Flags{});
}

TEST(Nip29Test, MetadataTagsTurnEveryGroupTagIntoD) {
  EXPECT_EQ(MetadataTags({{"h", "g"}, {"name", "N"}, {"private"}}),
            (Tags{{"d", "g"}, {"name", "N"}, {"private"}}));
  EXPECT_EQ(MetadataTags({{"h", "a", "relay"}, {"h"}, {"about", "x"}, {"h", "b"}}),
            (Tags{{"d", "a"}, {"h"}, {"about", "x"}, {"d", "b"}}));
}

}  // namespace
}  // namespace nostr::groups
